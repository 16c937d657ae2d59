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

#include "support/node_library.h"
#include "support/support.h"

namespace nb = nanobind;
namespace support = veltrax::support;
using support::Level;

namespace {

using namespace veltrax::node_library;

PyObject *s_time, *s_sleep, *s_count, *s_start_time, *s_is_running;
PyObject *s_get_input_string, *s_get_input_int, *s_get_input_bool, *s_get_blackboard_data,
    *s_set_output;
PyObject *THOUSAND_F, *THOUSAND;
PyObject *time_module, *logger;
PyObject *cls_counter, *cls_timer;

// `node.<method>(port, default)`, or `node.<method>(port)` without a default.
nb::object read_input(nb::handle node, PyObject *method_name, const char *port,
                      nb::handle fallback = nb::handle()) {
    nb::str port_name(port);
    PyObject *args[4] = {nullptr, node.ptr(), port_name.ptr(), fallback.ptr()};
    size_t count = fallback.is_valid() ? 3 : 2;
    return own(PyObject_VectorcallMethod(method_name, args + 1,
                                         count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void write_output(nb::handle node, const char *port, nb::handle value) {
    nb::str port_name(port);
    PyObject *args[4] = {nullptr, node.ptr(), port_name.ptr(), value.ptr()};
    own(PyObject_VectorcallMethod(s_set_output, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  nullptr));
}

// str(value); an error of str() propagates.
std::string text(nb::handle value) {
    nb::str s = nb::str(value);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, (size_t) size);
}

// `logger.<level>(message)` with the message object itself.
void log_object(const char *level, nb::handle message) {
    nb::handle(logger).attr(level)(message);
}

nb::object call_time(PyObject *name) {
    nb::object function = get(time_module, name);
    return own(PyObject_CallNoArgs(function.ptr()));
}

// ------------------------------------------------------------ ticks

nb::object sleep_tick(nb::handle node) {
    nb::object milliseconds = read_input(node, s_get_input_int, "milliseconds");
    nb::object seconds = own(PyNumber_TrueDivide(milliseconds.ptr(), THOUSAND_F));
    support::log(Level::Debug, "休眠节点执行，休眠时间: " + text(milliseconds) + "毫秒");
    nb::object sleep = get(time_module, s_sleep);
    own(PyObject_CallOneArg(sleep.ptr(), seconds.ptr()));
    return result(SUCCESS);
}

nb::object log_tick(nb::handle self, nb::handle node) {
    nb::object message = read_input(node, s_get_input_string, "message", nb::str("默认日志消息"));
    nb::object level = read_input(node, s_get_input_string, "level", nb::str("info"));
    level = level.attr("lower")();
    const char *method_name = "info";
    for (const char *name : {"debug", "info", "warning", "error"}) {
        if (compare(level, nb::str(name), Py_EQ)) {
            method_name = name;
            break;
        }
    }
    log_object(method_name, message);
    return result(SUCCESS);
}

nb::object set_blackboard_tick(nb::handle self, nb::handle node) {
    nb::object key = read_input(node, s_get_input_string, "key", nb::str(""));
    nb::object value = read_input(node, s_get_input_string, "value", nb::str(""));
    if (!truth(key)) {
        support::log(Level::Warning, "设置黑板数据失败: 键名为空");
        return result(FAILURE);
    }
    write_output(node, "blackboard_key", key);
    write_output(node, "blackboard_value", value);
    support::log(Level::Debug, "设置黑板数据: " + text(key) + " = " + text(value));
    return result(SUCCESS);
}

nb::object get_blackboard_tick(nb::handle self, nb::handle node) {
    nb::object key = read_input(node, s_get_input_string, "key", nb::str(""));
    if (!truth(key)) {
        support::log(Level::Warning, "获取黑板数据失败: 键名为空");
        return result(FAILURE);
    }
    try {
        PyObject *args[3] = {nullptr, node.ptr(), key.ptr()};
        nb::object value = own(PyObject_VectorcallMethod(
            s_get_blackboard_data, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        write_output(node, "value", value);
        support::log(Level::Debug, "获取黑板数据: " + text(key) + " = " + text(value));
        return result(SUCCESS);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string reason = text(e.value());
        support::log(Level::Error, "获取黑板数据失败: " + text(key) + ", 错误: " + reason);
        return result(FAILURE);
    }
}

nb::object condition_tick(nb::handle self, nb::handle node) {
    nb::object condition = read_input(node, s_get_input_bool, "condition", Py_False);
    if (truth(condition)) {
        support::log(Level::Debug, "条件节点: 条件为真");
        return result(SUCCESS);
    }
    support::log(Level::Debug, "条件节点: 条件为假");
    return result(FAILURE);
}

nb::object counter_tick(nb::handle self, nb::handle node) {
    nb::object max_count = read_input(node, s_get_input_int, "max_count", nb::int_(5));
    nb::object reset = read_input(node, s_get_input_bool, "reset", Py_False);
    if (truth(reset)) {
        set(self, s_count, ZERO);
        support::log(Level::Debug, "计数器节点: 重置计数器");
        return result(SUCCESS);
    }
    nb::object count = get(self, s_count);
    set(self, s_count, own(PyNumber_Add(count.ptr(), ONE)));
    count = get(self, s_count);
    support::log(Level::Debug,
                 "计数器节点: 当前计数 = " + text(count) + "/" + text(max_count));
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
    nb::object now = call_time(s_time);
    if (truth(reset) || !truth(get(self, s_is_running))) {
        set(self, s_start_time, now);
        set(self, s_is_running, Py_True);
        support::log(Level::Debug,
                     "定时器节点: 开始计时，目标时间 = " + text(milliseconds) + "毫秒");
        return result(RUNNING);
    }
    nb::object start = get(self, s_start_time);
    nb::object elapsed = own(PyNumber_Subtract(now.ptr(), start.ptr()));
    // Whole milliseconds, truncated toward zero.
    nb::object elapsed_ms = own(PyNumber_Long(
        own(PyNumber_Multiply(elapsed.ptr(), THOUSAND)).ptr()));
    if (compare(elapsed, seconds, Py_GE)) {
        set(self, s_is_running, Py_False);
        support::log(Level::Debug, "定时器节点: 时间到，已计时 " + text(elapsed_ms) + "毫秒");
        return result(SUCCESS);
    }
    support::log(Level::Debug, "定时器节点: 已计时 " + text(elapsed_ms) + "/" +
                                   text(milliseconds) + "毫秒");
    return result(RUNNING);
}

// SleepNode's static `tick(node)`, bound to the class so that it pickles by
// reference (as `getattr(SleepNode, "tick")`) and a registration of
// SleepNode crosses into a child process.
PyObject *sleep_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *node = support::single_argument("tick", "node", args, nargs, kwnames);
    if (!node) return nullptr;
    return python_result([node] { return sleep_tick(node); });
}

// ------------------------------------------------------------ ports

nb::dict port(const char *name, const char *type, const char *direction,
              const char *description) {
    nb::dict d;
    d["name"] = name;
    d["type"] = type;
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

using InstanceTick = nb::object (*)(nb::handle self, nb::handle node);

// A utility node class holding its own constructor (when `init` is given),
// its `ports` list and its instance `tick(self, node)`.
nb::object add_node_class(nb::module_ &m, nb::handle base, const char *name, nb::object init,
                          nb::list port_list, InstanceTick tick, const char *doc,
                          PyObject **slot = nullptr) {
    nb::dict ns;
    if (init.is_valid()) ns["__init__"] = init;
    ns["ports"] = port_list;
    ns["tick"] = method("tick", "(self, node)", tick, nb::arg("self"), nb::arg("node").none());
    return add_class(m, base, name, ns, doc, slot);
}

}  // namespace

NB_MODULE(basic_nodes, m) {
    nb::object SimpleStepNode = import_names(m, "SimpleStepNode");
    nb::object loguru_logger = support::import_attr("loguru", "logger");
    m.attr("logger") = loguru_logger;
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
    THOUSAND = PyLong_FromLong(1000);
    THOUSAND_F = PyFloat_FromDouble(1000.0);

    {
        nb::dict ns;
        ns["ports"] = ports(port("milliseconds", "int", "input", "休眠的毫秒数"));
        nb::object cls = add_class(m, SimpleStepNode, "SleepNode", ns,
                                   "SleepNode(name=None, config=None)\n--\n\n"
                                   "Pauses the ticking thread for \"milliseconds\" and "
                                   "succeeds.");
        support::set_static_method(cls, "tick", &sleep_entry, "(node)",
                                   "Sleeps for the input \"milliseconds\" and succeeds.");
    }
    add_node_class(m, SimpleStepNode, "LogNode", nb::object(),
                   ports(port("message", "string", nullptr, "要记录的日志消息"),
                         port("level", "string", nullptr,
                              "日志级别，可选值: debug, info, warning, error")),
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
