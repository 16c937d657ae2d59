#include "support/logging.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/capi.h"
#include "support/classes.h"
#include "support/text.h"

namespace veltrax::support {

static PyObject *logger_object() {
    // Held for the life of the process (never released: a static holding a
    // Python reference must not be torn down after the interpreter).
    static PyObject *logger = nullptr;
    if (!logger) {
        nb::object obj = import_attr("loguru", "logger");
        logger = obj.release().ptr();
    }
    return logger;
}

// loguru names a record after the Python frame that calls it: the module
// from that frame's globals (`__name__`, also what logger.disable() and a
// sink's filter test), the function from its code's name, and the file and
// line from its code's file name and the line running. Each line is
// therefore handed to loguru by a one-line Python function whose globals
// carry this module's name and whose code is named after the operation that
// logs and filed under this module's own file (the extension module, line
// 1); one such function is made per operation and kept.

namespace {

// Held for the life of the process (never released, see logger_object).
PyObject *g_log_module_name = nullptr;  // str, or null until a module sets it
PyObject *g_log_module_file = nullptr;  // str, or null until known
PyObject *g_log_code[4] = {};           // code of the forwarding function, per level
PyObject *g_log_globals = nullptr;      // globals the forwarders run in
PyObject *g_log_forwarders[4] = {};     // per level: operation name -> forwarder

const char *const kDefaultOperation = "<module>";
const char *const kLevelNames[4] = {"debug", "info", "warning", "error"};

// The `__file__` of `module` when it is a str, else an invalid object.
nb::object file_of(nb::handle module) {
    nb::object file = optional_attr(module, intern("__file__"));
    if (file.is_valid() && !PyUnicode_Check(file.ptr())) return nb::object();
    return file;
}

// The file the log records name: this module's `__file__`. A module gets it
// from the import system only once its initialisation is under way (or, for
// some, over), so it is looked up in sys.modules when set_log_module found
// none.
nb::object log_module_file() {
    if (g_log_module_file) return nb::borrow(g_log_module_file);
    if (!g_log_module_name) return nb::object();
    nb::object modules = import_attr("sys", "modules");
    nb::object module = modules.attr("get")(nb::handle(g_log_module_name));
    if (module.is_none()) return nb::object();
    return file_of(module);
}

// Each forwarder calls the logger's method itself, so that no bound method
// is made per line.
void make_log_template() {
    if (g_log_globals) return;
    nb::object name = g_log_module_name ? nb::borrow(g_log_module_name) : nb::str("veltrax");
    nb::dict globals;
    globals["__name__"] = name;
    globals["__builtins__"] = nb::module_::import_("builtins");
    // Without a file (a line logged before the module is imported), the
    // module's name in angle brackets, as the interpreter names code that
    // comes from no file.
    nb::object filename = log_module_file();
    if (!filename.is_valid()) filename = nb::str("<{}>").attr("format")(name);
    nb::object compile = import_attr("builtins", "compile");
    nb::object exec = import_attr("builtins", "exec");
    nb::object codes[4];
    for (int i = 0; i < 4; ++i) {
        std::string text = std::string("def forward(logger, message): logger.") + kLevelNames[i] +
                           "(message)\n";
        nb::object module_code = compile(nb::str(text.c_str()), filename, nb::str("exec"));
        exec(module_code, globals);
        codes[i] = globals["forward"].attr("__code__");
    }
    if (PyDict_DelItemString(globals.ptr(), "forward") < 0) PyErr_Clear();
    nb::object tables[4];
    for (int i = 0; i < 4; ++i) tables[i] = support::own(PyDict_New());
    for (int i = 0; i < 4; ++i) {
        g_log_code[i] = codes[i].release().ptr();
        g_log_forwarders[i] = tables[i].release().ptr();
    }
    g_log_globals = globals.release().ptr();
}

// The forwarding function named `operation` for `level` (borrowed; kept for
// the process).
PyObject *log_forwarder(const char *operation, int level) {
    // The last few are remembered with their names, found without making a
    // str to look up (the text is compared too: a name's storage may be
    // reused for another).
    struct Recent {
        const char *operation;
        int level;
        char text[48];
        PyObject *forwarder;
    };
    static Recent recent[8] = {};
    static unsigned next_slot = 0;
    for (const Recent &r : recent)
        if (r.operation == operation && r.level == level && std::strcmp(r.text, operation) == 0)
            return r.forwarder;
    auto remember = [operation, level](PyObject *forwarder) {
        if (std::strlen(operation) >= sizeof(Recent::text)) return;
        Recent &r = recent[next_slot++ % 8];
        r.operation = operation;
        r.level = level;
        std::memcpy(r.text, operation, std::strlen(operation) + 1);
        r.forwarder = forwarder;
    };
    make_log_template();
    PyObject *found = PyDict_GetItemString(g_log_forwarders[level], operation);
    if (found) {
        remember(found);
        return found;
    }
    nb::object code = nb::borrow(g_log_code[level]);
    nb::object replace = code.attr("replace");
    nb::object op = nb::str(operation);
    nb::object renamed;
    try {
        renamed = replace(nb::arg("co_name") = op, nb::arg("co_qualname") = op);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // an interpreter without co_qualname
        renamed = replace(nb::arg("co_name") = op);
    }
    PyObject *f = PyFunction_New(renamed.ptr(), g_log_globals);
    if (!f) throw nb::python_error();
    int failed = PyDict_SetItemString(g_log_forwarders[level], operation, f);
    Py_DECREF(f);  // the table holds it
    if (failed < 0) throw nb::python_error();
    remember(f);
    return f;
}

}  // namespace

void set_log_module(nb::handle module) {
    if (g_log_module_name) return;
    nb::object name = module.attr("__name__");
    if (!PyUnicode_Check(name.ptr())) return;
    nb::object file = file_of(module);
    g_log_module_name = name.release().ptr();
    if (file.is_valid()) g_log_module_file = file.release().ptr();
}

// The forwarder of `operation` for `level` (borrowed; made on first use).
static PyObject *forwarder_for(Level level, const char *operation) {
    return log_forwarder(operation ? operation : kDefaultOperation, static_cast<int>(level));
}

// Hands `message` (a str) to the logger through `forward`. Plain references
// only, released by hand after the call: a thread ended at interpreter exit
// while logging (loguru's sinks write, and so let other threads run) unwinds
// this frame without the interpreter lock, and must find nothing here that it
// would release. (No catch clause either: a caller may be logging from inside
// a handler of its own.)
static void log_message(PyObject *forward, PyObject *message) {
    PyObject *args[2] = {logger_object(), message};
    PyObject *result = PyObject_Vectorcall(forward, args, 2, nullptr);
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

void log(Level level, const char *operation, const std::string &text) {
    PyObject *forward = forwarder_for(level, operation);
    PyObject *message = python_text(text);
    if (!message) throw nb::python_error();
    PyObject *args[2] = {logger_object(), message};
    PyObject *result = PyObject_Vectorcall(forward, args, 2, nullptr);
    Py_DECREF(message);
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

void log(Level level, const std::string &text) { log(level, current_operation(), text); }

void log(Level level, nb::handle text) {
    log_message(forwarder_for(level, current_operation()), text.ptr());
}

// ---------------------------------------------------------------- choices of what is logged

namespace {

// The root of veltrax's record names.
const char *const kRootName = "veltrax";

// loguru keeps the choices of logger.disable and logger.enable as its
// core's activation list: (name + ".", enabled) pairs ("" for every name),
// the deepest names first, each differing from the nearest one above it. A
// record's name is let through or not by the first entry that begins it.
nb::object activation_entries() {
    PyObject *core = PyObject_GetAttrString(logger_object(), "_core");
    if (!core) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object held = nb::steal(core);
    PyObject *entries = PyObject_GetAttrString(core, "activation_list");
    if (!entries) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object list = nb::steal(entries);
    if (!PyList_Check(entries)) return nb::object();
    return list;
}

size_t depth(const std::string &name) {
    size_t n = 0;
    for (char c : name) n += c == '.';
    return n;
}

}  // namespace

nb::object log_activation() {
    nb::object entries = activation_entries();
    if (!entries.is_valid()) return nb::none();
    const std::string root = std::string(kRootName) + ".";   // as loguru keeps it
    bool root_enabled = true, root_found = false;
    std::vector<std::pair<std::string, bool>> below;
    for (nb::handle entry : entries) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return nb::none();
        PyObject *name = PyTuple_GET_ITEM(entry.ptr(), 0);
        PyObject *enabled = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (!PyUnicode_Check(name)) return nb::none();
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(name, &size);
        if (!text) throw nb::python_error();
        std::string prefix(text, static_cast<size_t>(size));
        int on = PyObject_IsTrue(enabled);
        if (on < 0) throw nb::python_error();
        if (prefix.size() <= root.size()) {
            // The nearest entry above "veltrax." (or its own) decides for it.
            if (!root_found && root.compare(0, prefix.size(), prefix) == 0) {
                root_enabled = on != 0;
                root_found = true;
            }
        } else if (prefix.compare(0, root.size(), root) == 0) {
            if (prefix.back() == '.') prefix.pop_back();
            below.emplace_back(prefix, on != 0);
        }
    }
    // Names above before the names below them: each step clears what lies
    // below its name.
    std::stable_sort(below.begin(), below.end(),
                     [](const auto &a, const auto &b) { return depth(a.first) < depth(b.first); });
    nb::list steps;
    steps.append(nb::make_tuple(kRootName, nb::bool_(root_enabled)));
    for (const auto &[name, on] : below)
        steps.append(nb::make_tuple(nb::str(name.c_str(), name.size()), nb::bool_(on)));
    return steps;
}

void apply_log_activation(nb::handle steps) {
    if (steps.is_none()) return;
    nb::handle logger(logger_object());
    for (nb::handle step : steps) {
        nb::object name = step[0];
        int enabled = PyObject_IsTrue(nb::object(step[1]).ptr());
        if (enabled < 0) throw nb::python_error();
        logger.attr(enabled ? "enable" : "disable")(name);
    }
}

void log_and_raise(PyObject *exc_type, const std::string &message) {
    log(Level::Error, message);
    raise(exc_type, message);
}

// ---------------------------------------------------------------- operations

namespace {
// Read and written around every native call. The initial-exec model reaches
// it without a call into the dynamic loader: one pointer per module, well
// within the room the C library keeps for modules loaded later.
#if defined(__GNUC__) && defined(__linux__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local const char *t_operation = nullptr;
}  // namespace

const char *current_operation() { return t_operation; }

OperationScope::OperationScope(const char *name) : previous_(t_operation) { t_operation = name; }

OperationScope::~OperationScope() { t_operation = previous_; }

}  // namespace veltrax::support
