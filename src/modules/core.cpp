// veltrax.core: the behaviour-tree core as seen from Python. This file holds
// the module definition; its concerns are in src/modules/core/: the TreeNode
// type (tree_node_type.cpp), the collector support of the bound classes and
// BTreeData's methods (tree_objects.cpp), errors, the node classes' _from_tree
// call and argument checks at the boundary (boundary.cpp), shared through
// binding.h.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <string>
#include <vector>

#include "core/convert.h"
#include "modules/core/binding.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/methods.h"
#include "support/text.h"

namespace nb = nanobind;
using namespace veltrax::core;
using namespace veltrax::core_module;

namespace {

// Gives the method `name` of the bound class `cls` a signature that inspect
// and help() read (`text_signature` such as "($self, /, key)"), forwarding
// every call unchanged to the method the binding library made.
void with_signature(nb::handle cls, const char *name, const char *text_signature,
                    const char *doc = nullptr) {
    // The method must already exist on the class: its current form is read first, and the wrapper
    // then takes its place under the same name. A call placed before the matching .def would find
    // no attribute and make the import fail.
    nb::setattr(cls, name,
                veltrax::support::signed_method(cls.attr(name), name, text_signature, doc));
}

}  // namespace

NB_MODULE(core, m) {
    m.doc() =
        "The behaviour-tree core: XML loading, the tree model, built-in nodes and\n"
        "blackboards, and the objects handed to tick functions.";
    // Without this, nanobind prints a report at interpreter exit about instances, types and
    // functions that are still alive then.
    nb::set_leak_warnings(false);
    // An Error or a PythonError of the core reaching a function bound
    // through the binding library becomes its Python exception there too.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        // Rethrowing is how the type held in the exception_ptr is found out. An exception matching
        // neither handler leaves the lambda, and nanobind then offers it to its next translator.
        try {
            std::rethrow_exception(p);
        } catch (const Error &e) {
            // Returning normally with a Python error set tells nanobind that the exception has
            // been dealt with.
            set_python_error(e);
        } catch (PythonError &e) {
            e.restore();
        }
    });

    nb::enum_<Status>(m, "NodeStatus")
        .value("IDLE", Status::Idle)
        .value("RUNNING", Status::Running)
        .value("SUCCESS", Status::Success)
        .value("FAILURE", Status::Failure)
        .value("SKIPPED", Status::Skipped);
    {
        // Members pickle by name: (getattr, (NodeStatus, "SUCCESS")).
        nb::object cls = m.attr("NodeStatus");
        // is_method makes the function bind self once it is stored on the class. The protocol is
        // accepted but not used, so the same form is pickled for each protocol number.
        nb::object reduce = nb::cpp_function(
            [](nb::handle self, nb::handle) {
                // Unpickling calls getattr(NodeStatus, "SUCCESS"), which gives back the existing
                // member, so an `is` comparison still holds after a round trip.
                nb::object getattr_fn = nb::module_::import_("builtins").attr("getattr");
                return nb::make_tuple(getattr_fn,
                                      nb::make_tuple(nb::handle((PyObject *) Py_TYPE(self.ptr())),
                                                     self.attr("name")));
            },
            nb::is_method(), nb::name("__reduce_ex__"), nb::arg("protocol").none());
        nb::setattr(cls, "__reduce_ex__", reduce);
        // The position here is the index in g_status_objects: slot 2 holds SUCCESS, for example. A
        // status added to the enum above also needs its name here and a higher loop bound.
        const char *names[5] = {"IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"};
        for (int i = 0; i < 5; ++i)
            g_status_objects[i] = cls.attr(names[i]).ptr();   // kept by the enum type
    }

    // A fresh object() is recognised by its address, so None remains usable as a real default: for
    // an unset port x, getInputInt("x", None) returns None, while getInputInt("x") raises
    // ValueError.
    nb::object sentinel = nb::steal(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type));
    m.attr("_NO_DEFAULT") = sentinel;
    // This pointer is borrowed. The local reference ends with this function, so the module
    // attribute set just above is what keeps the object alive.
    g_no_default = sentinel.ptr();

    nb::class_<PyNodeConfig>(m, "NodeConfig", nb::type_slots(config_slots),
                             "NodeConfig(name='', attributes=None)\n--\n\n"
                             "The configuration of one node: its name and its attributes.")
        // Every argument is taken as a handle and checked here, so that a
        // wrong type gets the system's message naming the argument.
        .def(
            "__init__",
            [](PyNodeConfig *self, nb::handle name, nb::handle attributes) {
                // The name and the dict are prepared before the object is constructed, so an
                // argument error leaves no half-made NodeConfig behind. The name is copied because
                // text_arg only returns a view into the str.
                std::string text(text_arg(name.ptr(), "name"));
                nb::object attrs;
                // Omitted or None gives each config a new dict. A dict passed in is copied one
                // level deep, so keys the caller adds later do not appear in the config.
                if (attributes.is_none())
                    attrs = nb::dict();
                else if (PyDict_Check(attributes.ptr()))
                    attrs = nb::steal(PyDict_Copy(attributes.ptr()));
                else
                    veltrax::support::raise_argument_type("attributes", "dict", attributes);
                // nanobind supplies raw memory to __init__, so the C++ object has to be
                // constructed in place.
                new (self) PyNodeConfig{std::move(text), attrs};
            },
            nb::arg("name").none() = "", nb::arg("attributes").none() = nb::none())
        .def_prop_rw(
            "name", [](PyNodeConfig &c) { return make_str(c.name); },
            [](PyNodeConfig &c, nb::handle name) { c.name = text_arg(name.ptr(), "name"); },
            nb::for_setter(nb::arg("name").none()))
        .def_prop_rw(
            "attributes", [](PyNodeConfig &c) { return c.attributes; },
            [](PyNodeConfig &c, nb::handle attributes) {
                if (!PyDict_Check(attributes.ptr()))
                    veltrax::support::raise_argument_type("attributes", "dict", attributes);
                // Unlike __init__, the setter keeps the caller's own dict, so later changes to it
                // are seen through the config. None is refused here rather than read as an empty
                // dict.
                c.attributes = nb::borrow(attributes);
            },
            nb::for_setter(nb::arg("attributes").none()))
        .def("__repr__", [](PyNodeConfig &c) {
            // The str made by make_str is a temporary that lives until the end of the whole
            // expression, which is long enough for describe_value to use its pointer.
            return "NodeConfig(name=" + describe_value(make_str(c.name).ptr()) +
                   ", attributes=" + describe_value(c.attributes.ptr()) + ")";
        });

    with_signature(m.attr("NodeConfig"), "__init__", "($self, name='', attributes=None)");

    // Sets the two type pointers that make_handle allocates from, so it has to run before a tree
    // can be built.
    init_tree_node_types(m);

    nb::class_<PyTree>(m, "BTreeData", nb::type_slots(tree_slots), nb::is_weak_referenceable(),
                       "A built tree.");
    // reset() halts running nodes, which may be host code: our own dispatch,
    // as for createTreeFromText below.
    nb::setattr(
        m.attr("BTreeData"), "reset",
        veltrax::support::native_method(
            "reset", "(self)", "Halts the running nodes and resets every node to IDLE.",
            [](nb::handle self) {
                // The function receives a plain handle, and inst_ptr below does not check types.
                // Without this test, BTreeData.reset(5) would treat an int's memory as a PyTree.
                if (!nb::isinstance<PyTree>(self))
                    veltrax::support::raise_argument_type("self", "BTreeData", self);
                translating_core_errors([&] { nb::inst_ptr<PyTree>(self)->core->reset_all(); });
            },
            nb::arg("self")));
    {
        nb::handle tree_type = m.attr("BTreeData");
        // The table ends at the entry whose name is null. Each descriptor keeps a pointer to its
        // table entry, so the table must outlive the type; the descriptor itself checks the type
        // of self on a call.
        for (PyMethodDef *def = tree_methods; def->ml_name; ++def) {
            nb::object method = nb::steal(
                PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(tree_type.ptr()), def));
            if (!method) throw nb::python_error();
            nb::setattr(tree_type, def->ml_name, method);
        }
    }

    nb::class_<PyFactory>(m, "BehaviorTreeFactory", nb::type_slots(factory_slots),
                          nb::is_weak_referenceable(),
                          "BehaviorTreeFactory()\n--\n\n"
                          "A registry of node kinds that builds trees.")
        .def(nb::init<>())
        .def(
            "registerSimpleAction",
            [](PyFactory &f, nb::handle action_id, nb::handle tick, nb::handle ports) {
                // The .none() marks below let None reach these checks. Otherwise nanobind would
                // reject it before the body runs, with its general message about incompatible
                // arguments.
                require_str(action_id, "action_id");
                std::string id(support::utf8_view(action_id.ptr()));
                // An empty result means the name is accepted; otherwise the text is the reason,
                // and it ends the error message.
                std::string refusal = registration_refusal(id);
                if (!refusal.empty())
                    support::raise(PyExc_ValueError,
                                   "cannot register the simple action: " + refusal);
                if (!PyCallable_Check(tick.ptr()))
                    support::raise(PyExc_TypeError, "the tick of '" + id +
                                                        "' must be callable, not " +
                                                        support::type_full_name(tick));
                // Like the checks above, this can raise, and it runs before add, so a refused call
                // leaves the factory's registrations as they were.
                std::vector<std::string> names = read_ports_list(ports);
                f.core.add(RegisteredAs::SimpleAction, id, tick.ptr(), std::move(names));
            },
            nb::arg("action_id").none(), nb::arg("tick").none(), nb::arg("ports").none());
    with_signature(m.attr("BehaviorTreeFactory"), "__init__", "($self, /)");
    with_signature(m.attr("BehaviorTreeFactory"), "registerSimpleAction",
                   "($self, /, action_id, tick, ports)",
                   "Registers a leaf node kind: `tick(tree_node)` is called on every tick.");
    // Building calls into host code (node constructors): our own dispatch, so
    // that a thread ended at interpreter exit inside a build unwinds cleanly.
    nb::setattr(
        m.attr("BehaviorTreeFactory"), "createTreeFromText",
        veltrax::support::native_method(
            "createTreeFromText", "(self, xml_text)", "Builds a tree from XML text.",
            [](nb::handle self, nb::handle xml_text) {
                if (!nb::isinstance<PyFactory>(self))
                    veltrax::support::raise_argument_type("self", "BehaviorTreeFactory", self);
                PyFactory &f = *nb::inst_ptr<PyFactory>(self);
                require_str(xml_text, "xml_text");
                // Looks up the Python object that already wraps this factory and holds a reference
                // to it, so host code run by the build cannot free the factory by dropping its own
                // references.
                nb::object keep = nb::find(&f);   // registrations stay put while building
                nb::object text_keep = nb::borrow(xml_text);  // its UTF-8 buffer is read in place
                std::string_view text = text_arg(xml_text.ptr(), "xml_text");
                // The returned core carries one counted reference, which passes to the PyTree
                // below; its destructor gives that reference back.
                TreeCore *core = translating_core_errors(
                    [&] { return build_tree(f.core, text, &make_handle, &make_tick); });
                PyTree *tree;
                try {
                    tree = new PyTree(core);
                } catch (abi::__forced_unwind &) {
                    // A forced unwind ends the thread and must be passed on. It skips the cleanup
                    // below, which drops Python references and so needs the GIL.
                    throw;
                } catch (...) {
                    // The core and its TreeNode objects hold each other, so release alone would
                    // free nothing. With three nodes the count is 4: detach drops the three
                    // handles and leaves 1, then release brings it to 0. In the opposite order the
                    // last handle to go could delete the core while detach is still running.
                    core->detach();
                    core->release();
                    throw;
                }
                // The Python object now owns the PyTree and deletes it when collected, which
                // detaches and releases the core.
                return nb::cast(tree, nb::rv_policy::take_ownership);
            },
            nb::arg("self"), nb::arg("xml_text").none()));

    m.def(
        "registerNodeType",
        [](nb::handle factory, nb::handle name, nb::handle cls) {
            if (!nb::isinstance<PyFactory>(factory))
                veltrax::support::raise_argument_type("factory", "BehaviorTreeFactory", factory);
            PyFactory &f = *nb::inst_ptr<PyFactory>(factory);
            require_str(name, "name");
            std::string id(support::utf8_view(name.ptr()));
            // Only the presence of _from_tree is tested. Whether it can be called with a node and
            // its children shows when make_tick calls it during a build.
            if (!PyObject_HasAttrString(cls.ptr(), "_from_tree"))
                support::raise(PyExc_TypeError, "cannot register '" + id + "': the node class " +
                                                    describe_value(cls.ptr()) +
                                                    " has no _from_tree");
            std::string refusal = registration_refusal(id);
            if (!refusal.empty())
                support::raise(PyExc_ValueError, "cannot register the node type: " + refusal);
            // A node class registers no port names, unlike a simple action, which passes the list
            // read from its descriptors.
            f.core.add(RegisteredAs::NodeClass, id, cls.ptr(), {});
        },
        nb::arg("factory").none(), nb::arg("name").none(), nb::arg("cls").none());
    m.attr("registerNodeType") = veltrax::support::signed_function(
        m, m.attr("registerNodeType"), "registerNodeType", "(factory, name, cls)",
        "Registers a node class (one with `_from_tree`) under an element name.");

    m.def(
        "InputPort",
        [](nb::handle name, nb::handle type, nb::handle description) {
            require_str(name, "name");
            require_str(type, "type");
            require_str(description, "description");
            // Each call makes a new dict in the form read_ports_list accepts. InputPort("goal")
            // gives name "goal", type "any", direction "input" and an empty description.
            nb::dict d;
            d["name"] = name;
            d["type"] = type;
            d["direction"] = "input";
            d["description"] = description;
            return d;
        },
        nb::arg("name").none(), nb::arg("type").none() = "any", nb::arg("description").none() = "");
    m.attr("InputPort") = veltrax::support::signed_function(
        m, m.attr("InputPort"), "InputPort", "(name, type='any', description='')",
        "Builds the descriptor of an input port.");
}
