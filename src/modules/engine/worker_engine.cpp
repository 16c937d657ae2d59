// veltrax.engine.worker_engine: WorkerEngine, many behaviour trees addressed
// by identifier, each built and ticked by a worker thread of its own that
// serves one command at a time handed over through the tree's condition
// variable; plus the agent demonstration started by `veltrax-agent-demo`.

#include <nanobind/nanobind.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "support/engine_common.h"
#include "support/support.h"

namespace nb = nanobind;
namespace support = veltrax::support;
namespace engine = veltrax::engine;

using support::ExpectedType;
using support::Level;

namespace {

// The record a worker thread serves, set for the thread's whole life: a
// command that a tick sends to its own tree is refused at once (nobody would
// serve it while the worker runs that tick).
thread_local PyObject *t_served_record = nullptr;

// How long the exit hook waits, all trees together, for workers that are
// busy in a command before it gives them up.
constexpr double kExitWait = 1.0;

const char *const kEnded = "行为树线程已结束";
const char *const kOwnWorker = "不能在行为树自己的线程中向它发送命令";
const char *const kNested = "当前线程正在等待该行为树的回复";

// ---------------------------------------------------------------- small helpers

nb::object item(nb::handle container, nb::handle key) {
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// record[key], or an invalid object when the record has no such key.
nb::object optional_item(nb::handle record, nb::handle key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *value = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(value);
    }
    PyObject *value = PyObject_GetItem(record.ptr(), key.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// The one slot of a box (a one-element list).
nb::object slot(nb::handle box) {
    if (PyList_CheckExact(box.ptr()) && PyList_GET_SIZE(box.ptr()) > 0)
        return nb::borrow(PyList_GET_ITEM(box.ptr(), 0));
    PyObject *value = PySequence_GetItem(box.ptr(), 0);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

void set_slot(nb::handle box, nb::handle value) {
    if (PySequence_SetItem(box.ptr(), 0, value.ptr()) < 0) throw nb::python_error();
}

bool truthy(nb::handle value) {
    int set = PyObject_IsTrue(value.ptr());
    if (set < 0) throw nb::python_error();
    return set != 0;
}

// Text equality with an ASCII literal, as `value == "literal"` tests it.
bool equals(nb::handle value, nb::handle literal) {
    if (PyUnicode_CheckExact(value.ptr())) {
        return PyUnicode_Compare(value.ptr(), literal.ptr()) == 0;
    }
    int same = PyObject_RichCompareBool(value.ptr(), literal.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same != 0;
}

// Unpacks exactly three values, as `a, b, c = value` does.
void unpack3(nb::handle value, nb::object &a, nb::object &b, nb::object &c) {
    nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "cannot unpack non-iterable object"));
    if (!seq.is_valid()) {
        PyErr_Clear();
        support::raise(PyExc_TypeError,
                       "cannot unpack non-iterable " + support::type_name(value) + " object");
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n > 3) support::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (n < 3)
        support::raise(PyExc_ValueError,
                       "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    a = nb::borrow(items[0]);
    b = nb::borrow(items[1]);
    c = nb::borrow(items[2]);
}

// Worker threads and the threads that wait for them may be daemon threads,
// which the interpreter ends at exit by unwinding their stacks without the
// interpreter lock. The functions below therefore call Python through
// support::call_method (no temporary of their own while a call runs) and,
// when such an unwinding passes, abandon the references their frame holds
// instead of releasing them.

// Runs `body` holding the condition's lock; the lock is released on every
// way out that is an ordinary Python error. (No C++ destructor releases it:
// a thread ended at interpreter exit must not call back into Python.)
template <typename F>
auto holding(nb::handle cond, F &&body) -> decltype(body()) {
    support::call_method(cond, VELTRAX_NAME("acquire"));
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            support::call_method(cond, VELTRAX_NAME("release"));
        } else {
            auto result = body();
            support::call_method(cond, VELTRAX_NAME("release"));
            return result;
        }
    } catch (nb::python_error &) {
        support::call_method(cond, VELTRAX_NAME("release"));
        throw;
    }
}

// Marks a record's worker as ended and wakes every thread waiting on the
// record's condition: callers still waiting for a reply then see that none
// will come.
void mark_ended(nb::handle record) {
    nb::object cond;
    try {
        cond = item(record, VELTRAX_NAME("cond"));
        holding(cond, [&] {
            if (PyObject_SetItem(record.ptr(), VELTRAX_NAME("ended").ptr(), Py_True) < 0)
                throw nb::python_error();
            support::call_method(cond, VELTRAX_NAME("notify_all"));
        });
    } catch (abi::__forced_unwind &) {
        support::abandon(cond);
        throw;
    }
}

bool has_ended(nb::handle record) {
    nb::object ended = optional_item(record, VELTRAX_NAME("ended"));
    return ended.is_valid() && truthy(ended);
}

// ---------------------------------------------------------------- the owning process

// This process's identifier, kept up to date across forks (commands ask
// for it every time).
long g_pid = (long) getpid();

long this_process() { return g_pid; }

void note_fork_in_child() { g_pid = (long) getpid(); }

// Whether the weak reference `ref` refers to `target`.
bool refers_to(PyObject *ref, PyObject *target) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *held = nullptr;
    if (PyWeakref_GetRef(ref, &held) < 0) throw nb::python_error();
    Py_XDECREF(held);  // compared by identity only
    return held == target;
#else
    return PyWeakref_GetObject(ref) == target;
#endif
}

// Whether `self` was made in this process, as the exit hook's table of
// engines records it. A forked child holds copies of its parent's engines,
// whose records may hold locks that threads of the parent held at the fork:
// such a copy is never used. An engine whose constructor did not run counts
// as this process's own.
bool owned_here(nb::handle self, nb::dict g, long *owner = nullptr) {
    PyObject *engines = PyDict_GetItemWithError(g.ptr(), VELTRAX_NAME("_live_engines").ptr());
    if (!engines) {
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    // (The module's names are gone when the interpreter finalises it.)
    if (!PyDict_Check(engines)) return true;
    nb::object key = nb::steal(PyLong_FromVoidPtr(self.ptr()));
    if (!key.is_valid()) throw nb::python_error();
    PyObject *entry = PyDict_GetItemWithError(engines, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    if (!refers_to(PyTuple_GET_ITEM(entry, 0), self.ptr())) return true;
    long pid = PyLong_AsLong(PyTuple_GET_ITEM(entry, 1));
    if (pid == -1 && PyErr_Occurred()) throw nb::python_error();
    if (owner) *owner = pid;
    return pid == this_process();
}

// Refuses, at once, an engine used by a process other than the one that
// made it.
void check_owner(nb::handle self, nb::dict g) {
    long owner = 0;
    if (owned_here(self, g, &owner)) return;
    support::log_and_raise(PyExc_RuntimeError, "行为树引擎 " + support::type_name(self) +
                                                   " 属于另一个进程 (进程 " +
                                                   std::to_string(owner) + "), 不能在进程 " +
                                                   std::to_string(this_process()) + " 中使用");
}

// ---------------------------------------------------------------- the worker thread

// The body of every worker thread, as a plain builtin function (no C++
// frame of its own that holds anything). Its self slot holds (the engine's
// _run_tree as looked up when the tree was created, the tree's record); it
// calls _run_tree with the thread's arguments and, however that ends, marks
// the worker as ended.
PyObject *worker_body(PyObject *state, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *run_tree = PyTuple_GET_ITEM(state, 0);
    PyObject *record = PyTuple_GET_ITEM(state, 1);
    PyObject *previous = t_served_record;
    t_served_record = record;
    PyObject *result = PyObject_Vectorcall(run_tree, args, (size_t) nargs, kwnames);
    t_served_record = previous;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        mark_ended(record);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("marking a tree's worker thread as ended");
    }
    PyErr_Restore(type, value, traceback);
    return result;
}

PyMethodDef worker_body_def = {
    "_run_tree", (PyCFunction) (void (*)(void)) worker_body, METH_FASTCALL | METH_KEYWORDS,
    "_run_tree(tree_id, xml_text)\n--\n\n"
    "Body of a tree's worker thread: the engine's _run_tree, after which the\n"
    "worker counts as ended."};

// Step 5 of the worker routine: serve commands until the stop marker. The
// boxes and the condition belong to the record, which the caller holds.
//
// The condition is held only to pick a command up and to hand its reply
// over, never while the command runs: a caller waiting for the reply stays
// interruptible (Ctrl-C), and stop_tree writes its marker at once. The
// command stays in its box while it runs; a caller that gives up its wait
// takes it out, and the worker then drops the reply instead of leaving it to
// answer the next command. The reply is built in `reply_box`, the worker's
// own.
void serve(nb::handle self, nb::handle serial, nb::handle tree_id, nb::handle cond,
           nb::handle command_box, nb::handle result_box, nb::handle reply_box) {
    nb::object command;
    try {
        for (;;) {
            command = holding(cond, [&] {
                nb::object taken = slot(command_box);
                try {
                    while (taken.is_none()) {
                        support::call_method(cond, VELTRAX_NAME("wait"));
                        taken = slot(command_box);
                    }
                } catch (abi::__forced_unwind &) {
                    support::abandon(taken);
                    throw;
                }
                return taken;
            });
            if (command.ptr() == Py_False) return;
            support::call_method(self, VELTRAX_NAME("_process_command"), serial, command, tree_id,
                                 reply_box);
            holding(cond, [&] {
                PyObject *now = slot(command_box).ptr();
                // Still asked for: by its caller, or by a caller that a stop
                // (perhaps from this very tick) let keep waiting for it.
                if (now == command.ptr() || now == Py_False) {
                    set_slot(result_box, slot(reply_box));
                    if (now == command.ptr()) set_slot(command_box, nb::none());
                    support::call_method(cond, VELTRAX_NAME("notify"));
                }
                set_slot(reply_box, nb::none());
            });
            command = nb::object();
        }
    } catch (abi::__forced_unwind &) {
        support::abandon(command);
        throw;
    }
}

void run_tree(nb::handle self, nb::handle tree_id, nb::handle xml_text, nb::handle g) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(xml_text, "xml_text", ExpectedType::Str);
    nb::object serial, registrations, it, registration, action_id, tick, ports, record, cond,
        command_box, result_box, reply_box;
    try {
        serial = nb::borrow<nb::dict>(g)["SerialEngine"]();
        // The engine's own list, walked as it grows.
        registrations = self.attr("action_registrations");
        it = nb::steal(PyObject_GetIter(registrations.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        for (;;) {
            registration = nb::steal(PyIter_Next(it.ptr()));
            if (!registration.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            unpack3(registration, action_id, tick, ports);
            support::call_method(serial, VELTRAX_NAME("register_action_behavior"), action_id, tick,
                                 ports);
        }
        support::call_method(serial, VELTRAX_NAME("create_tree_from_text"), xml_text);
        record = item(self.attr("trees"), tree_id);
        cond = item(record, VELTRAX_NAME("cond"));
        command_box = item(record, VELTRAX_NAME("command"));
        result_box = item(record, VELTRAX_NAME("result"));
        reply_box = nb::steal(PyList_New(1));
        if (!reply_box.is_valid()) throw nb::python_error();
        Py_INCREF(Py_None);
        PyList_SET_ITEM(reply_box.ptr(), 0, Py_None);
        serve(self, serial, tree_id, cond, command_box, result_box, reply_box);
    } catch (abi::__forced_unwind &) {
        support::abandon(serial, registrations, it, registration, action_id, tick, ports, record,
                         cond, command_box, result_box, reply_box);
        throw;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = "行为树线程 " + support::to_text(tree_id) +
                              " 发生错误: " + support::to_text(support::error_value(e));
        support::log(Level::Error, message);
        record = item(self.attr("trees"), tree_id);
        cond = item(record, VELTRAX_NAME("cond"));
        result_box = item(record, VELTRAX_NAME("result"));
        holding(cond, [&] {
            nb::object text = nb::steal(support::python_text(message));
            if (!text.is_valid()) throw nb::python_error();
            set_slot(result_box, nb::make_tuple(VELTRAX_NAME("error"), tree_id, text));
            support::call_method(cond, VELTRAX_NAME("notify"));
        });
    }
}

// ---------------------------------------------------------------- the dispatcher

// params[key], or `fallback` when the map has no such entry.
nb::object param(nb::handle params, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(params.ptr())) {
        PyObject *value = PyDict_GetItemWithError(params.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return support::call_method(params, VELTRAX_NAME("get"), key, fallback);
}

void process_command(nb::handle serial, nb::handle command, nb::handle tree_id, nb::handle result) {
    support::check_argument(command, "command", ExpectedType::Dict);
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(result, "result", ExpectedType::List);
    nb::object type = nb::none(), params, first, second, payload;
    try {
        if (PyObject *t = PyDict_GetItemWithError(command.ptr(), VELTRAX_NAME("type").ptr())) {
            type = nb::borrow(t);
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
        if (PyObject *p = PyDict_GetItemWithError(command.ptr(), VELTRAX_NAME("params").ptr())) {
            params = nb::borrow(p);
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        } else {
            params = nb::dict();
        }

        auto reply = [&](nb::handle reply_type, nb::handle value) {
            set_slot(result, nb::make_tuple(reply_type, tree_id, value));
        };
        auto fail = [&](const std::string &message) {
            support::log(Level::Error, message);
            nb::object text = nb::steal(support::python_text(message));
            if (!text.is_valid()) throw nb::python_error();
            reply(VELTRAX_NAME("error"), text);
        };
        auto run = [&](nb::handle operation) { payload = support::call_method(serial, operation); };

        try {
            nb::handle reply_type;
            if (equals(type, reply_type = VELTRAX_NAME("tick_once"))) {
                run(VELTRAX_NAME("tick_once"));
            } else if (equals(type, reply_type = VELTRAX_NAME("tick_until_failure"))) {
                run(VELTRAX_NAME("tick_until_failure"));
            } else if (equals(type, reply_type = VELTRAX_NAME("tick_until_success"))) {
                run(VELTRAX_NAME("tick_until_success"));
            } else if (equals(type, reply_type = VELTRAX_NAME("tick_n_times"))) {
                first = param(params, VELTRAX_NAME("n"), nb::int_(1));
                payload = support::call_method(serial, VELTRAX_NAME("tick_n_times"), first);
            } else if (equals(type, reply_type = VELTRAX_NAME("get_status"))) {
                run(VELTRAX_NAME("get_tree_status"));
            } else if (equals(type, reply_type = VELTRAX_NAME("get_blackboard_data"))) {
                first = param(params, VELTRAX_NAME("key"), nb::none());
                payload = support::call_method(serial, VELTRAX_NAME("get_blackboard_data"), first);
            } else if (equals(type, reply_type = VELTRAX_NAME("set_blackboard_data"))) {
                first = param(params, VELTRAX_NAME("key"), nb::none());
                second = param(params, VELTRAX_NAME("value"), nb::none());
                payload = support::call_method(serial, VELTRAX_NAME("set_blackboard_data"), first,
                                               second);
            } else if (equals(type, reply_type = VELTRAX_NAME("get_all_blackboard_data"))) {
                run(VELTRAX_NAME("get_all_blackboard_data"));
            } else if (equals(type, reply_type = VELTRAX_NAME("reset"))) {
                run(VELTRAX_NAME("reset_tree"));
            } else {
                fail("未知命令类型: " + support::to_text(type));
                return;
            }
            reply(reply_type, payload);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            fail("处理命令 " + support::to_text(type) +
                 " 时发生错误: " + support::to_text(support::error_value(e)));
        }
    } catch (abi::__forced_unwind &) {
        support::abandon(type, params, first, second, payload);
        throw;
    }
}

// ---------------------------------------------------------------- the caller side

// Writes the command, waits for its reply and returns the reply's payload;
// `failure` builds the caller's error text from what went wrong.
nb::object hand_over(nb::handle record, nb::handle command_type, nb::handle params,
                     const std::function<std::string(const std::string &)> &failure) {
    nb::object cond, command_box, result_box, command, reply, reply_type, reply_id, payload;
    try {
        cond = item(record, VELTRAX_NAME("cond"));
        command_box = item(record, VELTRAX_NAME("command"));
        result_box = item(record, VELTRAX_NAME("result"));
        return holding(cond, [&]() -> nb::object {
            // The tree is being stopped: a command must not take the place of
            // the stop marker (the worker would serve it instead of ending).
            if (slot(command_box).ptr() == Py_False) {
                support::log_and_raise(PyExc_RuntimeError, failure(kEnded));
            }
            nb::dict made;
            made[VELTRAX_NAME("type")] = command_type;
            bool given = !params.is_none() && PyDict_GET_SIZE(params.ptr()) > 0;
            made[VELTRAX_NAME("params")] = given ? nb::borrow(params) : nb::object(nb::dict());
            command = std::move(made);
            set_slot(command_box, command);
            try {
                support::call_method(cond, VELTRAX_NAME("notify"));
                reply = slot(result_box);
                while (reply.is_none()) {
                    if (has_ended(record)) {
                        // Nobody will serve the command: it leaves the box with us.
                        if (slot(command_box).is(command)) set_slot(command_box, nb::none());
                        support::log_and_raise(PyExc_RuntimeError, failure(kEnded));
                    }
                    support::call_method(cond, VELTRAX_NAME("wait"));
                    reply = slot(result_box);
                }
            } catch (nb::python_error &) {
                // A wait given up (Ctrl-C) or any other error after the command
                // was written: the command is withdrawn, taken up by the worker
                // or not (the worker then drops its reply), and a reply that
                // came meanwhile is dropped, so that neither answers the next
                // command. The condition's lock is held again here.
                if (slot(command_box).is(command)) set_slot(command_box, nb::none());
                set_slot(result_box, nb::none());
                throw;
            }
            set_slot(result_box, nb::none());
            unpack3(reply, reply_type, reply_id, payload);
            if (equals(reply_type, VELTRAX_NAME("error"))) {
                support::log_and_raise(PyExc_RuntimeError, failure(support::to_text(payload)));
            }
            return payload;
        });
    } catch (abi::__forced_unwind &) {
        support::abandon(cond, command_box, result_box, command, reply, reply_type, reply_id,
                         payload);
        throw;
    }
}

nb::object send_command(nb::handle self, nb::handle tree_id, nb::handle command_type,
                        nb::handle params, nb::dict g) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(command_type, "command_type", ExpectedType::Str);
    support::check_argument(params, "params", ExpectedType::Dict, /*allow_none=*/true);
    check_owner(self, g);
    support::call_method(self, VELTRAX_NAME("_check_tree_exists"), tree_id);
    nb::object record, caller, payload;
    try {
        record = item(self.attr(VELTRAX_NAME("trees")), tree_id);
        auto failure = [&](const std::string &what) {
            return "行为树 " + support::to_text(tree_id) + " 执行命令 " +
                   support::to_text(command_type) + " 失败: " + what;
        };
        if (record.ptr() == t_served_record) {
            support::log_and_raise(PyExc_RuntimeError, failure(kOwnWorker));
        }
        // One caller at a time per tree: a second caller waits here for the
        // first one's reply instead of taking it.
        caller = optional_item(record, VELTRAX_NAME("caller_lock"));
        if (!caller.is_valid()) return hand_over(record, command_type, params, failure);
        if (truthy(support::call_method(caller, VELTRAX_NAME("_is_owned")))) {
            support::log_and_raise(PyExc_RuntimeError, failure(kNested));
        }
        support::call_method(caller, VELTRAX_NAME("acquire"));
        try {
            payload = hand_over(record, command_type, params, failure);
        } catch (nb::python_error &) {
            support::call_method(caller, VELTRAX_NAME("release"));
            throw;
        }
        support::call_method(caller, VELTRAX_NAME("release"));
        return payload;
    } catch (abi::__forced_unwind &) {
        support::abandon(record, caller, payload);
        throw;
    }
}

// ---------------------------------------------------------------- stopping

// Whether stop_tree can wait for `thread`: there is one, it has been started
// and it is not the calling thread (a finaliser or a tick running on the
// tree's own worker).
bool joinable(nb::handle thread, nb::dict g) {
    if (thread.is_none()) return false;
    if (thread.attr("ident").is_none()) return false;
    return !thread.is(g["threading"].attr("current_thread")());
}

// At interpreter exit a worker busy in a long command is given up after
// kExitWait (all trees together). Otherwise (and always outside exit)
// stop_tree waits as long as it takes.
double exit_wait_left(nb::dict g) {
    if (!truthy(g["_shutting_down"])) return -1.0;
    double left = nb::cast<double>(g["_exit_deadline"]) -
                  nb::cast<double>(g["time"].attr("monotonic")());
    return left > 0 ? left : 0.0;
}

void stop_tree(nb::handle self, nb::handle tree_id, nb::dict g) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    check_owner(self, g);
    self.attr("_check_tree_exists")(tree_id);
    nb::object trees = self.attr("trees");
    nb::object record = item(trees, tree_id);
    nb::object cond = item(record, VELTRAX_NAME("cond"));
    nb::object command_box = item(record, VELTRAX_NAME("command"));
    nb::object thread = item(record, VELTRAX_NAME("thread"));
    double left = exit_wait_left(g);
    bool locked = true;
    if (left < 0) {
        cond.attr("acquire")();
    } else {
        locked = truthy(cond.attr("acquire")(true, left));
    }
    if (locked) {
        try {
            set_slot(command_box, nb::bool_(false));
            // Every waiter: the worker, and a caller whose pending command
            // the marker has just replaced.
            cond.attr("notify_all")();
        } catch (nb::python_error &) {
            cond.attr("release")();
            throw;
        }
        cond.attr("release")();
        if (joinable(thread, g)) {
            left = exit_wait_left(g);
            if (left < 0) {
                thread.attr("join")();
            } else {
                thread.attr("join")(left);
                // Given up: the interpreter does not wait for it (workers
                // run as daemon threads), and now it says so.
                if (truthy(thread.attr("is_alive")()))
                    nb::setattr(thread, "_daemonic", nb::bool_(true));
            }
        }
    }
    // The record is removed unless a newer one took its place meanwhile.
    nb::object current = optional_item(trees, tree_id);
    if (current.is_valid() && current.is(record)) {
        if (PyObject_DelItem(trees.ptr(), tree_id.ptr()) < 0) throw nb::python_error();
    }
    support::log(Level::Info, "停止行为树: " + support::to_text(tree_id));
}

// Runs at interpreter exit (an atexit callback), once the interpreter has
// waited for the host's non-daemon threads: a host thread still driving
// trees after the main thread has returned keeps them until it ends. The
// workers themselves run as daemon threads, so the interpreter does not wait
// for them; here every engine of this process still holding trees stops
// them, so a host that never called stop_all_trees still exits, within about
// kExitWait whatever its trees are doing. A forked copy of the host leaves
// its parent's engines alone and says nothing about them. Nothing here
// starts a thread.
void stop_at_exit(nb::dict g) {
    nb::list engines;
    nb::object entries = nb::steal(PyDict_Values(g["_live_engines"].ptr()));
    if (!entries.is_valid()) throw nb::python_error();
    for (nb::handle entry : entries) {
        nb::object engine = entry[0]();
        if (engine.is_none()) continue;
        try {
            if (owned_here(engine, g) && truthy(engine.attr("trees"))) engines.append(engine);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("looking at a worker engine's trees at exit");
        }
    }
    if (nb::len(engines) == 0) return;
    g["_shutting_down"] = true;
    g["_exit_deadline"] = nb::cast<double>(g["time"].attr("monotonic")()) + kExitWait;
    for (nb::handle engine : engines) {
        try {
            engine.attr("stop_all_trees")();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("stopping a worker engine's trees at exit");
        }
    }
}

// Enters a new engine in the table of engines (id -> (weak reference, the
// process that made it)) that the exit hook and the process check read. The
// engine is held weakly and never hashed (a host class may define equality
// without a hash); its entry goes when it does.
PyObject *forget_engine(PyObject *state, PyObject *ref) {
    PyObject *engines = PyTuple_GET_ITEM(state, 0);
    PyObject *key = PyTuple_GET_ITEM(state, 1);
    PyObject *entry = PyDict_GetItemWithError(engines, key);
    if (!entry) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyTuple_GET_ITEM(entry, 0) == ref && PyDict_DelItem(engines, key) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef forget_engine_def = {"_forget_engine", (PyCFunction) forget_engine, METH_O,
                                 "Drops a finalised engine from the table of engines."};

void remember_engine(nb::handle self, nb::dict g) {
    nb::object engines = g["_live_engines"];
    nb::object key = nb::steal(PyLong_FromVoidPtr(self.ptr()));
    if (!key.is_valid()) throw nb::python_error();
    nb::object state = nb::make_tuple(engines, key);
    nb::object forget = nb::steal(PyCFunction_NewEx(&forget_engine_def, state.ptr(), nullptr));
    if (!forget.is_valid()) throw nb::python_error();
    nb::object ref = nb::steal(PyWeakref_NewRef(self.ptr(), forget.ptr()));
    if (!ref.is_valid()) throw nb::python_error();
    nb::object entry = nb::make_tuple(ref, nb::int_(this_process()));
    if (PyDict_SetItem(engines.ptr(), key.ptr(), entry.ptr()) < 0) throw nb::python_error();
}

// ---------------------------------------------------------------- command operations

// The public command operations: each sends its command through the
// engine's own _send_command, with a new parameter map of `entries` (none
// when there are no entries), and hands back the payload.
nb::object send(nb::handle self, nb::handle tree_id, nb::handle command_type,
                std::initializer_list<std::pair<nb::handle, nb::handle>> entries = {}) {
    nb::object params, payload;
    try {
        if (entries.size() == 0) {
            payload = support::call_method(self, VELTRAX_NAME("_send_command"), tree_id,
                                           command_type);
        } else {
            nb::dict made;
            for (const auto &[key, value] : entries) made[key] = value;
            params = std::move(made);
            payload = support::call_method(self, VELTRAX_NAME("_send_command"), tree_id,
                                           command_type, params);
        }
        return payload;
    } catch (abi::__forced_unwind &) {
        support::abandon(params, payload);
        throw;
    }
}

// The same, testing the declared result (None passes).
nb::object send_checked(nb::handle self, nb::handle tree_id, nb::handle command_type,
                        ExpectedType expected,
                        std::initializer_list<std::pair<nb::handle, nb::handle>> entries = {}) {
    nb::object payload = send(self, tree_id, command_type, entries);
    support::check_result(payload, expected);
    return payload;
}

const char *const kClassDoc =
    "WorkerEngine()\n--\n\n"
    "Many behaviour trees addressed by identifier. Each tree is built and\n"
    "ticked by a worker thread of its own, which serves one command at a time\n"
    "handed over through the tree's condition variable.\n\n"
    "Attributes: ``factory`` (unused by the engine itself), ``trees``\n"
    "(identifier -> the tree's record) and ``action_registrations`` (the\n"
    "triples replayed into every tree created afterwards).";

// ---------------------------------------------------------------- demonstration

// The demonstration's tree: two agent nodes, the second under a decorator
// that keeps the branch running after each success.
const char *const kDemoXml =
    "\n"
    "    <root BTCPP_format=\"4\">\n"
    "        <BehaviorTree ID=\"MainTree\">\n"
    "            <Sequence name=\"root_sequence\">\n"
    "                <CreateAgentOllama model_id=\"qwen3:30b\" agent=\"{agent}\" "
    "description=\"You are an enthusiastic news reporter with a flair for storytelling!\"/>\n"
    "                    <KeepRunningUntilFailure>  \n"
    "                        <Sequence>\n"
    "                            <GetStreamResponse \n"
    "                            \tagent=\"{agent}\" \n"
    "                            \tinstructions=\"{instructions}\" \n"
    "                            \tuser_input=\"{user_input}\" \n"
    "                            \tresponse_stream=\"{response_stream}\"/>     \n"
    "                        </Sequence>\n"
    "                    </KeepRunningUntilFailure>\n"
    "            </Sequence>\n"
    "        </BehaviorTree>\n"
    "    </root>\n"
    "    ";

const char *const kCreateAgentDoc =
    "根据模型ID和描述创建一个新的智能体实例。\n\n"
    "支持的模型提供方: Ollama。\n\n"
    "输入: model_id (模型ID), description (智能体描述)\n"
    "输出: agent (创建的智能体)";

// The module's namespace, as the demonstration's ticks read it at call time.
nb::dict module_globals() {
    return nb::borrow<nb::dict>(
        nb::module_::import_("veltrax.engine.worker_engine").attr("__dict__"));
}

nb::dict port(const char *name, const char *type, const char *direction) {
    nb::dict p;
    p["name"] = name;
    p["type"] = type;
    p["direction"] = direction;
    p["description"] = "";
    return p;
}

// Runs a tick body as the raw function that the class holds: errors become
// the pending Python error (nothing here catches a thread's forced ending).
template <typename Body>
PyObject *run_tick(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   Body body) {
    PyObject *node = support::single_argument(function, "node", args, nargs, kwnames);
    if (!node) return nullptr;
    return support::guarded([&] { return body(nb::handle(node)); });
}

PyObject *create_agent_tick(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return run_tick("tick", args, nargs, kwnames, [](nb::handle node) -> nb::object {
        using namespace nb::literals;
        nb::object model_id = node.attr("getInputString")("model_id");
        nb::object description = node.attr("getInputString")("description");
        nb::dict g = module_globals();
        nb::object model = g["Ollama"]("id"_a = model_id);
        nb::object agent = g["Agent"]("model"_a = model, "description"_a = description,
                                      "markdown"_a = true);
        node.attr("setOutput")("agent", agent);
        return g["NodeStatus"].attr("SUCCESS");
    });
}

PyObject *stream_response_tick(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return run_tick("tick", args, nargs, kwnames, [](nb::handle node) -> nb::object {
        using namespace nb::literals;
        nb::object agent = node.attr("getInputObject")("agent");
        nb::object question = node.attr("getInputString")("user_input");
        nb::object answer = agent.attr("run")(question, "stream"_a = true);
        node.attr("setOutput")("response_stream", answer);
        return module_globals()["NodeStatus"].attr("SUCCESS");
    });
}

// What an item of a streamed answer reports besides its content: the agent
// framework streams a failed run (a model server's error among them) as an
// item whose event is "RunError" instead of raising it, and a run that Ctrl-C
// ended as an item whose event is "RunCancelled".
enum class ItemKind { Content, Error, Cancelled };

ItemKind item_kind(nb::handle item) {
    PyObject *event = PyObject_GetAttrString(item.ptr(), "event");
    if (!event) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return ItemKind::Content;
    }
    nb::object e = nb::steal(event);
    if (!PyUnicode_Check(e.ptr())) return ItemKind::Content;
    if (PyUnicode_CompareWithASCIIString(e.ptr(), "RunError") == 0) return ItemKind::Error;
    if (PyUnicode_CompareWithASCIIString(e.ptr(), "RunCancelled") == 0) return ItemKind::Cancelled;
    return ItemKind::Content;
}

// Puts one question to a tree and prints the streamed answer item by item.
void ask(nb::handle engine, const char *tree_id, const char *question) {
    nb::object id = nb::str(tree_id);
    engine.attr("set_blackboard_data")(id, "user_input", nb::str(question));
    engine.attr("tick_once")(id);
    nb::object answer = engine.attr("get_blackboard_data")(id, "response_stream");
    nb::object out = support::import_attr("sys", "stdout");
    nb::object it = nb::steal(PyObject_GetIter(answer.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    for (;;) {
        nb::object item = nb::steal(PyIter_Next(it.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        ItemKind kind = item_kind(item);
        // The user's Ctrl-C, which the framework turned into an item: it
        // ends the run as the interrupt would have, and is no answer.
        if (kind == ItemKind::Cancelled) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        }
        nb::object content = item.attr("content");
        if (kind == ItemKind::Error) support::raise(PyExc_RuntimeError, support::to_text(content));
        out.attr("write")(nb::str(content));
    }
    out.attr("write")("\n");
}

// The demonstration: two trees, each asking a model served by Ollama one
// question through an agent, their answers streamed to standard output.
void run_demo(nb::module_ m) {
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    g["Ollama"] = support::import_attr("agno.models.ollama", "Ollama");
    g["Agent"] = support::import_attr("agno.agent", "Agent");

    nb::tuple bases = nb::make_tuple(g["SimpleStepNode"]);
    nb::dict create_ns;
    nb::list create_ports;
    create_ports.append(port("model_id", "string", "input"));
    create_ports.append(port("description", "string", "input"));
    create_ports.append(port("agent", "object", "output"));
    create_ns["ports"] = create_ports;
    nb::object create_agent = support::make_class(m, "CreateAgentOllama", bases, create_ns,
                                                  kCreateAgentDoc);
    support::set_static_method(create_agent, "tick", create_agent_tick, "(node)");
    g["CreateAgentOllama"] = create_agent;

    nb::dict stream_ns;
    nb::list stream_ports;
    stream_ports.append(port("agent", "object", "input"));
    stream_ports.append(port("instructions", "object", "input"));
    stream_ports.append(port("response_stream", "object", "output"));
    stream_ports.append(port("user_input", "string", "input"));
    stream_ns["ports"] = stream_ports;
    stream_ns["__doc__"] = nb::none();
    nb::object stream_response = support::make_class(m, "GetStreamResponse", bases, stream_ns);
    support::set_static_method(stream_response, "tick", stream_response_tick, "(node)");
    g["GetStreamResponse"] = stream_response;

    nb::object engine = g["WorkerEngine"]();
    g["engine"] = engine;
    try {
        engine.attr("register_action_class")(create_agent, "CreateAgentOllama");
        engine.attr("register_action_class")(stream_response, "GetStreamResponse");
        nb::object xml = nb::str(kDemoXml);
        g["xml_text"] = xml;
        engine.attr("create_tree_from_text")(xml, "tree0");
        engine.attr("create_tree_from_text")(xml, "tree1");
        ask(engine, "tree0", "中国上海的新闻");
        ask(engine, "tree1", "中国北京的新闻");
    } catch (nb::python_error &e) {
        // Every tree is stopped on the way out, so that a failure ends the
        // process instead of leaving workers behind; the failure is the one
        // reported.
        try {
            engine.attr("stop_all_trees")();
        } catch (nb::python_error &stop_error) {
            stop_error.discard_as_unraisable("stopping the demonstration's trees");
        }
        throw;
    }
    engine.attr("stop_all_trees")();
}

}  // namespace

NB_MODULE(worker_engine, m) {
    m.doc() =
        "WorkerEngine: many behaviour trees by identifier, each built and ticked by\n"
        "a worker thread of its own.";
    support::set_log_module(m);
    pthread_atfork(nullptr, nullptr, note_fork_in_child);
    nb::object core = nb::module_::import_("veltrax.core");
    m.attr("BehaviorTreeFactory") = core.attr("BehaviorTreeFactory");
    m.attr("NodeStatus") = core.attr("NodeStatus");
    m.attr("SimpleStepNode") = support::import_attr("veltrax.nodes.step_node", "SimpleStepNode");
    m.attr("SerialEngine") = support::import_attr("veltrax.engine.serial_engine", "SerialEngine");
    m.attr("logger") = support::import_attr("loguru", "logger");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    // The engines made in this process or copied into it by a fork: id ->
    // (weak reference, the process that made the engine).
    m.attr("_live_engines") = nb::dict();
    m.attr("_shutting_down") = false;
    m.attr("_exit_deadline") = 0.0;

    // The operations read the names above from the module at call time, as
    // functions of a Python module read their globals.
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    nb::dict ns;

    ns["__init__"] = engine::method(
        "__init__", "(self)", "Creates an empty engine: no trees, no registrations.",
        [g](nb::handle self) {
            nb::setattr(self, "factory", g["BehaviorTreeFactory"]());
            nb::setattr(self, "trees", nb::dict());
            nb::setattr(self, "action_registrations", nb::list());
            remember_engine(self, g);
            support::log(Level::Info, "初始化线程引擎");
        },
        nb::arg("self"));

    ns["register_action_behavior"] = engine::keep_registration_method();
    ns["register_action_class"] = engine::register_action_class_method(g);

    ns["_run_tree"] = engine::method(
        "_run_tree", "(self, tree_id, xml_text)",
        "Body of a tree's worker thread: builds its own SerialEngine, replays the\n"
        "registrations, builds the tree, then serves commands until stopped.",
        [g](nb::handle self, nb::handle tree_id, nb::handle xml_text) {
            run_tree(self, tree_id, xml_text, g);
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("xml_text").none());

    ns["_process_command"] = engine::method(
        "_process_command", "(self, engine, command, tree_id, result)",
        "Runs one command on a worker's SerialEngine and writes its reply into\n"
        "`result` (an \"error\" reply for any failure).",
        [](nb::handle, nb::handle serial, nb::handle command, nb::handle tree_id,
           nb::handle result) { process_command(serial, command, tree_id, result); },
        nb::arg("self"), nb::arg("engine").none(), nb::arg("command").none(),
        nb::arg("tree_id").none(), nb::arg("result").none());

    ns["create_tree_from_text"] = engine::method(
        "create_tree_from_text", "(self, xml_text, tree_id=None)",
        "Creates a tree and starts its worker thread, which builds the tree;\n"
        "returns the tree identifier at once.",
        [g](nb::handle self, nb::handle xml_text, nb::handle tree_id) -> nb::object {
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::check_argument(tree_id, "tree_id", ExpectedType::Str, /*allow_none=*/true);
            check_owner(self, g);
            nb::object trees = self.attr("trees");
            nb::object id = nb::borrow(tree_id);
            if (id.is_none()) {
                Py_ssize_t count = PyObject_Length(trees.ptr());
                if (count < 0) throw nb::python_error();
                id = nb::str(("tree_" + std::to_string(count)).c_str());
            }
            int held = PySequence_Contains(trees.ptr(), id.ptr());
            if (held < 0) throw nb::python_error();
            if (held) {
                support::log_and_raise(PyExc_ValueError,
                                       "行为树ID " + support::to_text(id) + " 已存在");
            }
            nb::object threading = g["threading"];
            nb::dict record;
            record["cond"] = threading.attr("Condition")();
            nb::list command_box, result_box;
            command_box.append(nb::none());
            result_box.append(nb::none());
            record["command"] = command_box;
            record["result"] = result_box;
            record["thread"] = nb::none();
            record["ended"] = false;
            record["caller_lock"] = threading.attr("RLock")();
            if (PyObject_SetItem(trees.ptr(), id.ptr(), record.ptr()) < 0) throw nb::python_error();
            try {
                nb::object state = nb::make_tuple(self.attr("_run_tree"), record);
                nb::object body =
                    nb::steal(PyCFunction_NewEx(&worker_body_def, state.ptr(), nullptr));
                if (!body.is_valid()) throw nb::python_error();
                using namespace nb::literals;
                nb::object thread = threading.attr("Thread")(
                    "target"_a = body, "args"_a = nb::make_tuple(id, xml_text));
                record["thread"] = thread;
                // The worker runs as a daemon thread, so that the interpreter
                // never waits for it: the exit hook stops it, or gives it up
                // when it is busy. Once started it reports the daemon flag of
                // the thread that created it, as the host would expect.
                nb::object host_default = thread.attr("daemon");
                nb::setattr(thread, "daemon", nb::bool_(true));
                thread.attr("start")();
                nb::setattr(thread, "_daemonic", host_default);
            } catch (nb::python_error &) {
                // No worker will ever serve this record.
                mark_ended(record);
                throw;
            }
            support::log(Level::Info, "创建行为树: " + support::to_text(id));
            return id;
        },
        nb::arg("self"), nb::arg("xml_text").none(), nb::arg("tree_id").none() = nb::none());

    ns["create_tree_from_file"] = engine::create_tree_by_id_from_file_method(false);

    ns["_check_tree_exists"] = engine::method(
        "_check_tree_exists", "(self, tree_id)",
        "Raises ValueError (logged) when the engine holds no tree of that identifier.",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            int held = PySequence_Contains(self.attr(VELTRAX_NAME("trees")).ptr(), tree_id.ptr());
            if (held < 0) throw nb::python_error();
            if (!held) {
                support::log_and_raise(PyExc_ValueError,
                                       "行为树ID " + support::to_text(tree_id) + " 不存在");
            }
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["get_tree_ids"] = engine::method(
        "get_tree_ids", "(self)", "Returns a new list of the tree identifiers, in creation order.",
        [](nb::handle self) -> nb::object {
            nb::object ids = nb::steal(PySequence_List(self.attr("trees").ptr()));
            if (!ids.is_valid()) throw nb::python_error();
            return ids;
        },
        nb::arg("self"));

    ns["_send_command"] = engine::method(
        "_send_command", "(self, tree_id, command_type, params=None)",
        "Hands one command to the tree's worker and returns its reply's payload\n"
        "(RuntimeError, logged, for an \"error\" reply or a worker that has ended).",
        [g](nb::handle self, nb::handle tree_id, nb::handle command_type, nb::handle params) {
            return send_command(self, tree_id, command_type, params, g);
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("command_type").none(),
        nb::arg("params").none() = nb::none());

    ns["tick_once"] = engine::method(
        "tick_once", "(self, tree_id)", "Ticks the tree once; returns the root's status.",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            return send(self, tree_id, VELTRAX_NAME("tick_once"));
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["tick_until_failure"] = engine::method(
        "tick_until_failure", "(self, tree_id)",
        "Ticks until a tick returns FAILURE; returns the number of ticks before it.",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            return send_checked(self, tree_id, VELTRAX_NAME("tick_until_failure"),
                                ExpectedType::Int);
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["tick_until_success"] = engine::method(
        "tick_until_success", "(self, tree_id)",
        "Ticks until a tick returns SUCCESS; returns the number of ticks before it.",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            return send_checked(self, tree_id, VELTRAX_NAME("tick_until_success"),
                                ExpectedType::Int);
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["tick_n_times"] = engine::method(
        "tick_n_times", "(self, tree_id, n)", "Ticks n times; returns the statuses in tick order.",
        [](nb::handle self, nb::handle tree_id, nb::handle n) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            support::check_argument(n, "n", ExpectedType::Int);
            return send_checked(self, tree_id, VELTRAX_NAME("tick_n_times"), ExpectedType::List,
                                {{VELTRAX_NAME("n"), n}});
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("n").none());

    ns["get_tree_status"] = engine::method(
        "get_tree_status", "(self, tree_id)",
        "Returns a new map: is_running, root_node, node_count.",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            return send_checked(self, tree_id, VELTRAX_NAME("get_status"), ExpectedType::Dict);
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["get_blackboard_data"] = engine::method(
        "get_blackboard_data", "(self, tree_id, key)",
        "Returns the entry `key` of the tree's root blackboard.",
        [](nb::handle self, nb::handle tree_id, nb::handle key) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            support::check_argument(key, "key", ExpectedType::Str);
            return send(self, tree_id, VELTRAX_NAME("get_blackboard_data"),
                        {{VELTRAX_NAME("key"), key}});
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("key").none());

    ns["set_blackboard_data"] = engine::method(
        "set_blackboard_data", "(self, tree_id, key, value)",
        "Writes the entry `key` of the tree's root blackboard.",
        [](nb::handle self, nb::handle tree_id, nb::handle key, nb::handle value) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            support::check_argument(key, "key", ExpectedType::Str);
            send(self, tree_id, VELTRAX_NAME("set_blackboard_data"),
                 {{VELTRAX_NAME("key"), key}, {VELTRAX_NAME("value"), value}});
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("key").none(), nb::arg("value").none());

    ns["get_all_blackboard_data"] = engine::method(
        "get_all_blackboard_data", "(self, tree_id)",
        "Returns the map of all entries of the tree's root blackboard.",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            return send_checked(self, tree_id, VELTRAX_NAME("get_all_blackboard_data"),
                                ExpectedType::Dict);
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["reset_tree"] = engine::method(
        "reset_tree", "(self, tree_id)", "Resets the tree.",
        [](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            send(self, tree_id, VELTRAX_NAME("reset"));
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["stop_tree"] = engine::method(
        "stop_tree", "(self, tree_id)",
        "Stops the tree's worker (after the command it is running), waits for it\n"
        "to end and removes the tree.",
        [g](nb::handle self, nb::handle tree_id) { stop_tree(self, tree_id, g); }, nb::arg("self"),
        nb::arg("tree_id").none());

    ns["stop_all_trees"] = engine::method(
        "stop_all_trees", "(self)", "Stops every tree, in creation order.",
        [](nb::handle self) {
            nb::object ids = nb::steal(PySequence_List(self.attr("trees").ptr()));
            if (!ids.is_valid()) throw nb::python_error();
            for (nb::handle id : ids) self.attr("stop_tree")(id);
            support::log(Level::Info, "停止所有行为树");
        },
        nb::arg("self"));

    ns["__del__"] = engine::method(
        "__del__", "(self)", "Stops every tree when the engine is released.",
        [g](nb::handle self) {
            // A forked copy leaves the trees to the process that made them.
            if (owned_here(self, g)) self.attr("stop_all_trees")();
        },
        nb::arg("self"));

    m.attr("main") = support::signed_function(
        nb::cpp_function([m]() { run_demo(m); }, nb::name("main")), "main", "()",
        "Runs the agent demonstration: two trees each put one question to a model\n"
        "served by Ollama (agno's Ollama model; OLLAMA_HOST names the server) and\n"
        "print the streamed answers. Started by the console script\n"
        "veltrax-agent-demo.");

    support::import_attr("atexit", "register")(
        nb::cpp_function([g]() { stop_at_exit(g); }, nb::name("_stop_trees_at_exit")));

    engine::publish_class(m, "WorkerEngine", ns, kClassDoc);
}
