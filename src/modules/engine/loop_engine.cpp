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

// Whether the ticking thread `me` should run another cycle: the interpreter
// is not shutting down, the run flag is set and no newer thread has taken
// over the engine since `me` started (a thread left over from an earlier stop
// then ends instead of ticking beside the new one).
bool keeps_running(nb::handle self, nb::handle me, nb::handle g) {
    nb::object stopping, running, current;
    try {
        stopping = global(g, VELTRAX_NAME("_shutting_down"));
        if (truthy(stopping)) return false;
        running = get_attr(self, VELTRAX_NAME("running"));
        if (!truthy(running)) return false;
        current = get_attr(self, VELTRAX_NAME("tree_thread"));
        return current.is_none() || current.is(me);
    } catch (abi::__forced_unwind &) {
        support::abandon(stopping, running, current);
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
        while (keeps_running(self, me, g)) {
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

// Runs at interpreter exit, before the interpreter is torn down: asks every
// ticking thread to end and waits (1.0 s at most, all together) for them to
// finish their cycle. A daemon thread still inside C++ code when the
// interpreter is finalised would take the process down with it.
void stop_ticking_threads(nb::dict g) {
    g["_shutting_down"] = true;
    nb::object monotonic = g["time"].attr("monotonic");
    nb::object me = g["threading"].attr("current_thread")();
    const double deadline = nb::cast<double>(monotonic()) + kStopWait;
    nb::object ticking = g["_ticking_threads"];
    nb::object threads = nb::steal(PySequence_List(ticking.ptr()));
    if (!threads.is_valid()) throw nb::python_error();
    for (nb::handle thread : threads) {
        if (thread.is(me)) continue;
        double left = deadline - nb::cast<double>(monotonic());
        if (left <= 0) break;
        try {
            thread.attr("join")(left);
        } catch (nb::python_error &e) {
            // A thread that was never started (its start failed, or is still
            // under way in another thread): there is nothing to wait for.
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }
}

// Start and stop keep the run flag and the thread handle consistent with a
// lock of their own (the module's `_thread_lock`), never with tree_lock: a
// stop must not wait for a tick. Start holds it while it publishes and starts
// its thread, stop while it clears the flag and takes the handle; neither
// holds it while ticking, logging or waiting for a thread to end.

void start_tree_thread(nb::handle self, nb::handle g) {
    nb::object tree_lock, running, threading, thread_class, target, thread, state_lock, ticking;
    try {
        tree_lock = get_attr(self, VELTRAX_NAME("tree_lock"));
        holding(tree_lock, [&] {
            support::call_method(self, VELTRAX_NAME("_check_tree_exists"));
            running = get_attr(self, VELTRAX_NAME("running"));
            if (truthy(running)) support::log_and_raise(PyExc_RuntimeError, kAlreadyRunning);
            // Starts are serialised by tree_lock and a stop only clears the
            // flag, so it stays clear until it is set below.
            threading = global(g, VELTRAX_NAME("threading"));
            thread_class = get_attr(threading, VELTRAX_NAME("Thread"));
            target = get_attr(self, VELTRAX_NAME("_tree_thread_func"));
            PyObject *args[] = {target.ptr(), Py_True};
            thread =
                support::own(PyObject_Vectorcall(thread_class.ptr(), args, 0, g_thread_keywords));
            ticking = global(g, VELTRAX_NAME("_ticking_threads"));
            support::call_method(ticking, VELTRAX_NAME("add"), thread);
            state_lock = global(g, VELTRAX_NAME("_thread_lock"));
            holding(state_lock, [&] {
                // The thread is recorded before the flag is set, so that a
                // thread left over from an earlier stop sees either the
                // cleared flag or its successor, never a set flag without a
                // successor. A stop waits for the start to be over: it never
                // meets a thread that it cannot join.
                set_attr(self, VELTRAX_NAME("tree_thread"), thread);
                set_attr(self, VELTRAX_NAME("running"), Py_True);
                engine::SetAsideError failed;
                try {
                    support::call_method(thread, VELTRAX_NAME("start"));
                } catch (nb::python_error &e) {
                    failed.take(e);
                }
                if (failed) {
                    // No thread runs: the engine stays stopped.
                    set_attr(self, VELTRAX_NAME("running"), Py_False);
                    set_attr(self, VELTRAX_NAME("tree_thread"), Py_None);
                    failed.rethrow();
                }
            });
            support::log(Level::Info, "树线程已启动");
        });
    } catch (abi::__forced_unwind &) {
        support::abandon(tree_lock, running, threading, thread_class, target, thread, state_lock,
                         ticking);
        throw;
    }
}

void stop_tree_thread(nb::handle self, nb::handle g) {
    nb::object running, state_lock, thread, me;
    try {
        running = get_attr(self, VELTRAX_NAME("running"));
        if (!truthy(running)) return;
        support::log(Level::Info, "停止树线程");
        state_lock = global(g, VELTRAX_NAME("_thread_lock"));
        bool stopped = false;
        holding(state_lock, [&] {
            // Another stop may have been first.
            running = get_attr(self, VELTRAX_NAME("running"));
            if (!truthy(running)) return;
            set_attr(self, VELTRAX_NAME("running"), Py_False);
            thread = get_attr(self, VELTRAX_NAME("tree_thread"));
            set_attr(self, VELTRAX_NAME("tree_thread"), Py_None);
            stopped = true;
        });
        if (!stopped || thread.is_none()) return;
        // Called from a tick on the ticking thread itself, there is nothing
        // to wait for: the thread ends after this cycle.
        me = current_thread(g);
        if (!thread.is(me)) {
            support::call_method(thread, VELTRAX_NAME("join"), nb::handle(g_stop_wait));
        }
    } catch (abi::__forced_unwind &) {
        support::abandon(running, state_lock, thread, me);
        throw;
    }
}

// The frame of the host operations that reach the tree (argument already
// tested): takes tree_lock, runs the existence check, then `body`; the lock
// is released on every way out, before the result is handed back.
template <typename F>
nb::object with_tree_lock(nb::handle self, F &&body) {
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
    // Threads started by any engine of this module, for the exit hook below.
    m.attr("_ticking_threads") = support::import_attr("weakref", "WeakSet")();
    m.attr("_shutting_down") = false;
    // The lock of start and stop (see start_tree_thread). A process made by
    // fork gets a new one: the thread that held it there does not exist.
    m.attr("_thread_lock") = m.attr("threading").attr("Lock")();

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::dict ns;

    nb::object os = nb::module_::import_("os");
    if (nb::hasattr(os, "register_at_fork")) {
        nb::object new_thread_lock = nb::cpp_function(
            [g]() { g["_thread_lock"] = g["threading"].attr("Lock")(); },
            nb::name("_new_thread_lock"));
        os.attr("register_at_fork")(nb::arg("after_in_child") = new_thread_lock);
    }

    ns["__init__"] = engine::method(
        "__init__", "(self)", "Creates the engine's factory and locks; no tree, no thread yet.",
        [g](nb::handle self) {
            engine::init_factory_and_tree(self, g);
            nb::setattr(self, "tree_thread", nb::none());
            nb::setattr(self, "running", nb::bool_(false));
            nb::object rlock = g["threading"].attr("RLock");
            nb::setattr(self, "tree_lock", rlock());
            nb::setattr(self, "blackboard_lock", rlock());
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

    support::import_attr("atexit", "register")(
        nb::cpp_function([g]() { stop_ticking_threads(g); }, nb::name("_stop_ticking_threads")));

    engine::publish_class(m, "LoopEngine", ns, kClassDoc);
}
