/*
 * Sets up what a node library module shares: status members, base class and finished node classes.
 * import_names fetches the names and fills the raw pointers through load; add_class then publishes
 * each class. Constructors from named_init_method find their class through a slot, which must be
 * filled before an instance is constructed.
 */
#include "support/nodes/node_library.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/classes.h"
#include "support/module_names.h"

namespace veltrax::node_library {

using support::ExpectedType;

PyObject *SUCCESS, *FAILURE, *RUNNING;
PyObject *ZERO, *ONE;

void load(nb::handle node_status) {
    // release() moves the new reference into the raw pointer, which owns it from then on.
    SUCCESS = nb::object(node_status.attr("SUCCESS")).release().ptr();
    FAILURE = nb::object(node_status.attr("FAILURE")).release().ptr();
    RUNNING = nb::object(node_status.attr("RUNNING")).release().ptr();
    ZERO = PyLong_FromLong(0);
    ONE = PyLong_FromLong(1);
}

nb::object import_names(nb::module_ &m, const char *base_name) {
    nb::object node_status = support::import_attr(modules::kCore, "NodeStatus");
    m.attr("NodeStatus") = node_status;
    m.attr("TreeNode") = support::import_attr(modules::kCore, "TreeNode");
    nb::object base = support::import_attr(modules::kStepNode, base_name);
    m.attr(base_name) = base;
    load(node_status);
    return base;
}

nb::object parent_init(PyObject *cls, nb::handle self) {
    PyObject *pair[2] = {cls, self.ptr()};
    nb::object parent = own(PyObject_Vectorcall((PyObject *) &PySuper_Type, pair, 2, nullptr));
    return get(parent, VELTRAX_NAME("__init__").ptr());
}

void named_init(PyObject *cls, nb::handle self, nb::handle name, nb::handle config) {
    // The dispatch lets None through for a parameter marked none(), so a None name is left to this
    // check.
    support::check_argument(name, "name", ExpectedType::Str);
    support::check_argument(config, "config", ExpectedType::Dict, true);
    base_init(cls, self, name, config);
}

nb::object named_init_method(PyObject *const *slot) {
    return method(
        "__init__", "(self, name, config=None)",
        [slot](nb::handle self, nb::handle name, nb::handle config) {
            // The slot is read at call time, because the class is made from a namespace that
            // already holds this method.
            named_init(*slot, self, name, config);
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg("config").none() = nb::none());
}

nb::dict node_namespace(nb::object init, nb::object tick) {
    nb::dict ns;
    ns["__init__"] = init;
    ns["tick"] = tick;
    return ns;
}

nb::object add_class(nb::module_ &m, nb::handle base, const char *name, nb::dict ns,
                     const char *doc, PyObject **slot) {
    nb::object cls = support::make_class(m, name, nb::make_tuple(base), ns, doc);
    // The slot owns a separate reference, so rebinding the module attribute cannot free the class.
    if (slot) *slot = cls.inc_ref().ptr();
    m.attr(name) = cls;
    return cls;
}

}  // namespace veltrax::node_library
