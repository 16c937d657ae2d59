// _TreeTick: the callable that a tree built from XML ticks for a node made
// by SimpleStepNode._from_tree. It calls the instance's `tick` (with the
// tree node when the tick takes it) and forwards halt() to the instance.
#include <cstddef>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"
#include "support/module_names.h"

#include <structmember.h>

namespace veltrax::step_node {

namespace {

// `instance` is a strong reference, null once the garbage collector has cleared the object, so
// each function that uses it tests it first. `takes_node` is fixed when the object is made.
struct TreeTickObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *instance;
    int takes_node;
};

// Runs one tick: checks for exactly one positional argument, then calls the instance's `tick`.
// Errors return null with the Python error set, as C callers expect.
PyObject *tree_tick_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    auto *self = (TreeTickObject *) self_;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Keywords are refused even when the count would be right. A call with one positional and one
    // keyword argument reports 2 given.
    if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_Format(PyExc_TypeError,
                     "a node tick takes exactly one argument, the tree node (%zd given)",
                     nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
        return nullptr;
    }
    if (!self->instance) {
        PyErr_SetString(PyExc_ReferenceError, "node tick has been cleared");
        return nullptr;
    }
    // The first slot is spare: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite the place
    // just before the arguments for a while, so that place must belong to this array.
    PyObject *call_args[3] = {nullptr, self->instance, args[0]};
    // The count includes the instance: 2 passes instance and node, 1 leaves the node out although
    // it is in the array.
    size_t n = (self->takes_node ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    // The method is looked up by name on every tick, so a `tick` replaced later is the one called,
    // still with the argument count chosen at creation.
    return PyObject_VectorcallMethod(interned.tick, call_args + 1, n, nullptr);
}

// A cleared object or an instance without `halt` counts as success. The result of halt() is
// dropped, but an exception from the lookup or the call is passed on.
PyObject *tree_tick_halt(PyObject *self_, PyObject *) {
    auto *self = (TreeTickObject *) self_;
    if (!self->instance) Py_RETURN_NONE;
    PyObject *halt = nullptr;
    if (lookup_attr(self->instance, interned.halt, &halt) < 0) return nullptr;
    if (!halt) Py_RETURN_NONE;
    PyObject *result = PyObject_CallNoArgs(halt);
    Py_DECREF(halt);
    if (!result) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

// The copy module also falls back on this method, so copying a tick fails with the same error.
PyObject *tree_tick_reduce(PyObject *self_, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "a node tick belongs to one tree and cannot be pickled");
    return nullptr;
}

PyObject *tree_tick_repr(PyObject *self_) {
    auto *self = (TreeTickObject *) self_;
    if (!self->instance) return PyUnicode_FromString("<node tick>");
    return PyUnicode_FromFormat("<node tick of %R>", self->instance);
}

// Instances of a heap type own a reference to their type, so the collector must be shown the type
// as well as the instance.
int tree_tick_traverse(PyObject *self_, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(((TreeTickObject *) self_)->instance);
    return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so code run by the instance's
// destruction already sees a cleared tick.
int tree_tick_clear(PyObject *self_) {
    Py_CLEAR(((TreeTickObject *) self_)->instance);
    return 0;
}

// Untracking comes first, so the collector cannot visit a half-destroyed object. The type is read
// before the memory is freed and released last, because tp_free is still reached through it.
void tree_tick_dealloc(PyObject *self_) {
    PyTypeObject *tp = Py_TYPE(self_);
    PyObject_GC_UnTrack(self_);
    tree_tick_clear(self_);
    tp->tp_free(self_);
    Py_DECREF(tp);
}

// A type made from a spec learns from this member where the vectorcall pointer lies in each
// object.
PyMemberDef tree_tick_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(TreeTickObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef tree_tick_methods[] = {
    {"halt", tree_tick_halt, METH_NOARGS,
     "halt()\n--\n\nHalts the node: calls the instance's halt() when it has one."},
    {"__reduce__", tree_tick_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// tp_alloc is called directly because make_internal_type() bars construction from Python. It
// returns zeroed memory, and the tick takes its own reference to `instance`.
nb::object new_tree_tick(nb::handle instance, bool takes_node) {
    PyTypeObject *tp = held.tree_tick_type;
    auto *self = (TreeTickObject *) tp->tp_alloc(tp, 0);
    if (!self) throw nb::python_error();
    self->vectorcall = tree_tick_vectorcall;
    self->instance = nb::borrow(instance).release().ptr();
    self->takes_node = takes_node ? 1 : 0;
    return nb::steal((PyObject *) self);
}

// The type's name, as its module and its own name.
constexpr auto kTreeTickTypeName = modules::joined(modules::kStepNode, "._TreeTick");

// Py_tp_call goes through PyVectorcall_Call, so a call with a tuple and dict ends in the same
// vectorcall function and gets the same checks.
void create_tree_tick_type() {
    static PyType_Slot tree_tick_slots[] = {
        {Py_tp_dealloc, (void *) tree_tick_dealloc}, {Py_tp_traverse, (void *) tree_tick_traverse},
        {Py_tp_clear, (void *) tree_tick_clear},     {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_members, (void *) tree_tick_members}, {Py_tp_methods, (void *) tree_tick_methods},
        {Py_tp_repr, (void *) tree_tick_repr},       {0, nullptr}};
    PyType_Spec spec = {kTreeTickTypeName, (int) sizeof(TreeTickObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                        tree_tick_slots};
    held.tree_tick_type = sup::make_internal_type(spec);
}

}  // namespace veltrax::step_node
