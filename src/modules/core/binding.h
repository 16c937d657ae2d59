// What the files of the core module share (the module's own, not the core's):
// the C++ state behind the bound classes, the translation of the core's
// errors, and the helpers at the Python boundary.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/factory.h"
#include "core/pynodes.h"
#include "core/tree.h"
#include "support/capi.h"

namespace veltrax::core_module {

namespace nb = nanobind;
namespace support = veltrax::support;
using namespace veltrax::core;

// ---------------------------------------------------------------------------
// the C++ state of BTreeData, BehaviorTreeFactory and NodeConfig objects

struct PyTree {
    TreeCore *core;
    explicit PyTree(TreeCore *c) : core(c) {}
    PyTree(const PyTree &) = delete;
    PyTree &operator=(const PyTree &) = delete;
    ~PyTree() {
        if (core) {
            core->detach();
            core->release();
        }
    }
};

struct PyFactory {
    FactoryCore core;
};

struct PyNodeConfig {
    std::string name;
    nb::object attributes;
};

// Their collector support (tree_objects.cpp).
extern PyType_Slot tree_slots[];
extern PyType_Slot factory_slots[];
extern PyType_Slot config_slots[];

// BTreeData's methods, tickOnce among them, as plain methods
// (tree_objects.cpp); the table ends with an empty entry.
extern PyMethodDef tree_methods[];

// ---------------------------------------------------------------------------
// TreeNode and SyncStepNode (tree_node_type.cpp)

// The sentinel for "no default passed" to the getInput* methods (kept by the
// module).
extern PyObject *g_no_default;

// Makes the TreeNode and SyncStepNode types and adds them to the module.
void init_tree_node_types(nb::module_ &m);

// The TreeNode object of a node: the loader's MakeHandleFn.
PyObject *make_handle(Node *node, TreeCore *core, bool simple_action);

// `cls._from_tree(tree_node, children)`: the loader's MakeTickFn.
PyObject *make_tick(PyObject *cls, PyObject *tree_node, PyObject *children);

// ---------------------------------------------------------------------------
// errors of the core: each becomes the Python exception it stands for where
// the call entered the core (boundary.cpp)

PyObject *python_exception_type(ErrorType type);
void set_python_error(const Error &e);

// Runs `f`, turning an Error of the core into the Python exception it stands
// for, and a PythonError into the exception it carries, carried on as a
// Python error.
template <class F>
decltype(auto) translating_core_errors(F &&f) {
    try {
        return f();
    } catch (const Error &e) {
        set_python_error(e);
        throw nb::python_error();
    } catch (PythonError &e) {
        e.restore();
        throw nb::python_error();
    }
}

// The body of a function the interpreter calls that may enter the core:
// the support library's guarded, the core's errors becoming the Python
// exceptions they stand for.
template <class Body>
PyObject *guarded_core_call(Body &&body) {
    return support::guarded([&]() -> PyObject * { return translating_core_errors(body); });
}

// ---------------------------------------------------------------------------
// helpers at the Python boundary (boundary.cpp)

inline nb::object status_obj(Status s) { return nb::borrow(status_object(s)); }

void require_str(nb::handle h, const char *arg);
nb::object make_str(std::string_view s);
// A str argument's UTF-8 text, read in place (valid while the argument lives).
std::string_view text_arg(PyObject *v, const char *arg);
// The port names of a registerSimpleAction port list; TypeError or
// ValueError naming the entry at fault.
std::vector<std::string> read_ports_list(nb::handle ports);

}  // namespace veltrax::core_module
