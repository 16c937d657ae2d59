#include "support/support.h"

#include <structmember.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace veltrax::support {

const char *expected_type_name(ExpectedType expected) {
    switch (expected) {
    case ExpectedType::Str: return "str";
    case ExpectedType::Int: return "int";
    case ExpectedType::List: return "list";
    case ExpectedType::Dict: return "dict";
    }
    return "object";
}

bool has_expected_type(nb::handle value, ExpectedType expected) {
    PyObject *o = value.ptr();
    switch (expected) {
    case ExpectedType::Str: return PyUnicode_CheckExact(o);
    case ExpectedType::Int: return PyLong_CheckExact(o);
    case ExpectedType::List: return PyList_CheckExact(o);
    case ExpectedType::Dict: return PyDict_CheckExact(o);
    }
    return false;
}

std::string type_name(nb::handle value) {
    return Py_TYPE(value.ptr())->tp_name ? std::string(_PyType_Name(Py_TYPE(value.ptr())))
                                         : std::string("object");
}

std::string type_full_name(nb::handle value) {
    const char *name = Py_TYPE(value.ptr())->tp_name;
    return name ? std::string(name) : std::string("object");
}

std::string cut_200(const std::string &text) {
    // "%.200s" as the interpreter's messages apply it to text: at most 200
    // characters, never part of one (continuation bytes are not counted).
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == 200) return text.substr(0, i);
        ++chars;
    }
    return text;
}

void raise_argument_type(const char *name, const char *expected, nb::handle value) {
    std::string msg = "Argument '" + cut_200(name) + "' has incorrect type (expected " +
                      cut_200(expected) + ", got " + cut_200(type_full_name(value)) + ")";
    raise(PyExc_TypeError, msg);
}

void check_argument(nb::handle value, const char *name, ExpectedType expected, bool allow_none) {
    if (allow_none && value.is_none()) return;
    if (!has_expected_type(value, expected))
        raise_argument_type(name, expected_type_name(expected), value);
}

void check_result(nb::handle value, ExpectedType expected) {
    check_result(value, expected, expected_type_name(expected));
}

void check_result(nb::handle value, ExpectedType expected, const char *shown) {
    if (value.is_none() || has_expected_type(value, expected)) return;
    raise(PyExc_TypeError,
          std::string("Expected ") + shown + ", got " + cut_200(type_full_name(value)));
}

// ---------------------------------------------------------------- logging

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
// sink's filter test) and the function from its code. Each line is therefore
// handed to loguru by a one-line Python function whose globals carry this
// module's name and whose code is named after the operation that logs; one
// such function is made per operation and kept.

namespace {

// Held for the life of the process (never released, see logger_object).
PyObject *g_log_module_name = nullptr;  // str, or null until a module sets it
PyObject *g_log_code[4] = {};           // code of the forwarding function, per level
PyObject *g_log_globals = nullptr;      // globals the forwarders run in
PyObject *g_log_forwarders[4] = {};     // per level: operation name -> forwarder

const char *const kDefaultOperation = "<module>";
const char *const kLevelNames[4] = {"debug", "info", "warning", "error"};

// Each forwarder calls the logger's method itself, so that no bound method
// is made per line.
void make_log_template() {
    if (g_log_globals) return;
    nb::object name = g_log_module_name ? nb::borrow(g_log_module_name) : nb::str("veltrax");
    nb::dict globals;
    globals["__name__"] = name;
    globals["__builtins__"] = nb::module_::import_("builtins");
    nb::object filename = nb::str("<{}>").attr("format")(name);
    nb::object compile = import_attr("builtins", "compile");
    nb::object exec = import_attr("builtins", "exec");
    nb::object codes[4];
    for (int i = 0; i < 4; ++i) {
        std::string text = std::string("def forward(logger, message):\n    logger.") +
                           kLevelNames[i] + "(message)\n";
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
    g_log_module_name = name.release().ptr();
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

// ---------------------------------------------------------------- errors

void log_and_raise(PyObject *exc_type, const std::string &message) {
    log(Level::Error, message);
    raise(exc_type, message);
}

std::string to_text(nb::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s) {
        PyErr_Clear();
        return "<" + support::type_name(value) + ">";
    }
    // "surrogatepass" keeps lone surrogates (file names decoded with
    // surrogateescape, for one); python_text() turns them back unchanged.
    PyObject *bytes = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
    Py_DECREF(s);
    if (!bytes) {
        PyErr_Clear();
        return "<" + support::type_name(value) + ">";
    }
    std::string out(PyBytes_AS_STRING(bytes), (size_t) PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out;
}

PyObject *python_text(const std::string &text) {
    return PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(), "surrogatepass");
}

// ---------------------------------------------------------------- classes

nb::object call_super_method(nb::handle cls, PyObject *name, PyObject *const *args, size_t nargs) {
    PyObject *self = args[0];
    PyObject *mro = Py_TYPE(self)->tp_mro;
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    Py_ssize_t at = 0;
    while (at < n && PyTuple_GET_ITEM(mro, at) != cls.ptr()) ++at;
    if (at < n) {
        for (Py_ssize_t i = at + 1; i < n; ++i) {
            PyObject *dict = ((PyTypeObject *) PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (!dict) continue;
            PyObject *found = PyDict_GetItemWithError(dict, name);
            if (!found) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            if (PyFunction_Check(found) ||
                PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
                // Held by its class as well: the reference taken here is
                // never the last one.
                nb::object callee = nb::borrow(found);
                PyObject *result = PyObject_Vectorcall(callee.ptr(), args, nargs, nullptr);
                if (!result) throw nb::python_error();
                return nb::steal(result);
            }
            break;
        }
    }
    PyObject *pair[2] = {cls.ptr(), self};
    nb::object parent =
        nb::steal(PyObject_Vectorcall((PyObject *) &PySuper_Type, pair, 2, nullptr));
    if (!parent.is_valid()) throw nb::python_error();
    nb::object method = nb::steal(PyObject_GetAttr(parent.ptr(), name));
    if (!method.is_valid()) throw nb::python_error();
    PyObject *result = PyObject_Vectorcall(method.ptr(), args + 1, nargs - 1, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object import_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

nb::object make_class(nb::handle module, const char *name, nb::tuple bases, nb::dict ns,
                      const char *doc) {
    set_log_module(module);
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    nb::handle type_type = (PyObject *) &PyType_Type;
    nb::object cls = type_type(nb::str(name), bases, ns);
    // The signature block stays in the type's own documentation, where
    // inspect reads __text_signature__; __doc__ keeps only the prose.
    if (doc) {
        const char *end = std::strstr(doc, ")\n--\n\n");
        if (end && std::strncmp(doc, name, std::strlen(name)) == 0 && doc[std::strlen(name)] == '(')
            nb::setattr(cls, "__doc__", nb::str(end + 6));
    }
    return cls;
}

// The forwarder behind signed_function: its self slot holds the callable
// that does the work.
static PyObject *forward_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return PyObject_Vectorcall(self, args, (size_t) nargs, kwnames);
}

nb::object signed_function(nb::object impl, const char *name, const char *text_signature,
                           const char *doc) {
    // The method definition must outlive every function made from it: it is
    // allocated once per call site and kept for the life of the process.
    std::string text = std::string(name) + text_signature + "\n--\n\n" + (doc ? doc : "");
    auto *def = new PyMethodDef{};
    char *stored_name = new char[std::string(name).size() + 1];
    std::snprintf(stored_name, std::string(name).size() + 1, "%s", name);
    char *stored_doc = new char[text.size() + 1];
    std::snprintf(stored_doc, text.size() + 1, "%s", text.c_str());
    def->ml_name = stored_name;
    def->ml_meth = (PyCFunction) (void (*)(void)) forward_call;
    def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def->ml_doc = stored_doc;
    PyObject *f = PyCFunction_New(def, impl.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

// ---------------------------------------------------------------- method objects
//
// A method placed in a class namespace: a descriptor that binds like a Python
// function (read on an instance it gives a bound method, read on the class the
// method itself), flagged as a method descriptor so that the interpreter calls
// it straight with the instance first, without making a bound method per call.
// inspect reads its signature from __text_signature__.

namespace {

struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *impl;      // callable taking the instance first, or null
    FastMethodImpl raw;  // C body taking the instance in args[0], or null
    NativeImpl native;   // C body with its own state, or null
    void *data;          // the state of `native`
    void (*release)(void *);
    PyObject *name;
    PyObject *signature;
    PyObject *doc;
};

PyObject *method_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *m = (MethodObject *) self;
    // Methods may call each other without bound (a node that is its own
    // descendant): the interpreter's recursion limit stops that with
    // RecursionError, as it would for Python methods.
    if (Py_EnterRecursiveCall(" while calling a method")) return nullptr;
    PyObject *result = m->native ? m->native(m->data, args, PyVectorcall_NARGS(nargsf), kwnames)
                       : m->raw  ? m->raw(nullptr, args, PyVectorcall_NARGS(nargsf), kwnames)
                                 : PyObject_Vectorcall(m->impl, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

void method_dealloc(PyObject *self) {
    auto *m = (MethodObject *) self;
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(m->impl);
    Py_XDECREF(m->name);
    Py_XDECREF(m->signature);
    Py_XDECREF(m->doc);
    if (m->release && m->data) m->release(m->data);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *method_name(PyObject *self, void *) {
    PyObject *v = ((MethodObject *) self)->name;
    Py_INCREF(v);
    return v;
}

PyObject *method_signature(PyObject *self, void *) {
    PyObject *v = ((MethodObject *) self)->signature;
    Py_INCREF(v);
    return v;
}

PyObject *method_doc(PyObject *self, void *) {
    PyObject *v = ((MethodObject *) self)->doc;
    Py_INCREF(v);
    return v;
}

PyObject *method_repr(PyObject *self) {
    return PyUnicode_FromFormat("<method '%U'>", ((MethodObject *) self)->name);
}

PyGetSetDef method_getset[] = {
    {"__name__", method_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_name, nullptr, nullptr, nullptr},
    {"__text_signature__", method_signature, nullptr, nullptr, nullptr},
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, (Py_ssize_t) offsetof(MethodObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *method_type() {
    // One type per module that links this library; kept for the process.
    static PyTypeObject *type = nullptr;
    if (!type) {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *) method_dealloc},
            {Py_tp_descr_get, (void *) method_get},
            {Py_tp_call, (void *) PyVectorcall_Call},
            {Py_tp_getset, (void *) method_getset},
            {Py_tp_members, (void *) method_members},
            {Py_tp_repr, (void *) method_repr},
            {0, nullptr},
        };
        // Immutable, as the interpreter's own function types are: only then
        // does its specialising interpreter cache the lookup of such a
        // method at a call site (as it does for a Python function) instead
        // of searching the class on every call.
        unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
        PyType_Spec spec = {"veltrax.method", (int) sizeof(MethodObject), 0, flags, slots};
        type = (PyTypeObject *) PyType_FromSpec(&spec);
        if (!type) throw nb::python_error();
    }
    return type;
}

nb::object make_method(PyObject *impl, FastMethodImpl raw, const char *name,
                       const char *text_signature, const char *doc, NativeImpl native = nullptr,
                       void *data = nullptr, void (*release)(void *) = nullptr) {
    PyTypeObject *type = method_type();
    auto *m = PyObject_New(MethodObject, type);
    if (!m) throw nb::python_error();
    m->vectorcall = method_call;
    m->impl = impl;
    Py_XINCREF(impl);
    m->raw = raw;
    m->native = native;
    m->data = data;
    m->release = release;
    m->name = PyUnicode_FromString(name);
    m->signature = PyUnicode_FromString(text_signature);
    m->doc = doc ? PyUnicode_FromString(doc) : (Py_INCREF(Py_None), Py_None);
    nb::object result = nb::steal((PyObject *) m);
    if (!m->name || !m->signature || !m->doc) throw nb::python_error();
    return result;
}

}  // namespace

nb::object signed_method(nb::object impl, const char *name, const char *text_signature,
                         const char *doc) {
    return make_method(impl.ptr(), nullptr, name, text_signature, doc);
}

nb::object native_method_object(NativeImpl impl, void *data, void (*release)(void *),
                                const char *name, const char *text_signature, const char *doc) {
    // Once made, the method owns `data` (released with it, even when making
    // the rest of it fails).
    return make_method(nullptr, nullptr, name, text_signature, doc, impl, data, release);
}

// ---------------------------------------------------------------- native dispatch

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

NativeImpl native_impl_of(PyObject *o) {
    if (Py_TYPE(o) != method_type()) return nullptr;
    return ((MethodObject *) o)->native;
}

OperationScope::OperationScope(const char *name) : previous_(t_operation) { t_operation = name; }

OperationScope::~OperationScope() { t_operation = previous_; }

nb::object classmethod(nb::handle f) {
    nb::handle cm = (PyObject *) &PyClassMethod_Type;
    return cm(f);
}

nb::object staticmethod(nb::handle f) {
    nb::handle sm = (PyObject *) &PyStaticMethod_Type;
    return sm(f);
}

}  // namespace veltrax::support

// ---------------------------------------------------------------- fast methods

namespace veltrax::support {

nb::object fast_method(FastMethodImpl impl, const char *name, const char *text_signature,
                       const char *doc) {
    return make_method(nullptr, impl, name, text_signature, doc);
}

}  // namespace veltrax::support

// ---------------------------------------------------------------- static methods that pickle

namespace veltrax::support {

nb::object set_static_method(nb::handle cls, const char *name, ClassFunctionImpl impl,
                             const char *text_signature, const char *doc) {
    if (!PyType_Check(cls.ptr()))
        raise(PyExc_TypeError, "expected a class, got " + support::type_name(cls));
    // The definition must outlive every function made from it: kept for the
    // life of the process, as in signed_function.
    struct StoredDef {
        std::string name, doc;
        PyMethodDef def;
    };
    auto *stored = new StoredDef{
        name, std::string(name) + text_signature + "\n--\n\n" + (doc ? doc : ""), PyMethodDef{}};
    stored->def.ml_name = stored->name.c_str();
    stored->def.ml_meth = (PyCFunction) (void (*)(void)) impl;
    stored->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    stored->def.ml_doc = stored->doc.c_str();
    nb::object module = cls.attr("__module__");
    PyObject *f = PyCFunction_NewEx(&stored->def, cls.ptr(), module.ptr());
    if (!f) throw nb::python_error();
    nb::object function = nb::steal(f);
    nb::object wrapped = staticmethod(function);
    if (PyObject_SetAttrString(cls.ptr(), name, wrapped.ptr()) < 0) throw nb::python_error();
    return function;
}

}  // namespace veltrax::support
