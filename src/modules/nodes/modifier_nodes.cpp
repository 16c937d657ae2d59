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

#include "support/capi.h"
#include "support/checks.h"
#include "support/nodes/node_library.h"
#include "support/objects.h"

namespace nb = nanobind;
namespace support = veltrax::support;
using support::ExpectedType;

namespace {

using namespace veltrax::node_library;

// ------------------------------------------------------------ shared state
// Resolved once when the module loads and kept for the life of the process.

PyObject *s_tick, *s_time, *s_children, *s_max_attempts, *s_attempts, *s_num_cycles, *s_cycles,
    *s_timeout_ms, *s_start_time, *s_is_running;
PyObject *THOUSAND;
PyObject *time_module;
PyObject *cls_inverter, *cls_retry, *cls_repeat, *cls_timeout, *cls_always_success,
    *cls_always_failure;

// The decorated child: element 0 of `children` when that is a non-empty
// sequence; an invalid handle when the node has no child.
nb::object child_of(nb::handle self) {
    nb::object children = get(self, s_children);
    if (!truthy(children)) return nb::object();
    if (PyList_CheckExact(children.ptr()) && PyList_GET_SIZE(children.ptr()) > 0)
        return nb::borrow(PyList_GET_ITEM(children.ptr(), 0));
    if (PyTuple_CheckExact(children.ptr()) && PyTuple_GET_SIZE(children.ptr()) > 0)
        return nb::borrow(PyTuple_GET_ITEM(children.ptr(), 0));
    return own(PyObject_GetItem(children.ptr(), ZERO));
}

// `child.tick()`.
inline nb::object tick_child(nb::handle child) {
    PyObject *args[2] = {nullptr, child.ptr()};
    return own(
        PyObject_VectorcallMethod(s_tick, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline void increment(nb::handle self, PyObject *name) {
    nb::object value = get(self, name);
    set(self, name, own(PyNumber_Add(value.ptr(), ONE)));
}

// Wall-clock milliseconds since the epoch, with the fraction: time.time() * 1000.
nb::object wall_clock_ms() {
    nb::object clock = get(time_module, s_time);
    nb::object seconds = own(PyObject_CallNoArgs(clock.ptr()));
    return own(PyNumber_Multiply(seconds.ptr(), THOUSAND));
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
nb::object counting_tick(nb::handle self, PyObject *counter, PyObject *limit, PyObject *finishing,
                         PyObject *exhausted) {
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
    if (!truthy(get(self, s_is_running))) {
        set(self, s_start_time, wall_clock_ms());
        set(self, s_is_running, Py_True);
    }
    nb::object now = wall_clock_ms();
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

// Constructors with one integer parameter after the name.
void counted_init(PyObject *cls, nb::handle self, nb::handle name, nb::handle number,
                  const char *number_name, nb::handle config) {
    support::check_argument(name, "name", ExpectedType::Str);
    support::check_argument(number, number_name, ExpectedType::Int);
    support::check_argument(config, "config", ExpectedType::Dict, true);
    base_init(cls, self, name, config);
}

// `__init__(self, name, <number>=<fallback>, config=None)` of the class
// `*slot` holds (`signature` spells that out): checks the arguments, stores
// the number as the attribute `number_attr` and lets `start` set the
// node's run state to its starting values.
nb::object counted_init_method(PyObject *const *slot, const char *signature, const char *number,
                               int fallback, PyObject *number_attr,
                               void (*start)(nb::handle self)) {
    return method(
        "__init__", signature,
        [slot, number, number_attr, start](nb::handle self, nb::handle name, nb::handle value,
                                           nb::handle config) {
            counted_init(*slot, self, name, value, number, config);
            set(self, number_attr, value);
            start(self);
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg(number).none() = fallback,
        nb::arg("config").none() = nb::none());
}

}  // namespace

NB_MODULE(modifier_nodes, m) {
    m.doc() =
        "Decorator nodes. Each ticks element 0 of its `children` (assigned by the\n"
        "host, `node.children = [child]`, or by the tree builder) and turns the\n"
        "child's status into its own.";
    nb::object DecoratorNode = import_names(m, "DecoratorNode");
    nb::module_ time = nb::module_::import_("time");
    time_module = time.inc_ref().ptr();

    s_tick = intern("tick");
    s_time = intern("time");
    s_children = intern("children");
    s_max_attempts = intern("max_attempts");
    s_attempts = intern("attempts");
    s_num_cycles = intern("num_cycles");
    s_cycles = intern("cycles");
    s_timeout_ms = intern("timeout_ms");
    s_start_time = intern("start_time");
    s_is_running = intern("is_running");
    THOUSAND = PyLong_FromLong(1000);

    add_class(m, DecoratorNode, "InverterNode",
              node_namespace(named_init_method(&cls_inverter), tick_method<&inverter_tick>()),
              "InverterNode(name, config=None)\n--\n\n"
              "Swaps its child's SUCCESS and FAILURE; any other status passes through.",
              &cls_inverter);

    add_class(
        m, DecoratorNode, "RetryNode",
        node_namespace(counted_init_method(&cls_retry, "(self, name, max_attempts=3, config=None)",
                                           "max_attempts", 3, s_max_attempts,
                                           [](nb::handle self) { set(self, s_attempts, ZERO); }),
                       tick_method<&retry_tick>()),
        "RetryNode(name, max_attempts=3, config=None)\n--\n\n"
        "Ticks its child again, within the same tick, while it fails; gives up with\n"
        "FAILURE after `max_attempts` failed attempts in one run.",
        &cls_retry);

    add_class(
        m, DecoratorNode, "RepeatNode",
        node_namespace(counted_init_method(&cls_repeat, "(self, name, num_cycles=1, config=None)",
                                           "num_cycles", 1, s_num_cycles,
                                           [](nb::handle self) { set(self, s_cycles, ZERO); }),
                       tick_method<&repeat_tick>()),
        "RepeatNode(name, num_cycles=1, config=None)\n--\n\n"
        "Ticks its child again, within the same tick, while it succeeds; succeeds\n"
        "after `num_cycles` completed runs of the child, fails when the child fails.",
        &cls_repeat);

    add_class(m, DecoratorNode, "TimeoutNode",
              node_namespace(
                  counted_init_method(&cls_timeout, "(self, name, timeout_ms=1000, config=None)",
                                      "timeout_ms", 1000, s_timeout_ms,
                                      [](nb::handle self) {
                                          set(self, s_start_time, ZERO);
                                          set(self, s_is_running, Py_False);
                                      }),
                  tick_method<&timeout_tick>()),
              "TimeoutNode(name, timeout_ms=1000, config=None)\n--\n\n"
              "Passes its child's status on, but fails without ticking the child once more\n"
              "than `timeout_ms` wall-clock milliseconds have passed since the window\n"
              "opened; a window opens at the first tick and closes when the child stops\n"
              "running or time runs out.",
              &cls_timeout);

    add_class(
        m, DecoratorNode, "AlwaysSuccessNode",
        node_namespace(named_init_method(&cls_always_success), tick_method<&always_success_tick>()),
        "AlwaysSuccessNode(name, config=None)\n--\n\n"
        "Ticks its child and answers SUCCESS whatever the child answered.",
        &cls_always_success);

    add_class(
        m, DecoratorNode, "AlwaysFailureNode",
        node_namespace(named_init_method(&cls_always_failure), tick_method<&always_failure_tick>()),
        "AlwaysFailureNode(name, config=None)\n--\n\n"
        "Ticks its child and answers FAILURE whatever the child answered.",
        &cls_always_failure);
}
