// veltrax.engine.loop_engine: LoopEngine, one behaviour tree ticked over and
// over by a background daemon thread, with a tree lock that keeps host calls
// and ticks apart and a blackboard lock taken inside it.

#include <nanobind/nanobind.h>

#include <exception>

#include "support/engine_common.h"
#include "support/support.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;

using support::ExpectedType;
using support::Level;

namespace {

// Pause after every cycle, and after a cycle whose tick failed.
constexpr double kCyclePause = 0.01;
constexpr double kErrorPause = 0.1;
// How long stop_tree_thread waits for the ticking thread to end.
constexpr double kStopWait = 1.0;

// Whether the ticking thread `me` should run another cycle: the interpreter
// is not shutting down, the run flag is set and no newer thread has taken
// over the engine since `me` started (a thread left over from an earlier stop
// then ends instead of ticking beside the new one).
bool keeps_running(nb::handle self, nb::handle me, nb::dict g) {
    int stopping = PyObject_IsTrue(nb::object(g[VELTRAX_NAME("_shutting_down")]).ptr());
    if (stopping < 0) throw nb::python_error();
    if (stopping) return false;
    nb::object running = self.attr(VELTRAX_NAME("running"));
    int set = PyObject_IsTrue(running.ptr());
    if (set < 0) throw nb::python_error();
    if (!set) return false;
    nb::object current = self.attr(VELTRAX_NAME("tree_thread"));
    return current.is_none() || current.is(me);
}

// One cycle: under tree_lock tick the tree once when there is one, then
// pause without the lock.
void run_cycle(nb::handle self, nb::handle sleep) {
    nb::object lock = self.attr(VELTRAX_NAME("tree_lock"));
    lock.attr(VELTRAX_NAME("acquire"))();
    try {
        nb::object tree = self.attr(VELTRAX_NAME("tree"));
        if (!tree.is_none()) tree.attr(VELTRAX_NAME("tickOnce"))();
    } catch (nb::python_error &) {
        lock.attr(VELTRAX_NAME("release"))();
        throw;
    }
    lock.attr(VELTRAX_NAME("release"))();
    sleep(kCyclePause);
}

void run_tree_thread(nb::handle self, nb::handle globals) {
    nb::dict g = nb::borrow<nb::dict>(globals);
    support::log(Level::Info, "树线程开始运行");
    nb::object me = g["threading"].attr("current_thread")();
    while (keeps_running(self, me, g)) {
        nb::object sleep = g[VELTRAX_NAME("time")].attr(VELTRAX_NAME("sleep"));
        try {
            run_cycle(self, sleep);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            support::log(Level::Error,
                         "树线程执行tick操作失败: " + support::to_text(support::error_value(e)));
            sleep(kErrorPause);
        }
    }
    support::log(Level::Info, "树线程结束运行");
}

// When the ticking thread ends through an error that it does not absorb
// (an exit request from a tick, or a failure while logging), the engine must
// not keep claiming that its thread runs: the flag and the handle are
// cleared, unless another thread has taken over meanwhile.
void release_engine(nb::handle self, nb::handle globals) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        nb::object me = nb::borrow<nb::dict>(globals)["threading"].attr("current_thread")();
        if (self.attr("tree_thread").is(me)) {
            nb::setattr(self, "running", nb::bool_(false));
            nb::setattr(self, "tree_thread", nb::none());
        }
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("clearing the state of a ticking thread that failed");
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
    support::OperationScope operation("_tree_thread_func");
    try {
        run_tree_thread(self, globals);
        Py_RETURN_NONE;
    }
    VELTRAX_CATCH_INTO_PYTHON
    release_engine(self, globals);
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
        thread.attr("join")(left);
    }
}

// The frame of the host operations that reach the tree (argument already
// tested): takes tree_lock, runs the existence check, then `body`; the lock
// is released on every way out, before the result is handed back.
template <typename F>
nb::object with_tree_lock(nb::handle self, F &&body) {
    engine::HeldLock tree_lock(self.attr("tree_lock"));
    self.attr("_check_tree_exists")();
    nb::object result = body();
    tree_lock.release();
    return result;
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
    support::set_log_module(m);
    nb::object core = nb::module_::import_("veltrax.core");
    m.attr("BehaviorTreeFactory") = core.attr("BehaviorTreeFactory");
    m.attr("SimpleStepNode") = support::import_attr("veltrax.nodes.step_node", "SimpleStepNode");
    m.attr("logger") = support::import_attr("loguru", "logger");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    // Threads started by any engine of this module, for the exit hook below.
    m.attr("_ticking_threads") = support::import_attr("weakref", "WeakSet")();
    m.attr("_shutting_down") = false;

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::dict ns;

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
        [g](nb::handle self) {
            engine::HeldLock tree_lock(self.attr("tree_lock"));
            self.attr("_check_tree_exists")();
            int running = PyObject_IsTrue(self.attr("running").ptr());
            if (running < 0) throw nb::python_error();
            if (running) support::log_and_raise(PyExc_RuntimeError, "树线程已经在运行");
            using namespace nb::literals;
            // The thread is made and recorded before the flag is set, so that a
            // thread left over from an earlier stop sees either the cleared flag
            // or its successor, never a set flag without a successor.
            nb::object thread = g["threading"].attr("Thread")(
                "target"_a = self.attr("_tree_thread_func"), "daemon"_a = true);
            nb::setattr(self, "tree_thread", thread);
            nb::setattr(self, "running", nb::bool_(true));
            g["_ticking_threads"].attr("add")(thread);
            try {
                thread.attr("start")();
            } catch (nb::python_error &) {
                // No thread runs: the engine stays stopped.
                nb::setattr(self, "running", nb::bool_(false));
                nb::setattr(self, "tree_thread", nb::none());
                throw;
            }
            support::log(Level::Info, "树线程已启动");
            tree_lock.release();
        },
        nb::arg("self"));

    ns["stop_tree_thread"] = engine::method(
        "stop_tree_thread", "(self)",
        "Stops the ticking thread, waiting at most 1.0 s for it to end.",
        [g](nb::handle self) {
            // The flag and the handle are read and cleared under tree_lock,
            // which start_tree_thread holds until its thread has started: a
            // stop racing a start sees the engine either before the start or
            // with a started thread, never a thread it cannot join. The wait
            // is outside the lock (the ticking thread takes it every cycle).
            engine::HeldLock tree_lock(self.attr("tree_lock"));
            int running = PyObject_IsTrue(self.attr("running").ptr());
            if (running < 0) throw nb::python_error();
            if (!running) return;
            support::log(Level::Info, "停止树线程");
            nb::setattr(self, "running", nb::bool_(false));
            nb::object thread = self.attr("tree_thread");
            nb::setattr(self, "tree_thread", nb::none());
            tree_lock.release();
            if (!thread.is_none()) {
                // Called from a tick on the ticking thread itself, there is
                // nothing to wait for: the thread ends after this cycle.
                nb::object me = g["threading"].attr("current_thread")();
                if (!thread.is(me)) thread.attr("join")(kStopWait);
            }
        },
        nb::arg("self"));

    ns["register_action_behavior"] = engine::register_action_behavior_method();
    ns["register_action_class"] = engine::register_action_class_method(g);

    ns["create_tree_from_text"] = engine::method(
        "create_tree_from_text", "(self, xml_text)",
        "Builds a tree from XML text under tree_lock, makes it the engine's tree\n"
        "and returns it.",
        [](nb::handle self, nb::handle xml_text) -> nb::object {
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::log(Level::Info, "从XML文本创建行为树");
            engine::HeldLock tree_lock(self.attr("tree_lock"));
            nb::object tree = self.attr("factory").attr("createTreeFromText")(xml_text);
            nb::setattr(self, "tree", tree);
            tree_lock.release();
            // The tree this call built, even when another caller has stored a
            // newer one since the lock was released.
            return tree;
        },
        nb::arg("self"), nb::arg("xml_text").none());

    ns["create_tree_from_file"] = engine::create_tree_from_file_method();

    ns["get_tree"] = engine::method(
        "get_tree", "(self)", "Returns the current tree object.",
        [](nb::handle self) -> nb::object {
            return with_tree_lock(self, [&] { return nb::object(self.attr("tree")); });
        },
        nb::arg("self"));

    ns["reset_tree"] = engine::method(
        "reset_tree", "(self)", "Resets the current tree between two ticks.",
        [](nb::handle self) {
            with_tree_lock(self, [&] {
                self.attr("tree").attr("reset")();
                support::log(Level::Info, "行为树已重置");
                return nb::none();
            });
        },
        nb::arg("self"));

    ns["get_tree_status"] = engine::method(
        "get_tree_status", "(self)",
        "Returns a new map: is_running (the tree's own state), root_node, node_count.",
        [](nb::handle self) -> nb::object {
            return with_tree_lock(
                self, [&] { return nb::object(engine::tree_status(self.attr("tree"))); });
        },
        nb::arg("self"));

    // The root blackboard, reached under tree_lock and then blackboard_lock.
    ns["get_blackboard_data"] =
        engine::get_blackboard_data_method([](nb::handle self, nb::handle key) {
            return with_tree_lock(self, [&] {
                return engine::blackboard_get(self.attr("tree"), key, self.attr("blackboard_lock"));
            });
        });

    ns["set_blackboard_data"] =
        engine::set_blackboard_data_method([](nb::handle self, nb::handle key, nb::handle value) {
            with_tree_lock(self, [&] {
                engine::blackboard_set(self.attr("tree"), key, value, self.attr("blackboard_lock"));
                return nb::none();
            });
        });

    ns["get_all_blackboard_data"] = engine::get_all_blackboard_data_method([](nb::handle self) {
        return with_tree_lock(self, [&] {
            return engine::blackboard_get_all(self.attr("tree"), self.attr("blackboard_lock"));
        });
    });

    support::import_attr("atexit", "register")(
        nb::cpp_function([g]() { stop_ticking_threads(g); }, nb::name("_stop_ticking_threads")));

    engine::publish_class(m, "LoopEngine", ns, kClassDoc);
}
