// veltrax.nodes.step_node: the node base classes.
//
// SimpleStepNode and its four role bases (StepNode, ConditionNode,
// DecoratorNode, ControlNode), the run-time checkable StepNodeProtocol,
// register_node, and the machinery that lets node classes live in trees that
// the core builds:
//
//   * Instance ticks. A subclass whose `tick` is an instance method gets, in
//     its class dict, an `_InstanceTick` object in place of the function.
//     Read on an instance it gives the ordinary bound method; read on the
//     class it gives itself, a callable that takes the core's TreeNode, finds
//     (or makes, on first use) that tree node's own instance of the class,
//     kept as an attribute of the TreeNode, and calls the tick on it. Called
//     with an instance it behaves like the plain function. It pickles as a
//     reference to its class.
//
//   * Construction from XML elements. `SimpleStepNode._from_tree(tree_node,
//     children)` builds an instance by keyword from the constructor's
//     parameters, attaches it to its TreeNode and returns the callable that
//     the core ticks (a `_TreeTick`, which forwards `halt()` too).
//
//   * `getInput(port)` reads an input port of the element an instance is
//     attached to, or the instance's `config` when it is not attached.
//
// The ticking paths are written against the C API (vectorcall, interned
// names); everything done once per class or once per tree node uses
// nanobind.

#include <nanobind/nanobind.h>
#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/support.h"

namespace nb = nanobind;
namespace sup = veltrax::support;

namespace {

// ------------------------------------------------------------------ statics
//
// Objects held for the life of the process. They are plain pointers that are
// never released, so nothing touches them after the interpreter has gone.

struct Statics {
    PyObject *success = nullptr;         // NodeStatus.SUCCESS
    PyObject *simple_step_node = nullptr;
    PyTypeObject *instance_tick_type = nullptr;
    PyTypeObject *tree_tick_type = nullptr;
    PyObject *getattr_builtin = nullptr;

    // Markers in the per-node input table.
    PyObject *ref_marker = nullptr;      // a blackboard reference: read each time
    PyObject *int_marker = nullptr;      // a literal on a port declared "int"
    PyObject *bool_marker = nullptr;     // ... "boolean"
    PyObject *str_marker = nullptr;      // ... "string"

    // Interned names.
    PyObject *s_tick, *s_halt, *s_name, *s_config, *s_children, *s_ports, *s_type,
        *s_providedPorts, *s_attributes, *s_registrationName, *s_line, *s_getInputObject,
        *s_getInputInt, *s_getInputBool, *s_getInputString, *s_binding, *s_plan, *s_qualname,
        *s_doc, *s_init;
};

Statics S;

using sup::guarded;
using sup::intern;
using sup::lookup_attr;
using sup::optional_attr;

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
    if (lookup_attr(obj, name, &value) < 0) return nullptr;
    return value;
}

std::string_view utf8_view(PyObject *text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw nb::python_error();
    return std::string_view(data, (size_t) size);
}

std::string type_qualname(nb::handle cls) {
    nb::object q = optional_attr(cls, S.s_qualname);
    if (q.is_valid()) return sup::to_text(q);
    return sup::to_text(cls);
}

std::string type_short_name(nb::handle cls) {
    return std::string(((PyTypeObject *) cls.ptr())->tp_name ? _PyType_Name((PyTypeObject *) cls.ptr())
                                                             : "object");
}

// The attribute under which a TreeNode keeps its instance of `cls`. One name
// per class, so a tick that hands its tree node to another class's tick does
// not mix the two instances up.
nb::object instance_attr_name(nb::handle cls) {
    std::string name = "_" + type_qualname(cls) + "_instance";
    PyObject *s = PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t) name.size());
    if (!s) throw nb::python_error();
    PyUnicode_InternInPlace(&s);
    return nb::steal(s);
}

// ------------------------------------------------------------ tick arity

bool binds_as_method(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (!tp->tp_descr_get || tp->tp_descr_set) return false;
    if (PyObject_TypeCheck(obj, &PyStaticMethod_Type) || PyObject_TypeCheck(obj, &PyClassMethod_Type))
        return false;
    return true;
}

struct InstanceTickObject;
bool is_instance_tick(PyObject *obj);
bool instance_tick_takes_node(PyObject *obj);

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
        long kind = PyLong_AsLong(p.attr("kind").ptr());
        if (kind == -1 && PyErr_Occurred()) throw nb::python_error();
        if (kind == 2) var_positional = true;  // *args
        if (kind == 0 || kind == 1) {          // positional parameters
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

// ----------------------------------------------------- construction plans
//
// How to construct a class from a tree node: its constructor's parameters,
// read once per class with inspect.signature and kept in the class's own
// dict.

enum class Source : unsigned char { Name, Children, Child, Config, Attribute };

struct Param {
    nb::object name;
    Source source = Source::Attribute;
    int child = 0;
    bool required = false;
    bool positional_only = false;
};

struct Plan {
    std::vector<Param> params;
    bool has_children_param = false;
    bool takes_node = true;  // the class's tick takes the tree node
    nb::object attr_name;    // where a TreeNode keeps its instance
};

const char *const kPlanCapsule = "veltrax.step_node.plan";

void plan_capsule_destructor(PyObject *capsule) {
    delete static_cast<Plan *>(PyCapsule_GetPointer(capsule, kPlanCapsule));
}

// A plan and the capsule that owns it.
struct PlanRef {
    nb::object holder;
    Plan *plan = nullptr;
};

std::string describe_element(nb::handle tree_node, nb::handle cls);
nb::object declared_port_type(nb::handle cls, nb::handle port);

// The plan of `cls`, read on first use. `tree_node` is the node being built,
// named by the error raised when the constructor's parameters cannot be read.
PlanRef get_plan(nb::handle cls, nb::handle tree_node) {
    if (!PyType_Check(cls.ptr())) sup::raise(PyExc_TypeError, "expected a class, got " + sup::type_name(cls));
    PyObject *dict = ((PyTypeObject *) cls.ptr())->tp_dict;
    if (dict) {
        PyObject *found = PyDict_GetItemWithError(dict, S.s_plan);
        if (found && PyCapsule_IsValid(found, kPlanCapsule))
            return PlanRef{nb::borrow(found), static_cast<Plan *>(PyCapsule_GetPointer(found, kPlanCapsule))};
        if (!found && PyErr_Occurred()) throw nb::python_error();
    }

    auto plan = std::make_unique<Plan>();
    nb::object inspect = nb::module_::import_("inspect");
    nb::object sig;
    try {
        sig = inspect.attr("signature")(cls);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))
            sup::raise_with_context(e, PyExc_ValueError,
                                    describe_element(tree_node, cls) +
                                        ": cannot read the constructor parameters of " + type_qualname(cls) +
                                        ": " + sup::to_text(e.value()));
        throw;
    }
    nb::object empty = inspect.attr("Parameter").attr("empty");
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        long kind = PyLong_AsLong(p.attr("kind").ptr());
        if (kind == -1 && PyErr_Occurred()) throw nb::python_error();
        if (kind == 2 || kind == 4) continue;  // *args, **kwargs
        Param param;
        param.name = p.attr("name");
        param.required = p.attr("default").is(empty);
        param.positional_only = kind == 0;
        std::string n(utf8_view(param.name.ptr()));
        if (n == "name") {
            param.source = Source::Name;
        } else if (n == "children") {
            param.source = Source::Children;
            plan->has_children_param = true;
        } else if (n == "condition") {
            param.source = Source::Child;
            param.child = 0;
        } else if (n == "then_node" || n == "do_node") {
            param.source = Source::Child;
            param.child = 1;
        } else if (n == "else_node") {
            param.source = Source::Child;
            param.child = 2;
        } else if (n == "config") {
            param.source = Source::Config;
        } else {
            param.source = Source::Attribute;
        }
        plan->params.push_back(std::move(param));
    }
    nb::object raw_tick = raw_class_attr(cls, S.s_tick);
    plan->takes_node = raw_tick.is_valid() ? tick_takes_node(raw_tick) : true;
    plan->attr_name = instance_attr_name(cls);

    Plan *result = plan.get();
    PyObject *capsule = PyCapsule_New(result, kPlanCapsule, plan_capsule_destructor);
    if (!capsule) throw nb::python_error();
    plan.release();
    nb::object holder = nb::steal(capsule);
    // Kept in the class's own dict; a class that refuses new attributes
    // simply computes its plan again next time.
    if (PyObject_SetAttr(cls.ptr(), S.s_plan, capsule) < 0) PyErr_Clear();
    return PlanRef{std::move(holder), result};
}

// -------------------------------------------------------- literal values

bool is_reference_text(std::string_view t) {
    if (t == "{=}" || t == "=") return true;
    size_t b = t.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    size_t e = t.find_last_not_of(' ');
    std::string_view s = t.substr(b, e - b + 1);
    return s.size() >= 3 && s.front() == '{' && s.back() == '}';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_decimal_integer(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (!is_digit(t[i])) return false;
    return true;
}

bool is_decimal_number(std::string_view t) {
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(t[i])) ++i, ++int_digits;
    bool dot = false;
    if (i < n && t[i] == '.') {
        dot = true;
        ++i;
        while (i < n && is_digit(t[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    bool exponent = false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
        size_t exp_digits = 0;
        while (i < n && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
        exponent = true;
    }
    return i == n && (dot || exponent);
}

bool equals_ignore_case(std::string_view a, const char *b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = (char) (c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// A literal text as a value: a decimal integer becomes an int, a decimal
// number a float, "true"/"false" (any case) a bool; any other text stays
// the text itself.
nb::object literal_value(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    std::string_view t = utf8_view(text.ptr());
    if (is_decimal_integer(t)) {
        std::string s(t);
        PyObject *v = PyLong_FromString(s.c_str(), nullptr, 10);
        if (!v) throw nb::python_error();
        return nb::steal(v);
    }
    if (is_decimal_number(t)) {
        PyObject *v = PyFloat_FromString(text.ptr());
        if (!v) throw nb::python_error();
        return nb::steal(v);
    }
    if (equals_ignore_case(t, "true")) return nb::borrow(Py_True);
    if (equals_ignore_case(t, "false")) return nb::borrow(Py_False);
    return nb::borrow(text);
}

// ----------------------------------------------------- building instances

// "<Kind> 'name' (line N)": the element a tree node was built from, for
// build errors. Whatever the tree node cannot tell is left out.
std::string describe_element(nb::handle tree_node, nb::handle cls) {
    std::string kind = type_short_name(cls);
    std::string name;
    std::string line;
    try {
        nb::object f = optional_attr(tree_node, S.s_registrationName);
        if (f.is_valid()) kind = sup::to_text(f());
    } catch (nb::python_error &) {
    }
    try {
        nb::object f = optional_attr(tree_node, S.s_name);
        if (f.is_valid()) name = sup::to_text(f());
    } catch (nb::python_error &) {
    }
    try {
        nb::object f = optional_attr(tree_node, S.s_line);
        if (f.is_valid()) line = sup::to_text(f());
    } catch (nb::python_error &) {
    }
    std::string out = "<" + kind + ">";
    if (!name.empty()) out += " '" + name + "'";
    if (!line.empty()) out += " (line " + line + ")";
    return out;
}

// The element's attributes, as the core gives them: a new dict of text.
nb::object element_attributes(nb::handle tree_node, nb::handle cls) {
    nb::object getter = optional_attr(tree_node, S.s_attributes);
    if (!getter.is_valid())
        sup::raise(PyExc_TypeError, type_short_name(cls) + ": expected a tree node, got " +
                                        sup::type_name(tree_node));
    nb::object attrs = getter();
    if (!PyDict_Check(attrs.ptr()))
        sup::raise(PyExc_TypeError, "tree node attributes() returned " + sup::type_name(attrs) +
                                        ", expected a dict");
    return attrs;
}

// Keeps `instance` on its tree node, and lets the instance read its ports
// through it: the instance gets (tree node, raw attributes, resolved inputs).
void attach(nb::handle instance, nb::handle tree_node, nb::handle attrs, const Plan &plan) {
    if (PyObject_SetAttr(tree_node.ptr(), plan.attr_name.ptr(), instance.ptr()) < 0)
        throw nb::python_error();
    nb::object binding = nb::make_tuple(tree_node, attrs, nb::dict());
    if (PyObject_SetAttr(instance.ptr(), S.s_binding, binding.ptr()) < 0) throw nb::python_error();
}

// Raises, while `caught` is handled, the ValueError that reports an error
// of building the node of an element: it names the element and its line,
// what failed (`what`), and the original error, which stays its __context__.
[[noreturn]] void raise_build_error(nb::python_error &caught, nb::handle tree_node, nb::handle cls,
                                    const std::string &what) {
    sup::raise_with_context(caught, PyExc_ValueError,
                            describe_element(tree_node, cls) + ": " + what + " raised " +
                                sup::type_name(caught.value()) + ": " + sup::to_text(caught.value()));
}

// Builds an instance of `cls` for `tree_node` (whose child handles are
// `children`) and attaches it. What the class's own code raises (its
// constructor, a property) becomes a ValueError naming the element; errors
// that are not Exceptions (KeyboardInterrupt, ...) pass unchanged.
nb::object build_instance(nb::handle cls, Plan &plan, nb::handle tree_node, nb::handle children) {
    nb::object attrs = element_attributes(tree_node, cls);
    Py_ssize_t child_count = PyList_GET_SIZE(children.ptr());
    nb::list args;
    nb::dict kwargs;
    bool keyword_started = false;
    std::string cls_name = type_short_name(cls);

    for (const Param &p : plan.params) {
        nb::object value;
        switch (p.source) {
            case Source::Name:
                value = tree_node.attr(nb::handle(S.s_name))();
                break;
            case Source::Children:
                value = nb::borrow(children);
                break;
            case Source::Child:
                if (p.child < child_count) {
                    value = nb::borrow(PyList_GET_ITEM(children.ptr(), p.child));
                } else if (p.required) {
                    sup::raise(PyExc_ValueError,
                               describe_element(tree_node, cls) + ": parameter '" +
                                   sup::to_text(p.name) + "' of " + cls_name + " needs child " +
                                   std::to_string(p.child + 1) + ", but the element has " +
                                   std::to_string(child_count) +
                                   (child_count == 1 ? " child" : " children"));
                }
                break;
            case Source::Config: {
                PyObject *copy = PyDict_Copy(attrs.ptr());
                if (!copy) throw nb::python_error();
                value = nb::steal(copy);
                break;
            }
            case Source::Attribute: {
                // The element's attribute of that name is the port's too:
                // which of the two it means cannot be told.
                if (declared_port_type(cls, p.name).is_valid())
                    sup::raise(PyExc_ValueError,
                               describe_element(tree_node, cls) + ": parameter '" +
                                   sup::to_text(p.name) + "' of " + cls_name +
                                   " has the name of one of its ports, so the attribute '" +
                                   sup::to_text(p.name) +
                                   "' would be both; a node of this class cannot be built from XML");
                PyObject *text = PyDict_GetItemWithError(attrs.ptr(), p.name.ptr());
                if (!text && PyErr_Occurred()) throw nb::python_error();
                if (text) {
                    if (PyUnicode_Check(text) && is_reference_text(utf8_view(text)))
                        sup::raise(PyExc_ValueError,
                                   describe_element(tree_node, cls) + ": parameter '" +
                                       sup::to_text(p.name) + "' of " + cls_name +
                                       " is given the blackboard reference \"" + sup::to_text(text) +
                                       "\"; constructor parameters take literal values only (the "
                                       "blackboard is empty while the tree is built)");
                    try {
                        value = literal_value(text);
                    } catch (nb::python_error &e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        raise_build_error(e, tree_node, cls,
                                          "converting the value of parameter '" + sup::to_text(p.name) +
                                              "' of " + cls_name);
                    }
                } else if (p.required) {
                    sup::raise(PyExc_ValueError,
                               describe_element(tree_node, cls) + ": required parameter '" +
                                   sup::to_text(p.name) + "' of " + cls_name +
                                   " has no attribute of that name");
                }
                break;
            }
        }
        if (!value.is_valid()) {
            keyword_started = true;  // skipped: later ones go by keyword
            continue;
        }
        if (p.positional_only && !keyword_started) {
            args.append(value);
        } else {
            keyword_started = true;
            kwargs[p.name] = value;
        }
    }

    PyObject *tuple = PyList_AsTuple(args.ptr());
    if (!tuple) throw nb::python_error();
    nb::object args_tuple = nb::steal(tuple);
    nb::object instance;
    try {
        PyObject *made = PyObject_Call(cls.ptr(), args_tuple.ptr(), kwargs.ptr());
        if (!made) throw nb::python_error();
        instance = nb::steal(made);
    } catch (abi::__forced_unwind &) {
        // The thread is being ended at interpreter exit and holds no
        // interpreter lock: what this frame owns is left, not released.
        args_tuple.release();
        args.release();
        kwargs.release();
        attrs.release();
        throw;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_build_error(e, tree_node, cls, "the constructor of " + cls_name);
    }

    try {
        if (!plan.has_children_param && child_count > 0) {
            if (PyObject_SetAttr(instance.ptr(), S.s_children, children.ptr()) < 0) throw nb::python_error();
        }
        attach(instance, tree_node, attrs, plan);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_build_error(e, tree_node, cls, "setting up the " + cls_name + " instance");
    }
    return instance;
}

// ----------------------------------------------------------- _InstanceTick

struct InstanceTickObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *func;       // the tick as the class defined it
    PyObject *target;     // what is called: func, or the function an instancemethod wraps
    PyObject *owner;      // the class whose instances are made
    PyObject *attr_name;  // where a TreeNode keeps its instance
    int takes_node;
};

bool is_instance_tick(PyObject *obj) { return S.instance_tick_type && Py_TYPE(obj) == S.instance_tick_type; }

bool instance_tick_takes_node(PyObject *obj) { return ((InstanceTickObject *) obj)->takes_node != 0; }

PyObject *instance_tick_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf, PyObject *kwnames);

nb::object new_instance_tick(nb::handle func, nb::handle owner) {
    bool takes_node = tick_takes_node(func);
    nb::object attr_name = instance_attr_name(owner);
    PyTypeObject *tp = S.instance_tick_type;
    auto *self = (InstanceTickObject *) tp->tp_alloc(tp, 0);
    if (!self) throw nb::python_error();
    self->vectorcall = instance_tick_vectorcall;
    self->func = nb::borrow(func).release().ptr();
    PyObject *target = PyInstanceMethod_Check(func.ptr()) ? PyInstanceMethod_GET_FUNCTION(func.ptr()) : func.ptr();
    Py_INCREF(target);
    self->target = target;
    self->owner = nb::borrow(owner).release().ptr();
    self->attr_name = attr_name.release().ptr();
    self->takes_node = takes_node ? 1 : 0;
    return nb::steal((PyObject *) self);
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

PyObject *instance_tick_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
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
    return Py_BuildValue("O(OO)", S.getattr_builtin, self->owner, S.s_tick);
}

PyObject *instance_tick_get_name(PyObject *, void *) {
    Py_INCREF(S.s_tick);
    return S.s_tick;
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
    if (lookup_attr(self->func, S.s_doc, &doc) < 0) return nullptr;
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
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(InstanceTickObject, vectorcall), READONLY, nullptr},
    {"__func__", T_OBJECT, offsetof(InstanceTickObject, func), READONLY, "the tick function as the class defined it"},
    {"__wrapped__", T_OBJECT, offsetof(InstanceTickObject, func), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef instance_tick_getset[] = {
    {"__name__", instance_tick_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", instance_tick_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", instance_tick_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef instance_tick_methods[] = {
    {"__reduce__", instance_tick_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// -------------------------------------------------------------- _TreeTick

struct TreeTickObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *instance;
    int takes_node;
};

PyObject *tree_tick_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *self = (TreeTickObject *) self_;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_Format(PyExc_TypeError, "a node tick takes exactly one argument, the tree node (%zd given)",
                     nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
        return nullptr;
    }
    if (!self->instance) {
        PyErr_SetString(PyExc_ReferenceError, "node tick has been cleared");
        return nullptr;
    }
    PyObject *call_args[3] = {nullptr, self->instance, args[0]};
    size_t n = (self->takes_node ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return PyObject_VectorcallMethod(S.s_tick, call_args + 1, n, nullptr);
}

PyObject *tree_tick_halt(PyObject *self_, PyObject *) {
    auto *self = (TreeTickObject *) self_;
    if (!self->instance) Py_RETURN_NONE;
    PyObject *halt = nullptr;
    if (lookup_attr(self->instance, S.s_halt, &halt) < 0) return nullptr;
    if (!halt) Py_RETURN_NONE;
    PyObject *result = PyObject_CallNoArgs(halt);
    Py_DECREF(halt);
    if (!result) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

PyObject *tree_tick_reduce(PyObject *self_, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "a node tick belongs to one tree and cannot be pickled");
    return nullptr;
}

PyObject *tree_tick_repr(PyObject *self_) {
    auto *self = (TreeTickObject *) self_;
    if (!self->instance) return PyUnicode_FromString("<node tick>");
    return PyUnicode_FromFormat("<node tick of %R>", self->instance);
}

int tree_tick_traverse(PyObject *self_, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(((TreeTickObject *) self_)->instance);
    return 0;
}

int tree_tick_clear(PyObject *self_) {
    Py_CLEAR(((TreeTickObject *) self_)->instance);
    return 0;
}

void tree_tick_dealloc(PyObject *self_) {
    PyTypeObject *tp = Py_TYPE(self_);
    PyObject_GC_UnTrack(self_);
    tree_tick_clear(self_);
    tp->tp_free(self_);
    Py_DECREF(tp);
}

PyMemberDef tree_tick_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(TreeTickObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef tree_tick_methods[] = {
    {"halt", tree_tick_halt, METH_NOARGS, "halt()\n--\n\nHalts the node: calls the instance's halt() when it has one."},
    {"__reduce__", tree_tick_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

nb::object new_tree_tick(nb::handle instance, bool takes_node) {
    PyTypeObject *tp = S.tree_tick_type;
    auto *self = (TreeTickObject *) tp->tp_alloc(tp, 0);
    if (!self) throw nb::python_error();
    self->vectorcall = tree_tick_vectorcall;
    self->instance = nb::borrow(instance).release().ptr();
    self->takes_node = takes_node ? 1 : 0;
    return nb::steal((PyObject *) self);
}

unsigned long internal_type_flags() {
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
    return flags;
}

PyTypeObject *make_type(PyType_Spec *spec) {
    PyObject *t = PyType_FromSpec(spec);
    if (!t) throw nb::python_error();
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    ((PyTypeObject *) t)->tp_new = nullptr;
#endif
    return (PyTypeObject *) t;  // held for the life of the process
}

void create_internal_types() {
    static PyType_Slot instance_tick_slots[] = {
        {Py_tp_dealloc, (void *) instance_tick_dealloc},
        {Py_tp_traverse, (void *) instance_tick_traverse},
        {Py_tp_clear, (void *) instance_tick_clear},
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_descr_get, (void *) instance_tick_descr_get},
        {Py_tp_members, (void *) instance_tick_members},
        {Py_tp_getset, (void *) instance_tick_getset},
        {Py_tp_methods, (void *) instance_tick_methods},
        {Py_tp_repr, (void *) instance_tick_repr},
        {0, nullptr}};
    static PyType_Spec instance_tick_spec = {
        "veltrax.nodes.step_node._InstanceTick", (int) sizeof(InstanceTickObject), 0,
        (unsigned int) (internal_type_flags() | Py_TPFLAGS_METHOD_DESCRIPTOR), instance_tick_slots};
    S.instance_tick_type = make_type(&instance_tick_spec);

    static PyType_Slot tree_tick_slots[] = {
        {Py_tp_dealloc, (void *) tree_tick_dealloc},
        {Py_tp_traverse, (void *) tree_tick_traverse},
        {Py_tp_clear, (void *) tree_tick_clear},
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_members, (void *) tree_tick_members},
        {Py_tp_methods, (void *) tree_tick_methods},
        {Py_tp_repr, (void *) tree_tick_repr},
        {0, nullptr}};
    static PyType_Spec tree_tick_spec = {"veltrax.nodes.step_node._TreeTick", (int) sizeof(TreeTickObject), 0,
                                         (unsigned int) internal_type_flags(), tree_tick_slots};
    S.tree_tick_type = make_type(&tree_tick_spec);
}

// --------------------------------------------------- SimpleStepNode hooks

// Gives `cls` its own instance-tick object when its tick is an instance
// method, written in the class itself or inherited from one that has one.
void install_instance_tick(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) return;
    PyObject *dict = ((PyTypeObject *) cls.ptr())->tp_dict;
    if (!dict) return;
    PyObject *own = PyDict_GetItemWithError(dict, S.s_tick);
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
        nb::object inherited = raw_class_attr(cls, S.s_tick);
        if (!inherited.is_valid() || !is_instance_tick(inherited.ptr())) return;
        auto *it = (InstanceTickObject *) inherited.ptr();
        if (!it->func) return;
        func = nb::borrow(it->func);
    }
    nb::object tick = new_instance_tick(func, cls);
    if (PyObject_SetAttr(cls.ptr(), S.s_tick, tick.ptr()) < 0) throw nb::python_error();
}

// The declared type of `port` in the class's port lists (providedPorts()
// first, then `ports`), or an empty object when it is not declared.
nb::object declared_port_type(nb::handle cls, nb::handle port) {
    nb::object sources[2];
    nb::object provided = optional_attr(cls, S.s_providedPorts);
    if (provided.is_valid()) sources[0] = provided();
    sources[1] = optional_attr(cls, S.s_ports);
    for (nb::object &list : sources) {
        if (!list.is_valid() || !(PyList_Check(list.ptr()) || PyTuple_Check(list.ptr()))) continue;
        for (nb::handle entry : list) {
            if (!PyDict_Check(entry.ptr())) continue;
            PyObject *name = PyDict_GetItemWithError(entry.ptr(), S.s_name);
            if (!name) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            int same = PyObject_RichCompareBool(name, port.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (!same) continue;
            PyObject *type = PyDict_GetItemWithError(entry.ptr(), S.s_type);
            if (!type && PyErr_Occurred()) throw nb::python_error();
            return type ? nb::borrow(type) : nb::none();
        }
    }
    return nb::object();
}

nb::object typed_marker(nb::handle declared) {
    if (!declared.is_valid() || !PyUnicode_Check(declared.ptr())) return nb::object();
    std::string_view t = utf8_view(declared.ptr());
    if (t == "int") return nb::borrow(S.int_marker);
    if (t == "boolean") return nb::borrow(S.bool_marker);
    if (t == "string") return nb::borrow(S.str_marker);
    return nb::object();
}

nb::object read_typed(nb::handle tree_node, nb::handle marker, nb::handle port) {
    PyObject *method = marker.ptr() == S.int_marker    ? S.s_getInputInt
                       : marker.ptr() == S.bool_marker ? S.s_getInputBool
                                                       : S.s_getInputString;
    return tree_node.attr(nb::handle(method))(port);
}

nb::object get_input(nb::handle self, nb::handle port) {
    sup::check_argument(port, "port", sup::ExpectedType::Str);
    nb::object binding = optional_attr(self, S.s_binding);
    if (binding.is_valid() && PyTuple_CheckExact(binding.ptr()) && PyTuple_GET_SIZE(binding.ptr()) == 3) {
        nb::handle tree_node = PyTuple_GET_ITEM(binding.ptr(), 0);
        PyObject *raw = PyTuple_GET_ITEM(binding.ptr(), 1);
        PyObject *resolved = PyTuple_GET_ITEM(binding.ptr(), 2);
        PyObject *entry = PyDict_GetItemWithError(resolved, port.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        if (entry) {
            if (entry == S.ref_marker) return tree_node.attr(nb::handle(S.s_getInputObject))(port);
            if (entry == S.int_marker || entry == S.bool_marker || entry == S.str_marker)
                return read_typed(tree_node, nb::handle(entry), port);
            return nb::borrow(entry);
        }
        PyObject *text = PyDict_GetItemWithError(raw, port.ptr());
        if (!text && PyErr_Occurred()) throw nb::python_error();
        if (!text || !PyUnicode_Check(text)) {
            // Not written on the element: the core says what that means.
            return tree_node.attr(nb::handle(S.s_getInputObject))(port);
        }
        if (is_reference_text(utf8_view(text))) {
            if (PyDict_SetItem(resolved, port.ptr(), S.ref_marker) < 0) throw nb::python_error();
            return tree_node.attr(nb::handle(S.s_getInputObject))(port);
        }
        nb::object text_keep = nb::borrow(text);
        nb::object marker = typed_marker(declared_port_type(nb::handle((PyObject *) Py_TYPE(self.ptr())), port));
        nb::object value;
        if (marker.is_valid()) value = read_typed(tree_node, marker, port);
        else value = literal_value(text_keep);
        // A literal never changes: it is converted once per node.
        if (PyDict_SetItem(resolved, port.ptr(), value.ptr()) < 0) throw nb::python_error();
        return value;
    }

    // Not attached to a tree: the instance's own configuration.
    nb::object config = optional_attr(self, S.s_config);
    if (config.is_valid() && PyDict_Check(config.ptr())) {
        PyObject *value = PyDict_GetItemWithError(config.ptr(), port.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object name = optional_attr(self, S.s_name);
    std::string who = name.is_valid() && !name.is_none() ? "'" + sup::to_text(name) + "'" : std::string("without name");
    std::string msg = "node " + who + " (" + type_short_name(nb::handle((PyObject *) Py_TYPE(self.ptr()))) +
                      ") has no input '" + sup::to_text(port) +
                      "': it is not attached to a tree and its config does not hold the port";
    PyErr_SetObject(PyExc_KeyError, nb::str(msg.data(), msg.size()).ptr());
    throw nb::python_error();
}

// getInput as a builtin function (it runs on every tick of a condition
// node, so it is called straight through the fast-call protocol).
PyObject *get_input_fastcall(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&] {
        if (nargs == 2 && !kwnames) return get_input(nb::handle(args[0]), nb::handle(args[1]));
        static const char *const names[] = {"self", "port"};
        PyObject *bound[2];
        sup::bind_function_arguments("getInput", args, nargs, kwnames, names, 2, 2, bound);
        return get_input(nb::handle(bound[0]), nb::handle(bound[1]));
    });
}

nb::object make_get_input() {
    static PyMethodDef def = {
        "getInput", (PyCFunction) (void (*)(void)) get_input_fastcall, METH_FASTCALL | METH_KEYWORDS,
        "getInput(self, port)\n--\n\n"
        "The value of an input port: a blackboard reference gives the stored\n"
        "object, a literal the text converted by the port's declared type.\n"
        "Outside a tree, config[port]."};
    PyObject *f = PyCFunction_New(&def, nullptr);
    if (!f) throw nb::python_error();
    nb::object func = nb::steal(f);
    PyObject *m = PyInstanceMethod_New(func.ptr());
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object from_tree(nb::handle cls, nb::handle tree_node, nb::handle children) {
    if (!PyType_Check(cls.ptr())) sup::raise(PyExc_TypeError, "_from_tree must be called on a class");
    sup::check_argument(children, "children", sup::ExpectedType::List);
    PlanRef ref = get_plan(cls, tree_node);
    nb::object instance = build_instance(cls, *ref.plan, tree_node, children);
    return new_tree_tick(instance, ref.plan->takes_node);
}

// --------------------------------------------------------------- classes

const char *const kProtocolDoc =
    "The two members that make an object a node kind: `ports`, its list of\n"
    "port descriptors, and `tick(node)`, which takes the running TreeNode and\n"
    "returns a NodeStatus. Checkable at run time with isinstance().";

const char *const kSimpleDoc =
    "SimpleStepNode(name=None, config=None)\n--\n\n"
    "Root of the node classes. A node kind is a subclass whose class attribute\n"
    "`tick` is its tick function and whose class attribute `ports` is its list\n"
    "of port descriptors ({\"name\", \"type\", \"direction\", \"description\"}).\n"
    "Subclasses that assign no `ports` share one list, this class's.\n\n"
    "A `tick` written as an instance method is ticked on the tree node's own\n"
    "instance of the class, made on first use. An instance keeps `name` and\n"
    "`config`; `getInput(port)` reads one of its input ports.";

std::string role_doc(const char *name, const char *params, const char *text) {
    return std::string(name) + params + "\n--\n\n" + text;
}

// The static `tick(node)` of SimpleStepNode and the role bases. Each class
// gets its own, bound to the class, so that it pickles by reference to it:
// engines register `cls.tick`, and the process engines pickle registrations.
PyObject *success_tick_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (!sup::single_argument("tick", "node", args, nargs, kwnames)) return nullptr;
    Py_INCREF(S.success);
    return S.success;
}

void set_success_tick(nb::handle cls) {
    sup::set_static_method(cls, "tick", &success_tick_entry, "(node)", "Returns NodeStatus.SUCCESS.");
}

// StepNodeProtocol's `tick(node)`, which only shows the shape of a tick.
PyObject *protocol_tick_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (!sup::single_argument("tick", "node", args, nargs, kwnames)) return nullptr;
    Py_RETURN_NONE;
}

// A role base: StepNode, ConditionNode, DecoratorNode or ControlNode.
nb::object make_role_base(nb::handle module, nb::handle simple, const char *name, const char *text,
                          bool control) {
    nb::dict ns;
    // The members stand in the order of the class's declaration: constructor,
    // tick, providedPorts. The first two are bound to the class once it exists;
    // until then their places are held.
    ns["__init__"] = nb::none();
    ns["tick"] = nb::none();
    nb::object ports_impl = nb::cpp_function([]() { return nb::list(); }, nb::name("providedPorts"));
    ns["providedPorts"] = sup::staticmethod(
        sup::signed_function(ports_impl, "providedPorts", "()", "Returns a new empty list."));
    std::string doc = control ? role_doc(name, "(name, children=None, config=None)", text)
                              : role_doc(name, "(name, config=None)", text);
    nb::object cls = sup::make_class(module, name, nb::make_tuple(simple), ns, doc.c_str());
    set_success_tick(cls);

    // The constructor goes on after the class exists: it names its class to
    // find the next constructor in the instance's chain of bases.
    nb::handle role = cls;  // the module keeps the class alive
    if (control) {
        cls.attr("__init__") = sup::native_method(
            "__init__", "(self, name, children=None, config=None)", nullptr,
            [role](nb::handle self, nb::handle node_name, nb::handle children, nb::handle config) {
                sup::check_argument(node_name, "name", sup::ExpectedType::Str);
                if (PyObject_SetAttr(self.ptr(), S.s_children, children.ptr()) < 0) throw nb::python_error();
                PyObject *args[3] = {self.ptr(), node_name.ptr(), config.ptr()};
                sup::call_super_method(role, S.s_init, args, 3);
            },
            nb::arg("self"), nb::arg("name").none(),
            nb::arg("children").none() = nb::none(), nb::arg("config").none() = nb::none());
    } else {
        cls.attr("__init__") = sup::native_method(
            "__init__", "(self, name, config=None)", nullptr,
            [role](nb::handle self, nb::handle node_name, nb::handle config) {
                sup::check_argument(node_name, "name", sup::ExpectedType::Str);
                PyObject *args[3] = {self.ptr(), node_name.ptr(), config.ptr()};
                sup::call_super_method(role, S.s_init, args, 3);
            },
            nb::arg("self"), nb::arg("name").none(), nb::arg("config").none() = nb::none());
    }
    return cls;
}

}  // namespace

NB_MODULE(step_node, m) {
    // The core's names, handed on as the very objects.
    nb::module_ core = nb::module_::import_("veltrax.core");
    static const char *const core_names[] = {"BehaviorTreeFactory", "SyncStepNode", "NodeStatus",
                                             "registerNodeType", "NodeConfig", "TreeNode",
                                             "InputPort", "BTreeData"};
    for (const char *name : core_names) m.attr(name) = core.attr(name);

    S.success = nb::object(core.attr("NodeStatus").attr("SUCCESS")).release().ptr();
    S.getattr_builtin = nb::object(nb::module_::import_("builtins").attr("getattr")).release().ptr();
    S.s_tick = intern("tick");
    S.s_halt = intern("halt");
    S.s_name = intern("name");
    S.s_config = intern("config");
    S.s_children = intern("children");
    S.s_ports = intern("ports");
    S.s_type = intern("type");
    S.s_providedPorts = intern("providedPorts");
    S.s_attributes = intern("attributes");
    S.s_registrationName = intern("registrationName");
    S.s_line = intern("line");
    S.s_getInputObject = intern("getInputObject");
    S.s_getInputInt = intern("getInputInt");
    S.s_getInputBool = intern("getInputBool");
    S.s_getInputString = intern("getInputString");
    S.s_binding = intern("_step_binding");
    S.s_plan = intern("_step_node_plan");
    S.s_qualname = intern("__qualname__");
    S.s_doc = intern("__doc__");
    S.s_init = intern("__init__");
    nb::handle object_type((PyObject *) &PyBaseObject_Type);
    S.ref_marker = object_type().release().ptr();
    S.int_marker = object_type().release().ptr();
    S.bool_marker = object_type().release().ptr();
    S.str_marker = object_type().release().ptr();
    create_internal_types();

    // ---- StepNodeProtocol: a real typing.Protocol, checkable at run time.
    nb::module_ typing = nb::module_::import_("typing");
    {
        nb::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = nb::str("StepNodeProtocol");
        ns["__doc__"] = nb::str(kProtocolDoc);
        nb::dict annotations;
        nb::handle str_type((PyObject *) &PyUnicode_Type);
        annotations["ports"] = typing.attr("List")[typing.attr("Dict")[nb::make_tuple(str_type, str_type)]];
        ns["__annotations__"] = annotations;
        // A stand-in while the class is made (the protocol's members are
        // read from its namespace); the final tick is bound to the class.
        nb::object tick_impl = nb::cpp_function([](nb::handle) {}, nb::name("tick"), nb::arg("node").none());
        ns["tick"] = sup::staticmethod(sup::signed_function(tick_impl, "tick", "(node)"));
        nb::object protocol = typing.attr("Protocol");
        nb::handle meta((PyObject *) Py_TYPE(protocol.ptr()));
        nb::object cls = meta(nb::str("StepNodeProtocol"), nb::make_tuple(protocol), ns);
        sup::set_static_method(cls, "tick", &protocol_tick_entry, "(node)",
                               "Takes a TreeNode, returns a NodeStatus.");
        m.attr("StepNodeProtocol") = typing.attr("runtime_checkable")(cls);
    }

    // ---- SimpleStepNode.
    nb::object simple;
    {
        nb::dict ns;
        ns["ports"] = nb::list();
        // Its place among the members (ports, tick, providedPorts); the static
        // tick is bound to the class once it exists.
        ns["tick"] = nb::none();
        ns["providedPorts"] = sup::classmethod(sup::native_method(
            "providedPorts", "(cls)", "Returns the class's `ports` list itself (a list or None).",
            [](nb::handle cls) {
                nb::object ports = cls.attr(nb::handle(S.s_ports));
                sup::check_result(ports, sup::ExpectedType::List);
                return ports;
            },
            nb::arg("cls")));

        ns["__init__"] = sup::native_method(
            "__init__", "(self, name=None, config=None)", nullptr,
            [](nb::handle self, nb::handle name, nb::handle config) {
                if (PyObject_SetAttr(self.ptr(), S.s_name, name.ptr()) < 0) throw nb::python_error();
                if (PyObject_SetAttr(self.ptr(), S.s_config, config.ptr()) < 0) throw nb::python_error();
            },
            nb::arg("self"), nb::arg("name").none() = nb::none(), nb::arg("config").none() = nb::none());

        nb::object init_subclass = nb::cpp_function(
            [](nb::handle cls, nb::kwargs kwargs) {
                nb::handle super_type((PyObject *) &PySuper_Type);
                super_type(nb::handle(S.simple_step_node), cls).attr("__init_subclass__")(**kwargs);
                install_instance_tick(cls);
            },
            nb::name("__init_subclass__"), nb::arg("cls"), nb::arg("kwargs"));
        ns["__init_subclass__"] = sup::classmethod(sup::signed_function(
            init_subclass, "__init_subclass__", "(cls, **kwargs)",
            "Gives a subclass whose tick is an instance method its per-node instance tick."));

        ns["_from_tree"] = sup::classmethod(sup::native_method(
            "_from_tree", "(cls, tree_node, children)",
            "Builds the node of one XML element: an instance of the class made from\n"
            "the element's attributes and children, attached to `tree_node`; returns\n"
            "the callable the tree ticks (with halt() forwarded to the instance).",
            [](nb::handle cls, nb::handle tree_node, nb::handle children) {
                return from_tree(cls, tree_node, children);
            },
            nb::arg("cls"), nb::arg("tree_node").none(), nb::arg("children").none()));

        ns["getInput"] = make_get_input();

        simple = sup::make_class(m, "SimpleStepNode", nb::tuple(), ns, kSimpleDoc);
        set_success_tick(simple);
        S.simple_step_node = nb::object(simple).release().ptr();
        m.attr("SimpleStepNode") = simple;
    }

    // ---- The four role bases.
    m.attr("StepNode") = make_role_base(
        m, simple, "StepNode",
        "Base of action nodes. Its constructor checks `name` and hands `name` and\n"
        "`config` on to the next constructor.",
        false);
    m.attr("ConditionNode") = make_role_base(
        m, simple, "ConditionNode",
        "Base of condition nodes: a tick answers SUCCESS when the condition holds\n"
        "and FAILURE when it does not. Its constructor checks `name` and hands\n"
        "`name` and `config` on to the next constructor.",
        false);
    m.attr("DecoratorNode") = make_role_base(
        m, simple, "DecoratorNode",
        "Base of decorator nodes, which tick element 0 of their `children`. Its\n"
        "constructor checks `name` and hands `name` and `config` on to the next\n"
        "constructor.",
        false);
    m.attr("ControlNode") = make_role_base(
        m, simple, "ControlNode",
        "Base of control nodes, which tick their `children` in order. Its\n"
        "constructor checks `name`, keeps `children` and hands `name` and `config`\n"
        "on to the next constructor.",
        true);

    // ---- register_node.
    nb::handle module = m;  // the module outlives its functions
    nb::object register_impl = nb::cpp_function(
        [module](nb::handle factory, nb::handle node_class, nb::handle node_name) {
            sup::check_argument(node_name, "node_name", sup::ExpectedType::Str);
            // Looked up at call time, so a replacement put on this module is used.
            module.attr("registerNodeType")(factory, node_name, node_class);
        },
        nb::name("register_node"), nb::arg("factory").none(), nb::arg("node_class").none(),
        nb::arg("node_name").none());
    m.attr("register_node") = sup::signed_function(
        register_impl, "register_node", "(factory, node_class, node_name)",
        "Registers a node class with a core factory under an XML element name.");
}
