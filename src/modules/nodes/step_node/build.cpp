// Building instances: the node object of one XML element, made by keyword
// from its class's construction plan, attached to its TreeNode (which keeps
// it) and able to read its ports through it. What the class's own code
// raises while the node is built becomes a ValueError naming the element.
#include <string>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/text.h"

namespace veltrax::step_node {

// "<RegistrationName> 'name' (line N)": the element a tree node was built
// from, for build errors. Whatever the tree node cannot tell is left out (the
// class's name stands for the registration name).
std::string describe_element(nb::handle tree_node, nb::handle cls) {
    std::string registration_name = type_short_name(cls);
    std::string name;
    std::string line;
    try {
        nb::object f = optional_attr(tree_node, interned.registrationName);
        if (f.is_valid()) registration_name = sup::to_text(f());
    } catch (nb::python_error &) {
    }
    try {
        nb::object f = optional_attr(tree_node, interned.name);
        if (f.is_valid()) name = sup::to_text(f());
    } catch (nb::python_error &) {
    }
    try {
        nb::object f = optional_attr(tree_node, interned.line);
        if (f.is_valid()) line = sup::to_text(f());
    } catch (nb::python_error &) {
    }
    std::string out = "<" + registration_name + ">";
    if (!name.empty()) out += " '" + name + "'";
    if (!line.empty()) out += " (line " + line + ")";
    return out;
}

namespace {

// The element's attributes, as the core gives them: a new dict of text.
nb::object element_attributes(nb::handle tree_node, nb::handle cls) {
    nb::object getter = optional_attr(tree_node, interned.attributes);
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
    if (PyObject_SetAttr(instance.ptr(), interned.binding, binding.ptr()) < 0)
        throw nb::python_error();
}

// Raises, while `caught` is handled, the ValueError that reports an error
// of building the node of an element: it names the element and its line,
// what failed (`what`), and the original error, which stays its __context__.
[[noreturn]] void raise_build_error(nb::python_error &caught, nb::handle tree_node, nb::handle cls,
                                    const std::string &what) {
    sup::raise_with_context(caught, PyExc_ValueError,
                            describe_element(tree_node, cls) + ": " + what + " raised " +
                                sup::type_name(sup::error_value(caught)) + ": " +
                                sup::to_text(sup::error_value(caught)));
}

}  // namespace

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
        case ParamSource::Name: value = tree_node.attr(nb::handle(interned.name))(); break;
        case ParamSource::Children: value = nb::borrow(children); break;
        case ParamSource::Child:
            if (p.child < child_count) {
                value = nb::borrow(PyList_GET_ITEM(children.ptr(), p.child));
            } else if (p.required) {
                sup::raise(PyExc_ValueError, describe_element(tree_node, cls) + ": parameter '" +
                                                 sup::to_text(p.name) + "' of " + cls_name +
                                                 " needs child " + std::to_string(p.child + 1) +
                                                 ", but the element has " +
                                                 std::to_string(child_count) +
                                                 (child_count == 1 ? " child" : " children"));
            }
            break;
        case ParamSource::Config: {
            PyObject *copy = PyDict_Copy(attrs.ptr());
            if (!copy) throw nb::python_error();
            value = nb::steal(copy);
            break;
        }
        case ParamSource::Attribute: {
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
                sup::raise(PyExc_ValueError, describe_element(tree_node, cls) +
                                                 ": required parameter '" + sup::to_text(p.name) +
                                                 "' of " + cls_name +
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
            if (PyObject_SetAttr(instance.ptr(), interned.children, children.ptr()) < 0)
                throw nb::python_error();
        }
        attach(instance, tree_node, attrs, plan);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_build_error(e, tree_node, cls, "setting up the " + cls_name + " instance");
    }
    return instance;
}

nb::object from_tree(nb::handle cls, nb::handle tree_node, nb::handle children) {
    if (!PyType_Check(cls.ptr()))
        sup::raise(PyExc_TypeError, "_from_tree must be called on a class");
    sup::check_argument(children, "children", sup::ExpectedType::List);
    PlanRef ref = get_plan(cls, tree_node);
    nb::object instance = build_instance(cls, *ref.plan, tree_node, children);
    return new_tree_tick(instance, ref.plan->takes_node);
}

}  // namespace veltrax::step_node
