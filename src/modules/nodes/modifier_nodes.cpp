// veltrax.nodes.modifier_nodes: the ready-made decorator nodes.
//
// InverterNode, RetryNode, RepeatNode, TimeoutNode, AlwaysSuccessNode and
// AlwaysFailureNode are ordinary Python classes deriving from DecoratorNode.
// Each wraps element 0 of its `children` (assigned by the host, or by the
// tree when the node is built from XML) and ticks it with `child.tick()`.
// Counters and the time-out window are plain instance attributes, read anew
// at every use. The ticks catch nothing and log nothing.
//
// TimeoutNode reads the wall clock through the `time` module at each tick.

#include "support/support.h"

namespace nb = nanobind;
namespace support = veltrax::support;
using support::Kind;

namespace {

// ------------------------------------------------------------ shared state
// Resolved once when the module loads and kept for the life of the process.

PyObject *s_tick, *s_init, *s_time, *s_children, *s_max_attempts, *s_attempts, *s_num_cycles,
    *s_cycles, *s_timeout_ms, *s_start_time, *s_is_running;
PyObject *SUCCESS, *FAILURE, *RUNNING;
PyObject *ZERO, *ONE, *THOUSAND;
PyObject *time_module;
PyObject *cls_inverter, *cls_retry, *cls_repeat, *cls_timeout, *cls_always_success,
    *cls_always_failure;

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

inline nb::object own(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

inline nb::object get(nb::handle obj, PyObject *name) {
    return own(PyObject_GetAttr(obj.ptr(), name));
}

inline void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

inline bool truth(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

inline bool is(nb::handle status, PyObject *member) {
    PyObject *value = status.ptr();
    if (value == member) return true;
    // Two members of one enumeration that keeps the default equality are
    // equal only when they are the same member.
    PyTypeObject *type = Py_TYPE(value);
    if (type == Py_TYPE(member) && type->tp_richcompare == PyBaseObject_Type.tp_richcompare)
        return false;
    return compare(status, member, Py_EQ);
}

inline nb::object result(PyObject *member) { return nb::borrow(member); }

// The decorated child: element 0 of `children` when that is a non-empty
// sequence; an invalid handle when the node has no child.
nb::object child_of(nb::handle self) {
    nb::object children = get(self, s_children);
    if (!truth(children)) return nb::object();
    if (PyList_CheckExact(children.ptr()) && PyList_GET_SIZE(children.ptr()) > 0)
        return nb::borrow(PyList_GET_ITEM(children.ptr(), 0));
    if (PyTuple_CheckExact(children.ptr()) && PyTuple_GET_SIZE(children.ptr()) > 0)
        return nb::borrow(PyTuple_GET_ITEM(children.ptr(), 0));
    return own(PyObject_GetItem(children.ptr(), ZERO));
}

// `child.tick()`.
inline nb::object tick_child(nb::handle child) {
    PyObject *args[2] = {nullptr, child.ptr()};
    return own(PyObject_VectorcallMethod(s_tick, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

inline void increment(nb::handle self, PyObject *name) {
    nb::object value = get(self, name);
    set(self, name, own(PyNumber_Add(value.ptr(), ONE)));
}

// Wall-clock milliseconds since the epoch, with the fraction: time.time() * 1000.
nb::object now_ms() {
    nb::object clock = get(time_module, s_time);
    nb::object seconds = own(PyObject_CallNoArgs(clock.ptr()));
    return own(PyNumber_Multiply(seconds.ptr(), THOUSAND));
}

template <typename... Args>
void base_init(PyObject *cls, nb::handle self, Args &&...args) {
    PyObject *pair[2] = {cls, self.ptr()};
    nb::object parent = own(PyObject_Vectorcall((PyObject *) &PySuper_Type, pair, 2, nullptr));
    parent.attr(nb::handle(s_init))(std::forward<Args>(args)...);
}

template <typename F, typename... Extra>
nb::object method(const char *name, const char *signature, F &&f, const Extra &...extra) {
    nb::object impl = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    return support::signed_method(impl, name, signature);
}

// `tick(self, tree_node=None)` as the interpreter calls it: binds the
// arguments, runs the tick and hands an error back as a Python exception.
using TickImpl = nb::object (*)(nb::handle self, nb::handle tree_node);

template <TickImpl tick>
PyObject *tick_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        PyObject *tree_node = Py_None;
        if (nargs == 2 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
            tree_node = args[1];
        } else {
            static const char *const names[] = {"tree_node"};
            PyObject *bound = nullptr;
            support::bind_arguments("tick", args, nargs, kwnames, names, 1, 0, &bound);
            if (bound) tree_node = bound;
        }
        return tick(args[0], tree_node).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
}

template <TickImpl tick>
nb::object tick_method() {
    return support::fast_method(&tick_entry<tick>, "tick", "(self, tree_node=None)");
}

// ------------------------------------------------------------ ticks

nb::object inverter_tick(nb::handle self, nb::handle) {
    nb::object child = child_of(self);
    if (!child.is_valid()) return result(FAILURE);
    nb::object status = tick_child(child);
    if (is(status, SUCCESS)) return result(FAILURE);
    if (is(status, FAILURE)) return result(SUCCESS);
    return status;
}

// Retry and repeat share one loop: `counter` counts the child's results
// that are neither `finishing` nor RUNNING, up to `limit`; `finishing` ends
// the run at once with that status, the limit reached ends it with
// `exhausted`.
nb::object counting_tick(nb::handle self, PyObject *counter, PyObject *limit,
                         PyObject *finishing, PyObject *exhausted) {
    nb::object child = child_of(self);
    if (!child.is_valid()) return result(FAILURE);
    while (compare(get(self, counter), get(self, limit), Py_LT)) {
        nb::object status = tick_child(child);
        if (is(status, finishing)) {
            set(self, counter, ZERO);
            return result(finishing);
        }
        if (is(status, RUNNING)) return result(RUNNING);
        increment(self, counter);
    }
    set(self, counter, ZERO);
    return result(exhausted);
}

nb::object retry_tick(nb::handle self, nb::handle) {
    return counting_tick(self, s_attempts, s_max_attempts, SUCCESS, FAILURE);
}

nb::object repeat_tick(nb::handle self, nb::handle) {
    return counting_tick(self, s_cycles, s_num_cycles, FAILURE, SUCCESS);
}

nb::object timeout_tick(nb::handle self, nb::handle) {
    nb::object child = child_of(self);
    if (!child.is_valid()) return result(FAILURE);
    if (!truth(get(self, s_is_running))) {
        set(self, s_start_time, now_ms());
        set(self, s_is_running, Py_True);
    }
    nb::object now = now_ms();
    nb::object start = get(self, s_start_time);
    nb::object elapsed = own(PyNumber_Subtract(now.ptr(), start.ptr()));
    if (compare(elapsed, get(self, s_timeout_ms), Py_GT)) {
        set(self, s_is_running, Py_False);
        return result(FAILURE);
    }
    nb::object status = tick_child(child);
    if (compare(status, RUNNING, Py_NE)) set(self, s_is_running, Py_False);
    return status;
}

nb::object always_success_tick(nb::handle self, nb::handle) {
    nb::object child = child_of(self);
    if (child.is_valid()) tick_child(child);
    return result(SUCCESS);
}

nb::object always_failure_tick(nb::handle self, nb::handle) {
    nb::object child = child_of(self);
    if (child.is_valid()) tick_child(child);
    return result(FAILURE);
}

// ------------------------------------------------------------ constructors

void plain_init(PyObject *cls, nb::handle self, nb::handle name, nb::handle config) {
    support::check_argument(name, "name", Kind::Str);
    support::check_argument(config, "config", Kind::Dict, true);
    base_init(cls, self, name, config);
}

// Constructors with one integer parameter after the name.
void counted_init(PyObject *cls, nb::handle self, nb::handle name, nb::handle number,
                  const char *number_name, nb::handle config) {
    support::check_argument(name, "name", Kind::Str);
    support::check_argument(number, number_name, Kind::Int);
    support::check_argument(config, "config", Kind::Dict, true);
    base_init(cls, self, name, config);
}

// ------------------------------------------------------------ classes

nb::object make_node_class(nb::module_ &m, nb::handle base, const char *name,
                           PyObject **slot, nb::object init, nb::object tick,
                           const char *doc) {
    nb::dict ns;
    ns["__init__"] = init;
    ns["tick"] = tick;
    nb::object cls = support::make_class(m, name, nb::make_tuple(base), ns, doc);
    *slot = cls.inc_ref().ptr();
    m.attr(name) = cls;
    return cls;
}

#define PLAIN_INIT(slot)                                                                  \
    method("__init__", "(self, name, config=None)",                                       \
           [](nb::handle self, nb::handle name, nb::handle config) {                      \
               plain_init(slot, self, name, config);                                      \
           },                                                                             \
           nb::arg("self"), nb::arg("name").none(), nb::arg("config").none() = nb::none())

}  // namespace

NB_MODULE(modifier_nodes, m) {
    nb::object DecoratorNode = support::import_attr("veltrax.nodes.step_node", "DecoratorNode");
    nb::object NodeStatus = support::import_attr("veltrax.core", "NodeStatus");
    m.attr("DecoratorNode") = DecoratorNode;
    m.attr("NodeStatus") = NodeStatus;
    m.attr("TreeNode") = support::import_attr("veltrax.core", "TreeNode");
    nb::module_ time = nb::module_::import_("time");
    time_module = time.inc_ref().ptr();

    s_tick = intern("tick");
    s_init = intern("__init__");
    s_time = intern("time");
    s_children = intern("children");
    s_max_attempts = intern("max_attempts");
    s_attempts = intern("attempts");
    s_num_cycles = intern("num_cycles");
    s_cycles = intern("cycles");
    s_timeout_ms = intern("timeout_ms");
    s_start_time = intern("start_time");
    s_is_running = intern("is_running");
    SUCCESS = nb::object(NodeStatus.attr("SUCCESS")).release().ptr();
    FAILURE = nb::object(NodeStatus.attr("FAILURE")).release().ptr();
    RUNNING = nb::object(NodeStatus.attr("RUNNING")).release().ptr();
    ZERO = PyLong_FromLong(0);
    ONE = PyLong_FromLong(1);
    THOUSAND = PyLong_FromLong(1000);

    make_node_class(m, DecoratorNode, "InverterNode", &cls_inverter, PLAIN_INIT(cls_inverter),
                    tick_method<&inverter_tick>(),
                    "InverterNode(name, config=None)\n--\n\n"
                    "Swaps its child's SUCCESS and FAILURE; any other status passes through.");

    make_node_class(
        m, DecoratorNode, "RetryNode", &cls_retry,
        method("__init__", "(self, name, max_attempts=3, config=None)",
               [](nb::handle self, nb::handle name, nb::handle max_attempts, nb::handle config) {
                   counted_init(cls_retry, self, name, max_attempts, "max_attempts", config);
                   set(self, s_max_attempts, max_attempts);
                   set(self, s_attempts, ZERO);
               },
               nb::arg("self"), nb::arg("name").none(), nb::arg("max_attempts").none() = 3,
               nb::arg("config").none() = nb::none()),
        tick_method<&retry_tick>(),
        "RetryNode(name, max_attempts=3, config=None)\n--\n\n"
        "Ticks its child again, within the same tick, while it fails; gives up with\n"
        "FAILURE after `max_attempts` failed attempts in one run.");

    make_node_class(
        m, DecoratorNode, "RepeatNode", &cls_repeat,
        method("__init__", "(self, name, num_cycles=1, config=None)",
               [](nb::handle self, nb::handle name, nb::handle num_cycles, nb::handle config) {
                   counted_init(cls_repeat, self, name, num_cycles, "num_cycles", config);
                   set(self, s_num_cycles, num_cycles);
                   set(self, s_cycles, ZERO);
               },
               nb::arg("self"), nb::arg("name").none(), nb::arg("num_cycles").none() = 1,
               nb::arg("config").none() = nb::none()),
        tick_method<&repeat_tick>(),
        "RepeatNode(name, num_cycles=1, config=None)\n--\n\n"
        "Ticks its child again, within the same tick, while it succeeds; succeeds\n"
        "after `num_cycles` completed runs of the child, fails when the child fails.");

    make_node_class(
        m, DecoratorNode, "TimeoutNode", &cls_timeout,
        method("__init__", "(self, name, timeout_ms=1000, config=None)",
               [](nb::handle self, nb::handle name, nb::handle timeout_ms, nb::handle config) {
                   counted_init(cls_timeout, self, name, timeout_ms, "timeout_ms", config);
                   set(self, s_timeout_ms, timeout_ms);
                   set(self, s_start_time, ZERO);
                   set(self, s_is_running, Py_False);
               },
               nb::arg("self"), nb::arg("name").none(), nb::arg("timeout_ms").none() = 1000,
               nb::arg("config").none() = nb::none()),
        tick_method<&timeout_tick>(),
        "TimeoutNode(name, timeout_ms=1000, config=None)\n--\n\n"
        "Passes its child's status on, but fails without ticking the child once more\n"
        "than `timeout_ms` wall-clock milliseconds have passed since the window\n"
        "opened; a window opens at the first tick and closes when the child stops\n"
        "running or time runs out.");

    make_node_class(m, DecoratorNode, "AlwaysSuccessNode", &cls_always_success,
                    PLAIN_INIT(cls_always_success), tick_method<&always_success_tick>(),
                    "AlwaysSuccessNode(name, config=None)\n--\n\n"
                    "Ticks its child and answers SUCCESS whatever the child answered.");

    make_node_class(m, DecoratorNode, "AlwaysFailureNode", &cls_always_failure,
                    PLAIN_INIT(cls_always_failure), tick_method<&always_failure_tick>(),
                    "AlwaysFailureNode(name, config=None)\n--\n\n"
                    "Ticks its child and answers FAILURE whatever the child answered.");
}
