// veltrax.engine.worker_engine: WorkerEngine, many behaviour trees addressed
// by identifier, each built and ticked by a worker thread of its own that
// serves one command at a time handed over through the tree's condition
// variable; plus the agent demonstration started by `veltrax-agent-demo`.
//
// This file makes the module: its names and the WorkerEngine class,
// assembled from the operations in worker_engine/ (thread.cpp, the worker
// thread's side; caller.cpp, the callers' side; demo.cpp, the
// demonstration).

#include <nanobind/nanobind.h>

#include "modules/engine/worker_engine/internal.h"
#include "support/classes.h"
#include "support/engine/common.h"
#include "support/engine/registry.h"
#include "support/methods.h"
#include "support/module_names.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;
namespace worker = veltrax::worker_engine;

namespace {

// The signature line followed by "--" and a blank line is CPython's form for a text signature
// inside a docstring, so its exact shape matters when the constructor changes.
const char *const kClassDoc =
    "WorkerEngine()\n--\n\n"
    "Many behaviour trees addressed by identifier. Each tree is built and\n"
    "ticked by a worker thread of its own, which serves one command at a time\n"
    "handed over through the tree's condition variable.\n\n"
    "Attributes: ``factory`` (unused by the engine itself), ``trees``\n"
    "(identifier -> the tree's record) and ``action_registrations`` (the\n"
    "triples replayed into every tree created afterwards).";

}  // namespace

// Runs at import, and the order counts: the imports fill the module's namespace, g then refers to
// that same dictionary, ns collects the methods, and publish_class comes last because it makes the
// class out of ns.
NB_MODULE(worker_engine, m) {
    m.doc() =
        "WorkerEngine: many behaviour trees by identifier, each built and ticked by\n"
        "a worker thread of its own.";
    engine::init_engine_module(
        m, engine::kImportFactory | engine::kImportNodeStatus | engine::kImportThreading);
    // The class is kept as a module attribute rather than an instance, since each worker builds a
    // SerialEngine of its own from it.
    m.attr("SerialEngine") = support::import_attr(veltrax::modules::kSerialEngine, "SerialEngine");
    engine::init_registry();

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::dict ns;

    // The lambda holds g by value, and an nb::dict owns a reference, so the namespace stays
    // reachable after this function has returned. Operations that take no g, such as
    // process_command, are passed as plain functions.
    ns["__init__"] = engine::method(
        "__init__", "(self)", "Creates an empty engine: no trees, no registrations.",
        [g](nb::handle self) { worker::init_engine(self, g); }, nb::arg("self"));

    // Registrations are stored on the engine and replayed when a worker builds its tree. An action
    // therefore has to be registered before the tree that uses it is created; trees already built
    // do not gain it.
    ns["register_action_behavior"] = engine::keep_registration_method();
    ns["register_action_class"] = engine::register_action_class_method(g);

    // The SerialEngine is built inside the worker thread and has to be used from there alone: it
    // ticks in its caller's thread and reaches the blackboard without a lock. Other threads go
    // through _send_command instead.
    ns["_run_tree"] = engine::method(
        "_run_tree", "(self, tree_id, xml_text)",
        "Body of a tree's worker thread: builds its own SerialEngine, replays the\n"
        "registrations, builds the tree, then serves commands until stopped.",
        [g](nb::handle self, nb::handle tree_id, nb::handle xml_text) {
            worker::run_tree(self, tree_id, xml_text, g);
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("xml_text").none());

    // The reply goes into the caller-supplied `result` instead of being returned, and a failure
    // becomes an "error" reply there. A tick that raises thus reaches the waiting caller as the
    // RuntimeError of _send_command, while the exception itself stays on the worker's side.
    ns["_process_command"] = engine::method(
        "_process_command", "(self, engine, command, tree_id, result)",
        "Runs one command on a worker's SerialEngine and writes its reply into\n"
        "`result` (an \"error\" reply for any failure).",
        worker::process_command, nb::arg("self"), nb::arg("engine").none(),
        nb::arg("command").none(), nb::arg("tree_id").none(), nb::arg("result").none());

    // The tree is built on the worker, so a fault found while building it arises there, and the
    // caller may already hold the identifier by then. Receiving an identifier does not prove that
    // the tree was built.
    ns["create_tree_from_text"] = engine::method(
        "create_tree_from_text", "(self, xml_text, tree_id=None)",
        "Creates a tree and starts its worker thread, which builds the tree;\n"
        "returns the tree identifier at once.",
        [g](nb::handle self, nb::handle xml_text, nb::handle tree_id) {
            return worker::create_tree_from_text(self, xml_text, tree_id, g);
        },
        nb::arg("self"), nb::arg("xml_text").none(), nb::arg("tree_id").none() = nb::none());

    ns["create_tree_from_file"] = engine::create_tree_by_id_from_file_method(false);

    // ValueError marks an identifier the engine does not hold, which callers can tell apart from
    // the RuntimeError that _send_command raises when a command fails or the worker has ended.
    ns["_check_tree_exists"] = engine::method(
        "_check_tree_exists", "(self, tree_id)",
        "Raises ValueError (logged) when the engine holds no tree of that identifier.",
        worker::check_tree_exists, nb::arg("self"), nb::arg("tree_id").none());

    // Because the list is new, a caller can loop over it and call stop_tree on each identifier,
    // although that removes trees from the engine meanwhile.
    ns["get_tree_ids"] = engine::method(
        "get_tree_ids", "(self)", "Returns a new list of the tree identifiers, in creation order.",
        worker::get_tree_ids, nb::arg("self"));

    // A worker serves one command at a time, so a second command for the same tree waits until the
    // first is answered; other trees have their own workers and go on. A long tick loop thus
    // delays even a short request to its own tree.
    ns["_send_command"] = engine::method(
        "_send_command", "(self, tree_id, command_type, params=None)",
        "Hands one command to the tree's worker and returns its reply's payload\n"
        "(RuntimeError, logged, for an \"error\" reply or a worker that has ended).",
        [g](nb::handle self, nb::handle tree_id, nb::handle command_type, nb::handle params) {
            return worker::send_command(self, tree_id, command_type, params, g);
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("command_type").none(),
        nb::arg("params").none() = nb::none());

    ns["tick_once"] = engine::method("tick_once", "(self, tree_id)",
                                     "Ticks the tree once; returns the root's status.",
                                     worker::tick_once, nb::arg("self"), nb::arg("tree_id").none());

    // Only FAILURE ends the loop, and a SUCCESS counts like any other tick: RUNNING, SUCCESS,
    // FAILURE gives 2. There is no upper limit, so a tree that never fails keeps its worker busy
    // and the caller waiting.
    ns["tick_until_failure"] = engine::method(
        "tick_until_failure", "(self, tree_id)",
        "Ticks until a tick returns FAILURE; returns the number of ticks before it.",
        worker::tick_until_failure, nb::arg("self"), nb::arg("tree_id").none());

    // The mirror case: SUCCESS on the first tick gives 0, and a FAILURE is counted and ticked
    // past.
    ns["tick_until_success"] = engine::method(
        "tick_until_success", "(self, tree_id)",
        "Ticks until a tick returns SUCCESS; returns the number of ticks before it.",
        worker::tick_until_success, nb::arg("self"), nb::arg("tree_id").none());

    // SerialEngine's loop does not stop early on SUCCESS or FAILURE, so n = 3 gives three
    // statuses; zero or a negative n gives an empty list.
    ns["tick_n_times"] = engine::method(
        "tick_n_times", "(self, tree_id, n)", "Ticks n times; returns the statuses in tick order.",
        worker::tick_n_times, nb::arg("self"), nb::arg("tree_id").none(), nb::arg("n").none());

    ns["get_tree_status"] = engine::method("get_tree_status", "(self, tree_id)",
                                           "Returns a new map: is_running, root_node, node_count.",
                                           worker::get_tree_status, nb::arg("self"),
                                           nb::arg("tree_id").none());

    ns["get_blackboard_data"] = engine::method(
        "get_blackboard_data", "(self, tree_id, key)",
        "Returns the entry `key` of the tree's root blackboard.", worker::get_blackboard_data,
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("key").none());

    // nanobind turns None away unless an argument is marked .none(). With the mark, None reaches
    // the worker function for the identifier, the key and the value alike, and that function
    // decides what to do with it.
    ns["set_blackboard_data"] = engine::method(
        "set_blackboard_data", "(self, tree_id, key, value)",
        "Writes the entry `key` of the tree's root blackboard.", worker::set_blackboard_data,
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("key").none(), nb::arg("value").none());

    ns["get_all_blackboard_data"] = engine::method(
        "get_all_blackboard_data", "(self, tree_id)",
        "Returns the map of all entries of the tree's root blackboard.",
        worker::get_all_blackboard_data, nb::arg("self"), nb::arg("tree_id").none());

    ns["reset_tree"] = engine::method("reset_tree", "(self, tree_id)", "Resets the tree.",
                                      worker::reset_tree, nb::arg("self"),
                                      nb::arg("tree_id").none());

    // The stop takes effect between commands and does not cut one short. If the worker is inside
    // tick_until_success on a tree that never succeeds, this call waits as long as that loop runs.
    ns["stop_tree"] = engine::method(
        "stop_tree", "(self, tree_id)",
        "Stops the tree's worker (after the command it is running), waits for it\n"
        "to end and removes the tree.",
        [g](nb::handle self, nb::handle tree_id) { worker::stop_tree(self, tree_id, g); },
        nb::arg("self"), nb::arg("tree_id").none());

    // The trees are stopped one after another, so the waits add up: one tree with a long command
    // in progress delays the stop of those created after it.
    ns["stop_all_trees"] = engine::method("stop_all_trees", "(self)",
                                          "Stops every tree, in creation order.",
                                          worker::stop_all_trees, nb::arg("self"));

    // Python calls this when the object is released, at no fixed moment, and also for an instance
    // whose __init__ raised, so attributes may be absent. An exception leaving __del__ is reported
    // but not passed on. Code that needs the workers ended at a known point should call
    // stop_all_trees itself.
    ns["__del__"] = engine::method(
        "__del__", "(self)", "Stops every tree when the engine is released.",
        [](nb::handle self) { worker::release_engine(self); }, nb::arg("self"));

    // A console script calls its entry point without arguments and hands the return value to
    // sys.exit. The lambda returns nothing, so a normal run yields None, which means exit status
    // 0.
    m.attr("main") = support::signed_function(
        m, nb::cpp_function([m]() { worker::run_demo(m); }, nb::name("main")), "main", "()",
        "Runs the agent demonstration: two trees each put one question to a model\n"
        "served by Ollama (agno's Ollama model; OLLAMA_HOST names the server) and\n"
        "print the streamed answers. Started by the console script\n"
        "veltrax-agent-demo.");

    engine::publish_class(m, "WorkerEngine", ns, kClassDoc);
}
