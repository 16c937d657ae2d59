// veltrax.nodes.flow_nodes: the ready-made control nodes.
//
// SequenceNode, FallbackNode, ParallelNode, IfThenElseNode and WhileDoNode
// are ordinary Python classes deriving from ControlNode; their state lives
// in the instance __dict__ as plain attributes. A control node ticks its
// children in the calling thread by calling `child.tick(tree_node)`; a child
// is any object with such a `tick` (a node object composed by the host, or a
// child handle of a tree built from XML). The ticks catch nothing and log
// nothing: an error of a child reaches the caller unchanged.
//
// The ticks run on every tick of a tree, so they use interned attribute
// names resolved once at import, call the children through vectorcall and
// avoid building objects where the interpreter's small integers serve.

#include "support/capi.h"
#include "support/checks.h"
#include "support/module_names.h"
#include "support/nodes/node_library.h"
#include "support/objects.h"

namespace nb = nanobind;
namespace support = veltrax::support;
using support::ExpectedType;

namespace {

using namespace veltrax::node_library;

// ------------------------------------------------------------ shared state
// Resolved once when the module loads and kept for the life of the process
// (plain pointers: nothing is released at interpreter shutdown).

PyObject *s_tick, *s_children, *s_current_child_index, *s_success_threshold, *s_failure_threshold,
    *s_condition, *s_then_node, *s_else_node, *s_do_node, *s_max_iterations, *s_iteration_count;
// Each slot is passed to add_class to be filled and read again by the constructor of the same
// class. The constructors are built first, so they must look at the slot only when an instance is
// made.
PyObject *cls_sequence, *cls_fallback, *cls_parallel, *cls_if_then_else, *cls_while_do;

// `child.tick(tree_node)`.
inline nb::object tick_child(nb::handle child, nb::handle tree_node) {
    // The leading null is scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to
    // overwrite; the count of 2 covers the child as receiver and the tree node.
    PyObject *args[3] = {nullptr, child.ptr(), tree_node.ptr()};
    return own(
        PyObject_VectorcallMethod(s_tick, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ------------------------------------------------------------ sequence, fallback
// One walk serves both: a child answering `decisive` ends the run with that
// status, RUNNING suspends it on that child, anything else moves on; when
// every child has been passed, the run ends with `exhausted`.

nb::object ordered_tick(nb::handle self, nb::handle tree_node, PyObject *decisive,
                        PyObject *exhausted) {
    // Held for the whole tick: assigning another list to `children` from within a child's tick
    // takes effect on the next tick, while changes made inside this list are seen at once.
    nb::object children = get(self, s_children);
    // With no children the index is left alone and the exhausted status is the answer: SUCCESS for
    // a sequence, FAILURE for a fallback.
    if (!truthy(children)) return result(exhausted);
    for (;;) {
        // Index and length are both read anew for each child, because a child's tick runs
        // arbitrary Python and may change either one.
        nb::object index = get(self, s_current_child_index);
        Py_ssize_t count = PyObject_Size(children.ptr());
        if (count < 0) throw nb::python_error();
        nb::object child;
        // Stays negative unless the index is a plain int from 0 up, and so tells the code below
        // whether direct list access is allowed.
        Py_ssize_t position = -1;
        if (PyLong_CheckExact(index.ptr())) {
            position = PyLong_AsSsize_t(index.ptr());
            // -1 is both a possible index and the error return, so only a pending exception shows
            // that the number did not fit. A huge positive index then ends the walk; a huge
            // negative one goes on to PyObject_GetItem, which reports it.
            if (position == -1 && PyErr_Occurred()) {
                PyErr_Clear();  // beyond the machine range: compare as Python does
                position = -1;
                if (!compare(index, own(PyLong_FromSsize_t(count)), Py_LT)) break;
            } else if (position >= count) {
                // Reached after the last child, and also when the list has become shorter than the
                // stored index since the previous tick.
                break;
            }
        } else if (!compare(index, own(PyLong_FromSsize_t(count)), Py_LT)) {
            // An index that is not exactly an int, such as a bool or an int subclass, is compared
            // by Python's own rules.
            break;
        }
        // PyList_GET_ITEM checks no bounds, so it needs the position already proved to be below
        // the count. A negative index takes the general path, where -1 means the last child as in
        // Python.
        if (position >= 0 && PyList_CheckExact(children.ptr()))
            child = nb::borrow(PyList_GET_ITEM(children.ptr(), position));
        else
            child = own(PyObject_GetItem(children.ptr(), index.ptr()));

        // If the child raises, the exception leaves from here with the index unchanged, so the
        // next tick starts again at the same child.
        nb::object status = tick_child(child, tree_node);
        // The index goes back to 0 before the status is returned, so the next tick begins a fresh
        // run at the first child.
        if (is(status, decisive)) {
            set(self, s_current_child_index, ZERO);
            return result(decisive);
        }
        // The stored index is not touched. In a sequence A, B, C where A succeeds and B is
        // RUNNING, it stays at 1, and the next tick goes straight to B without ticking A again.
        if (is(status, RUNNING)) return result(RUNNING);
        set(self, s_current_child_index,
            own(position >= 0 ? PyLong_FromSsize_t(position + 1) : PyNumber_Add(index.ptr(), ONE)));
    }
    set(self, s_current_child_index, ZERO);
    // All children have been passed: with three, the index reached 3, ended the loop and was set
    // back to 0 for the next run.
    return result(exhausted);
}

// The first FAILURE ends the run; SUCCESS is the answer once every child has been passed.
nb::object sequence_tick(nb::handle self, nb::handle tree_node) {
    return ordered_tick(self, tree_node, FAILURE, SUCCESS);
}

// The mirror image of the sequence: the first SUCCESS ends the run, and FAILURE is the answer when
// no child gave one.
nb::object fallback_tick(nb::handle self, nb::handle tree_node) {
    return ordered_tick(self, tree_node, SUCCESS, FAILURE);
}

// Both arguments are checked before base_init, so a wrong type is reported before the base
// constructor runs. `children` itself is not set here, though the tick reads it: it is left to the
// base constructor.
void ordered_init(PyObject *cls, nb::handle self, nb::handle name, nb::handle children,
                  nb::handle config) {
    support::check_argument(name, "name", ExpectedType::Str);
    support::check_argument(children, "children", ExpectedType::List);
    base_init(cls, self, name, children, config);
    set(self, s_current_child_index, ZERO);
}

// `__init__(self, name, children, config=None)` of the class `*slot` holds.
nb::object ordered_init_method(PyObject *const *slot) {
    // Captures the address of the slot, not the class, because the class does not exist yet when
    // this constructor is built. Copying the pointer here would capture null.
    return method(
        "__init__", "(self, name, children, config=None)",
        [slot](nb::handle self, nb::handle name, nb::handle children, nb::handle config) {
            ordered_init(*slot, self, name, children, config);
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg("children").none(),
        nb::arg("config").none() = nb::none());
}

// ------------------------------------------------------------ parallel

// `count >= threshold`, as the interpreter compares an int with the value.
bool reaches(Py_ssize_t count, nb::handle threshold) {
    if (PyLong_CheckExact(threshold.ptr())) {
        // A threshold too large for a long long can never be reached by a count, and one too far
        // below zero always is, so the sign of the overflow settles the answer.
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(threshold.ptr(), &overflow);
        if (overflow > 0) return false;
        if (overflow < 0) return true;
        // -1 is also a valid threshold; only a pending exception makes it an error.
        if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
        return (long long) count >= limit;
    }
    // Bools, int subclasses and other values are left to Python's own comparison, which may raise.
    return compare(own(PyLong_FromSsize_t(count)), threshold, Py_GE);
}

nb::object parallel_tick(nb::handle self, nb::handle tree_node) {
    nb::object children = get(self, s_children);
    // Answered before the thresholds are read, so a node without children succeeds whatever they
    // are.
    if (!truthy(children)) return result(SUCCESS);
    // Counted from zero on every tick: nothing is remembered between ticks, and a child that
    // finished earlier is ticked again.
    Py_ssize_t successes = 0, failures = 0;
    auto count = [&](nb::handle child) {
        // RUNNING, or any other answer, adds to neither counter. An exception ends the tick here
        // and the children after this one are not ticked.
        nb::object status = tick_child(child, tree_node);
        if (is(status, SUCCESS))
            ++successes;
        else if (is(status, FAILURE))
            ++failures;
    };
    PyObject *list = children.ptr();
    if (PyList_CheckExact(list)) {
        // As a for loop over a list walks it: by position, the length read
        // anew at every step, each child held while it ticks.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            count(nb::borrow(PyList_GET_ITEM(list, i)));
    } else if (PyTuple_CheckExact(list)) {
        // The tuple's length cannot change, but each child is still held by its own reference
        // while it ticks.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(list); ++i)
            count(nb::borrow(PyTuple_GET_ITEM(list, i)));
    } else {
        nb::object iterator = own(PyObject_GetIter(list));
        while (PyObject *item = PyIter_Next(iterator.ptr())) count(nb::steal(item));
        // PyIter_Next returns null both at the end and on an error, so the pending exception has
        // to be looked for after the loop.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    // Success is tested first and wins when both thresholds are met: two successes and one failure
    // with thresholds 2 and 1 give SUCCESS. A success threshold of 0 or below is met on every
    // tick.
    if (reaches(successes, get(self, s_success_threshold))) return result(SUCCESS);
    if (reaches(failures, get(self, s_failure_threshold))) return result(FAILURE);
    // Neither threshold was met, whether or not children are still running: one success and one
    // failure with both thresholds at 2 end here.
    return result(RUNNING);
}

// ------------------------------------------------------------ if-then-else

nb::object if_then_else_tick(nb::handle self, nb::handle tree_node) {
    // The condition is ticked on every call, even if a branch answered RUNNING last time. No
    // choice is stored, so the node can change branches between two ticks.
    nb::object condition_status = tick_child(get(self, s_condition), tree_node);
    if (is(condition_status, RUNNING)) return result(RUNNING);
    if (is(condition_status, SUCCESS)) return tick_child(get(self, s_then_node), tree_node);
    // Any answer other than RUNNING and SUCCESS leads here, FAILURE included. The branch's own
    // status is returned unchanged.
    return tick_child(get(self, s_else_node), tree_node);
}

// ------------------------------------------------------------ while-do

nb::object while_do_tick(nb::handle self, nb::handle tree_node) {
    nb::object cap = get(self, s_max_iterations);
    // Tested before the condition is ticked, so a cap of 0 succeeds without ticking any child. The
    // count is left as it is, so later ticks succeed here too. A negative cap skips the comparison
    // and sets no limit.
    if (compare(cap, ZERO, Py_GE) && compare(get(self, s_iteration_count), cap, Py_GE))
        return result(SUCCESS);
    nb::object condition_status = tick_child(get(self, s_condition), tree_node);
    if (is(condition_status, RUNNING)) return result(RUNNING);
    if (is(condition_status, SUCCESS)) {
        nb::object do_status = tick_child(get(self, s_do_node), tree_node);
        // An unfinished body is not counted as an iteration. The next tick asks the condition
        // again before it returns to the body.
        if (is(do_status, RUNNING)) return result(RUNNING);
        // Read after the body has ticked, so a change the body made to the count is kept. Any
        // answer but RUNNING counts as a finished iteration, FAILURE included.
        nb::object done = get(self, s_iteration_count);
        set(self, s_iteration_count, own(PyNumber_Add(done.ptr(), ONE)));
        // Also the answer after the last allowed iteration. With a cap of 2, the first two
        // finished iterations answer RUNNING and raise the count to 1 and 2; the third tick meets
        // the cap and succeeds.
        return result(RUNNING);
    }
    set(self, s_iteration_count, ZERO);
    // The condition no longer holds: the count is back at 0, so the next run has its full number
    // of iterations again.
    return result(SUCCESS);
}

}  // namespace

NB_MODULE(flow_nodes, m) {
    m.doc() =
        "Control nodes: sequence, fallback, parallel, if-then-else and while-do.\n"
        "Each child is an object whose `tick(tree_node)` returns a status: a library\n"
        "or host node instance, or a TreeNode handle of a built tree.";
    nb::module_ step_node = nb::module_::import_(veltrax::modules::kStepNode);
    nb::object ControlNode = step_node.attr("ControlNode");
    nb::object NodeStatus = step_node.attr("NodeStatus");
    m.attr("ControlNode") = ControlNode;
    m.attr("NodeStatus") = NodeStatus;
    m.attr("TreeNode") = step_node.attr("TreeNode");
    m.attr("NodeConfig") = step_node.attr("NodeConfig");

    load(NodeStatus);
    // These must be set before any node is created or ticked. They are also the attribute names
    // seen on the instances from Python, so changing a string changes what host code has to use.
    s_tick = intern("tick");
    s_children = intern("children");
    s_current_child_index = intern("current_child_index");
    s_success_threshold = intern("success_threshold");
    s_failure_threshold = intern("failure_threshold");
    s_condition = intern("condition");
    s_then_node = intern("then_node");
    s_else_node = intern("else_node");
    s_do_node = intern("do_node");
    s_max_iterations = intern("max_iterations");
    s_iteration_count = intern("iteration_count");

    // The constructor argument is evaluated before add_class runs, while cls_sequence is still
    // empty; the same address then goes to add_class as the slot to fill.
    add_class(m, ControlNode, "SequenceNode",
              node_namespace(ordered_init_method(&cls_sequence), tick_method<&sequence_tick>()),
              "SequenceNode(name, children, config=None)\n--\n\n"
              "Ticks its children in order until one fails or all have succeeded.\n\n"
              "A child answering RUNNING suspends the run; the next tick resumes at that\n"
              "child (`current_child_index`).",
              &cls_sequence);

    add_class(m, ControlNode, "FallbackNode",
              node_namespace(ordered_init_method(&cls_fallback), tick_method<&fallback_tick>()),
              "FallbackNode(name, children, config=None)\n--\n\n"
              "Tries its children in order until one succeeds or all have failed.\n\n"
              "A child answering RUNNING suspends the run; the next tick resumes at that\n"
              "child (`current_child_index`).",
              &cls_fallback);

    add_class(
        m, ControlNode, "ParallelNode",
        node_namespace(
            method(
                "__init__",
                "(self, name, children, success_threshold, failure_threshold, config=None)",
                [](nb::handle self, nb::handle name, nb::handle children,
                   nb::handle success_threshold, nb::handle failure_threshold, nb::handle config) {
                    support::check_argument(name, "name", ExpectedType::Str);
                    support::check_argument(children, "children", ExpectedType::List);
                    // The thresholds are checked for type only, not against the number of
                    // children: with three children, a threshold of 4 cannot be reached.
                    support::check_argument(success_threshold, "success_threshold",
                                            ExpectedType::Int);
                    support::check_argument(failure_threshold, "failure_threshold",
                                            ExpectedType::Int);
                    base_init(cls_parallel, self, name, children, config);
                    set(self, s_success_threshold, success_threshold);
                    set(self, s_failure_threshold, failure_threshold);
                },
                nb::arg("self"), nb::arg("name").none(), nb::arg("children").none(),
                nb::arg("success_threshold").none(), nb::arg("failure_threshold").none(),
                nb::arg("config").none() = nb::none()),
            tick_method<&parallel_tick>()),
        "ParallelNode(name, children, success_threshold, failure_threshold, config=None)\n"
        "--\n\n"
        "Ticks every child on every call; succeeds when at least `success_threshold`\n"
        "children succeeded in that call, else fails when at least\n"
        "`failure_threshold` failed, else is RUNNING.",
        &cls_parallel);

    add_class(
        m, ControlNode, "IfThenElseNode",
        node_namespace(method(
                           "__init__", "(self, name, condition, then_node, else_node, config=None)",
                           [](nb::handle self, nb::handle name, nb::handle condition,
                              nb::handle then_node, nb::handle else_node, nb::handle config) {
                               // Only the name is checked. The three children may be any objects;
                               // one without a usable `tick` shows up when it is first ticked.
                               support::check_argument(name, "name", ExpectedType::Str);
                               // Gives the base constructor the children in the order condition,
                               // then, else. The tick uses the three named attributes set below,
                               // so editing the `children` list later does not change what it
                               // runs.
                               nb::list children;
                               children.append(condition);
                               children.append(then_node);
                               children.append(else_node);
                               base_init(cls_if_then_else, self, name, children, config);
                               set(self, s_condition, condition);
                               set(self, s_then_node, then_node);
                               set(self, s_else_node, else_node);
                           },
                           nb::arg("self"), nb::arg("name").none(), nb::arg("condition").none(),
                           nb::arg("then_node").none(), nb::arg("else_node").none(),
                           nb::arg("config").none() = nb::none()),
                       tick_method<&if_then_else_tick>()),
        "IfThenElseNode(name, condition, then_node, else_node, config=None)\n--\n\n"
        "Ticks `condition`; RUNNING while it runs, then `then_node` when it\n"
        "succeeded and `else_node` otherwise, answering with that branch's status.",
        &cls_if_then_else);

    add_class(
        m, ControlNode, "WhileDoNode",
        node_namespace(
            method(
                "__init__", "(self, name, condition, do_node, max_iterations=-1, config=None)",
                [](nb::handle self, nb::handle name, nb::handle condition, nb::handle do_node,
                   nb::handle max_iterations, nb::handle config) {
                    support::check_argument(name, "name", ExpectedType::Str);
                    // Any int is accepted, negative ones included; the default of -1 means no
                    // limit, because the tick applies the cap only from 0 up.
                    support::check_argument(max_iterations, "max_iterations", ExpectedType::Int);
                    // As with the if-then-else node, this list is for the base constructor, while
                    // the tick reaches the condition and the body through their own attributes.
                    nb::list children;
                    children.append(condition);
                    children.append(do_node);
                    base_init(cls_while_do, self, name, children, config);
                    set(self, s_condition, condition);
                    set(self, s_do_node, do_node);
                    set(self, s_max_iterations, max_iterations);
                    set(self, s_iteration_count, ZERO);
                },
                nb::arg("self"), nb::arg("name").none(), nb::arg("condition").none(),
                nb::arg("do_node").none(), nb::arg("max_iterations").none() = -1,
                nb::arg("config").none() = nb::none()),
            tick_method<&while_do_tick>()),
        "WhileDoNode(name, condition, do_node, max_iterations=-1, config=None)\n--\n\n"
        "While `condition` succeeds, ticks `do_node` once per call and answers\n"
        "RUNNING; ends with SUCCESS when the condition no longer succeeds, or for\n"
        "good once `max_iterations` (when not negative) iterations have finished.",
        &cls_while_do);
}
