#include "support/methods.h"

#include <structmember.h>

#include <string>

#include "support/capi.h"
#include "support/classes.h"
#include "support/text.h"

namespace veltrax::support {

// ---------------------------------------------------------------- method objects
//
// A method placed in a class namespace: a descriptor that binds like a Python
// function (read on an instance it gives a bound method, read on the class the
// method itself), flagged as a method descriptor so that the interpreter calls
// it straight with the instance first, without making a bound method per call.
// inspect reads its signature from __text_signature__.

namespace {

struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *impl;     // callable taking the instance first, or null
    NativeImpl native;  // C body, or null when `impl` is set
    void *data;         // the state of `native`, or null
    void (*release)(void *);
    PyObject *name;
    PyObject *signature;
    PyObject *doc;
};

PyObject *method_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *m = (MethodObject *) self;
    // Methods may call each other without bound (a node that is its own
    // descendant): the interpreter's recursion limit stops that with
    // RecursionError, as it would for Python methods.
    if (Py_EnterRecursiveCall(" while calling a method")) return nullptr;
    PyObject *result = m->native ? m->native(m->data, args, PyVectorcall_NARGS(nargsf), kwnames)
                                 : PyObject_Vectorcall(m->impl, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

void method_dealloc(PyObject *self) {
    auto *m = (MethodObject *) self;
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(m->impl);
    Py_XDECREF(m->name);
    Py_XDECREF(m->signature);
    Py_XDECREF(m->doc);
    if (m->release && m->data) m->release(m->data);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *method_name(PyObject *self, void *) {
    PyObject *v = ((MethodObject *) self)->name;
    Py_INCREF(v);
    return v;
}

PyObject *method_signature(PyObject *self, void *) {
    PyObject *v = ((MethodObject *) self)->signature;
    Py_INCREF(v);
    return v;
}

PyObject *method_doc(PyObject *self, void *) {
    PyObject *v = ((MethodObject *) self)->doc;
    Py_INCREF(v);
    return v;
}

PyObject *method_repr(PyObject *self) {
    return PyUnicode_FromFormat("<method '%U'>", ((MethodObject *) self)->name);
}

PyGetSetDef method_getset[] = {
    {"__name__", method_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_name, nullptr, nullptr, nullptr},
    {"__text_signature__", method_signature, nullptr, nullptr, nullptr},
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, (Py_ssize_t) offsetof(MethodObject, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *method_type() {
    // One type per module that links this library; kept for the process.
    static PyTypeObject *type = nullptr;
    if (!type) {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *) method_dealloc},
            {Py_tp_descr_get, (void *) method_get},
            {Py_tp_call, (void *) PyVectorcall_Call},
            {Py_tp_getset, (void *) method_getset},
            {Py_tp_members, (void *) method_members},
            {Py_tp_repr, (void *) method_repr},
            {0, nullptr},
        };
        // Immutable, as the interpreter's own function types are: only then
        // does its specialising interpreter cache the lookup of such a
        // method at a call site (as it does for a Python function) instead
        // of searching the class on every call.
        unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
        PyType_Spec spec = {"veltrax.method", (int) sizeof(MethodObject), 0, flags, slots};
        type = (PyTypeObject *) PyType_FromSpec(&spec);
        if (!type) throw nb::python_error();
    }
    return type;
}

// The one constructor of method objects: from `impl` (a callable) or from
// `native` with its state `data`.
nb::object make_method(PyObject *impl, NativeImpl native, void *data, void (*release)(void *),
                       const char *name, const char *text_signature, const char *doc) {
    PyTypeObject *type = method_type();
    auto *m = PyObject_New(MethodObject, type);
    if (!m) throw nb::python_error();
    m->vectorcall = method_call;
    m->impl = impl;
    Py_XINCREF(impl);
    m->native = native;
    m->data = data;
    m->release = release;
    m->name = PyUnicode_FromString(name);
    m->signature = PyUnicode_FromString(text_signature);
    m->doc = doc ? PyUnicode_FromString(doc) : (Py_INCREF(Py_None), Py_None);
    nb::object result = nb::steal((PyObject *) m);
    if (!m->name || !m->signature || !m->doc) throw nb::python_error();
    return result;
}

}  // namespace

nb::object signed_method(nb::object impl, const char *name, const char *text_signature,
                         const char *doc) {
    return make_method(impl.ptr(), nullptr, nullptr, nullptr, name, text_signature, doc);
}

nb::object native_method_object(NativeImpl impl, void *data, void (*release)(void *),
                                const char *name, const char *text_signature, const char *doc) {
    // Once made, the method owns `data` (released with it, even when making
    // the rest of it fails).
    return make_method(nullptr, impl, data, release, name, text_signature, doc);
}

NativeImpl native_impl_of(PyObject *o) {
    if (Py_TYPE(o) != method_type()) return nullptr;
    return ((MethodObject *) o)->native;
}

// ---------------------------------------------------------------- builtin functions

// A METH_FASTCALL | METH_KEYWORDS definition of `meth` named `name` whose
// documentation begins with the signature block inspect reads. A definition
// must outlive every function made from it: it is made once per call site and
// kept for the life of the process.
static PyMethodDef *kept_definition(const char *name, const char *text_signature, const char *doc,
                                    PyCFunction meth) {
    struct StoredDef {
        std::string name, doc;
        PyMethodDef def;
    };
    auto *stored = new StoredDef{
        name, std::string(name) + text_signature + "\n--\n\n" + (doc ? doc : ""), PyMethodDef{}};
    stored->def.ml_name = stored->name.c_str();
    stored->def.ml_meth = meth;
    stored->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    stored->def.ml_doc = stored->doc.c_str();
    return &stored->def;
}

// A function of signed_function keeps the callable that does the work in its
// self slot, which must hold a module for the function to read as a
// function of that module (inspect and pydoc take a builtin whose __self__ is
// anything else for a bound method): the slot holds a module object of its
// own, named as the function's module, with the callable under this key.
static PyObject *impl_key() {
    // Interned once per module that links this library; kept for the process.
    static PyObject *key = PyUnicode_InternFromString("_forwards_to");
    return key;
}

// The forwarder behind signed_function.
static PyObject *forward_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    PyObject *impl = PyDict_GetItemWithError(PyModule_GetDict(self), impl_key());
    if (!impl) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "a function lost the callable it forwards to");
        return nullptr;
    }
    return PyObject_Vectorcall(impl, args, (size_t) nargs, kwnames);
}

nb::object signed_function(nb::handle module, nb::object impl, const char *name,
                           const char *text_signature, const char *doc) {
    PyObject *key = impl_key();
    if (!key) throw nb::python_error();
    nb::object module_name = module.attr("__name__");
    nb::object holder = own(PyModule_NewObject(module_name.ptr()));
    if (PyDict_SetItem(PyModule_GetDict(holder.ptr()), key, impl.ptr()) < 0)
        throw nb::python_error();
    PyMethodDef *def = kept_definition(name, text_signature, doc,
                                       (PyCFunction) (void (*)(void)) forward_call);
    return own(PyCFunction_NewEx(def, holder.ptr(), module_name.ptr()));
}

nb::object set_static_method(nb::handle cls, const char *name, ClassFunctionImpl impl,
                             const char *text_signature, const char *doc) {
    if (!PyType_Check(cls.ptr()))
        raise(PyExc_TypeError, "expected a class, got " + support::type_name(cls));
    PyMethodDef *def = kept_definition(name, text_signature, doc,
                                       (PyCFunction) (void (*)(void)) impl);
    nb::object module = cls.attr("__module__");
    nb::object function = own(PyCFunction_NewEx(def, cls.ptr(), module.ptr()));
    nb::object wrapped = staticmethod(function);
    if (PyObject_SetAttrString(cls.ptr(), name, wrapped.ptr()) < 0) throw nb::python_error();
    return function;
}

}  // namespace veltrax::support
