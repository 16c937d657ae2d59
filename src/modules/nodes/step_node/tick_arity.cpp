// Tick arity: whether a node class's tick takes the tree node besides the
// instance (`tick(self, node)`) or not (`tick(self)`), read once per class
// from the tick's signature.
#include "modules/nodes/step_node/internal.h"

namespace veltrax::step_node {

bool binds_as_method(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (!tp->tp_descr_get || tp->tp_descr_set) return false;
    if (PyObject_TypeCheck(obj, &PyStaticMethod_Type) ||
        PyObject_TypeCheck(obj, &PyClassMethod_Type))
        return false;
    return true;
}

// Whether a tick, as found in a class dict, takes the tree node besides the
// instance: `tick(self, node)` does, `tick(self)` does not. A static tick
// takes it when it takes any positional argument. When the signature cannot
// be read, the node is passed.
bool tick_takes_node(nb::handle raw) {
    if (is_instance_tick(raw.ptr())) return instance_tick_takes_node(raw.ptr());
    nb::object func;
    bool drop_first = false;
    if (PyObject_TypeCheck(raw.ptr(), &PyStaticMethod_Type)) {
        func = raw.attr("__func__");
    } else if (PyObject_TypeCheck(raw.ptr(), &PyClassMethod_Type)) {
        func = raw.attr("__func__");
        drop_first = true;
    } else if (PyInstanceMethod_Check(raw.ptr())) {
        func = nb::borrow(PyInstanceMethod_GET_FUNCTION(raw.ptr()));
        drop_first = true;
    } else {
        func = nb::borrow(raw);
        drop_first = binds_as_method(raw.ptr());
    }
    nb::object inspect = nb::module_::import_("inspect");
    nb::object sig;
    try {
        sig = inspect.attr("signature")(func);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return true;
        throw;
    }
    int positional = 0;
    bool var_positional = false;
    bool first = true;
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        long param_kind = PyLong_AsLong(p.attr("kind").ptr());
        if (param_kind == -1 && PyErr_Occurred()) throw nb::python_error();
        if (param_kind == 2) var_positional = true;  // *args
        if (param_kind == 0 || param_kind == 1) {  // positional parameters
            if (first && drop_first) {
                first = false;
                continue;
            }
            ++positional;
        }
        first = false;
    }
    return var_positional || positional >= 1;
}

// The `tick` of a class as its class dicts hold it (no descriptor applied).
nb::object raw_class_attr(nb::handle cls, PyObject *name) {
    PyObject *mro = ((PyTypeObject *) cls.ptr())->tp_mro;
    if (!mro) return nb::object();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        PyObject *dict = ((PyTypeObject *) base)->tp_dict;
        if (!dict) continue;
        PyObject *value = PyDict_GetItemWithError(dict, name);
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return nb::object();
}

}  // namespace veltrax::step_node
