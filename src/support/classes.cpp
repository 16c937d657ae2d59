/*
 * Makes Python classes by calling `type` itself, wraps functions for their namespaces, and calls
 * the next implementation of a method along an instance's bases. make_class completes the
 * namespace before the call and adjusts __doc__ after it. call_super_method searches the MRO by
 * hand and turns to a real super object when that search gives nothing it can call directly.
 */
#include "support/classes.h"

#include <cstring>

#include "support/logging.h"

namespace veltrax::support {

nb::object make_class(nb::handle module, const char *name, nb::tuple bases, nb::dict ns,
                      const char *doc) {
    set_log_module(module);
    // `ns` refers to the caller's dict, so the entries added here show up there too; type() then
    // copies it into the class.
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    nb::handle type_type = (PyObject *) &PyType_Type;
    nb::object cls = type_type(nb::str(name), bases, ns);
    // The signature block stays in the type's own documentation, where
    // inspect reads __text_signature__; __doc__ keeps only the prose.
    if (doc) {
        // With name "Foo" and doc "Foo(a)\n--\n\nText", `end` is at the closing parenthesis and
        // the marker is six characters long, so end + 6 starts at "Text". A doc that does not open
        // with the name and a parenthesis keeps its full __doc__.
        const char *end = std::strstr(doc, ")\n--\n\n");
        if (end && std::strncmp(doc, name, std::strlen(name)) == 0 && doc[std::strlen(name)] == '(')
            nb::setattr(cls, "__doc__", nb::str(end + 6));
    }
    return cls;
}

nb::object classmethod(nb::handle f) {
    nb::handle cm = (PyObject *) &PyClassMethod_Type;
    return cm(f);
}

nb::object staticmethod(nb::handle f) {
    nb::handle sm = (PyObject *) &PyStaticMethod_Type;
    return sm(f);
}

nb::object call_super_method(nb::handle cls, PyObject *name, PyObject *const *args, size_t nargs) {
    // The instance is read before `nargs` is used, so a call needs at least one argument.
    PyObject *self = args[0];
    PyObject *mro = Py_TYPE(self)->tp_mro;
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    Py_ssize_t at = 0;
    while (at < n && PyTuple_GET_ITEM(mro, at) != cls.ptr()) ++at;
    if (at < n) {
        for (Py_ssize_t i = at + 1; i < n; ++i) {
            PyObject *dict = ((PyTypeObject *) PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (!dict) continue;
            PyObject *found = PyDict_GetItemWithError(dict, name);
            if (!found) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            if (PyFunction_Check(found) ||
                PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
                // Held by its class as well: the reference taken here is
                // never the last one.
                nb::object callee = nb::borrow(found);
                PyObject *result = PyObject_Vectorcall(callee.ptr(), args, nargs, nullptr);
                if (!result) throw nb::python_error();
                return nb::steal(result);
            }
            // The first hit decides, as it does in super(). Something like a staticmethod or
            // property needs binding first, which is left to super() below.
            break;
        }
    }
    PyObject *pair[2] = {cls.ptr(), self};
    nb::object parent =
        nb::steal(PyObject_Vectorcall((PyObject *) &PySuper_Type, pair, 2, nullptr));
    if (!parent.is_valid()) throw nb::python_error();
    nb::object method = nb::steal(PyObject_GetAttr(parent.ptr(), name));
    if (!method.is_valid()) throw nb::python_error();
    PyObject *result = PyObject_Vectorcall(method.ptr(), args + 1, nargs - 1, nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object import_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

}  // namespace veltrax::support
