// Construction plans: how to construct a class from a tree node. The
// constructor's parameters are read once per class with inspect.signature;
// each is given the element's name, its children, one child, a copy of its
// attributes or the attribute of the parameter's name. The plan is kept in
// the class's own dict, in a capsule.
#include <memory>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"
#include "support/text.h"

namespace veltrax::step_node {

namespace {

const char *const kPlanCapsule = "veltrax.step_node.plan";

void plan_capsule_destructor(PyObject *capsule) {
    delete static_cast<Plan *>(PyCapsule_GetPointer(capsule, kPlanCapsule));
}

}  // namespace

// The plan of `cls`, read on first use. `tree_node` is the node being built,
// named by the error raised when the constructor's parameters cannot be read.
PlanRef get_plan(nb::handle cls, nb::handle tree_node) {
    if (!PyType_Check(cls.ptr()))
        sup::raise(PyExc_TypeError, "expected a class, got " + sup::type_name(cls));
    PyObject *dict = ((PyTypeObject *) cls.ptr())->tp_dict;
    if (dict) {
        PyObject *found = PyDict_GetItemWithError(dict, interned.plan);
        if (found && PyCapsule_IsValid(found, kPlanCapsule))
            return PlanRef{nb::borrow(found),
                           static_cast<Plan *>(PyCapsule_GetPointer(found, kPlanCapsule))};
        if (!found && PyErr_Occurred()) throw nb::python_error();
    }

    auto plan = std::make_unique<Plan>();
    nb::object inspect = nb::module_::import_("inspect");
    nb::object sig;
    try {
        sig = inspect.attr("signature")(cls);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))
            sup::raise_with_context(
                e, PyExc_ValueError,
                describe_element(tree_node, cls) + ": cannot read the constructor parameters of " +
                    type_qualname(cls) + ": " + sup::to_text(sup::error_value(e)));
        throw;
    }
    nb::object empty = inspect.attr("Parameter").attr("empty");
    for (nb::handle p : sig.attr("parameters").attr("values")()) {
        long param_kind = PyLong_AsLong(p.attr("kind").ptr());
        if (param_kind == -1 && PyErr_Occurred()) throw nb::python_error();
        if (param_kind == 2 || param_kind == 4) continue;  // *args, **kwargs
        Param param;
        param.name = p.attr("name");
        param.required = p.attr("default").is(empty);
        param.positional_only = param_kind == 0;
        std::string n(utf8_view(param.name.ptr()));
        if (n == "name") {
            param.source = ParamSource::Name;
        } else if (n == "children") {
            param.source = ParamSource::Children;
            plan->has_children_param = true;
        } else if (n == "condition") {
            param.source = ParamSource::Child;
            param.child = 0;
        } else if (n == "then_node" || n == "do_node") {
            param.source = ParamSource::Child;
            param.child = 1;
        } else if (n == "else_node") {
            param.source = ParamSource::Child;
            param.child = 2;
        } else if (n == "config") {
            param.source = ParamSource::Config;
        } else {
            param.source = ParamSource::Attribute;
        }
        plan->params.push_back(std::move(param));
    }
    nb::object raw_tick = raw_class_attr(cls, interned.tick);
    plan->takes_node = raw_tick.is_valid() ? tick_takes_node(raw_tick) : true;
    plan->attr_name = instance_attr_name(cls);

    Plan *result = plan.get();
    PyObject *capsule = PyCapsule_New(result, kPlanCapsule, plan_capsule_destructor);
    if (!capsule) throw nb::python_error();
    plan.release();
    nb::object holder = nb::steal(capsule);
    // Kept in the class's own dict; a class that refuses new attributes
    // simply computes its plan again next time.
    if (PyObject_SetAttr(cls.ptr(), interned.plan, capsule) < 0) PyErr_Clear();
    return PlanRef{std::move(holder), result};
}

}  // namespace veltrax::step_node
