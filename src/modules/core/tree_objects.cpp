// The C++ state behind BTreeData, BehaviorTreeFactory and NodeConfig
// objects: their collector support, and BTreeData's methods (tickOnce, the
// hot entry, among them).
#include "modules/core/binding.h"

#include "core/blackboard.h"
#include "support/capi.h"

namespace veltrax::core_module {

namespace {

// ---------------------------------------------------------------------------
// GC support: the tree object owns every Python reference of its nodes and
// blackboards; the factory owns its registered callables.

int tree_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the type is reported too;
    // otherwise a cycle running through the type could not be collected. Py_VISIT returns from
    // this function as soon as the visitor gives a nonzero result.
    Py_VISIT(Py_TYPE(self));
    // The collector, or a bare __new__, can present an object whose C++ part was not constructed
    // yet. Its storage must not be read then, and it has no references to report.
    if (!nb::inst_ready(self)) return 0;
    PyTree *t = nb::inst_ptr<PyTree>(self);
    return t->core ? t->core->traverse(visit, arg) : 0;
}

// Breaks reference cycles through detach() but leaves t->core in place. A method called afterwards
// therefore still finds a core, and has to test for the dropped state itself, as tree_nodes and
// tree_root_node do.
int tree_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyTree *t = nb::inst_ptr<PyTree>(self);
    if (t->core) t->core->detach();
    return 0;
}

int factory_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    // The core is a direct member of PyFactory, so a ready object has one and the null test of
    // tree_traverse is not needed.
    return nb::inst_ptr<PyFactory>(self)->core.traverse(visit, arg);
}

int factory_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<PyFactory>(self)->core.clear_py();
    return 0;
}

int config_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    // After config_clear this pointer is null, which Py_VISIT skips.
    Py_VISIT(nb::inst_ptr<PyNodeConfig>(self)->attributes.ptr());
    return 0;
}

int config_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    // Assigning an empty object drops the reference held and leaves the member null.
    nb::inst_ptr<PyNodeConfig>(self)->attributes = nb::object();
    return 0;
}

// ---------------------------------------------------------------------------
// BTreeData's methods, as plain method descriptors: the binding library's
// general argument dispatch would cost more than ticking a small tree, and
// their signatures are readable like those of any method written in C.

// The tree behind `self`, or null with a TypeError set when the object was
// never given one (made by BTreeData.__new__ rather than createTreeFromText).
PyTree *tree_of(PyObject *self, const char *method) {
    if (!nb::inst_ready(self)) {
        PyErr_Format(PyExc_TypeError,
                     "%s(): this BTreeData object was not made by createTreeFromText", method);
        return nullptr;
    }
    return nb::inst_ptr<PyTree>(self);
}

PyObject *tree_tick_once(PyObject *self, PyObject *) {
    PyTree *t = tree_of(self, "tickOnce");
    if (!t) return nullptr;
    // release() hands the reference over to the interpreter; without it the temporary would drop
    // it before the caller received the result.
    return guarded_core_call([&] { return status_obj(t->core->tick_once()).release().ptr(); });
}

PyObject *tree_is_running(PyObject *self, PyObject *) {
    PyTree *t = tree_of(self, "isRunning");
    if (!t) return nullptr;
    // Reads the status stored in the core and does not tick, so no Python code of a node runs
    // here.
    return PyBool_FromLong(t->core->last == Status::Running);
}

PyObject *tree_node_count(PyObject *self, PyObject *) {
    PyTree *t = tree_of(self, "nodeCount");
    if (!t) return nullptr;
    return PyLong_FromSize_t(t->core->nodes.size());
}

PyObject *tree_nodes(PyObject *self, PyObject *) {
    PyTree *t = tree_of(self, "nodes");
    if (!t) return nullptr;
    return guarded_core_call([&] {
        nb::list all;
        for (auto &n : t->core->nodes) {
            PyObject *h = static_cast<PyObject *>(n->info().py_handle);
            // One missing handle fails the whole call: with three nodes and the second handle
            // null, the list already holding one node is freed during unwinding and the caller
            // gets the error, not a shortened list.
            if (!h) support::raise(PyExc_RuntimeError, "this tree has been dropped");
            all.append(nb::borrow(h));
        }
        return all.release().ptr();
    });
}

PyObject *tree_root_node(PyObject *self, PyObject *) {
    PyTree *t = tree_of(self, "rootNode");
    if (!t) return nullptr;
    return guarded_core_call([&] {
        PyObject *h = static_cast<PyObject *>(t->core->root->info().py_handle);
        // Either sign is enough to refuse: a core no longer attached, or a root without its Python
        // object.
        if (!t->core->attached || !h)
            support::raise(PyExc_RuntimeError, "this tree has been dropped");
        return nb::borrow(h).release().ptr();
    });
}

PyObject *tree_get_root_blackboard_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
    PyTree *t = tree_of(self, "GetRootBlackboardData");
    if (!t) return nullptr;
    // Reports failure by returning null with the error set, not by throwing, so it can stand
    // outside guarded_core_call.
    PyObject *key = support::single_argument("GetRootBlackboardData", "key", args, nargs, kwnames);
    if (!key) return nullptr;
    return guarded_core_call([&] {
        require_str(key, "key");
        Slot *s = t->core->root_blackboard()->resolve(support::utf8_view(key), false);
        // A slot can exist without a value; that counts as missing, just like no slot at all.
        if (!s || !s->value) {
            // The error must be set before the throw, because nb::python_error takes over the
            // pending Python error when constructed. The key object itself becomes the KeyError's
            // argument.
            PyErr_SetObject(PyExc_KeyError, key);
            throw nb::python_error();
        }
        return nb::borrow(s->value).release().ptr();
    });
}

PyObject *tree_set_root_blackboard_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
    PyTree *t = tree_of(self, "SetRootBlackboardData");
    if (!t) return nullptr;
    return guarded_core_call([&] {
        static const char *const names[] = {"key", "value"};
        PyObject *a[2];
        // Its result is not tested, so a failure has to leave by exception; that is why it runs
        // inside the guard, before a[0] and a[1] are read.
        support::bind_function_arguments("SetRootBlackboardData", args, nargs, kwnames, names, 2, 2,
                                         a);
        require_str(a[0], "key");
        // Tested before resolve(), so that a dropped tree is refused before its blackboard is
        // touched.
        if (!t->core->attached) support::raise(PyExc_RuntimeError, "this tree has been dropped");
        Slot *s = t->core->root_blackboard()->resolve(support::utf8_view(a[0]), true);
        Blackboard::set(s, a[1]);
        return nb::none().release().ptr();
    });
}

PyObject *tree_get_all_root_blackboard_data(PyObject *self, PyObject *) {
    PyTree *t = tree_of(self, "GetAllRootBlackboardData");
    if (!t) return nullptr;
    return guarded_core_call([&] {
        nb::dict d;
        for (auto &s : t->core->root_blackboard()->slots())
            if (s->value) d[make_str(s->key)] = nb::borrow(s->value);
        return d.release().ptr();
    });
}

}  // namespace

PyType_Slot tree_slots[] = {
    {Py_tp_traverse, (void *) tree_traverse}, {Py_tp_clear, (void *) tree_clear}, {0, nullptr}};

PyType_Slot factory_slots[] = {{Py_tp_traverse, (void *) factory_traverse},
                               {Py_tp_clear, (void *) factory_clear},
                               {0, nullptr}};

PyType_Slot config_slots[] = {
    {Py_tp_traverse, (void *) config_traverse}, {Py_tp_clear, (void *) config_clear}, {0, nullptr}};

// The flags must match each function's parameters: METH_NOARGS passes two, METH_FASTCALL with
// METH_KEYWORDS passes four. The latter do not fit PyCFunction, hence the cast through void (*)().
// The text before "--" in each docstring is what Python exposes as the signature.
PyMethodDef tree_methods[] = {
    {"tickOnce", tree_tick_once, METH_NOARGS,
     "tickOnce($self, /)\n--\n\nOne tick of the tree: executes the root (again after a "
     "yield) and returns its status."},
    {"isRunning", tree_is_running, METH_NOARGS,
     "isRunning($self, /)\n--\n\nWhether the last root status was RUNNING."},
    {"nodeCount", tree_node_count, METH_NOARGS,
     "nodeCount($self, /)\n--\n\nThe number of nodes of the tree, subtree nodes included."},
    {"nodes", tree_nodes, METH_NOARGS,
     "nodes($self, /)\n--\n\nA new list of every node's TreeNode in document order (a "
     "SubTree node\nbefore the nodes of its subtree), as many as nodeCount()."},
    {"rootNode", tree_root_node, METH_NOARGS,
     "rootNode($self, /)\n--\n\nThe main tree's root node."},
    {"GetRootBlackboardData", (PyCFunction) (void (*)()) tree_get_root_blackboard_data,
     METH_FASTCALL | METH_KEYWORDS,
     "GetRootBlackboardData($self, /, key)\n--\n\n"
     "An entry of the root blackboard (KeyError when missing)."},
    {"SetRootBlackboardData", (PyCFunction) (void (*)()) tree_set_root_blackboard_data,
     METH_FASTCALL | METH_KEYWORDS,
     "SetRootBlackboardData($self, /, key, value)\n--\n\n"
     "Creates or replaces an entry of the root blackboard."},
    {"GetAllRootBlackboardData", tree_get_all_root_blackboard_data, METH_NOARGS,
     "GetAllRootBlackboardData($self, /)\n--\n\nA new dict of every root-blackboard entry."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace veltrax::core_module
