// Pieces shared by the node library modules (basic_nodes, flow_nodes,
// modifier_nodes, predicate_nodes): the NodeStatus members and small
// integers, interned names, thin wrappers over the C API that turn a Python
// error into nb::python_error, the fast `tick(self, tree_node=None)` method,
// constructor helpers and class creation.
//
// The wrappers and the tick entry run on every tick of a tree: they are
// inline here, so that a module's ticks compile to the same code as if they
// were written in the module itself.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <utility>

#include "support/capi.h"
#include "support/classes.h"
#include "support/methods.h"
#include "support/objects.h"

// Everything below is private to the module that links it: hidden, so that
// the module reaches the shared state directly rather than through its
// global offset table.
#pragma GCC visibility push(hidden)

namespace veltrax::node_library {

namespace nb = nanobind;

// ------------------------------------------------------------ shared state
// Resolved by load() when a module loads and kept for the life of the
// process (plain pointers: nothing is released at interpreter shutdown).
// Every module links its own copy.

extern PyObject *SUCCESS, *FAILURE, *RUNNING;
extern PyObject *ZERO, *ONE;

// Takes the members SUCCESS, FAILURE and RUNNING of `node_status` (the
// NodeStatus enumeration) and makes the small integers above.
void load(nb::handle node_status);

// The names a library module shares with the core and the node model:
// publishes NodeStatus and TreeNode (from veltrax.core) and the base class
// `base_name` (from veltrax.nodes.step_node) as attributes of `m`, runs
// load() with that NodeStatus and returns the base class.
nb::object import_names(nb::module_ &m, const char *base_name);

// Interned names, new references and guarded entries come from the
// support library (support/capi.h).
using support::guarded;
using support::intern;
using support::own;

// ------------------------------------------------------------ C API wrappers

// `obj.<name>` with an interned name.
inline nb::object get(nb::handle obj, PyObject *name) {
    return own(PyObject_GetAttr(obj.ptr(), name));
}

// `obj.<name> = value` with an interned name.
inline void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

// The interpreter's truth test.
using support::truthy;

// `a OP b` through the interpreter's own comparison and truth test.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// `status == member`; statuses are compared by equality, so a value outside
// the enumeration simply equals none of the members.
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

// A status member (or any kept object) handed out as a new reference.
inline nb::object result(PyObject *member) { return nb::borrow(member); }

// ------------------------------------------------------------ ticks

// `tick(self, tree_node=None)` as the interpreter calls it: binds the
// arguments, runs the tick and hands an error back as a Python exception.
using TickImpl = nb::object (*)(nb::handle self, nb::handle tree_node);

template <TickImpl tick>
PyObject *tick_entry(void *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&] {
        PyObject *tree_node = Py_None;
        if (nargs == 2 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
            tree_node = args[1];
        } else {
            static const char *const names[] = {"tree_node"};
            PyObject *bound = nullptr;
            support::bind_method_arguments("tick", args, nargs, kwnames, names, 1, 0, &bound);
            if (bound) tree_node = bound;
        }
        return tick(args[0], tree_node);
    });
}

// The method `tick(self, tree_node=None)` running `tick`, for a class namespace.
template <TickImpl tick>
nb::object tick_method() {
    return support::native_method_object(&tick_entry<tick>, nullptr, nullptr, "tick",
                                         "(self, tree_node=None)");
}

// ------------------------------------------------------------ constructors

// An instance method `name` for a class namespace: support::native_method
// without documentation (see the table in support/methods.h); inspect reads
// its signature as `signature`, for example "(self, name, config=None)".
template <typename F, typename... Extra>
nb::object method(const char *name, const char *signature, F &&f, const Extra &...extra) {
    return support::native_method(name, signature, nullptr, std::forward<F>(f), extra...);
}

// `super(cls, self).__init__`: the constructor that follows `cls` in the
// instance's chain of bases, bound to the instance.
nb::object parent_init(PyObject *cls, nb::handle self);

// `super(cls, self).__init__(*args)`; see support::call_super_method.
template <typename... Args>
void base_init(PyObject *cls, nb::handle self, Args &&...args) {
    nb::object keep[] = {nb::borrow(nb::handle(self)), nb::cast(std::forward<Args>(args))...};
    PyObject *argv[sizeof...(Args) + 1];
    for (size_t i = 0; i <= sizeof...(Args); ++i) argv[i] = keep[i].ptr();
    support::call_super_method(cls, VELTRAX_NAME("__init__").ptr(), argv, sizeof...(Args) + 1);
}

// The constructor `(name, config=None)` of a node of the class `cls`:
// checks name (str) and config (dict or None), then hands both to the
// constructor that follows `cls` (base_init).
void named_init(PyObject *cls, nb::handle self, nb::handle name, nb::handle config);

// `__init__(self, name, config=None)` running named_init for the class that
// `*slot` holds once it is made (see add_class).
nb::object named_init_method(PyObject *const *slot);

// ------------------------------------------------------------ classes

// A class namespace holding `__init__` and `tick`.
nb::dict node_namespace(nb::object init, nb::object tick);

// Makes the class `name` deriving from `base` (see support::make_class),
// publishes it as the module's attribute `name` and, when `slot` is given,
// keeps a reference to it there for the class's constructors.
nb::object add_class(nb::module_ &m, nb::handle base, const char *name, nb::dict ns,
                     const char *doc, PyObject **slot = nullptr);

}  // namespace veltrax::node_library

#pragma GCC visibility pop
