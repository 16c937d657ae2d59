// Nodes whose behaviour is Python code: simple actions and node classes.
#pragma once

#include <Python.h>

#include "core/node.h"
#include "core/tree.h"

namespace veltrax::core {

// The NodeStatus members, set by the binding when the module loads
// (borrowed: the module keeps the enum type alive).
extern PyObject *g_status_objects[5];

inline PyObject *status_object(Status s) { return g_status_objects[int(s)]; }

// Convert a tick function's result; raises TypeError naming the node and the
// value when it is not SUCCESS, FAILURE, RUNNING or SKIPPED.
Status status_from_result(const Node &node, PyObject *result);

// A leaf ticked by calling `tick(tree_node)`. It borrows both objects: the
// tree holds one reference to each tick function it uses
// (TreeCore::callables) and one to each TreeNode.
class PyActionNode final : public Node {
public:
    PyObject *tick_fn = nullptr;
    PyObject *handle = nullptr;   // the node's TreeNode
    Status tick() override;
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
