// The registry of Python node kinds of one factory.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tree.h"

namespace veltrax::core {

// What a Python node kind was registered as.
enum class RegisteredAs { SimpleAction, NodeClass };

struct Registration {
    RegisteredAs registered_as = RegisteredAs::SimpleAction;
    std::string name;
    PyObject *target = nullptr;              // tick function or class (strong)
    std::vector<std::string> port_names;     // declared ports (simple actions)
};

class FactoryCore {
public:
    FactoryCore() = default;
    FactoryCore(const FactoryCore &) = delete;
    FactoryCore &operator=(const FactoryCore &) = delete;
    ~FactoryCore() { clear_py(); }

    // Replaces an earlier registration of the same name. Steals nothing:
    // `target` is incref'd here.
    void add(RegisteredAs registered_as, std::string name, PyObject *target,
             std::vector<std::string> ports);
    const Registration *find(std::string_view name) const;

    int traverse(visitproc visit, void *arg) const;
    void clear_py();

private:
    std::vector<std::unique_ptr<Registration>> regs_;
    std::unordered_map<std::string_view, Registration *> index_;  // keys: the registrations' names
};

// Is `name` a node kind: built-in, reserved, or registered on `factory`?
bool is_node_kind(const FactoryCore *factory, std::string_view name);

// Why `name` cannot be registered as a Python node kind, or an empty text.
std::string registration_refusal(std::string_view name);

// Makes the TreeNode object of a node (a new reference that holds a counted
// reference to the tree); set by the binding.
using MakeHandleFn = PyObject *(*) (Node *node, TreeCore *tree, bool simple_action);

// Asks the node class `cls` (a NodeClass registration) for the tick function
// of one of its nodes, given the node's TreeNode and the list of its
// children's TreeNodes: a new reference, or null with the Python error set;
// set by the binding.
using MakeTickFn = PyObject *(*) (PyObject *cls, PyObject *tree_node, PyObject *children);

// Parses and builds a tree; every document error raises ValueError. The
// result carries one counted reference for the caller.
TreeCore *build_tree(const FactoryCore &factory, std::string_view text, MakeHandleFn make_handle,
                     MakeTickFn make_tick);

}  // namespace veltrax::core
