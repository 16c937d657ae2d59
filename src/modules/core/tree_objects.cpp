// The C++ state behind BTreeData, BehaviorTreeFactory and NodeConfig
// objects: their collector support, and BTreeData.tickOnce, the hot entry.
#include "modules/core/binding.h"

namespace veltrax::core_module {

namespace {

// ---------------------------------------------------------------------------
// GC support: the tree object owns every Python reference of its nodes and
// blackboards; the factory owns its registered callables.

int tree_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PyTree *t = nb::inst_ptr<PyTree>(self);
    return t->core ? t->core->traverse(visit, arg) : 0;
}

int tree_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    PyTree *t = nb::inst_ptr<PyTree>(self);
    if (t->core) t->core->detach();
    return 0;
}

int factory_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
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
    Py_VISIT(nb::inst_ptr<PyNodeConfig>(self)->attributes.ptr());
    return 0;
}

int config_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    nb::inst_ptr<PyNodeConfig>(self)->attributes = nb::object();
    return 0;
}

// BTreeData.tickOnce as a plain method descriptor (METH_NOARGS): the binding
// library's general argument dispatch would cost more than ticking a small
// tree.
PyObject *tree_tick_once(PyObject *self, PyObject *) {
    if (!nb::inst_ready(self)) {
        PyErr_SetString(PyExc_TypeError,
                        "tickOnce(): this BTreeData object was not made by createTreeFromText");
        return nullptr;
    }
    return guarded_core_call(
        [&] { return status_obj(nb::inst_ptr<PyTree>(self)->core->tick_once()).release().ptr(); });
}

}  // namespace

PyType_Slot tree_slots[] = {
    {Py_tp_traverse, (void *) tree_traverse}, {Py_tp_clear, (void *) tree_clear}, {0, nullptr}};

PyType_Slot factory_slots[] = {{Py_tp_traverse, (void *) factory_traverse},
                               {Py_tp_clear, (void *) factory_clear},
                               {0, nullptr}};

PyType_Slot config_slots[] = {
    {Py_tp_traverse, (void *) config_traverse}, {Py_tp_clear, (void *) config_clear}, {0, nullptr}};

PyMethodDef tree_tick_once_def = {"tickOnce", tree_tick_once, METH_NOARGS,
                                  "tickOnce($self, /)\n--\n\nOne tick of the tree: executes the "
                                  "root (again after a yield) and returns its status."};

}  // namespace veltrax::core_module
