// veltrax.engine.loop_engine: LoopEngine, one behaviour tree ticked over and
// over by a background daemon thread, with a tree lock that keeps host calls
// and ticks apart and a blackboard lock taken inside it.
//
// The ticking thread is a daemon thread, and so may be a host thread that
// calls into the engine: the interpreter ends such a thread at exit by
// unwinding its stack (abi::__forced_unwind) without the interpreter lock.
// Every frame here therefore calls Python through support::call_method (no
// temporary of its own while a call runs), releases its locks by hand on the
// ordinary ways out, and, when that unwinding passes, abandons the
// references and locks it holds instead of releasing them. A caught Python
// error is set aside (engine::SetAsideError) before anything is done about
// it: no call that may end the thread is made inside a handler.

#include <nanobind/nanobind.h>

#include <exception>
#include <string>

#include "support/capi.h"
#include "support/checks.h"
#include "support/classes.h"
#include "support/engine/common.h"
#include "support/engine/registry.h"
#include "support/logging.h"
#include "support/objects.h"
#include "support/text.h"
#include "support/unwind_safe.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;

using support::ExpectedType;
using support::holding;
using support::Level;
using support::truthy;

namespace {

// Pause after every cycle, and after a cycle whose tick failed.
constexpr double kCyclePause = 0.01;
constexpr double kErrorPause = 0.1;
// How long stop_tree_thread waits for the ticking thread to end.
constexpr double kStopWait = 1.0;

const char *const kAlreadyRunning = "树线程已经在运行";

// Weak references to the ticking threads that a stop has let go, until they
// end, and the callback that drops each reference then (the set's
// discard); see stop_at_exit. Made at module init and kept for the life of
// the process.
PyObject *g_stopped_threads = nullptr;
PyObject *g_forget_stopped = nullptr;

// The pauses and the wait as Python floats, made once at module init and
// kept for the life of the process (never released, see VELTRAX_NAME).
PyObject *g_cycle_pause = nullptr;
PyObject *g_error_pause = nullptr;
PyObject *g_stop_wait = nullptr;
// The keywords of the ticking thread's construction: (target, daemon).
PyObject *g_thread_keywords = nullptr;

// ---------------------------------------------------------------- small calls

nb::object get_attr(nb::handle obj, nb::handle name) {
    return support::own(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The module's global `name` (a new reference: the host may replace it while
// it is being used).
nb::object global(nb::handle g, nb::handle name) {
    PyObject *value = PyDict_GetItemWithError(g.ptr(), name.ptr());
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name.ptr());
        throw nb::python_error();
    }
    return nb::borrow(value);
}

nb::object current_thread(nb::handle g) {
    nb::object threading;
    try {
        threading = global(g, VELTRAX_NAME("threading"));
        return support::call_method(threading, VELTRAX_NAME("current_thread"));
    } catch (abi::__forced_unwind &) {
        support::abandon(threading);
        throw;
    }
}

void pause(nb::handle g, PyObject *seconds) {
    nb::object time;
    try {
        time = global(g, VELTRAX_NAME("time"));
        support::call_method(time, VELTRAX_NAME("sleep"), nb::handle(seconds));
    } catch (abi::__forced_unwind &) {
        support::abandon(time);
        throw;
    }
}

// ---------------------------------------------------------------- the ticking thread

// Whether the ticking thread `me` should run another cycle: the run flag is
// set and no newer thread has taken over the engine since `me` started (a
// thread left over from an earlier stop then ends instead of ticking beside
// the new one).
bool keeps_running(nb::handle self, nb::handle me) {
    nb::object running, current;
    try {
        running = get_attr(self, VELTRAX_NAME("running"));
        if (!truthy(running)) return false;
        current = get_attr(self, VELTRAX_NAME("tree_thread"));
        return current.is_none() || current.is(me);
    } catch (abi::__forced_unwind &) {
        support::abandon(running, current);
        throw;
    }
}

// One cycle: under tree_lock tick the tree once when there is one, then
// pause without the lock.
void run_cycle(nb::handle self, nb::handle g) {
    nb::object lock, tree;
    try {
        lock = get_attr(self, VELTRAX_NAME("tree_lock"));
        holding(lock, [&] {
            tree = get_attr(self, VELTRAX_NAME("tree"));
            if (!tree.is_none()) support::call_method(tree, VELTRAX_NAME("tickOnce"));
        });
        tree = nb::object();
        pause(g, g_cycle_pause);
    } catch (abi::__forced_unwind &) {
        support::abandon(lock, tree);
        throw;
    }
}

void run_tree_thread(nb::handle self, nb::handle g) {
    support::log(Level::Info, "树线程开始运行");
    nb::object me;
    try {
        me = current_thread(g);
        while (keeps_running(self, me)) {
            engine::SetAsideError error;
            try {
                run_cycle(self, g);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                error.take(e);
            }
            if (error) {
                std::string failure = support::to_text(error.value());
                error.drop();
                support::log(Level::Error, "树线程执行tick操作失败: " + failure);
                pause(g, g_error_pause);
            }
        }
    } catch (abi::__forced_unwind &) {
        support::abandon(me);
        throw;
    }
    support::log(Level::Info, "树线程结束运行");
}

// When the ticking thread ends through an error that it does not absorb
// (an exit request from a tick, or a failure while logging), the engine must
// not keep claiming that its thread runs: the flag and the handle are
// cleared, unless another thread has taken over meanwhile.
void release_engine(nb::handle self, nb::handle g) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    nb::object me, current;
    engine::SetAsideError error;
    try {
        me = current_thread(g);
        current = get_attr(self, VELTRAX_NAME("tree_thread"));
        if (current.is(me)) {
            set_attr(self, VELTRAX_NAME("running"), Py_False);
            set_attr(self, VELTRAX_NAME("tree_thread"), Py_None);
        }
    } catch (abi::__forced_unwind &) {
        support::abandon(me, current);
        throw;
    } catch (nb::python_error &e) {
        error.take(e);
    }
    if (error) {
        error.restore();
        PyErr_WriteUnraisable(
            VELTRAX_NAME("clearing the state of a ticking thread that failed").ptr());
    }
    PyErr_Restore(type, value, traceback);
}

// The body of the ticking thread, as a plain builtin function: the thread's
// stack then holds no frame that would swallow the thread's forced exit at
// interpreter shutdown (it is a daemon thread). Its self slot holds the
// module's namespace; the engine comes as the first argument.
PyObject *tree_thread_func(PyObject *globals, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    PyObject *engine = support::single_argument("_tree_thread_func", "self", args, nargs, kwnames);
    if (!engine) return nullptr;
    nb::handle self(engine);
    nb::handle g(globals);
    support::OperationScope operation("_tree_thread_func");
    try {
        run_tree_thread(self, g);
        Py_RETURN_NONE;
    }
    VELTRAX_CATCH_INTO_PYTHON
    release_engine(self, g);
    return nullptr;
}

PyMethodDef tree_thread_def = {
    "_tree_thread_func", (PyCFunction) (void (*)(void)) tree_thread_func,
    METH_FASTCALL | METH_KEYWORDS,
    "_tree_thread_func(self)\n--\n\n"
    "Body of the ticking thread: ticks the tree under tree_lock, pausing 0.01 s\n"
    "between cycles (0.1 s after a failed tick), until `running` is cleared."};

// Start and stop keep the run flag and the thread handle consistent without
// a lock: each changes both in one step that runs no Python code, so no other
// thread, and no signal handler, sees one changed without the other. A stop
// takes no lock at all, so it may come from anywhere: from a tick, from
// another thread, or from a signal handler that runs inside a start on the
// same thread (starting a thread runs Python code) while that start holds
// tree_lock. A start then finds its thread stopped before it began, and the
// thread ends before its first tick.

void start_tree_thread(nb::handle self, nb::handle g) {
    engine::check_owner(self);
    nb::object tree_lock, running, threading, thread_class, target, thread, current;
    try {
        tree_lock = get_attr(self, VELTRAX_NAME("tree_lock"));
        holding(tree_lock, [&] {
            support::call_method(self, VELTRAX_NAME("_check_tree_exists"));
            running = get_attr(self, VELTRAX_NAME("running"));
            if (truthy(running)) support::log_and_raise(PyExc_RuntimeError, kAlreadyRunning);
            engine::refuse_start_at_exit(self);
            // Starts are serialised by tree_lock and a stop only clears the
            // flag, so it stays clear until it is set below.
            threading = global(g, VELTRAX_NAME("threading"));
            thread_class = get_attr(threading, VELTRAX_NAME("Thread"));
            target = get_attr(self, VELTRAX_NAME("_tree_thread_func"));
            PyObject *args[] = {target.ptr(), Py_True};
            thread =
                support::own(PyObject_Vectorcall(thread_class.ptr(), args, 0, g_thread_keywords));
            // The thread is recorded before the flag is set, so that a
            // thread left over from an earlier stop sees either the cleared
            // flag or its successor, never a set flag without a successor.
            set_attr(self, VELTRAX_NAME("tree_thread"), thread);
            set_attr(self, VELTRAX_NAME("running"), Py_True);
            engine::SetAsideError failed;
            try {
                support::call_method(thread, VELTRAX_NAME("start"));
            } catch (nb::python_error &e) {
                failed.take(e);
            }
            if (failed) {
                // No thread of this start ticks: the engine stays stopped,
                // unless a stop (perhaps from a signal handler inside the
                // start) has already stopped it.
                current = get_attr(self, VELTRAX_NAME("tree_thread"));
                if (current.is(thread)) {
                    set_attr(self, VELTRAX_NAME("running"), Py_False);
                    set_attr(self, VELTRAX_NAME("tree_thread"), Py_None);
                }
                failed.rethrow();
            }
            support::log(Level::Info, "树线程已启动");
        });
    } catch (abi::__forced_unwind &) {
        support::abandon(tree_lock, running, threading, thread_class, target, thread, current);
        throw;
    }
}

void stop_tree_thread(nb::handle self, nb::handle g) {
    engine::check_owner(self);
    nb::object running, thread, stopped, me, alive, wait;
    try {
        running = get_attr(self, VELTRAX_NAME("running"));
        if (!truthy(running)) return;
        support::log(Level::Info, "停止树线程");
        // Another stop may have been first (the log line runs Python code).
        running = get_attr(self, VELTRAX_NAME("running"));
        if (!truthy(running)) return;
        thread = get_attr(self, VELTRAX_NAME("tree_thread"));
        set_attr(self, VELTRAX_NAME("running"), Py_False);
        set_attr(self, VELTRAX_NAME("tree_thread"), Py_None);
        if (thread.is_none()) return;
        // Until it has ended, the thread counts among the stopped ones that
        // the stop at interpreter exit waits for (held weakly: its entry goes
        // with it).
        stopped = support::own(PyWeakref_NewRef(thread.ptr(), g_forget_stopped));
        if (PySet_Add(g_stopped_threads, stopped.ptr()) < 0) throw nb::python_error();
        // Called from a tick on the ticking thread itself, there is nothing
        // to wait for: the thread ends after this cycle. A thread whose start
        // is still under way (this stop runs inside it, or beside it) ends
        // before its first tick, and cannot be waited for yet.
        me = current_thread(g);
        if (thread.is(me)) return;
        alive = support::call_method(thread, VELTRAX_NAME("is_alive"));
        if (!truthy(alive)) return;
        // At interpreter exit the wait is part of the one shared by every
        // engine.
        double left = engine::exit_wait_left();
        if (left >= 0 && left < kStopWait) {
            wait = support::own(PyFloat_FromDouble(left));
            support::call_method(thread, VELTRAX_NAME("join"), wait);
        } else {
            support::call_method(thread, VELTRAX_NAME("join"), nb::handle(g_stop_wait));
        }
    } catch (abi::__forced_unwind &) {
        support::abandon(running, thread, stopped, me, alive, wait);
        throw;
    }
}

// The stop of an engine at interpreter exit: its own stop_tree_thread, when
// its thread runs. Then, within what is left of the exit's deadline, the
// wait for every ticking thread that a stop has let go while it was still
// in its cycle (a tick that outlasted the stop's wait, a stop made just
// before the exit by a thread that is waiting for it): the interpreter does
// not end them inside a tick when they can end by themselves.
PyObject *stop_at_exit(PyObject *globals, PyObject *self) {
    return support::guarded([&] {
        nb::dict g = nb::borrow<nb::dict>(globals);
        if (truthy(get_attr(self, VELTRAX_NAME("running"))))
            support::call_method(self, VELTRAX_NAME("stop_tree_thread"));
        nb::object refs = support::own(PySequence_List(g_stopped_threads));
        nb::object me = current_thread(g);
        for (nb::handle ref : refs) {
            double left = engine::exit_time_left();
            if (left <= 0) break;
            nb::object thread = support::own(PyObject_CallNoArgs(ref.ptr()));
            if (thread.is_none() || thread.is(me) ||
                !truthy(support::call_method(thread, VELTRAX_NAME("is_alive"))))
                continue;
            support::call_method(thread, VELTRAX_NAME("join"), nb::float_(left));
        }
        return nb::none();
    });
}

PyMethodDef stop_at_exit_def = {"_stop_at_exit", stop_at_exit, METH_O,
                                "Stops a LoopEngine at interpreter exit."};
PyObject *g_stop_at_exit = nullptr;

// The frame of the host operations that reach the tree (argument already
// tested): takes tree_lock, runs the existence check, then `body`; the lock
// is released on every way out, before the result is handed back.
template <typename F>
nb::object with_tree_lock(nb::handle self, F &&body) {
    engine::check_owner(self);
    nb::object lock, result;
    try {
        lock = get_attr(self, VELTRAX_NAME("tree_lock"));
        holding(lock, [&] {
            support::call_method(self, VELTRAX_NAME("_check_tree_exists"));
            result = body();
        });
        return result;
    } catch (abi::__forced_unwind &) {
        support::abandon(lock, result);
        throw;
    }
}

// The engine's tree, read under tree_lock for `use`.
template <typename F>
nb::object with_tree(nb::handle self, F &&use) {
    return with_tree_lock(self, [&]() -> nb::object {
        nb::object tree;
        try {
            tree = get_attr(self, VELTRAX_NAME("tree"));
            return use(tree);
        } catch (abi::__forced_unwind &) {
            support::abandon(tree);
            throw;
        }
    });
}

// The engine's tree and its blackboard_lock, read under tree_lock for `use`.
template <typename F>
nb::object with_blackboard(nb::handle self, F &&use) {
    return with_tree(self, [&](nb::handle tree) -> nb::object {
        nb::object lock;
        try {
            lock = get_attr(self, VELTRAX_NAME("blackboard_lock"));
            return use(tree, lock);
        } catch (abi::__forced_unwind &) {
            support::abandon(lock);
            throw;
        }
    });
}

const char *const kClassDoc =
    "LoopEngine()\n--\n\n"
    "One behaviour tree ticked over and over by a background daemon thread\n"
    "(start_tree_thread / stop_tree_thread). Host calls that reach the tree\n"
    "hold ``tree_lock`` and so run between two ticks; the root-blackboard\n"
    "operations also take ``blackboard_lock`` inside it.\n\n"
    "Attributes: ``factory``, ``tree``, ``tree_thread``, ``running``,\n"
    "``tree_lock`` and ``blackboard_lock`` (re-entrant locks).";

}  // namespace

NB_MODULE(loop_engine, m) {
    m.doc() = "LoopEngine: one behaviour tree ticked over and over on a background thread.";
    engine::init_engine_module(m, engine::kImportFactory | engine::kImportThreading);
    g_cycle_pause = PyFloat_FromDouble(kCyclePause);
    g_error_pause = PyFloat_FromDouble(kErrorPause);
    g_stop_wait = PyFloat_FromDouble(kStopWait);
    g_thread_keywords = Py_BuildValue("(ss)", "target", "daemon");
    if (!g_cycle_pause || !g_error_pause || !g_stop_wait || !g_thread_keywords)
        throw nb::python_error();
    engine::init_registry();
    g_stopped_threads = support::own(PySet_New(nullptr)).release().ptr();
    g_forget_stopped =
        support::own(PyObject_GetAttrString(g_stopped_threads, "discard")).release().ptr();

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::dict ns;
    // How each engine of this module is stopped at interpreter exit (its self
    // slot holds the module's namespace).
    g_stop_at_exit =
        support::own(PyCFunction_NewEx(&stop_at_exit_def, g.ptr(), nullptr)).release().ptr();

    ns["__init__"] = engine::method(
        "__init__", "(self)", "Creates the engine's factory and locks; no tree, no thread yet.",
        [g](nb::handle self) {
            engine::init_factory_and_tree(self, g);
            nb::setattr(self, "tree_thread", nb::none());
            nb::setattr(self, "running", nb::bool_(false));
            nb::object rlock = g["threading"].attr("RLock");
            nb::setattr(self, "tree_lock", rlock());
            nb::setattr(self, "blackboard_lock", rlock());
            engine::register_engine(self, g_stop_at_exit);
            support::log(Level::Info, "初始化循环引擎");
        },
        nb::arg("self"));

    ns["_check_tree_exists"] = engine::check_tree_exists_method();

    {
        nb::object fn = nb::steal(PyCFunction_NewEx(&tree_thread_def, g.ptr(), nullptr));
        if (!fn.is_valid()) throw nb::python_error();
        nb::object meth = nb::steal(PyInstanceMethod_New(fn.ptr()));
        if (!meth.is_valid()) throw nb::python_error();
        ns["_tree_thread_func"] = meth;
    }

    ns["start_tree_thread"] = engine::method(
        "start_tree_thread", "(self)", "Starts the ticking thread.",
        [g](nb::handle self) { start_tree_thread(self, g); }, nb::arg("self"));

    ns["stop_tree_thread"] = engine::method(
        "stop_tree_thread", "(self)",
        "Stops the ticking thread, waiting at most 1.0 s for it to end.",
        [g](nb::handle self) { stop_tree_thread(self, g); }, nb::arg("self"));

    ns["register_action_behavior"] = engine::register_action_behavior_method();
    ns["register_action_class"] = engine::register_action_class_method(g);

    ns["create_tree_from_text"] = engine::method(
        "create_tree_from_text", "(self, xml_text)",
        "Builds a tree from XML text under tree_lock, makes it the engine's tree\n"
        "and returns it.",
        [](nb::handle self, nb::handle xml_text) -> nb::object {
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            engine::check_owner(self);
            support::log(Level::Info, "从XML文本创建行为树");
            nb::object lock, factory, tree;
            try {
                lock = get_attr(self, VELTRAX_NAME("tree_lock"));
                holding(lock, [&] {
                    factory = get_attr(self, VELTRAX_NAME("factory"));
                    tree = support::call_method(factory, VELTRAX_NAME("createTreeFromText"),
                                                xml_text);
                    set_attr(self, VELTRAX_NAME("tree"), tree);
                });
                // The tree this call built, even when another caller has
                // stored a newer one since the lock was released.
                return tree;
            } catch (abi::__forced_unwind &) {
                support::abandon(lock, factory, tree);
                throw;
            }
        },
        nb::arg("self"), nb::arg("xml_text").none());

    ns["create_tree_from_file"] = engine::create_tree_from_file_method();

    ns["get_tree"] = engine::method(
        "get_tree", "(self)", "Returns the current tree object.",
        [](nb::handle self) -> nb::object {
            return with_tree(self, [](nb::handle tree) { return nb::borrow(tree); });
        },
        nb::arg("self"));

    ns["reset_tree"] = engine::method(
        "reset_tree", "(self)", "Resets the current tree between two ticks.",
        [](nb::handle self) {
            with_tree(self, [](nb::handle tree) {
                support::call_method(tree, VELTRAX_NAME("reset"));
                support::log(Level::Info, "行为树已重置");
                return nb::none();
            });
        },
        nb::arg("self"));

    ns["get_tree_status"] = engine::method(
        "get_tree_status", "(self)",
        "Returns a new map: is_running (the tree's own state), root_node, node_count.",
        [](nb::handle self) -> nb::object {
            return with_tree(self,
                             [](nb::handle tree) { return nb::object(engine::tree_status(tree)); });
        },
        nb::arg("self"));

    // The root blackboard, reached under tree_lock and then blackboard_lock.
    ns["get_blackboard_data"] =
        engine::get_blackboard_data_method([](nb::handle self, nb::handle key) {
            return with_blackboard(self, [&](nb::handle tree, nb::handle lock) {
                return engine::blackboard_get(tree, key, lock);
            });
        });

    ns["set_blackboard_data"] =
        engine::set_blackboard_data_method([](nb::handle self, nb::handle key, nb::handle value) {
            with_blackboard(self, [&](nb::handle tree, nb::handle lock) {
                engine::blackboard_set(tree, key, value, lock);
                return nb::none();
            });
        });

    ns["get_all_blackboard_data"] = engine::get_all_blackboard_data_method([](nb::handle self) {
        return with_blackboard(self, [](nb::handle tree, nb::handle lock) {
            return engine::blackboard_get_all(tree, lock);
        });
    });

    engine::publish_class(m, "LoopEngine", ns, kClassDoc);
}
