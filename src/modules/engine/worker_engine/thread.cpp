// The worker thread's side of WorkerEngine: the thread's body, its routine
// (build the SerialEngine and the tree, then serve commands until the stop
// marker) and the dispatcher that runs one command.

#include <string>

#include "modules/engine/worker_engine/internal.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/logging.h"
#include "support/objects.h"
#include "support/text.h"
#include "support/unwind_safe.h"

namespace veltrax::worker_engine {

thread_local PyObject *t_served_record = nullptr;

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

namespace {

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

}  // namespace

PyMethodDef worker_body_def = {
    "_run_tree", (PyCFunction) (void (*)(void)) worker_body, METH_FASTCALL | METH_KEYWORDS,
    "_run_tree(tree_id, xml_text)\n--\n\n"
    "Body of a tree's worker thread: the engine's _run_tree, after which the\n"
    "worker counts as ended."};

namespace {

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

}  // namespace

void run_tree(nb::handle self, nb::handle tree_id, nb::handle xml_text, nb::dict g) {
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
            unpack_three(registration, action_id, tick, ports);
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

void process_command(nb::handle self, nb::handle serial, nb::handle command, nb::handle tree_id,
                     nb::handle result) {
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

}  // namespace veltrax::worker_engine
