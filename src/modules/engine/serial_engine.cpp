// veltrax.engine.serial_engine: SerialEngine, one behaviour tree built by the
// engine's own core factory and ticked on request in the caller's thread.

#include <nanobind/nanobind.h>

#include <climits>

#include "support/engine_common.h"
#include "support/support.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;

using support::Kind;
using support::Level;

namespace {

// The tick loops run without a pause; every so many ticks they let other
// threads have the interpreter and look for a pending Ctrl-C, as a loop
// written in Python would.
constexpr unsigned kYieldEvery = 256;

void between_ticks(unsigned long long ticks) {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (ticks % kYieldEvery == 0) {
        nb::gil_scoped_release yield_interpreter;
    }
}

// Ticks through the engine's own tick_once until the status equals
// NodeStatus.<member>; returns the number of ticks before that one.
nb::object tick_until(nb::handle self, nb::handle globals, const char *member) {
    self.attr("_check_tree_exists")();
    unsigned long long count = 0;
    for (;;) {
        nb::object status = self.attr(VELTRAX_NAME("tick_once"))();
        nb::object awaited = nb::borrow<nb::dict>(globals)[VELTRAX_NAME("NodeStatus")].attr(member);
        if (status.equal(awaited)) break;
        ++count;
        between_ticks(count);
    }
    return nb::steal(PyLong_FromUnsignedLongLong(count));
}

const char *const kClassDoc =
    "SerialEngine()\n--\n\n"
    "One behaviour tree, built from BehaviorTree.CPP version 4 XML by the\n"
    "engine's own factory and ticked on request in the caller's thread.\n\n"
    "Attributes: ``factory`` (the engine's BehaviorTreeFactory) and ``tree``\n"
    "(the current tree, None until the first successful load).";

}  // namespace

NB_MODULE(serial_engine, m) {
    nb::object core = nb::module_::import_("veltrax.core");
    m.attr("BehaviorTreeFactory") = core.attr("BehaviorTreeFactory");
    m.attr("NodeStatus") = core.attr("NodeStatus");
    m.attr("TreeNode") = core.attr("TreeNode");
    m.attr("SimpleStepNode") = support::import_attr("veltrax.nodes.step_node", "SimpleStepNode");

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::dict ns;

    ns["__init__"] = engine::method(
        "__init__", "(self)", "Creates the engine's factory; no tree yet.",
        [g](nb::handle self) {
            nb::object factory = g["BehaviorTreeFactory"]();
            nb::setattr(self, "factory", factory);
            nb::setattr(self, "tree", nb::none());
            support::log(Level::Info, "初始化顺序引擎");
        },
        nb::arg("self"));

    ns["_check_tree_exists"] = engine::method(
        "_check_tree_exists", "(self)",
        "Raises RuntimeError (logged) when no tree has been created yet.",
        [](nb::handle self) { engine::check_tree_exists(self); }, nb::arg("self"));

    ns["register_action_behavior"] = engine::method(
        "register_action_behavior", "(self, action_id, tick_functor, ports_list)",
        "Registers a tick function and its ports list under an action identifier.",
        [](nb::handle self, nb::handle action_id, nb::handle tick_functor, nb::handle ports_list) {
            engine::register_into_factory(self, action_id, tick_functor, ports_list);
        },
        nb::arg("self"), nb::arg("action_id").none(), nb::arg("tick_functor").none(),
        nb::arg("ports_list").none());

    ns["register_action_class"] = engine::method(
        "register_action_class", "(self, action_class, action_id=None)",
        "Registers a SimpleStepNode subclass: its tick and ports, under action_id\n"
        "or the class's name.",
        [g](nb::handle self, nb::handle action_class, nb::handle action_id) {
            engine::register_class(self, action_class, action_id, g["SimpleStepNode"]);
        },
        nb::arg("self"), nb::arg("action_class").none(), nb::arg("action_id").none() = nb::none());

    ns["create_tree_from_text"] = engine::method(
        "create_tree_from_text", "(self, xml_text)",
        "Builds a tree from XML text, makes it the engine's tree and returns it.",
        [](nb::handle self, nb::handle xml_text) -> nb::object {
            support::check_argument(xml_text, "xml_text", Kind::Str);
            support::log(Level::Info, "从XML文本创建行为树");
            nb::object tree = self.attr("factory").attr("createTreeFromText")(xml_text);
            nb::setattr(self, "tree", tree);
            return tree;
        },
        nb::arg("self"), nb::arg("xml_text").none());

    ns["create_tree_from_file"] = engine::method(
        "create_tree_from_file", "(self, file_path)",
        "Reads a UTF-8 XML file and builds the engine's tree from its text.",
        [](nb::handle self, nb::handle file_path) -> nb::object {
            support::check_argument(file_path, "file_path", Kind::Str);
            return engine::load_tree_file(file_path, [self](nb::handle text) {
                return self.attr("create_tree_from_text")(text);
            });
        },
        nb::arg("self"), nb::arg("file_path").none());

    ns["get_tree"] = engine::method(
        "get_tree", "(self)", "Returns the current tree object.",
        [](nb::handle self) -> nb::object {
            self.attr("_check_tree_exists")();
            return self.attr("tree");
        },
        nb::arg("self"));

    ns["reset_tree"] = engine::method(
        "reset_tree", "(self)", "Resets the current tree.",
        [](nb::handle self) {
            self.attr("_check_tree_exists")();
            self.attr("tree").attr("reset")();
            support::log(Level::Info, "行为树已重置");
        },
        nb::arg("self"));

    ns["get_tree_status"] = engine::method(
        "get_tree_status", "(self)",
        "Returns a new map: is_running, root_node, node_count.",
        [](nb::handle self) -> nb::object {
            self.attr("_check_tree_exists")();
            return engine::tree_status(self.attr("tree"));
        },
        nb::arg("self"));

    ns["tick_once"] = engine::method(
        "tick_once", "(self)", "Ticks the tree once and returns the root's status.",
        [](nb::handle self) -> nb::object {
            self.attr(VELTRAX_NAME("_check_tree_exists"))();
            return self.attr(VELTRAX_NAME("tree")).attr(VELTRAX_NAME("tickOnce"))();
        },
        nb::arg("self"));

    ns["tick_until_failure"] = engine::method(
        "tick_until_failure", "(self)",
        "Ticks until a tick returns FAILURE; returns the number of ticks before it.",
        [g](nb::handle self) { return tick_until(self, g, "FAILURE"); }, nb::arg("self"));

    ns["tick_until_success"] = engine::method(
        "tick_until_success", "(self)",
        "Ticks until a tick returns SUCCESS; returns the number of ticks before it.",
        [g](nb::handle self) { return tick_until(self, g, "SUCCESS"); }, nb::arg("self"));

    ns["tick_n_times"] = engine::method(
        "tick_n_times", "(self, n)", "Ticks n times; returns the statuses in tick order.",
        [](nb::handle self, nb::handle n) -> nb::object {
            support::check_argument(n, "n", Kind::Int);
            self.attr("_check_tree_exists")();
            int overflow = 0;
            long long count = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
            if (count == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow > 0) count = LLONG_MAX;
            nb::list statuses;
            for (long long i = 0; i < count; ++i) {
                statuses.append(self.attr(VELTRAX_NAME("tick_once"))());
                between_ticks((unsigned long long) i + 1);
            }
            return statuses;
        },
        nb::arg("self"), nb::arg("n").none());

    ns["get_blackboard_data"] = engine::method(
        "get_blackboard_data", "(self, key)",
        "Returns the root blackboard's entry `key` (KeyError, logged, when it\n"
        "cannot be read).",
        [](nb::handle self, nb::handle key) -> nb::object {
            support::check_argument(key, "key", Kind::Str);
            self.attr("_check_tree_exists")();
            return engine::blackboard_get(self.attr("tree"), key, nb::handle());
        },
        nb::arg("self"), nb::arg("key").none());

    ns["set_blackboard_data"] = engine::method(
        "set_blackboard_data", "(self, key, value)",
        "Writes the root blackboard's entry `key`.",
        [](nb::handle self, nb::handle key, nb::handle value) {
            support::check_argument(key, "key", Kind::Str);
            self.attr("_check_tree_exists")();
            engine::blackboard_set(self.attr("tree"), key, value, nb::handle());
        },
        nb::arg("self"), nb::arg("key").none(), nb::arg("value").none());

    ns["get_all_blackboard_data"] = engine::method(
        "get_all_blackboard_data", "(self)",
        "Returns the map of all root-blackboard entries (or None).",
        [](nb::handle self) -> nb::object {
            self.attr("_check_tree_exists")();
            return engine::blackboard_get_all(self.attr("tree"), nb::handle());
        },
        nb::arg("self"));

    m.attr("SerialEngine") = support::make_class(m, "SerialEngine", nb::tuple(), ns, kClassDoc);
    nb::list all;
    all.append("SerialEngine");
    m.attr("__all__") = all;
}
