// The side of the threads that call a WorkerEngine: the engine's operations,
// the hand-over of a command to a tree's worker and the wait for its reply,
// stopping trees, and the stop of an engine's trees at interpreter exit.

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "modules/engine/worker_engine/internal.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/engine/registry.h"
#include "support/logging.h"
#include "support/objects.h"
#include "support/text.h"
#include "support/unwind_safe.h"

namespace veltrax::worker_engine {

namespace {

const char *const kEnded = "行为树线程已结束";
const char *const kOwnWorker = "不能在行为树自己的线程中向它发送命令";

// The longest a caller waits for a reply at one go. An interrupt (Ctrl-C)
// is handled only by the main thread, and a wait without a time limit there
// is not cut short when the signal happens to reach another thread: the
// caller looks again after each slice, so a pending interrupt is raised.
constexpr double kWaitSlice = 0.05;

nb::handle wait_slice() {
    static PyObject *slice = support::own(PyFloat_FromDouble(kWaitSlice)).release().ptr();
    return slice;
}

bool has_ended(nb::handle record) {
    nb::object ended = optional_item(record, VELTRAX_NAME("ended"));
    return ended.is_valid() && truthy(ended);
}

// ---------------------------------------------------------------- the hand-over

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
                    support::call_method(cond, VELTRAX_NAME("wait"), wait_slice());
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
            unpack_three(reply, reply_type, reply_id, payload);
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

}  // namespace

nb::object send_command(nb::handle self, nb::handle tree_id, nb::handle command_type,
                        nb::handle params, nb::dict g) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(command_type, "command_type", ExpectedType::Str);
    support::check_argument(params, "params", ExpectedType::Dict, /*allow_none=*/true);
    engine::check_owner(self);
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
            support::log_and_raise(PyExc_RuntimeError, failure(engine::kNestedCommandMessage));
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

// ---------------------------------------------------------------- engine operations

namespace {

// The stop of an engine at interpreter exit (a host that never called
// stop_all_trees still exits): its own stop_all_trees, when it holds trees.
// It runs once the interpreter has waited for the host's non-daemon threads,
// so a host thread still driving trees after the main thread has returned
// keeps them until it ends; the workers themselves run as daemon threads,
// which the interpreter does not wait for. Nothing here starts a thread.
PyObject *stop_at_exit(PyObject *, PyObject *self) {
    return support::guarded([&] {
        if (truthy(nb::handle(self).attr("trees"))) nb::handle(self).attr("stop_all_trees")();
        return nb::none();
    });
}

PyMethodDef stop_at_exit_def = {"_stop_at_exit", stop_at_exit, METH_O,
                                "Stops a WorkerEngine's trees at interpreter exit."};

nb::handle exit_stop() {
    static PyObject *made =
        support::own(PyCFunction_New(&stop_at_exit_def, nullptr)).release().ptr();
    return made;
}

}  // namespace

void init_engine(nb::handle self, nb::dict g) {
    nb::setattr(self, "factory", g["BehaviorTreeFactory"]());
    nb::setattr(self, "trees", nb::dict());
    nb::setattr(self, "action_registrations", nb::list());
    engine::register_engine(self, exit_stop());
    support::log(Level::Info, "初始化线程引擎");
}

nb::object create_tree_from_text(nb::handle self, nb::handle xml_text, nb::handle tree_id,
                                 nb::dict g) {
    support::check_argument(xml_text, "xml_text", ExpectedType::Str);
    support::check_argument(tree_id, "tree_id", ExpectedType::Str, /*allow_none=*/true);
    engine::check_owner(self);
    engine::refuse_start_at_exit(self);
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
        support::log_and_raise(PyExc_ValueError, "行为树ID " + support::to_text(id) + " 已存在");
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
        nb::object body = nb::steal(PyCFunction_NewEx(&worker_body_def, state.ptr(), nullptr));
        if (!body.is_valid()) throw nb::python_error();
        using namespace nb::literals;
        nb::object thread = threading.attr("Thread")("target"_a = body,
                                                     "args"_a = nb::make_tuple(id, xml_text));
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
}

void check_tree_exists(nb::handle self, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    int held = PySequence_Contains(self.attr(VELTRAX_NAME("trees")).ptr(), tree_id.ptr());
    if (held < 0) throw nb::python_error();
    if (!held) {
        support::log_and_raise(PyExc_ValueError,
                               "行为树ID " + support::to_text(tree_id) + " 不存在");
    }
}

nb::object get_tree_ids(nb::handle self) {
    nb::object ids = nb::steal(PySequence_List(self.attr("trees").ptr()));
    if (!ids.is_valid()) throw nb::python_error();
    return ids;
}

// ---------------------------------------------------------------- command operations

namespace {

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

}  // namespace

nb::object tick_once(nb::handle self, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    return send(self, tree_id, VELTRAX_NAME("tick_once"));
}

nb::object tick_until_failure(nb::handle self, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    return send_checked(self, tree_id, VELTRAX_NAME("tick_until_failure"), ExpectedType::Int);
}

nb::object tick_until_success(nb::handle self, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    return send_checked(self, tree_id, VELTRAX_NAME("tick_until_success"), ExpectedType::Int);
}

nb::object tick_n_times(nb::handle self, nb::handle tree_id, nb::handle n) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(n, "n", ExpectedType::Int);
    return send_checked(self, tree_id, VELTRAX_NAME("tick_n_times"), ExpectedType::List,
                        {{VELTRAX_NAME("n"), n}});
}

nb::object get_tree_status(nb::handle self, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    return send_checked(self, tree_id, VELTRAX_NAME("get_status"), ExpectedType::Dict);
}

nb::object get_blackboard_data(nb::handle self, nb::handle tree_id, nb::handle key) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(key, "key", ExpectedType::Str);
    return send(self, tree_id, VELTRAX_NAME("get_blackboard_data"), {{VELTRAX_NAME("key"), key}});
}

void set_blackboard_data(nb::handle self, nb::handle tree_id, nb::handle key, nb::handle value) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    support::check_argument(key, "key", ExpectedType::Str);
    send(self, tree_id, VELTRAX_NAME("set_blackboard_data"),
         {{VELTRAX_NAME("key"), key}, {VELTRAX_NAME("value"), value}});
}

nb::object get_all_blackboard_data(nb::handle self, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    return send_checked(self, tree_id, VELTRAX_NAME("get_all_blackboard_data"), ExpectedType::Dict);
}

void reset_tree(nb::handle self, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    send(self, tree_id, VELTRAX_NAME("reset"));
}

// ---------------------------------------------------------------- stopping

namespace {

// Whether stop_tree can wait for `thread`: there is one, it has been started
// and it is not the calling thread (a finaliser or a tick running on the
// tree's own worker).
bool joinable(nb::handle thread, nb::dict g) {
    if (thread.is_none()) return false;
    if (thread.attr("ident").is_none()) return false;
    return !thread.is(g["threading"].attr("current_thread")());
}

}  // namespace

void stop_tree(nb::handle self, nb::handle tree_id, nb::dict g) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    engine::check_owner(self);
    self.attr("_check_tree_exists")(tree_id);
    nb::object trees = self.attr("trees");
    nb::object record = item(trees, tree_id);
    nb::object cond = item(record, VELTRAX_NAME("cond"));
    nb::object command_box = item(record, VELTRAX_NAME("command"));
    nb::object thread = item(record, VELTRAX_NAME("thread"));
    // At interpreter exit a worker busy in a long command is given up once
    // the shared deadline has passed; otherwise stop_tree waits as long as
    // it takes.
    double left = engine::exit_wait_left();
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
            left = engine::exit_wait_left();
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

void stop_all_trees(nb::handle self) {
    nb::object ids = nb::steal(PySequence_List(self.attr("trees").ptr()));
    if (!ids.is_valid()) throw nb::python_error();
    for (nb::handle id : ids) self.attr("stop_tree")(id);
    support::log(Level::Info, "停止所有行为树");
}

void release_engine(nb::handle self) {
    // A forked copy leaves the trees to the process that made them; at
    // interpreter exit they have been stopped already.
    if (engine::owned_here(self) && !engine::exiting()) self.attr("stop_all_trees")();
}

}  // namespace veltrax::worker_engine
