// The engines of this process: which process made each engine, and the one
// stop of every engine at interpreter exit.
//
// An engine that owns threads or child processes (WorkerEngine, LoopEngine,
// ProcessEngine, ProcessLoopEngine) belongs to the process that made it. A
// forked copy of the host holds copies of those engines, without their
// threads or children and with their locks in whatever state the host's
// threads held them at the fork: every operation of such a copy is refused
// at once, with one message, and the copy's exit leaves them alone. (A
// SerialEngine owns no thread, lock or child: a copy of it is an ordinary
// copy and is used as one.)
//
// At interpreter exit one hook per process stops every engine of this
// process, in the order they were made, each through a method of its own
// (so that a subclass's overrides run): WorkerEngine and the process
// engines through stop_all_trees, LoopEngine through stop_tree_thread. All
// of them share one deadline: a tree or thread still busy when it has passed
// is given up (a worker thread), terminated and then killed (a child), or
// left to end with the process (a ticking thread), after a short last wait
// of its own. The hook runs before the interpreter waits for anything that
// would keep it alive (a multiprocessing finalizer with an exit priority, run
// before multiprocessing joins its children), and only after the host's
// non-daemon threads have ended. Once it has begun, no engine of this process
// starts a thread or a child any more.
//
// Every module links its own copy of this library, so the registry's state
// is held in Python objects that all of them share, in the engine package
// (veltrax.engine).
#pragma once

#include <nanobind/nanobind.h>

namespace veltrax::engine {

namespace nb = nanobind;

// Finds (or makes) the registry of this process. Every engine module calls it
// at init, before any of the calls below.
void init_registry();

// Enters `engine`, just made, as this process's own. At interpreter exit
// `exit_stop(engine)` stops it (when the engine is still alive then); the
// registry holds the engine weakly and never hashes it.
void register_engine(nb::handle engine, nb::handle exit_stop);

// The engine ends with its process (the inner engine of a tree's child):
// the stop at interpreter exit leaves it alone.
void leave_to_process_end(nb::handle engine);

// Whether `engine` belongs to this process. An engine that was never entered
// (a subclass whose __init__ skipped the base's) counts as this process's own.
bool owned_here(nb::handle engine);

// Refuses, with a logged RuntimeError, an engine that belongs to another
// process: "行为树引擎属于另一个进程，不能在本进程中使用: <class>，所属进程: <pid>".
void check_owner(nb::handle engine);

// Whether the stop at interpreter exit has begun in this process.
bool exiting();

// Refuses, with a logged RuntimeError, a start of a thread or child once the
// stop at interpreter exit has begun: "解释器正在退出，不能再启动行为树线程或进程: <class>".
void refuse_start_at_exit(nb::handle engine);

// Outside the stop at interpreter exit: a negative number. During it: the
// seconds a stop may still wait for a tree or thread to end, `extra` seconds
// past the shared deadline, and never less than a short last wait of its own
// (so that a tree that ends at once is not treated as busy because others
// used the time up).
double exit_wait_left(double extra = 0.0);

// During the stop at interpreter exit: the seconds left until the shared
// deadline, nothing added (zero or less once it has passed). Outside it: a
// negative number.
double exit_time_left();

}  // namespace veltrax::engine
