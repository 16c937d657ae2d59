// veltrax.engine.process_engine: ProcessEngine, many behaviour trees by
// identifier, each built and ticked by a SerialEngine in a child process of
// its own (TreeProcess), driven by commands over inter-process queues.

#include <nanobind/nanobind.h>

#include "support/checks.h"
#include "support/engine/common.h"
#include "support/engine/process.h"
#include "support/logging.h"
#include "support/module_names.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;
namespace process = veltrax::engine::process;

using process::Result;
using support::Level;

namespace {

// Each row pairs a command type with the handler the child runs for it, so a command that
// ProcessEngine sends needs a row here under the same string. The handlers reach the child's
// SerialEngine through the TreeProcess attribute `engine`.
std::vector<process::CommandRow> command_table() {
    std::vector<process::CommandRow> rows;
    rows.push_back(process::call_row("tick_once", "tick_once"));
    rows.push_back(process::call_row("tick_until_failure", "tick_until_failure"));
    rows.push_back(process::call_row("tick_until_success", "tick_until_success"));
    // Written out because n travels in the parameter map: {"n": 3} becomes engine.tick_n_times(3),
    // which gives three statuses. The default of 1 serves a command sent without n;
    // ProcessEngine.tick_n_times puts n in every time.
    rows.push_back({"tick_n_times", [](nb::handle self, nb::handle params) -> nb::object {
                        nb::object n = params.attr("get")("n", 1);
                        return self.attr("engine").attr("tick_n_times")(n);
                    }});
    process::add_shared_rows(rows);
    return rows;
}

const char *const kProcessDoc =
    "TreeProcess(tree_id, xml_text, action_registrations, command_queue, result_queue)\n--\n\n"
    "The child process of one tree of a ProcessEngine: in the child it builds a\n"
    "SerialEngine, replays the registrations into it, builds the tree and serves\n"
    "the commands of its command queue, answering each on the result queue.";

const char *const kEngineDoc =
    "ProcessEngine()\n--\n\n"
    "Many behaviour trees by identifier, each in a child process of its own\n"
    "(TreeProcess) running a SerialEngine, driven by commands over\n"
    "inter-process queues. One caller at a time: calls from several threads\n"
    "are served one after another.\n\n"
    "Attributes: ``factory``, ``trees`` (identifier -> TreeProcess),\n"
    "``action_registrations``, ``command_queues`` and ``result_queue`` (each\n"
    "identifier -> that tree's command queue and reply queue).";

}  // namespace

NB_MODULE(process_engine, m) {
    m.doc() =
        "ProcessEngine: many behaviour trees by identifier, each in a child process\n"
        "of its own running a SerialEngine, ticked on request.";
    process::install(m, veltrax::modules::kSerialEngine, "SerialEngine");
    // Imported apart from install() because only __init__ below needs it. It is looked up through
    // g on each construction, so replacing the module attribute affects engines made afterwards.
    m.attr("BehaviorTreeFactory") =
        nb::module_::import_(veltrax::modules::kCore).attr("BehaviorTreeFactory");

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    // The empty last field means no exit function. ProcessLoopEngine passes one to let go of its
    // loop thread, but a SerialEngine ticks in the thread that calls it and leaves no such thread
    // behind.
    process::define_tree_process(m, {g, "SerialEngine", command_table(), {}}, kProcessDoc);

    nb::dict ns;
    // Names the instance attribute that maps identifiers to TreeProcess objects. It must stay in
    // step with the class docstring, and the same setup goes to init_engine and add_engine_methods
    // so that both use one attribute.
    process::EngineSetup setup{g, "trees"};

    ns["__init__"] = engine::method(
        "__init__", "(self)", "An engine without trees or registrations.",
        [g, setup](nb::handle self) {
            nb::setattr(self, "factory", g["BehaviorTreeFactory"]());
            process::init_engine(self, setup);
            support::log(Level::Info, "初始化并行引擎");
        },
        nb::arg("self"));

    process::add_engine_methods(ns, setup);

    ns["tick_once"] = process::command_method("tick_once", "tick_once", Result::Payload,
                                              "Ticks the tree once; returns the root's status.");
    // The count leaves out the awaited tick: RUNNING, RUNNING, FAILURE gives 2, and FAILURE at
    // once gives 0. The loop runs in the child without a limit, so a tree that never fails keeps
    // that child from its next command.
    ns["tick_until_failure"] = process::command_method(
        "tick_until_failure", "tick_until_failure", Result::Int,
        "Ticks until FAILURE; returns the number of ticks before it.");
    ns["tick_until_success"] = process::command_method(
        "tick_until_success", "tick_until_success", Result::Int,
        "Ticks until SUCCESS; returns the number of ticks before it.");
    ns["tick_n_times"] = engine::method(
        "tick_n_times", "(self, tree_id, n)", "Ticks n times; returns the statuses in order.",
        [](nb::handle self, nb::handle tree_id, nb::handle n) {
            // Both checks run in the caller's process, so a wrong type is raised here and no
            // command is sent. The .none() marks below let None get this far instead of being
            // turned away by nanobind.
            support::check_argument(tree_id, "tree_id", support::ExpectedType::Str);
            support::check_argument(n, "n", support::ExpectedType::Int);
            nb::dict params;
            params["n"] = n;
            return process::finish(self.attr("_send_command")(tree_id, "tick_n_times", params),
                                   Result::List);
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("n").none());
    process::add_blackboard_methods(ns);
    ns["reset_tree"] = process::command_method("reset_tree", "reset_tree", Result::Nothing,
                                               "Resets the tree.");

    engine::publish_class(m, "ProcessEngine", ns, kEngineDoc);
    // Keeps a star import to the two classes, without the imported SerialEngine and
    // BehaviorTreeFactory.
    nb::list all;
    all.append("TreeProcess");
    all.append("ProcessEngine");
    m.attr("__all__") = all;
}
