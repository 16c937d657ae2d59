// veltrax.engine.loop_scheduler: LoopScheduler, named tasks each with an
// optional behaviour tree and a list of tasks it waits for. Every added task
// runs on a daemon thread of its own: it waits until each task it depends on
// has completed, ticks its tree once, pauses 2 s and then gives its
// completion signal (a counting semaphore), which lets every task waiting for
// it through. The module also carries the five-task demonstration `main`
// (loop_scheduler/demo.cpp).

#include <nanobind/nanobind.h>

#include <string>

#include "modules/engine/loop_scheduler/demo.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/classes.h"
#include "support/engine/common.h"
#include "support/logging.h"
#include "support/methods.h"
#include "support/text.h"
#include "support/unwind_safe.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;

using support::ExpectedType;
using support::Level;

namespace {

// Pause of a task with a tree after its one tick.
constexpr long kTaskPause = 2;

// Attribute of a task thread (a threading.Thread) holding the completion
// signal that add_task made for it: the thread gives that signal, even when
// its task name has been added again meanwhile and a newer signal is
// registered under it.
const char *const kOwnSignal = "_completion_signal";

// ---------------------------------------------------------------- signals

// The signal that the running thread carries as its own (a thread started by
// add_task), or a null handle.
nb::object own_signal(nb::dict g) {
    nb::object thread = g[VELTRAX_NAME("threading")].attr(VELTRAX_NAME("current_thread"))();
    PyObject *signal = PyObject_GetAttrString(thread.ptr(), kOwnSignal);
    if (signal) return nb::steal(signal);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// Releases `signal` marked as one that will never be given: every thread
// waiting for it, now or later, gets through and then sees the mark, so
// tasks waiting for a task that can no longer complete end instead of
// waiting for ever. Called while another error is on its way out, which
// keeps precedence: a failure here is reported as unraisable.
void abandon(nb::handle signal, nb::dict g) {
    try {
        g["_abandoned_signals"].attr("add")(signal);
        signal.attr("release")();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("marking a task's completion signal as never given");
    }
}

bool is_abandoned(nb::handle signal, nb::dict g) {
    int found = PySequence_Contains(g[VELTRAX_NAME("_abandoned_signals")].ptr(), signal.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// Waits until `signal` has been given: acquires it without a time-out and
// releases it again at once, so that every other waiter gets through too.
void wait_for(nb::handle signal) {
    // The methods are called without making bound-method objects, so that a
    // thread ended during the wait at interpreter exit holds nothing of its
    // own that it would have to free.
    for (nb::handle name : {VELTRAX_NAME("acquire"), VELTRAX_NAME("release")}) {
        nb::object done = nb::steal(PyObject_CallMethodNoArgs(signal.ptr(), name.ptr()));
        if (!done.is_valid()) throw nb::python_error();
    }
}

// ---------------------------------------------------------------- the task thread

// One dependency of the task `task`: logs the wait line, looks the
// dependency's signal up now and waits for it. `own` is the task thread's own
// signal (or a null handle).
void await_dependency(nb::handle self, const std::string &task, nb::handle dependency,
                      nb::handle own, nb::dict g) {
    const std::string dep = support::to_text(dependency);
    support::log(Level::Info, "任务 " + task + " 等待依赖任务 " + dep + " 完成");
    // KeyError with the dependency's name when no such task has been added.
    nb::object signal = self.attr(VELTRAX_NAME("task_semaphores"))[dependency];
    if (own.is_valid() && signal.is(own)) {
        support::log_and_raise(PyExc_RuntimeError, "任务 " + task + " 不能等待自身完成");
    }
    wait_for(signal);
    if (is_abandoned(signal, g)) {
        support::log_and_raise(PyExc_RuntimeError,
                               "任务 " + task + " 的依赖任务 " + dep + " 未能完成，任务不会执行");
    }
}

void run_task(nb::handle self, nb::handle task_name, nb::dict g, nb::handle own, bool &given) {
    const std::string task = support::to_text(task_name);
    nb::object dependencies = self.attr(VELTRAX_NAME("tasks")).attr(VELTRAX_NAME("get"))(task_name);
    if (dependencies.is_none()) dependencies = nb::list();
    if (PyList_CheckExact(dependencies.ptr())) {
        // Index by index, re-reading the length on every pass, as iterating
        // a list does; no iterator object is held across the waits.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dependencies.ptr()); ++i) {
            nb::object dependency = nb::borrow(PyList_GET_ITEM(dependencies.ptr(), i));
            await_dependency(self, task, dependency, own, g);
        }
    } else {
        for (nb::handle dependency : dependencies) await_dependency(self, task, dependency, own, g);
    }
    support::log(Level::Info, "任务 " + task + " 开始执行");
    self.attr(VELTRAX_NAME("_execute_task_tree"))(task_name);
    nb::object signal = own.is_valid()
                            ? nb::borrow(own)
                            : nb::object(self.attr(VELTRAX_NAME("task_semaphores"))[task_name]);
    signal.attr(VELTRAX_NAME("release"))();
    given = true;
    support::log(Level::Info, "任务 " + task + " 执行完毕");
}

void run_task_body(nb::handle self, nb::handle task_name, nb::dict g) {
    support::check_argument(task_name, "task_name", ExpectedType::Str);
    nb::object own = own_signal(g);
    bool given = false;
    try {
        run_task(self, task_name, g, own, given);
    } catch (nb::python_error &) {
        // The task ends without completing: its dependents must not wait
        // for a signal that nobody will give.
        if (!given && own.is_valid()) abandon(own, g);
        throw;
    }
}

void execute_task_tree_body(nb::handle self, nb::handle task_name, nb::dict g) {
    support::check_argument(task_name, "task_name", ExpectedType::Str);
    const std::string task = support::to_text(task_name);
    nb::object tree = self.attr(VELTRAX_NAME("task_trees")).attr(VELTRAX_NAME("get"))(task_name);
    int has_tree = PyObject_IsTrue(tree.ptr());
    if (has_tree < 0) throw nb::python_error();
    if (!has_tree) {
        support::log(Level::Warning, "任务 " + task + " 没有关联行为树，跳过执行");
        return;
    }
    try {
        support::log(Level::Info, "开始执行任务 " + task + " 的行为树");
        nb::object status =
            nb::steal(PyObject_CallMethodNoArgs(tree.ptr(), VELTRAX_NAME("tickOnce").ptr()));
        if (!status.is_valid()) throw nb::python_error();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        support::log(Level::Error, "任务 " + task + " 的行为树执行失败: " +
                                       support::to_text(support::error_value(e)));
    }
    // `time.sleep` looked up now, as a Python function reads its globals.
    nb::object sleep = g[VELTRAX_NAME("time")].attr(VELTRAX_NAME("sleep"));
    nb::object pause = nb::steal(PyLong_FromLong(kTaskPause));
    nb::object slept = nb::steal(PyObject_CallOneArg(sleep.ptr(), pause.ptr()));
    if (!slept.is_valid()) throw nb::python_error();
}

// ---------------------------------------------------------------- add_task

// The value of `map[key]`, or a null handle when the key is absent.
nb::object entry_or_null(nb::handle map, nb::handle key) {
    PyObject *value = PyObject_GetItem(map.ptr(), key.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// Puts `map[key]` back to `previous` (a null handle: no entry).
void restore_entry(nb::handle map, nb::handle key, nb::handle previous) {
    if (previous.is_valid()) {
        if (PyObject_SetItem(map.ptr(), key.ptr(), previous.ptr()) < 0) throw nb::python_error();
    } else if (PyObject_DelItem(map.ptr(), key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
    }
}

void add_task(nb::handle self, nb::handle task_name, nb::handle dependencies, nb::handle tree_xml,
              nb::dict g) {
    support::check_argument(task_name, "task_name", ExpectedType::Str);
    support::check_argument(dependencies, "dependencies", ExpectedType::List);
    support::check_argument(tree_xml, "tree_xml", ExpectedType::Str, /*allow_none=*/true);

    // The tree is built before anything is recorded, so that a text the core
    // refuses leaves the scheduler as it was.
    nb::object tree;
    if (!tree_xml.is_none() && PyUnicode_GET_LENGTH(tree_xml.ptr()) > 0) {
        tree = self.attr("create_tree_from_text")(tree_xml);
    }

    nb::object tasks = self.attr("tasks");
    nb::object semaphores = self.attr("task_semaphores");
    nb::object trees = self.attr("task_trees");
    nb::object previous_dependencies = entry_or_null(tasks, task_name);
    nb::object previous_signal = entry_or_null(semaphores, task_name);
    nb::object previous_tree = tree.is_valid() ? entry_or_null(trees, task_name) : nb::object();

    nb::object signal = g["threading"].attr("Semaphore")(0);
    tasks[task_name] = dependencies;
    semaphores[task_name] = signal;
    if (tree.is_valid()) trees[task_name] = tree;

    try {
        support::log(Level::Info, "添加任务: " + support::to_text(task_name) +
                                      "，依赖任务: " + support::to_text(dependencies));
        using namespace nb::literals;
        nb::object thread = g["threading"].attr("Thread")("target"_a = self.attr("_run_task"),
                                                          "args"_a = nb::make_tuple(task_name));
        nb::setattr(thread, "daemon", nb::bool_(true));
        nb::setattr(thread, kOwnSignal, signal);
        thread.attr("start")();
    } catch (nb::python_error &) {
        // No thread runs for this call: the earlier entries come back, and a
        // task that already looked the new signal up learns that it will
        // never be given.
        abandon(signal, g);
        try {
            restore_entry(tasks, task_name, previous_dependencies);
            restore_entry(semaphores, task_name, previous_signal);
            if (tree.is_valid()) restore_entry(trees, task_name, previous_tree);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("restoring a task after its thread failed to start");
        }
        throw;
    }
}

const char *const kClassDoc =
    "LoopScheduler()\n--\n\n"
    "Named tasks, each with an optional behaviour tree and a list of the tasks\n"
    "it waits for. add_task starts a daemon thread per task that waits until\n"
    "every task it depends on has completed, ticks the task's tree once,\n"
    "pauses 2 s and then gives the task's completion signal.\n\n"
    "Attributes: ``factory`` (the scheduler's BehaviorTreeFactory), ``tasks``\n"
    "(name to dependency list), ``task_semaphores`` (name to completion\n"
    "signal) and ``task_trees`` (name to tree, for tasks added with tree text).";

}  // namespace

NB_MODULE(loop_scheduler, m) {
    m.doc() =
        "LoopScheduler: named tasks on threads of their own, each ticking its tree\n"
        "once after the tasks it depends on have completed.";
    engine::init_engine_module(m, engine::kImportFactory | engine::kImportThreading);
    // Completion signals of tasks that ended without completing.
    m.attr("_abandoned_signals") = support::import_attr("weakref", "WeakSet")();

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));

    // The default dependency list: one empty list, shared by every call that
    // omits the argument.
    nb::list default_dependencies;

    nb::dict ns;
    ns["__init__"] = engine::method(
        "__init__", "(self)", "Creates the scheduler's factory and its three empty task maps.",
        [g](nb::handle self) {
            nb::setattr(self, "factory", g["BehaviorTreeFactory"]());
            nb::setattr(self, "tasks", nb::dict());
            nb::setattr(self, "task_semaphores", nb::dict());
            nb::setattr(self, "task_trees", nb::dict());
            support::log(Level::Info, "初始化循环引擎");
        },
        nb::arg("self"));

    ns["add_task"] = engine::method(
        "add_task", "(self, task_name, dependencies=[], tree_xml=None)",
        "添加任务并指定依赖的任务\n\n"
        "Records the task with its dependency list and a new completion signal\n"
        "(and its tree, built first, when tree_xml is non-empty text), then starts\n"
        "the task's daemon thread.",
        [g](nb::handle self, nb::handle task_name, nb::handle dependencies, nb::handle tree_xml) {
            add_task(self, task_name, dependencies, tree_xml, g);
        },
        nb::arg("self"), nb::arg("task_name").none(),
        nb::arg("dependencies").none() = default_dependencies,
        nb::arg("tree_xml").none() = nb::none());

    ns["_run_task"] = engine::method(
        "_run_task", "(self, task_name)",
        "执行任务，等待依赖任务完成后执行\n\n"
        "The task thread's routine: waits for each dependency in list order, runs\n"
        "_execute_task_tree and gives the task's completion signal.",
        [g](nb::handle self, nb::handle task_name) { run_task_body(self, task_name, g); },
        nb::arg("self"), nb::arg("task_name").none());

    ns["_execute_task_tree"] = engine::method(
        "_execute_task_tree", "(self, task_name)",
        "执行当前任务的行为树操作\n\n"
        "Ticks the task's tree once and pauses 2 s; a task without a tree logs a\n"
        "warning instead.",
        [g](nb::handle self, nb::handle task_name) { execute_task_tree_body(self, task_name, g); },
        nb::arg("self"), nb::arg("task_name").none());

    ns["create_tree_from_text"] = engine::method(
        "create_tree_from_text", "(self, xml_text)",
        "从XML文本创建行为树\n\n"
        "Builds a tree with the scheduler's factory and returns it; stores nothing.",
        [](nb::handle self, nb::handle xml_text) -> nb::object {
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::log(Level::Info, "从XML文本创建行为树");
            return self.attr("factory").attr("createTreeFromText")(xml_text);
        },
        nb::arg("self"), nb::arg("xml_text").none());

    ns["start_tree_thread"] = engine::method(
        "start_tree_thread", "(self)",
        "启动树线程\n\nLogs a line; task threads start with add_task.",
        [](nb::handle) { support::log(Level::Info, "启动树线程"); }, nb::arg("self"));

    ns["stop_tree_thread"] = engine::method(
        "stop_tree_thread", "(self)", "停止树线程\n\nLogs a line; task threads are never stopped.",
        [](nb::handle) { support::log(Level::Info, "停止树线程"); }, nb::arg("self"));

    ns["get_tree"] = engine::method(
        "get_tree", "(self, task_name)", "获取指定任务的行为树\n\nThe task's tree, or None.",
        [](nb::handle self, nb::handle task_name) -> nb::object {
            support::check_argument(task_name, "task_name", ExpectedType::Str);
            return self.attr("task_trees").attr("get")(task_name);
        },
        nb::arg("self"), nb::arg("task_name").none());

    ns["get_tree_status"] = engine::method(
        "get_tree_status", "(self, task_name)",
        "获取指定任务的行为树状态\n\n"
        "A new map: is_running, root_node, node_count; an empty map when the task\n"
        "has no tree.",
        [](nb::handle self, nb::handle task_name) -> nb::object {
            support::check_argument(task_name, "task_name", ExpectedType::Str);
            nb::object tree = self.attr("task_trees").attr("get")(task_name);
            int has_tree = PyObject_IsTrue(tree.ptr());
            if (has_tree < 0) throw nb::python_error();
            if (!has_tree) return nb::dict();
            return engine::tree_status(tree);
        },
        nb::arg("self"), nb::arg("task_name").none());

    engine::publish_class(m, "LoopScheduler", ns, kClassDoc);

    m.attr("main") = support::signed_function(
        m, nb::cpp_function([g]() { veltrax::loop_scheduler::run_demo(g); }, nb::name("main")),
        "main", "()",
        "Runs the five-task demonstration: a scheduler, five tasks in a small\n"
        "dependency graph, then start_tree_thread. Returns at once; the daemon\n"
        "task threads end with the process.");
}
