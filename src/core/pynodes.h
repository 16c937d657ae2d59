// Nodes whose behaviour is Python code: simple actions and node classes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "core/node.h"
#include "core/tree.h"

namespace veltrax::core {

// The NodeStatus members, set by the binding when the module loads
// (borrowed: the module keeps the enum type alive).
extern PyObject *g_status_objects[5];

inline PyObject *status_object(Status s) { return g_status_objects[int(s)]; }

// Ticks of Python nodes (simple actions and node classes) so far, of every
// tree together; counted under the interpreter lock. A tickOnce that passes
// more than once reads it around each pass.
extern uint64_t g_python_ticks;

// Convert a tick function's result; raises TypeError naming the node and the
// value when it is not SUCCESS, FAILURE, RUNNING or SKIPPED.
[[noreturn]] void bad_tick_result(const Node &node, PyObject *result);
[[noreturn]] void tick_call_failed();
inline Status status_from_result(const Node &node, PyObject *r) {
    if (r == g_status_objects[int(Status::Success)]) return Status::Success;
    if (r == g_status_objects[int(Status::Failure)]) return Status::Failure;
    if (r == g_status_objects[int(Status::Running)]) return Status::Running;
    if (r == g_status_objects[int(Status::Skipped)]) return Status::Skipped;
    bad_tick_result(node, r);
}

// The callable's vectorcall entry, or nullptr: PyVectorcall_Function, read
// in place (the interpreter exports it as a function, not inline).
inline vectorcallfunc vectorcall_of(PyObject *fn) {
    PyTypeObject *tp = Py_TYPE(fn);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    vectorcallfunc call;
    std::memcpy(&call, reinterpret_cast<char *>(fn) + tp->tp_vectorcall_offset, sizeof call);
    return call;
}

// fn(arg) through the callable's own vectorcall entry, as PyObject_Vectorcall
// does, without its check of the result (done here only where it matters:
// a NULL result must come with an exception).
inline PyObject *call_tick(PyObject *fn, PyObject *arg) {
    PyObject *args[2] = {nullptr, arg};
    const size_t nargsf = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    vectorcallfunc call = vectorcall_of(fn);
    PyObject *r = call ? call(fn, args + 1, nargsf, nullptr)
                       : PyObject_Vectorcall(fn, args + 1, nargsf, nullptr);
    if (!r) tick_call_failed();
    return r;
}

// A leaf ticked by calling `tick(tree_node)`. It borrows both objects: the
// tree holds one reference to each tick function it uses
// (TreeCore::callables) and one to each TreeNode.
class PyActionNode final : public Node {
public:
    // Parents that run children inline call run() without the virtual call.
    static constexpr uint8_t kInlineTag = 3;
    static constexpr bool kPlainMembers = true;
    PyActionNode() { inline_tag_ = kInlineTag; }
    PyObject *tick_fn = nullptr;
    PyObject *handle = nullptr;   // the node's TreeNode
    Status tick() override { return run(); }
    Status run() {
        ++g_python_ticks;
        PyObject *r = call_tick(tick_fn, handle);
        const Status s = status_from_result(*this, r);
        Py_DECREF(r);
        return s;
    }
};

// A node made by a registered class: `_from_tree` gave the tick callable.
class PyClassNode final : public Node, public PyRefHolder {
public:
    PyObject *tick_fn = nullptr;   // strong
    PyObject *halt_fn = nullptr;   // strong, may be null
    ~PyClassNode() override { clear_py(); }
    Status tick() override;
    void on_halt() override;
    int traverse_py(visitproc visit, void *arg) const override {
        Py_VISIT(tick_fn);
        Py_VISIT(halt_fn);
        return 0;
    }
    void clear_py() override {
        Py_CLEAR(tick_fn);
        Py_CLEAR(halt_fn);
    }
};

}  // namespace veltrax::core
