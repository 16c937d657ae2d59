// Pieces shared by the two process engines (process_engine and
// process_loop_engine): the child's side (the TreeProcess class with its
// command loop and command dispatch), the parent's side (the engine
// operations that create, address and stop child processes, and the wait
// for a child's reply) and the queues between them. Their code is in
// support/engine/process/, one file per concern: wire.cpp (the queues and what
// travels on them), child.cpp, parent.cpp and install.cpp (module init).
//
// Queue protocol: a command is the map {"type": text, "params": map} on the
// tree's own command queue (None there is the stop marker); a reply is the
// tuple (result type, tree identifier, payload) on the tree's own reply
// queue. Both are _PipeQueues: one pipe each, read and written without
// blocking, so that an interrupt never leaves one half read or half written,
// and without a feeder thread. Each side waits on its queue at most 0.01 s
// before it looks at its peer again. Once a child has started, the parent
// keeps only its own end of each pipe (the command queue's writing end, the
// reply queue's reading end); a create that fails closes both queues.
//
// A signal handler runs inside whatever wait the thread it interrupts is
// in: a command it sends to the tree that thread waits on is refused with
// RuntimeError, and a stop of that tree leaves the waiting call its reply,
// or the engine's error when none can come.
//
// Every item is pickled by its sender before it is queued, so a value that
// cannot be pickled fails in the sender (the parent raises, the child
// answers with an "error" reply). The item travels as that pickle together
// with the number of the command it belongs to, and the receiver gets the
// original value back from the queue (a reply as a tuple whose attribute
// `sequence` holds that number).
//
// An engine belongs to the process that made it: elsewhere (a forked copy)
// its operations raise RuntimeError. At interpreter exit the registry of
// engines (support/engine/registry.h) stops each engine's trees through its
// own stop_all_trees, within the bounded time all engines share. A child
// ends at once when the process that started it has ended.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <vector>

#include "support/engine/common.h"

namespace veltrax::engine::process {

namespace nb = nanobind;

// Binds what the pieces below and the engine's operations read from the
// module's namespace at call time: the module's logger, `os`, `time`,
// `multiprocessing`, the private helpers (pickling, the receiving functions
// `_command` and `_reply`, the reply type `_Reply`, the queue class
// `_PipeQueue`, the engine lock), the core's NodeStatus and TreeNode,
// SimpleStepNode, and the class `inner_engine` of the module `inner_module`
// that each child runs. Call first at module init.
void install(nb::module_ &m, const char *inner_module, const char *inner_engine);

// `item` pickled now (errors raise here), wrapped so that the receiver gets
// it back through the module's function `restore`: "_reply" for a reply,
// "_command" for a command (then `label` is its type), which also records
// `sequence`, the number of the command the item belongs to.
nb::object packed(nb::dict globals, nb::handle item, const char *restore, nb::handle sequence,
                  nb::handle label = nb::handle());

// ---------------------------------------------------------------- child side

// One command type of a child's command table: `run` receives the
// TreeProcess and the command's params and returns the reply's payload.
struct CommandRow {
    const char *type;
    std::function<nb::object(nb::handle self, nb::handle params)> run;
};

// A row that calls `method` of the child's inner engine without arguments;
// its result is the reply's payload, or None when `keep_result` is false.
CommandRow call_row(const char *type, const char *method, bool keep_result = true);

// The rows both engines' children serve alike: get_tree_status,
// get_blackboard_data, set_blackboard_data, get_all_blackboard_data and
// reset_tree, appended in that order.
void add_shared_rows(std::vector<CommandRow> &rows);

// What a TreeProcess class differs in.
struct ChildSetup {
    nb::dict globals;              // the module's namespace
    const char *engine_class;      // name of the inner engine's class in `globals`
    std::vector<CommandRow> rows;  // the command table, in matching order ("stop" follows)
    // What the child does with its inner engine in its exit functions
    // (none: nothing); `finalised`: the interpreter is finalised after them
    // (spawn), rather than ended with os._exit.
    std::function<void(nb::handle engine, bool finalised)> at_exit;
};

// Defines the module's TreeProcess class: a multiprocessing.Process whose
// __init__, start, run and _process_command serve `setup` in the child. The
// child leaves SIGINT to the host, logs what the host's loguru logs of
// veltrax, returns from run() after the stop marker and ends as any child of
// multiprocessing of its start method ends.
void define_tree_process(nb::module_ &m, const ChildSetup &setup, const char *doc);

// ---------------------------------------------------------------- parent side

// What an engine class differs in.
struct EngineSetup {
    nb::dict globals;         // the module's namespace
    const char *trees_attr;   // attribute holding the map identifier -> TreeProcess
};

// Sets the engine's attributes (the map of trees under `trees_attr`,
// action_registrations, command_queues and result_queue, in that order; the
// last two map each tree identifier to that tree's queue), its private
// bookkeeping (its lock, which serves one caller at a time; the next command
// number) and enters it in the registry of engines (its owner, and its stop
// at interpreter exit).
void init_engine(nb::handle self, const EngineSetup &setup);

// Namespace entries shared by both engines: register_action_behavior
// (which, unless children are forked, refuses a registration that does not
// pickle),
// register_action_class, create_tree_from_text, create_tree_from_file,
// _check_tree_exists, get_tree_ids, _send_command, stop_tree,
// stop_all_trees and __del__.
void add_engine_methods(nb::dict ns, const EngineSetup &setup);

// Command operations of the engines. Each tests its arguments (tree_id and
// key as text), makes exactly one `self._send_command(tree_id, type[, params])`
// call and treats the payload as `result` says.
enum class Result { Payload, Nothing, Int, List, Dict };

// name(self, tree_id): sends `type` without params.
nb::object command_method(const char *name, const char *type, Result result, const char *doc);
// get_blackboard_data(self, tree_id, key): params {"key": key}; the payload.
nb::object get_blackboard_data_method();
// set_blackboard_data(self, tree_id, key, value): params {"key", "value"}; None.
nb::object set_blackboard_data_method();
// The operations both engines offer alike: get_tree_status,
// get_blackboard_data, set_blackboard_data and get_all_blackboard_data.
void add_blackboard_methods(nb::dict ns);
// The payload held to `result` (TypeError "Expected ..., got ..."), or None
// for Result::Nothing.
nb::object finish(nb::object payload, Result result);

}  // namespace veltrax::engine::process
