// veltrax.engine.process_loop_engine: ProcessLoopEngine, many behaviour trees
// by identifier, each ticked over and over by a LoopEngine in a child process
// of its own (TreeProcess), driven by commands over inter-process queues.

#include <nanobind/nanobind.h>

#include "support/capi.h"
#include "support/checks.h"
#include "support/engine/common.h"
#include "support/engine/process.h"
#include "support/logging.h"
#include "support/module_names.h"
#include "support/objects.h"
#include "support/text.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;
namespace process = veltrax::engine::process;

using process::Result;
using support::Level;
using support::truthy;

namespace {

// The command type of the child's run-state report (get_tree).
const char *const kTreeState = "get_tree_state";

// What the child's tree is doing, read by the caller under the loop engine's
// tree lock so that it falls between two ticks: whether the loop thread
// ticks, the full path of the last RUNNING node in document order, every
// node's status by full path, and the root's status.
nb::object tree_state(nb::handle loop, nb::dict g) {
    loop.attr("_check_tree_exists")();
    nb::object tree = loop.attr("tree");
    nb::object thread = loop.attr("tree_thread");
    bool ticking = truthy(loop.attr("running")) && !thread.is_none() &&
                   truthy(thread.attr("is_alive")());
    nb::object running = g["NodeStatus"].attr("RUNNING");
    nb::dict statuses;
    nb::object current = nb::none();
    for (nb::handle node : tree.attr("nodes")()) {
        nb::object status = node.attr("status")();
        nb::object path = node.attr("fullPath")();
        statuses[path] = status;
        if (status.equal(running)) current = path;
    }
    nb::dict state;
    state["is_running"] = nb::bool_(ticking);
    state["is_paused"] = nb::bool_(false);
    state["current_node"] = current;
    state["node_status"] = statuses;
    state["tree_status"] = tree.attr("rootNode")().attr("status")();
    return state;
}

// How long a tick in progress may go on at a child's exit before its thread
// is left to end with the process.
constexpr double kTickGrace = 0.1;

// The child's exit functions, after run() has returned. The loop thread, a
// daemon thread, never holds the child open: a tick in progress that ends
// within kTickGrace is let end, and a longer one (one that never ends
// included) is left to end with the process wherever its tick stands (the
// stop at the child's exit leaves the inner engine alone). Before a
// finalisation (spawn) the thread is also asked to stop after the tick in
// progress (the run flag its cycle tests) and is given as long again to end
// through its pause, so that it lets go of the tree, and so of what its
// ticks hold.
void let_loop_thread_go(nb::handle loop, bool finalised) {
    nb::object thread = loop.attr("tree_thread");
    if (thread.is_none() || !truthy(thread.attr("is_alive")())) return;
    if (finalised) nb::setattr(loop, "running", nb::bool_(false));
    nb::object lock = loop.attr("tree_lock");
    if (!truthy(lock.attr("acquire")(true, kTickGrace))) return;
    lock.attr("release")();
    if (finalised) thread.attr("join")(kTickGrace);
}

std::vector<process::CommandRow> command_table(nb::dict g) {
    std::vector<process::CommandRow> rows;
    process::add_shared_rows(rows);
    rows.push_back(process::call_row("get_tree", "get_tree_status"));
    rows.push_back(
        process::call_row("start_tree_thread", "start_tree_thread", /*keep_result=*/false));
    rows.push_back({kTreeState, [g](nb::handle self, nb::handle) {
                        nb::object loop = self.attr("engine");
                        return support::holding(loop.attr("tree_lock"),
                                                [&] { return tree_state(loop, g); });
                    }});
    return rows;
}

const char *const kProcessDoc =
    "TreeProcess(tree_id, xml_text, action_registrations, command_queue, result_queue)\n--\n\n"
    "The child process of one tree of a ProcessLoopEngine: in the child it builds\n"
    "a LoopEngine, replays the registrations into it, builds the tree and serves\n"
    "the commands of its command queue while the loop engine's thread, once\n"
    "started, ticks the tree.";

const char *const kEngineDoc =
    "ProcessLoopEngine()\n--\n\n"
    "Many behaviour trees by identifier, each ticked over and over by a\n"
    "LoopEngine in a child process of its own (TreeProcess), driven by commands\n"
    "over inter-process queues. One caller at a time: calls from several\n"
    "threads are served one after another.\n\n"
    "Attributes: ``tree_process`` (identifier -> TreeProcess),\n"
    "``action_registrations``, ``command_queues`` and ``result_queue`` (each\n"
    "identifier -> that tree's command queue and reply queue).";

}  // namespace

NB_MODULE(process_loop_engine, m) {
    m.doc() =
        "ProcessLoopEngine: many behaviour trees by identifier, each ticked over and\n"
        "over by a LoopEngine in a child process of its own.";
    process::install(m, veltrax::modules::kLoopEngine, "LoopEngine");

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    process::define_tree_process(m, {g, "LoopEngine", command_table(g), let_loop_thread_go},
                                 kProcessDoc);

    nb::dict ns;
    process::EngineSetup setup{g, "tree_process"};

    ns["__init__"] = engine::method(
        "__init__", "(self)", "An engine without trees or registrations.",
        [setup](nb::handle self) {
            process::init_engine(self, setup);
            support::log(Level::Info, "初始化并行循环引擎");
        },
        nb::arg("self"));

    process::add_engine_methods(ns, setup);

    process::add_blackboard_methods(ns);

    ns["get_tree"] = engine::method(
        "get_tree", "(self, tree_id)",
        "What the child's tree is doing: a map of is_running (the loop ticks),\n"
        "is_paused, current_node (full path of the last RUNNING node, or None),\n"
        "node_status (status by full path) and tree_status (the root's status).",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", support::ExpectedType::Str);
            int held = PySequence_Contains(self.attr("tree_process").ptr(), tree_id.ptr());
            if (held < 0) throw nb::python_error();
            if (!held)
                support::raise(PyExc_ValueError,
                               "Tree " + support::to_text(tree_id) + " not found");
            return process::finish(self.attr("_send_command")(tree_id, kTreeState), Result::Dict);
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["start_tree_thread"] = process::command_method(
        "start_tree_thread", "start_tree_thread", Result::Nothing,
        "Starts the child's loop thread, which ticks the tree until the tree is stopped.");
    ns["reset_tree"] = process::command_method("reset_tree", "reset_tree", Result::Nothing,
                                               "Resets the tree between two ticks.");

    engine::publish_class(m, "ProcessLoopEngine", ns, kEngineDoc);
    nb::list all;
    all.append("TreeProcess");
    all.append("ProcessLoopEngine");
    m.attr("__all__") = all;
}
