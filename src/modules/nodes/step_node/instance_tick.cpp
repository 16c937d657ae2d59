// _InstanceTick: what a class whose `tick` is an instance method holds in
// place of the function. Read on an instance it gives the ordinary bound
// method; read on the class it gives itself, a callable that takes the
// core's TreeNode, finds (or makes, on first use) that tree node's own
// instance of the class, kept as an attribute of the TreeNode, and calls the
// tick on it. Called with an instance it behaves like the plain function. It
// pickles as a reference to its class.
#include <cstddef>
#include <string>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"
#include "support/module_names.h"

#include <structmember.h>

namespace veltrax::step_node {

namespace {

struct InstanceTickObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;       // the tick as the class defined it
    PyObject *target;     // what is called: func, or the function an instancemethod wraps
    PyObject *owner;      // the class whose instances are made
    PyObject *attr_name;  // where a TreeNode keeps its instance
    int takes_node;
};

PyObject *instance_tick_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames);

nb::object new_instance_tick(nb::handle func, nb::handle owner) {
    bool takes_node = tick_takes_node(func);
    nb::object attr_name = instance_attr_name(owner);
    PyTypeObject *tp = held.instance_tick_type;
    auto *self = (InstanceTickObject *) tp->tp_alloc(tp, 0);
    if (!self) throw nb::python_error();
    self->vectorcall = instance_tick_vectorcall;
    self->func = nb::borrow(func).release().ptr();
    PyObject *target = PyInstanceMethod_Check(func.ptr())
                           ? PyInstanceMethod_GET_FUNCTION(func.ptr())
                           : func.ptr();
    Py_INCREF(target);
    self->target = target;
    self->owner = nb::borrow(owner).release().ptr();
    self->attr_name = attr_name.release().ptr();
    self->takes_node = takes_node ? 1 : 0;
    return nb::steal((PyObject *) self);
}

// An entry of the instance dict of `obj` (a new reference), without looking
// at its class; nullptr when absent (no error set) or on error (error set).
PyObject *own_attr(PyObject *obj, PyObject *name) {
    PyObject **dict_ptr = _PyObject_GetDictPtr(obj);
    if (dict_ptr) {
        if (!*dict_ptr) return nullptr;
        PyObject *value = PyDict_GetItemWithError(*dict_ptr, name);
        Py_XINCREF(value);
        return value;
    }
    // An object that keeps its attributes elsewhere: ask it.
    PyObject *value = nullptr;
    if (sup::lookup_attr(obj, name, &value) < 0) return nullptr;
    return value;
}

// The tree node's own instance of the class, made and attached on first use.
// New reference, or nullptr with an error set.
PyObject *node_instance(InstanceTickObject *self, PyObject *tree_node) {
    PyObject *found = own_attr(tree_node, self->attr_name);
    if (found || PyErr_Occurred()) return found;
    PyObject *owner = self->owner;
    return guarded([&]() -> PyObject * {
        nb::handle cls(owner);
        PlanRef ref = get_plan(cls, tree_node);
        nb::list no_children;
        return build_instance(cls, *ref.plan, nb::handle(tree_node), no_children).release().ptr();
    });
}

PyObject *instance_tick_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    auto *self = (InstanceTickObject *) self_;
    if (!self->target) {
        PyErr_SetString(PyExc_ReferenceError, "instance tick has been cleared");
        return nullptr;
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 1 && !kwnames && !PyObject_TypeCheck(args[0], (PyTypeObject *) self->owner)) {
        // Called with a tree node: tick that node's own instance.
        PyObject *tree_node = args[0];
        PyObject *instance = node_instance(self, tree_node);
        if (!instance) return nullptr;
        PyObject *call_args[3] = {nullptr, instance, tree_node};
        size_t n = (self->takes_node ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
        PyObject *result = PyObject_Vectorcall(self->target, call_args + 1, n, nullptr);
        Py_DECREF(instance);
        return result;
    }
    // Called with an instance (and a node): the plain function.
    return PyObject_Vectorcall(self->target, args, nargsf, kwnames);
}

PyObject *instance_tick_descr_get(PyObject *self_, PyObject *obj, PyObject *type) {
    auto *self = (InstanceTickObject *) self_;
    if (!self->func) {
        PyErr_SetString(PyExc_ReferenceError, "instance tick has been cleared");
        return nullptr;
    }
    if (obj == nullptr || obj == Py_None) {
        if (type == nullptr || type == self->owner) {
            Py_INCREF(self_);
            return self_;
        }
        // A subclass that did not get its own (its __init_subclass__ did
        // not reach ours): one for it, made on the spot.
        return guarded([&]() -> PyObject * {
            return new_instance_tick(nb::handle(self->func), nb::handle(type)).release().ptr();
        });
    }
    descrgetfunc get = Py_TYPE(self->func)->tp_descr_get;
    if (!get) {
        Py_INCREF(self->func);
        return self->func;
    }
    return get(self->func, obj, type);
}

int instance_tick_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (InstanceTickObject *) self_;
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->func);
    Py_VISIT(self->target);
    Py_VISIT(self->owner);
    Py_VISIT(self->attr_name);
    return 0;
}

int instance_tick_clear(PyObject *self_) {
    auto *self = (InstanceTickObject *) self_;
    Py_CLEAR(self->func);
    Py_CLEAR(self->target);
    Py_CLEAR(self->owner);
    Py_CLEAR(self->attr_name);
    return 0;
}

void instance_tick_dealloc(PyObject *self_) {
    PyTypeObject *tp = Py_TYPE(self_);
    PyObject_GC_UnTrack(self_);
    instance_tick_clear(self_);
    tp->tp_free(self_);
    Py_DECREF(tp);
}

PyObject *instance_tick_reduce(PyObject *self_, PyObject *) {
    auto *self = (InstanceTickObject *) self_;
    if (!self->owner) {
        PyErr_SetString(PyExc_ReferenceError, "instance tick has been cleared");
        return nullptr;
    }
    // A reference to the class: unpickling reads `tick` on it again.
    return Py_BuildValue("O(OO)", held.getattr_builtin, self->owner, interned.tick);
}

PyObject *instance_tick_get_name(PyObject *, void *) {
    Py_INCREF(interned.tick);
    return interned.tick;
}

PyObject *instance_tick_get_qualname(PyObject *self_, void *) {
    auto *self = (InstanceTickObject *) self_;
    if (!self->owner) return PyUnicode_FromString("tick");
    return guarded([&]() -> PyObject * {
        std::string q = type_qualname(nb::handle(self->owner)) + ".tick";
        return PyUnicode_FromStringAndSize(q.data(), (Py_ssize_t) q.size());
    });
}

PyObject *instance_tick_get_doc(PyObject *self_, void *) {
    auto *self = (InstanceTickObject *) self_;
    if (!self->func) Py_RETURN_NONE;
    PyObject *doc = nullptr;
    if (lookup_attr(self->func, interned.doc, &doc) < 0) return nullptr;
    if (!doc) Py_RETURN_NONE;
    return doc;
}

PyObject *instance_tick_repr(PyObject *self_) {
    auto *self = (InstanceTickObject *) self_;
    if (!self->owner) return PyUnicode_FromString("<instance tick>");
    return guarded([&]() -> PyObject * {
        std::string r = "<instance tick " + type_qualname(nb::handle(self->owner)) + ".tick>";
        return PyUnicode_FromStringAndSize(r.data(), (Py_ssize_t) r.size());
    });
}

PyMemberDef instance_tick_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(InstanceTickObject, vectorcall), READONLY,
     nullptr},
    {"__func__", T_OBJECT, offsetof(InstanceTickObject, func), READONLY,
     "the tick function as the class defined it"},
    {"__wrapped__", T_OBJECT, offsetof(InstanceTickObject, func), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef instance_tick_getset[] = {
    {"__name__", instance_tick_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", instance_tick_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", instance_tick_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef instance_tick_methods[] = {{"__reduce__", instance_tick_reduce, METH_NOARGS, nullptr},
                                       {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool is_instance_tick(PyObject *obj) {
    return held.instance_tick_type && Py_TYPE(obj) == held.instance_tick_type;
}

bool instance_tick_takes_node(PyObject *obj) {
    return ((InstanceTickObject *) obj)->takes_node != 0;
}

// The type's name, as its module and its own name.
constexpr auto kInstanceTickTypeName = modules::joined(modules::kStepNode, "._InstanceTick");

void create_instance_tick_type() {
    static PyType_Slot instance_tick_slots[] = {{Py_tp_dealloc, (void *) instance_tick_dealloc},
                                                {Py_tp_traverse, (void *) instance_tick_traverse},
                                                {Py_tp_clear, (void *) instance_tick_clear},
                                                {Py_tp_call, (void *) PyVectorcall_Call},
                                                {Py_tp_descr_get, (void *) instance_tick_descr_get},
                                                {Py_tp_members, (void *) instance_tick_members},
                                                {Py_tp_getset, (void *) instance_tick_getset},
                                                {Py_tp_methods, (void *) instance_tick_methods},
                                                {Py_tp_repr, (void *) instance_tick_repr},
                                                {0, nullptr}};
    PyType_Spec spec = {kInstanceTickTypeName, (int) sizeof(InstanceTickObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR,
                        instance_tick_slots};
    held.instance_tick_type = sup::make_internal_type(spec);
}

// Gives `cls` its own instance-tick object when its tick is an instance
// method, written in the class itself or inherited from one that has one.
void install_instance_tick(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) return;
    PyObject *dict = ((PyTypeObject *) cls.ptr())->tp_dict;
    if (!dict) return;
    PyObject *own = PyDict_GetItemWithError(dict, interned.tick);
    if (!own && PyErr_Occurred()) throw nb::python_error();
    nb::object func;
    if (own) {
        if (is_instance_tick(own)) {
            auto *it = (InstanceTickObject *) own;
            if (it->owner == cls.ptr() || !it->func) return;
            func = nb::borrow(it->func);
        } else if (binds_as_method(own)) {
            func = nb::borrow(own);
        } else {
            return;  // a static tick, or something else: left as it is
        }
    } else {
        nb::object inherited = raw_class_attr(cls, interned.tick);
        if (!inherited.is_valid() || !is_instance_tick(inherited.ptr())) return;
        auto *it = (InstanceTickObject *) inherited.ptr();
        if (!it->func) return;
        func = nb::borrow(it->func);
    }
    nb::object tick = new_instance_tick(func, cls);
    if (PyObject_SetAttr(cls.ptr(), interned.tick, tick.ptr()) < 0) throw nb::python_error();
}

}  // namespace veltrax::step_node
