// veltrax.nodes.basic_nodes: the ready-made utility nodes.
//
// SleepNode, LogNode, SetBlackboardNode, GetBlackboardNode, ConditionNode
// (the flag node), CounterNode and TimerNode are ordinary Python classes
// deriving directly from SimpleStepNode. Each carries its own `ports` list
// and a `tick` that reads its inputs through the tree node it is given,
// may write outputs and log through loguru, and answers a NodeStatus.
// SleepNode's tick is static; the others are instance ticks (the node base
// gives each node of a tree its own instance, so CounterNode and TimerNode
// keep their state per node).
//
// The wall clock and the sleep are Python's `time.time` and `time.sleep`,
// looked up at each use.

#include "support/capi.h"
#include "support/classes.h"
#include "support/methods.h"
#include "support/nodes/node_library.h"
#include "support/objects.h"

namespace nb = nanobind;
namespace support = veltrax::support;

namespace {

using namespace veltrax::node_library;

// Interned attribute and method names, set while the module loads. The ticks hand these pointers
// straight to the C API with no null test, so each must be set before a node can be ticked.
PyObject *s_time, *s_sleep, *s_count, *s_start_time, *s_is_running;
PyObject *s_debug, *s_info, *s_warning, *s_error;
PyObject *s_get_input_string, *s_get_input_int, *s_get_input_bool, *s_get_blackboard_data,
    *s_set_output;
PyObject *THOUSAND_F, *THOUSAND;
// Separate references from the module attributes `time` and `logger`: the ticks go through these
// pointers, so rebinding either module attribute later does not change which clock or logger they
// use.
PyObject *time_module, *logger;
// The two classes that have a constructor of their own. Each constructor passes its class to
// base_init, and add_node_class is given the variable's address so that it can be filled when the
// class is made.
PyObject *cls_counter, *cls_timer;

// `node.<method>(port, default)`, or `node.<method>(port)` without a default.
nb::object read_input(nb::handle node, PyObject *method_name, const char *port,
                      nb::handle fallback = nb::handle()) {
    nb::str port_name(port);
    // The first element is a spare slot: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite
    // the place just before the arguments for the length of the call. That is why the call
    // receives args + 1.
    PyObject *args[4] = {nullptr, node.ptr(), port_name.ptr(), fallback.ptr()};
    // The receiver counts as an argument, so node and port make 2 and a default makes 3. Without a
    // default, args[3] is null and the count keeps it out of the call.
    size_t count = fallback.is_valid() ? 3 : 2;
    return own(PyObject_VectorcallMethod(method_name, args + 1,
                                         count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void write_output(nb::handle node, const char *port, nb::handle value) {
    nb::str port_name(port);
    PyObject *args[4] = {nullptr, node.ptr(), port_name.ptr(), value.ptr()};
    // The method's return value is not needed; wrapping it in own() releases it and lets a failed
    // call surface as an exception instead of passing unnoticed.
    own(PyObject_VectorcallMethod(s_set_output, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  nullptr));
}

// `logger.<level>(message)` with one finished text (never format
// arguments, so braces in it are kept as they are).
void log_message(PyObject *level, nb::handle message) {
    PyObject *args[3] = {nullptr, logger, message.ptr()};
    own(PyObject_VectorcallMethod(level, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A piece of a log text: a literal as it is, any other value as str(value)
// (an error of str() propagates).
inline nb::object piece(const char *literal) { return own(PyUnicode_FromString(literal)); }
inline nb::object piece(nb::handle value) { return own(PyObject_Str(value.ptr())); }

// The pieces, taken left to right, joined into one text. The text stays a
// Python str throughout, so whatever str a tree holds (lone surrogates of a
// file-system name included) is logged as it is.
template <typename... Pieces>
nb::object message(const Pieces &...pieces) {
    // A braced initializer is evaluated left to right, so the str() calls run in the order of the
    // pieces. If one raises, the pieces already built are released and no text is logged.
    nb::object parts[] = {piece(pieces)...};
    nb::object text = parts[0];
    // Starts at 1 because the first piece already seeds the text; a single piece is therefore
    // returned as it is. The pieces "当前计数 = ", 2, "/" and 5 grow step by step into "当前计数 = 2/5".
    for (size_t i = 1; i < sizeof...(Pieces); ++i)
        text = own(PyUnicode_Concat(text.ptr(), parts[i].ptr()));
    return text;
}

nb::object call_time(PyObject *name) {
    nb::object function = get(time_module, name);
    return own(PyObject_CallNoArgs(function.ptr()));
}

// ------------------------------------------------------------ ticks

nb::object sleep_tick(nb::handle node) {
    // The one read here without a default: what happens when the port has no value is left to
    // getInputInt, and an error from it leaves the tick before anything is logged or slept.
    nb::object milliseconds = read_input(node, s_get_input_int, "milliseconds");
    // time.sleep takes seconds: 250 milliseconds become 0.25. Dividing ahead of the log line means
    // a value that cannot be divided raises before the node claims to be sleeping.
    nb::object seconds = own(PyNumber_TrueDivide(milliseconds.ptr(), THOUSAND_F));
    log_message(s_debug, message("休眠节点执行，休眠时间: ", milliseconds, "毫秒"));
    nb::object sleep = get(time_module, s_sleep);
    // The ticking thread stays here for the whole pause, so the node never answers RUNNING. The
    // standard time.sleep raises ValueError for a negative value, and that error goes on to the
    // caller.
    own(PyObject_CallOneArg(sleep.ptr(), seconds.ptr()));
    return result(SUCCESS);
}

nb::object log_tick(nb::handle self, nb::handle node) {
    // This local hides the message() helper for the rest of the function; the text read from the
    // port goes to log_message without being joined from pieces.
    nb::object message = read_input(node, s_get_input_string, "message", nb::str("默认日志消息"));
    nb::object level = read_input(node, s_get_input_string, "level", nb::str("info"));
    // Python's own lower() makes the match ignore case, so "WARNING" selects the warning method.
    level = level.attr("lower")();
    PyObject *method_name = s_info;
    // The method called is one of these four names and never the text from the tree. "Critical",
    // for example, is lowered to "critical", matches none of them and is logged through info.
    for (PyObject *name : {s_debug, s_info, s_warning, s_error}) {
        if (compare(level, name, Py_EQ)) {
            method_name = name;
            break;
        }
    }
    log_message(method_name, message);
    return result(SUCCESS);
}

nb::object set_blackboard_tick(nb::handle self, nb::handle node) {
    nb::object key = read_input(node, s_get_input_string, "key", nb::str(""));
    nb::object value = read_input(node, s_get_input_string, "value", nb::str(""));
    // Tested before either output is written, so a refused key leaves both outputs as they were.
    // The refusal is a warning and FAILURE, not an exception.
    if (!truthy(key)) {
        log_message(s_warning, message("设置黑板数据失败: 键名为空"));
        return result(FAILURE);
    }
    // The key goes out before the value. Nothing here catches an error, so if the second write
    // raises, the first has already been made and the exception reaches the caller.
    write_output(node, "blackboard_key", key);
    write_output(node, "blackboard_value", value);
    log_message(s_debug, message("设置黑板数据: ", key, " = ", value));
    return result(SUCCESS);
}

nb::object get_blackboard_tick(nb::handle self, nb::handle node) {
    // Read outside the try block below: an error while reading the port reaches the caller,
    // whereas an error while fetching the entry becomes FAILURE.
    nb::object key = read_input(node, s_get_input_string, "key", nb::str(""));
    if (!truthy(key)) {
        log_message(s_warning, message("获取黑板数据失败: 键名为空"));
        return result(FAILURE);
    }
    // Covers the lookup, the output write and the debug line alike, so an ordinary Python error in
    // any of the three is logged and answered with FAILURE.
    try {
        PyObject *args[3] = {nullptr, node.ptr(), key.ptr()};
        nb::object value = own(PyObject_VectorcallMethod(
            s_get_blackboard_data, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        write_output(node, "value", value);
        log_message(s_debug, message("获取黑板数据: ", key, " = ", value));
        return result(SUCCESS);
    } catch (nb::python_error &e) {
        // Exceptions outside Exception, such as KeyboardInterrupt and SystemExit, are passed on;
        // turning them into FAILURE would keep the tree running when the program was asked to
        // stop.
        if (!e.matches(PyExc_Exception)) throw;
        log_message(s_error,
                    message("获取黑板数据失败: ", key, ", 错误: ", support::error_value(e)));
        return result(FAILURE);
    }
}

nb::object condition_tick(nb::handle self, nb::handle node) {
    nb::object condition = read_input(node, s_get_input_bool, "condition", Py_False);
    // Goes by Python truth rather than identity with True. The answer is settled within this one
    // tick, so RUNNING is never returned.
    if (truthy(condition)) {
        log_message(s_debug, message("条件节点: 条件为真"));
        return result(SUCCESS);
    }
    log_message(s_debug, message("条件节点: 条件为假"));
    return result(FAILURE);
}

nb::object counter_tick(nb::handle self, nb::handle node) {
    // Both inputs are read afresh on every tick, so a changed max_count applies to a count already
    // under way.
    nb::object max_count = read_input(node, s_get_input_int, "max_count", nb::int_(5));
    nb::object reset = read_input(node, s_get_input_bool, "reset", Py_False);
    // A reset tick does not count itself: it stores 0 and succeeds. While the input stays true
    // every tick does this, and the first tick without it counts 1.
    if (truthy(reset)) {
        set(self, s_count, ZERO);
        log_message(s_debug, message("计数器节点: 重置计数器"));
        return result(SUCCESS);
    }
    nb::object count = get(self, s_count);
    set(self, s_count, own(PyNumber_Add(count.ptr(), ONE)));
    // Read back from the instance so that the log line shows the value as stored.
    count = get(self, s_count);
    log_message(s_debug, message("计数器节点: 当前计数 = ", count, "/", max_count));
    // With max_count 3 the ticks log 1/3, 2/3 and 3/3; the first two answer RUNNING, the third
    // SUCCESS and stores 0. Since the test is "at least", a max_count of 0 or below succeeds on
    // the first counted tick.
    if (compare(get(self, s_count), max_count, Py_GE)) {
        set(self, s_count, ZERO);
        return result(SUCCESS);
    }
    return result(RUNNING);
}

nb::object timer_tick(nb::handle self, nb::handle node) {
    nb::object milliseconds = read_input(node, s_get_input_int, "milliseconds", nb::int_(5000));
    nb::object seconds = own(PyNumber_TrueDivide(milliseconds.ptr(), THOUSAND_F));
    nb::object reset = read_input(node, s_get_input_bool, "reset", Py_False);
    // One clock reading serves the whole tick, as the start of a new period or as the end point of
    // the elapsed time.
    nb::object now = call_time(s_time);
    // A period starts on the first tick, on the tick after a finished period and on reset. That
    // tick compares nothing, so even 0 milliseconds needs a second tick to succeed, and a reset
    // input held true keeps the node RUNNING.
    if (truthy(reset) || !truthy(get(self, s_is_running))) {
        set(self, s_start_time, now);
        set(self, s_is_running, Py_True);
        log_message(s_debug, message("定时器节点: 开始计时，目标时间 = ", milliseconds, "毫秒"));
        return result(RUNNING);
    }
    nb::object start = get(self, s_start_time);
    // Elapsed seconds by the wall clock. If the system clock is set back, this shrinks or turns
    // negative and the node stays RUNNING for longer.
    nb::object elapsed = own(PyNumber_Subtract(now.ptr(), start.ptr()));
    // Whole milliseconds, truncated toward zero.
    nb::object elapsed_ms =
        own(PyNumber_Long(own(PyNumber_Multiply(elapsed.ptr(), THOUSAND)).ptr()));
    // Compares the exact seconds, not the truncated figure used for logging. Started at 100.0 with
    // 2000 milliseconds, a tick at 101.9996 logs 1999/2000 and answers RUNNING; one at 102.0
    // succeeds.
    if (compare(elapsed, seconds, Py_GE)) {
        set(self, s_is_running, Py_False);
        log_message(s_debug, message("定时器节点: 时间到，已计时 ", elapsed_ms, "毫秒"));
        return result(SUCCESS);
    }
    log_message(s_debug, message("定时器节点: 已计时 ", elapsed_ms, "/", milliseconds, "毫秒"));
    return result(RUNNING);
}

// SleepNode's static `tick(node)`, bound to the class so that it pickles by
// reference (as `getattr(SleepNode, "tick")`) and a registration of
// SleepNode crosses into a child process.
PyObject *sleep_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // A null return means the argument was not accepted; it is passed on as null, which is how a C
    // function tells the interpreter that an exception is set.
    PyObject *node = support::single_argument("tick", "node", args, nargs, kwnames);
    if (!node) return nullptr;
    // sleep_tick reports errors by throwing, but the interpreter calls this function as plain C,
    // so the tick runs inside guarded() rather than being called directly.
    return guarded([node] { return sleep_tick(node); });
}

// ------------------------------------------------------------ ports

nb::dict port(const char *name, const char *type, const char *direction, const char *description) {
    nb::dict d;
    d["name"] = name;
    d["type"] = type;
    // A null direction leaves the entry out altogether. Only SleepNode's port names one ("input");
    // the other ports in this module have no "direction" key.
    if (direction) d["direction"] = direction;
    d["description"] = description;
    return d;
}

template <typename... Ports>
nb::list ports(Ports... items) {
    nb::list list;
    (list.append(items), ...);
    return list;
}

// ------------------------------------------------------------ classes

// A utility node class holding its own constructor (when `init` is given),
// its `ports` list and its instance `tick(self, node)`.
nb::object add_node_class(nb::module_ &m, nb::handle base, const char *name, nb::object init,
                          nb::list port_list, TickImpl tick, const char *doc,
                          PyObject **slot = nullptr) {
    nb::dict ns;
    // With an invalid object no `__init__` goes into the namespace, so the class inherits the
    // constructor of its base.
    if (init.is_valid()) ns["__init__"] = init;
    ns["ports"] = port_list;
    // Allowing None for `node` lets it through argument binding; the tick then fails at its first
    // method call on it.
    ns["tick"] = method("tick", "(self, node)", tick, nb::arg("self"), nb::arg("node").none());
    return add_class(m, base, name, ns, doc, slot);
}

}  // namespace

NB_MODULE(basic_nodes, m) {
    m.doc() =
        "Utility nodes: sleep, log, blackboard set and get, a condition flag, a\n"
        "counter and a timer. Register them with an engine's `register_action_class`.";
    nb::object SimpleStepNode = import_names(m, "SimpleStepNode");
    nb::object loguru_logger = support::import_attr("loguru", "logger");
    m.attr("logger") = loguru_logger;
    // This extra reference is never given back, so the pointer stays valid after the local object
    // is gone and even if the module attribute is replaced.
    logger = loguru_logger.inc_ref().ptr();
    nb::module_ time = nb::module_::import_("time");
    m.attr("time") = time;
    time_module = time.inc_ref().ptr();

    s_time = intern("time");
    s_sleep = intern("sleep");
    s_count = intern("_count");
    s_start_time = intern("_start_time");
    s_is_running = intern("_is_running");
    s_get_input_string = intern("getInputString");
    s_get_input_int = intern("getInputInt");
    s_get_input_bool = intern("getInputBool");
    s_get_blackboard_data = intern("getBlackboardData");
    s_set_output = intern("setOutput");
    s_debug = intern("debug");
    s_info = intern("info");
    s_warning = intern("warning");
    s_error = intern("error");
    // release() gives up ownership without dropping the reference, which keeps both constants
    // alive for the ticks once the temporaries are gone.
    THOUSAND = own(PyLong_FromLong(1000)).release().ptr();
    THOUSAND_F = own(PyFloat_FromDouble(1000.0)).release().ptr();

    {
        // Built by hand because add_node_class would install an instance tick taking (self, node),
        // while this class needs a static one taking only the node.
        nb::dict ns;
        ns["ports"] = ports(port("milliseconds", "int", "input", "休眠的毫秒数"));
        nb::object cls = add_class(m, SimpleStepNode, "SleepNode", ns,
                                   "SleepNode(name=None, config=None)\n--\n\n"
                                   "Pauses the ticking thread for \"milliseconds\" and "
                                   "succeeds.");
        // Done after the class exists, since the function is bound to the finished class object.
        support::set_static_method(cls, "tick", &sleep_entry, "(node)",
                                   "Sleeps for the input \"milliseconds\" and succeeds.");
    }
    add_node_class(
        m, SimpleStepNode, "LogNode", nb::object(),
        ports(port("message", "string", nullptr, "要记录的日志消息"),
              port("level", "string", nullptr, "日志级别，可选值: debug, info, warning, error")),
        &log_tick,
        "LogNode(name=None, config=None)\n--\n\n"
        "Logs \"message\" at \"level\" (debug, info, warning or error) and "
        "succeeds.");
    add_node_class(m, SimpleStepNode, "SetBlackboardNode", nb::object(),
                   ports(port("key", "string", nullptr, "数据键名"),
                         port("value", "string", nullptr, "数据值")),
                   &set_blackboard_tick,
                   "SetBlackboardNode(name=None, config=None)\n--\n\n"
                   "Writes \"key\" to the output \"blackboard_key\" and \"value\" to the\n"
                   "output \"blackboard_value\"; fails when the key is empty.");
    add_node_class(m, SimpleStepNode, "GetBlackboardNode", nb::object(),
                   ports(port("key", "string", nullptr, "数据键名")), &get_blackboard_tick,
                   "GetBlackboardNode(name=None, config=None)\n--\n\n"
                   "Reads the blackboard entry named by \"key\" into the output \"value\";\n"
                   "fails when the key is empty or the entry cannot be read.");
    add_node_class(m, SimpleStepNode, "ConditionNode", nb::object(),
                   ports(port("condition", "boolean", nullptr, "条件表达式")), &condition_tick,
                   "ConditionNode(name=None, config=None)\n--\n\n"
                   "Succeeds when the input \"condition\" is true, else fails.");
    add_node_class(m, SimpleStepNode, "CounterNode",
                   method(
                       "__init__", "(self)",
                       [](nb::handle self) {
                           // cls_counter is read when an instance is constructed, by which time
                           // add_node_class has been given the chance to fill it. The base is
                           // initialised first, then the count is set to 0.
                           base_init(cls_counter, self);
                           set(self, s_count, ZERO);
                       },
                       nb::arg("self")),
                   ports(port("max_count", "int", nullptr, "计数器的最大值"),
                         port("reset", "boolean", nullptr, "是否重置计数器")),
                   &counter_tick,
                   "CounterNode()\n--\n\n"
                   "Counts its ticks: RUNNING until the count reaches \"max_count\", then\n"
                   "SUCCESS and the count starts again; \"reset\" sets it back to 0.",
                   &cls_counter);
    add_node_class(m, SimpleStepNode, "TimerNode",
                   method(
                       "__init__", "(self)",
                       [](nb::handle self) {
                           // Starting with `_is_running` false makes the first tick open a period
                           // and store the real time, so the 0 in `_start_time` does not enter an
                           // elapsed-time calculation.
                           base_init(cls_timer, self);
                           set(self, s_start_time, ZERO);
                           set(self, s_is_running, Py_False);
                       },
                       nb::arg("self")),
                   ports(port("milliseconds", "int", nullptr, "定时毫秒数"),
                         port("reset", "boolean", nullptr, "是否重置定时器")),
                   &timer_tick,
                   "TimerNode()\n--\n\n"
                   "RUNNING until \"milliseconds\" of wall-clock time have passed since the\n"
                   "period started, then SUCCESS; \"reset\" starts a new period.",
                   &cls_timer);
}
