// The parent's side of the process engines: the engine operations that
// create, address and stop child processes, the wait for a child's reply,
// the command operations, and the stop of an engine's trees at interpreter
// exit.

#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/capi.h"
#include "support/checks.h"
#include "support/engine/process/internal.h"
#include "support/engine/registry.h"
#include "support/logging.h"
#include "support/module_names.h"
#include "support/objects.h"
#include "support/text.h"

namespace veltrax::engine::process {

using support::ExpectedType;
using support::Level;

namespace {

// At interpreter exit: the time a terminated child gets before it is killed.
constexpr double kExitTerminateGrace = 0.5;

nb::object trees_of(nb::handle self, const EngineSetup &setup) {
    return self.attr(setup.trees_attr);
}

bool holds(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    int held = PySequence_Contains(trees_of(self, setup).ptr(), tree_id.ptr());
    if (held < 0) throw nb::python_error();
    return held != 0;
}

// A forked child holds a copy of its parent's engines, whose children are
// not its own and whose lock may have been copied while another thread held
// it: such a copy is refused at once.
void check_owner(nb::handle self) { engine::check_owner(self); }

bool alive(nb::handle child) { return truthy(child.attr(VELTRAX_NAME("is_alive"))()); }

// ---------------------------------------------------------------- waits in progress
//
// A signal handler runs in the thread it interrupts, inside whatever that
// thread waits for, and the engine's lock, held by that thread, lets it in.
// So each wait on a tree (for a command's reply, or for the tree's end in a
// stop) is recorded for its thread, and a call that such a handler makes
// finds it: a command to the same tree is refused (its wait would take the
// reply from under the wait below), and a stop of the same tree leaves the
// tree's replies and open queues to the wait below, which then answers with
// its reply, or finds the child ended, and closes the queues itself.

struct Busy {
    PyObject *engine;   // borrowed: the waiting frame holds both
    PyObject *tree_id;
    bool stopped;       // a call made inside this wait has stopped the tree
    Busy *outer;
};

thread_local Busy *t_busy = nullptr;

// Records a wait of this thread on `tree_id` of `engine` for its scope.
class BusyScope {
public:
    BusyScope(nb::handle engine, nb::handle tree_id)
        : busy_{engine.ptr(), tree_id.ptr(), false, t_busy} {
        t_busy = &busy_;
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;
    ~BusyScope() { t_busy = busy_.outer; }
    bool stopped() const { return busy_.stopped; }

private:
    Busy busy_;
};

// Whether this thread waits on `tree_id` of `engine`; with `stop`, marks
// every such wait as stopped.
bool busy_with(nb::handle engine, nb::handle tree_id, bool stop = false) {
    bool found = false;
    for (Busy *b = t_busy; b; b = b->outer) {
        if (b->engine != engine.ptr()) continue;
        int same = PyObject_RichCompareBool(b->tree_id, tree_id.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) continue;
        found = true;
        if (!stop) break;
        b->stopped = true;
    }
    return found;
}

struct Verdict {
    enum { Wait, Answer, Error } outcome = Wait;
    nb::object payload;
};

// What one reply of the waited tree means for the wait of command number
// `sequence` of type `command_type`. It answers when it carries that number
// (an "error" reply raises, a reply of another type answers nothing), and
// so does an "error" reply that no command asked for (a child that fails
// outside a command sends one and ends). Anything else is a late answer to a
// command whose wait was abandoned, or to a command the engine did not send,
// and is dropped.
Verdict judge(nb::handle command_type, nb::handle sequence, nb::handle reply) {
    nb::object parts[3];
    unpack_three(reply, parts[0], parts[1], parts[2]);
    Verdict v;
    bool error = parts[0].equal(nb::str("error"));
    PyObject *found = PyObject_GetAttrString(reply.ptr(), "sequence");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::object replied = found ? nb::steal(found) : nb::none();
    if (!replied.equal(sequence) && !(error && replied.is_none())) return v;
    if (error) {
        v.outcome = Verdict::Error;
        v.payload = parts[2];
    } else if (parts[0].equal(command_type)) {
        v.outcome = Verdict::Answer;
        v.payload = parts[2];
    }
    return v;
}

// The parent's wait for the reply to `command_type` of `tree_id`: it writes
// what is left of the command while it reads the tree's own reply queue
// (so that neither side waits for the other with a full pipe), takes
// replies as they become whole and looks at the child between two pauses.
// Bytes read stay in the queue when an interrupt ends the wait, so the next
// wait goes on with them. Once the child has ended and its pipe is empty, no
// reply can come any more.
Verdict wait_reply(nb::dict g, nb::handle tree_id, nb::handle command_type, nb::handle sequence,
                   nb::handle child, nb::handle commands, nb::handle replies) {
    int pause = static_cast<int>(kPollPause * 1000);
    for (;;) {
        check_signals();
        for (nb::object reply = take_item(g, replies); reply.is_valid();
             reply = take_item(g, replies)) {
            Verdict v = judge(command_type, sequence, reply);
            if (v.outcome != Verdict::Wait) return v;
        }
        bool sent = flush_some(commands, /*reader_may_be_gone=*/true);
        if (read_available(replies)) continue;
        if (!alive(child)) {
            // (A stop inside that look, by a signal handler, may have read
            // the reply.)
            if (read_available(replies) || has_item(replies)) continue;
            // What is left can never be read, nor anything more arrive.
            clear_buffer(replies, VELTRAX_NAME("_inbox"));
            clear_buffer(commands, VELTRAX_NAME("_outbox"));
            support::log_and_raise(PyExc_RuntimeError,
                                   "行为树进程已结束: " + support::to_text(tree_id));
        }
        wait_ready(reader_fd(replies), sent ? -1 : writer_fd(commands), pause);
    }
}

// Closes a tree's queue, if it is one that can be closed.
void close_queue(nb::handle queue) {
    PyObject *close = PyObject_GetAttrString(queue.ptr(), "close");
    if (!close) {
        PyErr_Clear();
        return;
    }
    PyObject *done = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!done) throw nb::python_error();
    Py_DECREF(done);
}

[[noreturn]] void raise_child_error(nb::handle payload) {
    nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, payload.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
    throw nb::python_error();
}

nb::object send_command(nb::handle self, const EngineSetup &setup, nb::handle tree_id,
                        nb::handle command_type, nb::handle params) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(command_type, "command_type", ExpectedType::Str);
    support::check_argument(params, "params", ExpectedType::Dict, /*allow_none=*/true);
    check_owner(self);
    if (busy_with(self, tree_id))
        support::log_and_raise(PyExc_RuntimeError, "行为树 " + support::to_text(tree_id) +
                                                       " 执行命令 " +
                                                       support::to_text(command_type) +
                                                       " 失败: " + kNestedCommandMessage);
    nb::dict g = setup.globals;
    bool error_reply = false;
    nb::object payload = support::holding(self.attr("_lock"), [&] {
        self.attr("_check_tree_exists")(tree_id);
        nb::object command_params = params.is_none() ? nb::object(nb::dict()) : nb::borrow(params);
        nb::dict command;
        command["type"] = command_type;
        command["params"] = command_params;
        // Every command of the engine has a number of its own, which its reply
        // carries back: a late reply to a command whose wait was abandoned (an
        // interrupt) can never answer a later one.
        nb::object sequence = self.attr("_next_sequence");
        nb::setattr(self, "_next_sequence", sequence + nb::int_(1));
        nb::object item = packed(g, command, "_command", sequence, command_type);
        nb::object child = trees_of(self, setup)[tree_id];
        nb::object commands = self.attr("command_queues")[tree_id];
        nb::object replies = self.attr("result_queue")[tree_id];
        append_item(g, commands, item);
        item.reset();
        command.reset();
        Verdict got;
        SetAsideError failed;
        bool stopped = false;
        {
            BusyScope busy(self, tree_id);
            try {
                got = wait_reply(g, tree_id, command_type, sequence, child, commands, replies);
            } catch (nb::python_error &e) {
                failed.take(e);
            }
            stopped = busy.stopped();
        }
        // A stop made inside the wait (by a signal handler) has forgotten the
        // tree and left its queues to this wait.
        if (stopped) {
            close_queue(commands);
            close_queue(replies);
        }
        if (failed) failed.rethrow();
        error_reply = got.outcome == Verdict::Error;
        return got.payload;
    });
    if (error_reply) raise_child_error(payload);
    return payload;
}

// Forgets a tree whose child has ended: its entries, and its queues unless
// `close` is false (a wait below the stop still reads them).
void forget_tree(nb::handle self, const EngineSetup &setup, nb::handle tree_id, bool close = true) {
    nb::object maps[3] = {trees_of(self, setup), self.attr("command_queues"),
                          self.attr("result_queue")};
    for (int i = 0; i < 3; ++i) {
        PyObject *entry = PyDict_GetItemWithError(maps[i].ptr(), tree_id.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        if (!entry) continue;
        nb::object held = nb::borrow(entry);
        if (PyDict_DelItem(maps[i].ptr(), tree_id.ptr()) < 0) throw nb::python_error();
        if (i > 0 && close) close_queue(held);
    }
}

// One tree being stopped: its child and its two queues.
struct Stopping {
    nb::object engine, tree_id, child, commands, replies;
    bool ended = false;
    // The replies read are kept for a wait on the tree below the stop.
    bool keep_replies = false;
};

Stopping stopping(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    return {nb::borrow(self), nb::borrow(tree_id), trees_of(self, setup)[tree_id],
            self.attr("command_queues")[tree_id], self.attr("result_queue")[tree_id]};
}

// One look at a tree being stopped: writes what is left of its commands (the
// stop marker last), takes its replies and drops them unless a wait below
// keeps them (a child blocked on a full pipe then goes on to the marker) and
// notes whether the child has ended. True when bytes moved.
bool tend(Stopping &t) {
    if (t.ended) return false;
    if (!alive(t.child)) {
        t.ended = true;
        return false;
    }
    bool moved = read_available(t.replies);
    if (!t.keep_replies) clear_buffer(t.replies, VELTRAX_NAME("_inbox"));
    flush_some(t.commands, /*reader_may_be_gone=*/true);
    return moved;
}

void stop_tree_at_exit(nb::handle self, const EngineSetup &setup, nb::handle tree_id);

void stop_tree(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    check_owner(self);
    if (engine::exiting()) return stop_tree_at_exit(self, setup, tree_id);
    nb::dict g = setup.globals;
    bool stopped = support::holding(self.attr("_lock"), [&] {
        self.attr("_check_tree_exists")(tree_id);
        Stopping t = stopping(self, setup, tree_id);
        // Inside a wait of this thread on the tree (a signal handler's stop), the
        // replies and the queues stay for that wait.
        bool inside_wait = busy_with(self, tree_id);
        t.keep_replies = inside_wait;
        append_item(g, t.commands, nb::none());
        SetAsideError failed;
        bool stopped_inside = false;
        {
            BusyScope busy(self, tree_id);
            try {
                int pause = static_cast<int>(kPollPause * 1000);
                for (;;) {
                    check_signals();
                    bool moved = tend(t);
                    if (t.ended) break;
                    if (!moved)
                        wait_ready(reader_fd(t.replies),
                                   outbox_empty(t.commands) ? -1 : writer_fd(t.commands), pause);
                }
                t.child.attr("join")();
            } catch (nb::python_error &e) {
                failed.take(e);
            }
            stopped_inside = busy.stopped();
        }
        // A stop made inside this one (by a signal handler) has forgotten the
        // tree, logged its stop and left its queues to this one.
        if (stopped_inside) {
            close_queue(t.commands);
            close_queue(t.replies);
        }
        if (failed) failed.rethrow();
        if (!stopped_inside) {
            forget_tree(self, setup, tree_id, /*close=*/!inside_wait);
            if (inside_wait) busy_with(self, tree_id, /*stop=*/true);
        }
        return stopped_inside;
    });
    if (!stopped) support::log(Level::Info, "行为树进程已停止: " + support::to_text(tree_id));
}

// ---------------------------------------------------------------- creating a tree

// The start method of a child started now: the one set for the host, else
// the platform's default (read without setting it, so that the host may
// still choose one).
std::string start_method(nb::dict g) {
    nb::object mp = g[VELTRAX_NAME("multiprocessing")];
    using namespace nb::literals;
    nb::object how = mp.attr("get_start_method")("allow_none"_a = true);
    if (how.is_none()) how = mp.attr("get_all_start_methods")()[0];
    return support::to_text(how);
}

// Whether `item` pickles, as a child that is not forked receives it; if not,
// the error is set aside in `error`.
bool pickles(nb::dict g, nb::handle item, SetAsideError &error) {
    try {
        g[VELTRAX_NAME("_dumps")](item);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error.take(e);
    }
    return false;
}

// Why a registration cannot reach a child started by `how`, and what to
// register instead.
std::string cannot_reach(const std::string &how, const SetAsideError &error) {
    return "不能传给以 " + how +
           " 方式启动的子进程，请注册模块级的函数或类: " + support::to_text(error.value());
}

// register_action_behavior of the process engines: the shared one, after a
// test that the registration can reach the children. A child started from a
// pickle (every start method but fork) receives the registrations pickled,
// and one that does not pickle (a lambda, a local function) would fail every
// later tree: it is refused here (logged TypeError naming the action), and
// nothing is kept. A forked child copies them, so there anything goes.
nb::object register_action_behavior_method(nb::dict g) {
    nb::object keep = keep_registration_method();
    return method(
        "register_action_behavior", "(self, action_id, tick_functor, ports_list)",
        "Keeps a tick function and its ports list under an action identifier for\n"
        "every tree created afterwards. Unless children are forked, the tick\n"
        "function must pickle (a module-level function or a class's tick): one\n"
        "that does not is refused with TypeError.",
        [g, keep](nb::handle self, nb::handle action_id, nb::handle tick_functor,
                  nb::handle ports_list) {
            support::check_argument(action_id, "action_id", ExpectedType::Str);
            support::check_argument(ports_list, "ports_list", ExpectedType::List);
            std::string how = start_method(g);
            if (how != "fork") {
                SetAsideError error;
                nb::object registration = nb::make_tuple(action_id, tick_functor, ports_list);
                if (!pickles(g, registration, error)) {
                    std::string message = "动作节点 " + support::to_text(action_id) + " " +
                                          cannot_reach(how, error);
                    support::log(Level::Error, message);
                    error.restore();
                    nb::python_error caught;
                    support::raise_with_context(caught, PyExc_TypeError, message);
                }
            }
            keep(self, action_id, tick_functor, ports_list);
        },
        nb::arg("self"), nb::arg("action_id").none(), nb::arg("tick_functor").none(),
        nb::arg("ports_list").none());
}

// The registrations a new child receives: the engine's own list, or, where
// the child is started from a pickle, a copy without those that do not
// pickle (made before the start method was chosen, or added to the list by
// hand), each named in an error log: such a registration costs only the
// trees that use it.
nb::object registrations_for_child(nb::handle self, nb::dict g, nb::handle tree_id) {
    nb::object registrations = self.attr("action_registrations");
    if (!PyList_CheckExact(registrations.ptr())) return registrations;
    std::string how = start_method(g);
    if (how == "fork") return registrations;
    SetAsideError error;
    if (pickles(g, registrations, error)) return registrations;
    error.drop();
    nb::list kept;
    nb::object entries = nb::steal(PySequence_List(registrations.ptr()));
    if (!entries.is_valid()) throw nb::python_error();
    for (nb::handle entry : entries) {
        if (pickles(g, entry, error)) {
            kept.append(entry);
            continue;
        }
        nb::object action_id = nb::borrow(entry);
        if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) > 0)
            action_id = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        support::log(Level::Error, "行为树 " + support::to_text(tree_id) +
                                       " 的子进程不含动作节点 " + support::to_text(action_id) +
                                       "，它" + cannot_reach(how, error));
        error.drop();
    }
    return kept;
}

// After the start the host keeps only its own ends, the command pipe's
// writing end and the reply pipe's reading end: the child holds the others
// (a forked child copied them, any other child received them while it was
// started), so a tree costs the host two pipe ends, and a child that ends
// leaves its pipes with no other end.
void keep_own_ends(nb::handle commands, nb::handle replies) {
    commands.attr("_reader").attr("close")();
    replies.attr("_writer").attr("close")();
}

// Undoes what a failed create made, whatever failed (no room for a pipe, a
// start that raised, Ctrl-C): a child that was started is killed, waited for
// and closed (what multiprocessing keeps of it goes now, not when the error
// is dropped), and the new queues are closed. Their entries stay, as a
// failed create leaves them.
void discard_new_tree(nb::handle child, nb::handle commands, nb::handle replies) {
    if (child.is_valid() && !nb::object(child.attr("pid")).is_none()) {
        child.attr("kill")();
        child.attr("join")();
        child.attr("close")();
    }
    if (commands.is_valid()) close_queue(commands);
    if (replies.is_valid()) close_queue(replies);
}

// ---------------------------------------------------------------- at interpreter exit

double monotonic() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

bool try_lock(nb::handle engine, double timeout) {
    nb::object lock = engine.attr("_lock");
    nb::object got = timeout > 0 ? lock.attr("acquire")(true, timeout)
                                 : lock.attr("acquire")(false);
    return truthy(got);
}

// Ends the child of `tree_id` at interpreter exit, within the exit's shared
// deadline whatever it does. With the engine's lock (`locked`) the stop
// marker goes out and the child has until the deadline to end by itself
// (replies nobody waits for any more are drained meanwhile); a child still
// running then, or one whose engine's lock a thread holds inside a command
// that may never end, is terminated and, kExitTerminateGrace seconds later,
// killed. The tree is forgotten once the lock is held: a thread inside a
// command sees the child end and lets it go. Returns whether the lock is held.
bool end_tree_at_exit(nb::handle self, const EngineSetup &setup, nb::handle tree_id, bool locked) {
    Stopping t = stopping(self, setup, tree_id);
    int pause = static_cast<int>(kPollPause * 1000);
    auto quietly = [](auto &&step) {
        try {
            step();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    };
    if (locked) {
        quietly([&] { append_item(setup.globals, t.commands, nb::none()); });
        double until = monotonic() + engine::exit_wait_left();
        while (!t.ended && monotonic() < until) {
            bool moved = false;
            quietly([&] { moved = tend(t); });
            if (!moved && !t.ended) pause_ms(pause);
        }
    }
    if (!t.ended && alive(t.child)) {
        t.child.attr("terminate")();
        double until = monotonic() + engine::exit_wait_left(kExitTerminateGrace);
        while (alive(t.child) && monotonic() < until) pause_ms(pause);
        if (alive(t.child)) t.child.attr("kill")();
    }
    t.child.attr("join")(kExitTerminateGrace);
    if (!locked) locked = try_lock(self, kExitTerminateGrace);
    if (locked) quietly([&] { forget_tree(self, setup, tree_id); });
    return locked;
}

// stop_tree at interpreter exit: the engine's lock is waited for until the
// exit's deadline at most, then the tree is ended as above.
void stop_tree_at_exit(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    bool locked = try_lock(self, engine::exit_wait_left());
    engine::SetAsideError failed;
    try {
        self.attr("_check_tree_exists")(tree_id);
        locked = end_tree_at_exit(self, setup, tree_id, locked);
    } catch (nb::python_error &e) {
        failed.take(e);
    }
    if (locked) self.attr("_lock").attr("release")();
    if (failed) failed.rethrow();
    support::log(Level::Info, "行为树进程已停止: " + support::to_text(tree_id));
}

// The stop of an engine at interpreter exit, before multiprocessing waits
// for the children (a host that never stopped its trees still exits): its
// own stop_all_trees, when it holds trees. Trees that this left (an override
// that skips some, a failed stop_tree, a creation still under way in another
// thread) are ended all the same. The engine then keeps its lock: a daemon
// thread still calling it waits there until the process has ended.
void stop_engine_at_exit(nb::handle self, const EngineSetup &setup) {
    if (nb::len(trees_of(self, setup)) == 0) return;
    engine::SetAsideError failed;
    try {
        self.attr("stop_all_trees")();
    } catch (nb::python_error &e) {
        failed.take(e);
    }
    bool locked = try_lock(self, engine::exit_wait_left(kExitTerminateGrace));
    nb::object left = nb::steal(PySequence_List(trees_of(self, setup).ptr()));
    if (!left.is_valid()) throw nb::python_error();
    for (nb::handle tree_id : left) {
        // (A tree whose child has ended was stopped already, but could not
        // be forgotten while a thread inside a command held the lock.)
        bool running = alive(trees_of(self, setup)[tree_id]);
        locked = end_tree_at_exit(self, setup, tree_id, locked);
        if (running) support::log(Level::Info, "行为树进程已停止: " + support::to_text(tree_id));
    }
    if (failed) failed.rethrow();
}

}  // namespace

void init_engine(nb::handle self, const EngineSetup &setup) {
    nb::dict g = setup.globals;
    nb::setattr(self, setup.trees_attr, nb::dict());
    nb::setattr(self, "action_registrations", nb::list());
    nb::setattr(self, "command_queues", nb::dict());
    // The reply queue of each tree: a child that dies in the middle of a
    // reply costs only its own tree.
    nb::setattr(self, "result_queue", nb::dict());
    nb::setattr(self, "_lock", g["_RLock"]());
    nb::setattr(self, "_next_sequence", nb::int_(0));
    // The engine belongs to this process, and its trees are stopped at
    // interpreter exit.
    engine::register_engine(self, g["_stop_at_exit"]);
}

void add_engine_methods(nb::dict ns, const EngineSetup &setup) {
    nb::dict g = setup.globals;
    g["_stop_at_exit"] = nb::cpp_function(
        [setup](nb::handle self) { stop_engine_at_exit(self, setup); }, nb::arg("engine"),
        nb::name("_stop_at_exit"));

    ns["register_action_behavior"] = register_action_behavior_method(g);
    ns["register_action_class"] = register_action_class_method(g);

    ns["create_tree_from_text"] = method(
        "create_tree_from_text", "(self, xml_text, tree_id=None)",
        "Starts a child process that builds the tree from the XML text; returns\n"
        "the tree identifier at once (a bad tree is reported to the next command).",
        [setup](nb::handle self, nb::handle xml_text, nb::handle given_id) -> nb::object {
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::check_argument(given_id, "tree_id", ExpectedType::Str, /*allow_none=*/true);
            nb::dict g = setup.globals;
            check_owner(self);
            engine::refuse_start_at_exit(self);
            nb::object created = support::holding(self.attr("_lock"), [&] {
                nb::object trees = trees_of(self, setup);
                nb::object tree_id = nb::borrow(given_id);
                if (tree_id.is_none()) tree_id = str("tree_" + std::to_string(nb::len(trees)));
                if (holds(self, setup, tree_id)) {
                    support::log_and_raise(PyExc_ValueError,
                                           "行为树ID已存在: " + support::to_text(tree_id));
                }
                nb::object registrations = registrations_for_child(self, g, tree_id);
                nb::object queue, replies, child;
                SetAsideError failed;
                try {
                    queue = g["_PipeQueue"]();
                    replies = g["_PipeQueue"]();
                    self.attr("command_queues")[tree_id] = queue;
                    self.attr("result_queue")[tree_id] = replies;
                    using namespace nb::literals;
                    child = g["TreeProcess"]("tree_id"_a = tree_id, "xml_text"_a = xml_text,
                                             "action_registrations"_a = registrations,
                                             "command_queue"_a = queue, "result_queue"_a = replies);
                    child.attr("start")();
                    keep_own_ends(queue, replies);
                } catch (nb::python_error &e) {
                    failed.take(e);
                }
                if (failed) {
                    discard_new_tree(child, queue, replies);
                    failed.rethrow();
                }
                // A signal handler inside the start may have made a tree under
                // the same identifier: that one keeps it.
                if (holds(self, setup, tree_id)) {
                    discard_new_tree(child, queue, replies);
                    support::log_and_raise(PyExc_ValueError,
                                           "行为树ID已存在: " + support::to_text(tree_id));
                }
                trees[tree_id] = child;
                return tree_id;
            });
            support::log(Level::Info, "从XML文本创建行为树: " + support::to_text(created));
            return created;
        },
        nb::arg("self"), nb::arg("xml_text").none(), nb::arg("tree_id").none() = nb::none());

    ns["create_tree_from_file"] = create_tree_by_id_from_file_method(/*logged_file_errors=*/true);

    ns["_check_tree_exists"] = method(
        "_check_tree_exists", "(self, tree_id)",
        "Raises RuntimeError (logged) for an identifier the engine does not hold.",
        [setup](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            if (!holds(self, setup, tree_id))
                support::log_and_raise(PyExc_RuntimeError,
                                       "行为树未创建: " + support::to_text(tree_id));
        },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["get_tree_ids"] = method(
        "get_tree_ids", "(self)", "A new list of the identifiers held, in creation order.",
        [setup](nb::handle self) -> nb::object {
            nb::object keys = nb::steal(PySequence_List(trees_of(self, setup).ptr()));
            if (!keys.is_valid()) throw nb::python_error();
            return keys;
        },
        nb::arg("self"));

    ns["_send_command"] = method(
        "_send_command", "(self, tree_id, command_type, params=None)",
        "Sends one command to the tree's child and returns the payload of its\n"
        "reply; an \"error\" reply raises RuntimeError with the child's message.",
        [setup](nb::handle self, nb::handle tree_id, nb::handle command_type, nb::handle params) {
            return send_command(self, setup, tree_id, command_type, params);
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("command_type").none(),
        nb::arg("params").none() = nb::none());

    ns["stop_tree"] = method(
        "stop_tree", "(self, tree_id)",
        "Sends the stop marker, waits for the child to end and forgets the tree.",
        [setup](nb::handle self, nb::handle tree_id) { stop_tree(self, setup, tree_id); },
        nb::arg("self"), nb::arg("tree_id").none());

    ns["stop_all_trees"] = method(
        "stop_all_trees", "(self)", "Stops every tree, in creation order.",
        [setup](nb::handle self) {
            check_owner(self);
            nb::object ids = nb::steal(PySequence_List(trees_of(self, setup).ptr()));
            if (!ids.is_valid()) throw nb::python_error();
            // A tree stopped meanwhile (by a signal handler inside one of
            // these stops) is passed over.
            for (nb::handle tree_id : ids)
                if (holds(self, setup, tree_id)) self.attr("stop_tree")(tree_id);
            support::log(Level::Info, "所有行为树进程已停止");
        },
        nb::arg("self"));

    ns["__del__"] = method(
        "__del__", "(self)", "Stops every tree.",
        [](nb::handle self) {
            // A copy in another process has no trees of its own to stop; at
            // interpreter exit they have been stopped already.
            if (!engine::owned_here(self) || engine::exiting()) return;
            self.attr("stop_all_trees")();
        },
        nb::arg("self"));
}

// ---------------------------------------------------------------- command operations

nb::object finish(nb::object payload, Result result) {
    switch (result) {
    case Result::Payload: return payload;
    case Result::Nothing: return nb::none();
    case Result::Int: support::check_result(payload, ExpectedType::Int); break;
    case Result::List: support::check_result(payload, ExpectedType::List); break;
    case Result::Dict: support::check_result(payload, ExpectedType::Dict); break;
    }
    return payload;
}

nb::object command_method(const char *name, const char *type, Result result, const char *doc) {
    return method(
        name, "(self, tree_id)", doc,
        [type, result](nb::handle self, nb::handle tree_id) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            return finish(self.attr(VELTRAX_NAME("_send_command"))(tree_id, type), result);
        },
        nb::arg("self"), nb::arg("tree_id").none());
}

nb::object get_blackboard_data_method() {
    return method(
        "get_blackboard_data", "(self, tree_id, key)",
        "Returns a copy of the tree's root-blackboard entry `key`.",
        [](nb::handle self, nb::handle tree_id, nb::handle key) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            support::check_argument(key, "key", ExpectedType::Str);
            nb::dict params;
            params["key"] = key;
            return nb::object(
                self.attr(VELTRAX_NAME("_send_command"))(tree_id, "get_blackboard_data", params));
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("key").none());
}

nb::object set_blackboard_data_method() {
    return method(
        "set_blackboard_data", "(self, tree_id, key, value)",
        "Writes a copy of `value` into the tree's root-blackboard entry `key`.",
        [](nb::handle self, nb::handle tree_id, nb::handle key, nb::handle value) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            support::check_argument(key, "key", ExpectedType::Str);
            nb::dict params;
            params["key"] = key;
            params["value"] = value;
            self.attr(VELTRAX_NAME("_send_command"))(tree_id, "set_blackboard_data", params);
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("key").none(), nb::arg("value").none());
}

void add_blackboard_methods(nb::dict ns) {
    ns["get_tree_status"] = command_method(
        "get_tree_status", "get_tree_status", Result::Dict,
        "Returns the tree's status map: is_running, root_node, node_count.");
    ns["get_blackboard_data"] = get_blackboard_data_method();
    ns["set_blackboard_data"] = set_blackboard_data_method();
    ns["get_all_blackboard_data"] = command_method(
        "get_all_blackboard_data", "get_all_blackboard_data", Result::Dict,
        "Returns a copy of every root-blackboard entry.");
}

}  // namespace veltrax::engine::process
