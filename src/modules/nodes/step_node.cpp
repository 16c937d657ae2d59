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
//
// This file holds the classes and the module definition; the machinery is
// in step_node/, one file per concern (internal.h lists them).

#include <nanobind/nanobind.h>

#include <string>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/classes.h"
#include "support/methods.h"
#include "support/module_names.h"

using namespace veltrax::step_node;

namespace {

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
PyObject *success_tick_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    if (!sup::single_argument("tick", "node", args, nargs, kwnames)) return nullptr;
    Py_INCREF(held.success);
    return held.success;
}

void set_success_tick(nb::handle cls) {
    sup::set_static_method(cls, "tick", &success_tick_entry, "(node)",
                           "Returns NodeStatus.SUCCESS.");
}

// StepNodeProtocol's `tick(node)`, which only shows the shape of a tick.
PyObject *protocol_tick_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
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
    nb::object ports_impl = nb::cpp_function([]() { return nb::list(); },
                                             nb::name("providedPorts"));
    ns["providedPorts"] = sup::staticmethod(sup::signed_function(
        module, ports_impl, "providedPorts", "()", "Returns a new empty list."));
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
                if (PyObject_SetAttr(self.ptr(), interned.children, children.ptr()) < 0)
                    throw nb::python_error();
                PyObject *args[3] = {self.ptr(), node_name.ptr(), config.ptr()};
                sup::call_super_method(role, interned.init, args, 3);
            },
            nb::arg("self"), nb::arg("name").none(), nb::arg("children").none() = nb::none(),
            nb::arg("config").none() = nb::none());
    } else {
        cls.attr("__init__") = sup::native_method(
            "__init__", "(self, name, config=None)", nullptr,
            [role](nb::handle self, nb::handle node_name, nb::handle config) {
                sup::check_argument(node_name, "name", sup::ExpectedType::Str);
                PyObject *args[3] = {self.ptr(), node_name.ptr(), config.ptr()};
                sup::call_super_method(role, interned.init, args, 3);
            },
            nb::arg("self"), nb::arg("name").none(), nb::arg("config").none() = nb::none());
    }
    return cls;
}

}  // namespace

NB_MODULE(step_node, m) {
    m.doc() = "Node base classes, the port-list convention and `register_node`.";
    // The core's names, handed on as the very objects.
    nb::module_ core = nb::module_::import_(veltrax::modules::kCore);
    static const char *const core_names[] = {"BehaviorTreeFactory", "SyncStepNode", "NodeStatus",
                                             "registerNodeType",    "NodeConfig",   "TreeNode",
                                             "InputPort",           "BTreeData"};
    for (const char *name : core_names) m.attr(name) = core.attr(name);

    load_module_state(core);

    // ---- StepNodeProtocol: a real typing.Protocol, checkable at run time.
    nb::module_ typing = nb::module_::import_("typing");
    {
        nb::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = nb::str("StepNodeProtocol");
        ns["__doc__"] = nb::str(kProtocolDoc);
        nb::dict annotations;
        nb::handle str_type((PyObject *) &PyUnicode_Type);
        annotations["ports"] =
            typing.attr("List")[typing.attr("Dict")[nb::make_tuple(str_type, str_type)]];
        ns["__annotations__"] = annotations;
        // A stand-in while the class is made (the protocol's members are
        // read from its namespace); the final tick is bound to the class.
        nb::object tick_impl = nb::cpp_function([](nb::handle) {}, nb::name("tick"),
                                                nb::arg("node").none());
        ns["tick"] = sup::staticmethod(sup::signed_function(m, tick_impl, "tick", "(node)"));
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
                nb::object ports = cls.attr(nb::handle(interned.ports));
                sup::check_result(ports, sup::ExpectedType::List);
                return ports;
            },
            nb::arg("cls")));

        ns["__init__"] = sup::native_method(
            "__init__", "(self, name=None, config=None)", nullptr,
            [](nb::handle self, nb::handle name, nb::handle config) {
                if (PyObject_SetAttr(self.ptr(), interned.name, name.ptr()) < 0)
                    throw nb::python_error();
                if (PyObject_SetAttr(self.ptr(), interned.config, config.ptr()) < 0)
                    throw nb::python_error();
            },
            nb::arg("self"), nb::arg("name").none() = nb::none(),
            nb::arg("config").none() = nb::none());

        nb::object init_subclass = nb::cpp_function(
            [](nb::handle cls, nb::kwargs kwargs) {
                nb::handle super_type((PyObject *) &PySuper_Type);
                super_type(nb::handle(held.simple_step_node), cls)
                    .attr("__init_subclass__")(**kwargs);
                install_instance_tick(cls);
            },
            nb::name("__init_subclass__"), nb::arg("cls"), nb::arg("kwargs"));
        ns["__init_subclass__"] = sup::classmethod(sup::signed_function(
            m, init_subclass, "__init_subclass__", "(cls, **kwargs)",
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
        held.simple_step_node = nb::object(simple).release().ptr();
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
        m, register_impl, "register_node", "(factory, node_class, node_name)",
        "Registers a node class with a core factory under an XML element name.");
}
