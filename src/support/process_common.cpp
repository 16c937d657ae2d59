#include "support/process_common.h"

#include <string>

namespace veltrax::engine::process {

using support::ExpectedType;
using support::Level;

namespace {

// Pause of both sides' polling.
constexpr double kPollPause = 0.01;
// Exit priority of an engine's stop at interpreter exit: above that of the
// queues' own close (10), so that the stop markers still reach the children,
// and above 0, so that it runs before multiprocessing joins its children.
constexpr int kExitPriority = 20;

bool truthy(nb::handle value) {
    int set = PyObject_IsTrue(value.ptr());
    if (set < 0) throw nb::python_error();
    return set != 0;
}

nb::object str(const std::string &text) {
    nb::object s = nb::steal(support::python_text(text));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

// `a, b, c = entry`, with the interpreter's own messages.
void unpack_three(nb::handle entry, nb::object out[3]) {
    PyObject *it = PyObject_GetIter(entry.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            support::raise(PyExc_TypeError,
                           "cannot unpack non-iterable " + support::type_name(entry) + " object");
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            support::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                                 std::to_string(i) + ")");
        }
        out[i] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        support::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// __reduce__ of the wrapper of a pickled item: the wrapper is the tuple
// (pickle.loads, (data,)) itself, so the receiver calls loads(data).
PyObject *pickled_reduce(PyObject *, PyObject *self) { return PySequence_Tuple(self); }

PyMethodDef pickled_reduce_def = {"__reduce__", (PyCFunction) pickled_reduce, METH_O,
                                  "The pickled item, restored by pickle.loads."};

// The receiving side of a pickled item: `restore(data, sequence, ...)`
// unpickles the item; the sequence number of the command it belongs to is
// kept with it.
bool restore_arguments(const char *name, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, expected, nargs);
    return false;
}

// In a child: `_command(data, sequence, command_type)`, a command. Its
// sequence number goes to the module's `_sequence`, for the reply (commands
// are taken one at a time). A command whose parameters cannot be unpickled
// here (a value of a class this process cannot import, say) becomes a
// command without parameters, and the error is left in `_undelivered` for
// the command loop to answer with.
PyObject *restore_command(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (!restore_arguments("_command", nargs, 3)) return nullptr;
    PyObject *g = PyModule_GetDict(module);   // borrowed
    PyObject *loads = PyDict_GetItemString(g, "_loads");
    if (!loads) {
        PyErr_SetString(PyExc_RuntimeError, "the module has no _loads");
        return nullptr;
    }
    if (PyDict_SetItemString(g, "_sequence", args[1]) < 0) return nullptr;
    PyObject *item = PyObject_CallOneArg(loads, args[0]);
    if (item || !PyErr_ExceptionMatches(PyExc_Exception)) return item;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    int stored = PyDict_SetItemString(g, "_undelivered", value ? value : Py_None);
    Py_XDECREF(value);
    if (stored < 0) return nullptr;
    PyObject *params = PyDict_New();
    if (!params) return nullptr;
    PyObject *command = Py_BuildValue("{sOsN}", "type", args[2], "params", params);
    return command;
}

// In the parent: a reply, as a tuple that carries its command's sequence
// number in its attribute `sequence`.
PyObject *restore_reply(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (!restore_arguments("_reply", nargs, 2)) return nullptr;
    PyObject *g = PyModule_GetDict(module);   // borrowed
    PyObject *loads = PyDict_GetItemString(g, "_loads");
    PyObject *reply_type = PyDict_GetItemString(g, "_Reply");
    if (!loads || !reply_type) {
        PyErr_SetString(PyExc_RuntimeError, "the module has no _loads or _Reply");
        return nullptr;
    }
    PyObject *item = PyObject_CallOneArg(loads, args[0]);
    if (!item) return nullptr;
    PyObject *reply = PyObject_CallOneArg(reply_type, item);
    Py_DECREF(item);
    if (!reply) return nullptr;
    if (PyObject_SetAttrString(reply, "sequence", args[1]) < 0) {
        Py_DECREF(reply);
        return nullptr;
    }
    return reply;
}

PyMethodDef restore_command_def = {"_command", (PyCFunction) (void (*)(void)) restore_command,
                                   METH_FASTCALL,
                                   "_command(data, sequence, command_type): a command, unpickled."};
PyMethodDef restore_reply_def = {"_reply", (PyCFunction) (void (*)(void)) restore_reply,
                                 METH_FASTCALL, "_reply(data, sequence): a reply, unpickled."};

// Puts `reply` (result type, the TreeProcess's tree_id read now, payload) on
// the result queue, pickled first, with the sequence number of the command
// being served (None for a reply no command asked for).
void put_reply(nb::handle self, nb::dict g, const char *type, nb::handle payload) {
    nb::object reply = nb::make_tuple(type, self.attr("tree_id"), payload);
    self.attr("result_queue").attr("put")(packed(g, reply, "_reply", g["_sequence"]));
}

// Puts the "error" reply with `message`.
void put_error(nb::handle self, nb::dict g, const std::string &message) {
    put_reply(self, g, "error", str(message));
}

// The child's command loop: serves commands until the stop marker, a served
// "stop", or the end of the process that started it.
//
// The parent is watched two ways: the operating-system parent (a fork or
// spawn child is reparented when the host ends), and multiprocessing's
// record of the starting process, whose sentinel closes when it ends (a
// forkserver child's operating-system parent is the fork server, which
// outlives the host while children hold it open).
void serve_commands(nb::handle self, nb::dict g, nb::handle parent_pid) {
    nb::object getppid = g["os"].attr("getppid");
    nb::object starter = g["multiprocessing"].attr("parent_process")();
    for (;;) {
        if (!truthy(self.attr(VELTRAX_NAME("running")))) return;
        if (!getppid().equal(parent_pid)) return;
        if (!starter.is_none() && !truthy(starter.attr(VELTRAX_NAME("is_alive"))())) return;
        nb::object queue = self.attr(VELTRAX_NAME("command_queue"));
        if (truthy(queue.attr(VELTRAX_NAME("empty"))())) {
            g[VELTRAX_NAME("time")].attr(VELTRAX_NAME("sleep"))(kPollPause);
            continue;
        }
        g[VELTRAX_NAME("_sequence")] = nb::none();
        g[VELTRAX_NAME("_undelivered")] = nb::none();
        nb::object item = queue.attr(VELTRAX_NAME("get"))();
        if (item.is_none()) return;
        nb::object undelivered = g[VELTRAX_NAME("_undelivered")];
        if (!undelivered.is_none()) {
            // Answered like a command whose parameters failed.
            std::string message = "处理命令 " + support::to_text(item[VELTRAX_NAME("type")]) +
                                  " 时发生错误: " + support::to_text(undelivered);
            support::log(Level::Error, message);
            put_error(self, g, message);
            continue;
        }
        self.attr(VELTRAX_NAME("_process_command"))(item);
    }
}

void run_child(nb::handle self, const ChildSetup &setup) {
    nb::dict g = setup.globals;
    nb::object parent_pid = g["os"].attr("getppid")();
    try {
        nb::object engine = g[setup.engine_class]();
        nb::setattr(self, "engine", engine);
        nb::object registrations = self.attr("action_registrations");
        nb::object iter = nb::steal(PyObject_GetIter(registrations.ptr()));
        if (!iter.is_valid()) throw nb::python_error();
        while (PyObject *entry = PyIter_Next(iter.ptr())) {
            nb::object held = nb::steal(entry);
            nb::object parts[3];
            unpack_three(held, parts);
            engine.attr("register_action_behavior")(parts[0], parts[1], parts[2]);
        }
        if (PyErr_Occurred()) throw nb::python_error();
        engine.attr("create_tree_from_text")(self.attr("xml_text"));
        support::log(Level::Info,
                     "行为树进程 " + support::to_text(self.attr("tree_id")) + " 已创建行为树");
        serve_commands(self, g, parent_pid);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {
            if (setup.before_return) {
                // Leaving through an interrupt or exit request: the inner
                // engine is still ended in order, and the request wins.
                e.restore();
                PyObject *type, *value, *traceback;
                PyErr_Fetch(&type, &value, &traceback);
                try {
                    setup.before_return(self);
                } catch (nb::python_error &inner) {
                    inner.discard_as_unraisable("ending a tree process");
                }
                PyErr_Restore(type, value, traceback);
                throw nb::python_error();
            }
            throw;
        }
        std::string message = "行为树进程 " + support::to_text(self.attr("tree_id")) +
                              " 发生错误: " + support::to_text(support::error_value(e));
        support::log(Level::Error, message);
        g["_sequence"] = nb::none();   // no command asked for this one
        put_error(self, g, message);
    }
    if (setup.before_return) setup.before_return(self);
}

void process_command(nb::handle self, nb::handle command, const ChildSetup &setup) {
    support::check_argument(command, "command", ExpectedType::Dict);
    nb::dict map = nb::borrow<nb::dict>(command);
    PyObject *found = PyDict_GetItemWithError(map.ptr(), VELTRAX_NAME("type").ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    nb::object cmd_type = found ? nb::borrow(found) : nb::none();
    found = PyDict_GetItemWithError(map.ptr(), VELTRAX_NAME("params").ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    nb::object cmd_params = found ? nb::borrow(found) : nb::object(nb::dict());
    try {
        for (const CommandRow &row : setup.rows) {
            if (!cmd_type.equal(nb::str(row.type))) continue;
            nb::object payload = row.run(self, cmd_params);
            put_reply(self, setup.globals, row.type, payload);
            return;
        }
        if (cmd_type.equal(nb::str("stop"))) {
            nb::setattr(self, "running", nb::bool_(false));
            put_reply(self, setup.globals, "stop", nb::none());
            return;
        }
        std::string message = "未知命令类型: " + support::to_text(cmd_type);
        support::log(Level::Error, message);
        put_error(self, setup.globals, message);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = "处理命令 " + support::to_text(cmd_type) +
                              " 时发生错误: " + support::to_text(support::error_value(e));
        support::log(Level::Error, message);
        put_error(self, setup.globals, message);
    }
}

// ---------------------------------------------------------------- parent side

nb::object trees_of(nb::handle self, const EngineSetup &setup) {
    return self.attr(setup.trees_attr);
}

bool holds(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    int held = PySequence_Contains(trees_of(self, setup).ptr(), tree_id.ptr());
    if (held < 0) throw nb::python_error();
    return held != 0;
}

// A reply taken for another tree: kept for that tree's next wait while the
// engine holds the tree, dropped otherwise.
void keep_for_other(nb::handle self, const EngineSetup &setup, nb::handle tree_id,
                    nb::handle reply) {
    if (!holds(self, setup, tree_id)) return;
    nb::dict kept = nb::borrow<nb::dict>(self.attr("_kept_replies"));
    PyObject *list = PyDict_GetItemWithError(kept.ptr(), tree_id.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::list fresh;
        kept[tree_id] = fresh;
        list = fresh.ptr();
    }
    if (PyList_Append(list, reply.ptr()) < 0) throw nb::python_error();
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
    unpack_three(reply, parts);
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

// The parent's wait for the reply to `command_type` of `tree_id`, whose
// child is `child`: replies kept for the tree first, then the result queue,
// polled with a pause on every pass that does not end the wait. When the
// queue is empty and the child has ended, no reply can come any more.
Verdict wait_reply(nb::handle self, const EngineSetup &setup, nb::handle tree_id,
                   nb::handle command_type, nb::handle sequence, nb::handle child) {
    nb::dict g = setup.globals;
    nb::dict kept = nb::borrow<nb::dict>(self.attr("_kept_replies"));
    for (;;) {
        PyObject *mine = PyDict_GetItemWithError(kept.ptr(), tree_id.ptr());
        if (!mine && PyErr_Occurred()) throw nb::python_error();
        if (mine) {
            nb::object list = nb::borrow(mine);
            while (PyList_GET_SIZE(list.ptr()) > 0) {
                nb::object reply = nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
                if (PyList_SetSlice(list.ptr(), 0, 1, nullptr) < 0) throw nb::python_error();
                Verdict v = judge(command_type, sequence, reply);
                if (v.outcome != Verdict::Wait) return v;
            }
            PyDict_DelItem(kept.ptr(), tree_id.ptr());
        }
        nb::object queue = self.attr(VELTRAX_NAME("result_queue"));
        if (!truthy(queue.attr(VELTRAX_NAME("empty"))())) {
            nb::object reply = queue.attr(VELTRAX_NAME("get"))();
            nb::object parts[3];
            unpack_three(reply, parts);
            if (parts[1].equal(tree_id)) {
                Verdict v = judge(command_type, sequence, reply);
                if (v.outcome != Verdict::Wait) return v;
            } else {
                keep_for_other(self, setup, parts[1], reply);
            }
        } else if (!truthy(child.attr(VELTRAX_NAME("is_alive"))()) &&
                   truthy(queue.attr(VELTRAX_NAME("empty"))())) {
            // Everything the child sent is in the queue once it has ended.
            support::log_and_raise(PyExc_RuntimeError,
                                   "行为树进程已结束: " + support::to_text(tree_id));
        }
        g[VELTRAX_NAME("time")].attr(VELTRAX_NAME("sleep"))(kPollPause);
    }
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
    HeldLock lock(self.attr("_lock"));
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
    nb::object item = packed(setup.globals, command, "_command", sequence, command_type);
    nb::object child = trees_of(self, setup)[tree_id];
    self.attr("command_queues")[tree_id].attr("put")(item);
    Verdict v = wait_reply(self, setup, tree_id, command_type, sequence, child);
    lock.release();
    if (v.outcome == Verdict::Error) raise_child_error(v.payload);
    return v.payload;
}

// Takes every reply now in the result queue after the child of `tree_id`
// has ended: its own are dropped (no command of it waits any more, and a
// tree created later under the same identifier must never see them), the
// others are kept for their trees.
void drain_replies(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    nb::object queue = self.attr("result_queue");
    while (!truthy(queue.attr("empty")())) {
        nb::object reply = queue.attr("get")();
        nb::object parts[3];
        unpack_three(reply, parts);
        if (!parts[1].equal(tree_id)) keep_for_other(self, setup, parts[1], reply);
    }
}

void stop_tree(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    HeldLock lock(self.attr("_lock"));
    self.attr("_check_tree_exists")(tree_id);
    self.attr("command_queues")[tree_id].attr("put")(nb::none());
    trees_of(self, setup)[tree_id].attr("join")();
    drain_replies(self, setup, tree_id);
    if (PyObject_DelItem(trees_of(self, setup).ptr(), tree_id.ptr()) < 0) throw nb::python_error();
    if (PyObject_DelItem(self.attr("command_queues").ptr(), tree_id.ptr()) < 0)
        throw nb::python_error();
    nb::dict kept = nb::borrow<nb::dict>(self.attr("_kept_replies"));
    if (PyDict_Contains(kept.ptr(), tree_id.ptr()) == 1) PyDict_DelItem(kept.ptr(), tree_id.ptr());
    lock.release();
    support::log(Level::Info, "行为树进程已停止: " + support::to_text(tree_id));
}

// Whether this process is the one that created the engine: a forked child
// holds a copy of its parent's engines and must never stop their trees.
bool in_owner_process(nb::handle self, nb::dict g) {
    PyObject *owner = PyObject_GetAttrString(self.ptr(), "_owner_pid");
    if (!owner) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return true;
    }
    nb::object held = nb::steal(owner);
    return g["os"].attr("getpid")().equal(held);
}

}  // namespace

// ---------------------------------------------------------------- module

void install(nb::module_ &m, const char *inner_module, const char *inner_engine) {
    support::set_log_module(m);
    m.attr("logger") = support::import_attr("loguru", "logger");
    m.attr("os") = nb::module_::import_("os");
    m.attr("time") = nb::module_::import_("time");
    m.attr("multiprocessing") = nb::module_::import_("multiprocessing");
    nb::object pickler = support::import_attr("multiprocessing.reduction", "ForkingPickler");
    m.attr("_dumps") = pickler.attr("dumps");
    m.attr("_loads") = support::import_attr("pickle", "loads");
    m.attr("_Finalize") = support::import_attr("multiprocessing.util", "Finalize");
    m.attr("_weakref") = support::import_attr("weakref", "ref");
    m.attr("_RLock") = support::import_attr("threading", "RLock");

    nb::dict ns;
    ns["__slots__"] = nb::tuple();
    nb::object reduce = nb::steal(PyCFunction_New(&pickled_reduce_def, nullptr));
    if (!reduce.is_valid()) throw nb::python_error();
    nb::object bound = nb::steal(PyInstanceMethod_New(reduce.ptr()));
    if (!bound.is_valid()) throw nb::python_error();
    ns["__reduce__"] = bound;
    nb::handle tuple_type = (PyObject *) &PyTuple_Type;
    m.attr("_Pickled") = support::make_class(m, "_Pickled", nb::make_tuple(tuple_type), ns,
                                             "An item pickled by its sender.");
    m.attr("_Reply") = support::make_class(m, "_Reply", nb::make_tuple(tuple_type), nb::dict(),
                                           "A reply, with its command's sequence number.");
    m.attr("_sequence") = nb::none();
    m.attr("_undelivered") = nb::none();
    for (PyMethodDef *def : {&restore_command_def, &restore_reply_def}) {
        nb::object f = nb::steal(PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr()));
        if (!f.is_valid()) throw nb::python_error();
        m.attr(def->ml_name) = f;
    }

    nb::object core = nb::module_::import_("veltrax.core");
    m.attr("NodeStatus") = core.attr("NodeStatus");
    m.attr("TreeNode") = core.attr("TreeNode");
    m.attr("SimpleStepNode") = support::import_attr("veltrax.nodes.step_node", "SimpleStepNode");
    m.attr(inner_engine) = support::import_attr(inner_module, inner_engine);
}

nb::object packed(nb::dict g, nb::handle item, const char *restore, nb::handle sequence,
                  nb::handle label) {
    nb::object view = g[VELTRAX_NAME("_dumps")](item);
    nb::object data = nb::steal(PyBytes_FromObject(view.ptr()));
    if (!data.is_valid()) throw nb::python_error();
    nb::object args = label.is_valid() ? nb::make_tuple(data, sequence, label)
                                       : nb::make_tuple(data, sequence);
    return g[VELTRAX_NAME("_Pickled")](nb::make_tuple(g[restore], args));
}

// ---------------------------------------------------------------- child side

void define_tree_process(nb::module_ &m, const ChildSetup &setup, const char *doc) {
    nb::dict ns;
    nb::dict g = setup.globals;
    ns["__init__"] = method(
        "__init__", "(self, tree_id, xml_text, action_registrations, command_queue, result_queue)",
        "Records what the child needs; the tree is built in the child by run().",
        [g](nb::handle self, nb::handle tree_id, nb::handle xml_text, nb::handle registrations,
            nb::handle command_queue, nb::handle result_queue) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::check_argument(registrations, "action_registrations", ExpectedType::List);
            nb::handle super_type = (PyObject *) &PySuper_Type;
            super_type(g["TreeProcess"], self).attr("__init__")();
            nb::setattr(self, "tree_id", tree_id);
            nb::setattr(self, "xml_text", xml_text);
            nb::setattr(self, "action_registrations", registrations);
            nb::setattr(self, "command_queue", command_queue);
            nb::setattr(self, "result_queue", result_queue);
            nb::setattr(self, "engine", nb::none());
            nb::setattr(self, "running", nb::bool_(true));
            support::log(Level::Info, "初始化行为树进程: " + support::to_text(tree_id));
        },
        nb::arg("self"), nb::arg("tree_id").none(), nb::arg("xml_text").none(),
        nb::arg("action_registrations").none(), nb::arg("command_queue").none(),
        nb::arg("result_queue").none());

    ns["run"] = method(
        "run", "(self)",
        "The child's main routine: builds the inner engine and the tree, then\n"
        "serves commands until the stop marker.",
        [setup](nb::handle self) { run_child(self, setup); }, nb::arg("self"));

    ns["_process_command"] = method(
        "_process_command", "(self, command)",
        "Serves one command and puts exactly one reply on the result queue.",
        [setup](nb::handle self, nb::handle command) { process_command(self, command, setup); },
        nb::arg("self"), nb::arg("command").none());

    nb::object base = m.attr("multiprocessing").attr("Process");
    m.attr("TreeProcess") = support::make_class(m, "TreeProcess", nb::make_tuple(base), ns, doc);
}

// ---------------------------------------------------------------- parent side

void init_engine(nb::handle self, const EngineSetup &setup) {
    nb::dict g = setup.globals;
    nb::setattr(self, setup.trees_attr, nb::dict());
    nb::setattr(self, "action_registrations", nb::list());
    nb::setattr(self, "command_queues", nb::dict());
    nb::setattr(self, "result_queue", g["multiprocessing"].attr("Queue")());
    nb::setattr(self, "_lock", g["_RLock"]());
    nb::setattr(self, "_kept_replies", nb::dict());
    nb::setattr(self, "_next_sequence", nb::int_(0));
    nb::setattr(self, "_owner_pid", g["os"].attr("getpid")());
    // The engine's trees are stopped at interpreter exit, before
    // multiprocessing waits for the children: a host that never stops them
    // can still exit. The hook holds the engine only weakly, and leaves an
    // engine without trees alone.
    const char *trees_attr = setup.trees_attr;
    nb::object stop_at_exit = nb::cpp_function(
        [g, trees_attr](nb::handle ref) {
            nb::object engine = ref();
            if (engine.is_none() || !in_owner_process(engine, g)) return;
            if (nb::len(nb::object(engine.attr(trees_attr))) == 0) return;
            engine.attr("stop_all_trees")();
        },
        nb::name("_stop_at_exit"));
    using namespace nb::literals;
    g["_Finalize"](self, stop_at_exit, "args"_a = nb::make_tuple(g["_weakref"](self)),
                   "exitpriority"_a = kExitPriority);
}

void add_engine_methods(nb::dict ns, const EngineSetup &setup) {
    nb::dict g = setup.globals;

    ns["register_action_behavior"] = keep_registration_method();
    ns["register_action_class"] = register_action_class_method(g);

    ns["create_tree_from_text"] = method(
        "create_tree_from_text", "(self, xml_text, tree_id=None)",
        "Starts a child process that builds the tree from the XML text; returns\n"
        "the tree identifier at once (a bad tree is reported to the next command).",
        [setup](nb::handle self, nb::handle xml_text, nb::handle given_id) -> nb::object {
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::check_argument(given_id, "tree_id", ExpectedType::Str, /*allow_none=*/true);
            nb::dict g = setup.globals;
            HeldLock lock(self.attr("_lock"));
            nb::object trees = trees_of(self, setup);
            nb::object tree_id = nb::borrow(given_id);
            if (tree_id.is_none()) tree_id = str("tree_" + std::to_string(nb::len(trees)));
            if (holds(self, setup, tree_id)) {
                support::log_and_raise(PyExc_ValueError,
                                       "行为树ID已存在: " + support::to_text(tree_id));
            }
            nb::object queue = g["multiprocessing"].attr("Queue")();
            self.attr("command_queues")[tree_id] = queue;
            using namespace nb::literals;
            nb::object child = g["TreeProcess"](
                "tree_id"_a = tree_id, "xml_text"_a = xml_text,
                "action_registrations"_a = self.attr("action_registrations"),
                "command_queue"_a = queue, "result_queue"_a = self.attr("result_queue"));
            child.attr("start")();
            trees[tree_id] = child;
            lock.release();
            support::log(Level::Info, "从XML文本创建行为树: " + support::to_text(tree_id));
            return tree_id;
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
            nb::object ids = nb::steal(PySequence_List(trees_of(self, setup).ptr()));
            if (!ids.is_valid()) throw nb::python_error();
            for (nb::handle tree_id : ids) self.attr("stop_tree")(tree_id);
            support::log(Level::Info, "所有行为树进程已停止");
        },
        nb::arg("self"));

    ns["__del__"] = method(
        "__del__", "(self)", "Stops every tree.",
        [g](nb::handle self) {
            if (!in_owner_process(self, g)) return;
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

CommandRow call_row(const char *type, const char *method, bool keep_result) {
    return {type, [method, keep_result](nb::handle self, nb::handle) -> nb::object {
                nb::object result = self.attr("engine").attr(method)();
                return keep_result ? result : nb::none();
            }};
}

void add_shared_rows(std::vector<CommandRow> &rows) {
    rows.push_back(call_row("get_tree_status", "get_tree_status"));
    rows.push_back({"get_blackboard_data", [](nb::handle self, nb::handle params) -> nb::object {
                        nb::object key = params.attr("get")("key", nb::none());
                        return self.attr("engine").attr("get_blackboard_data")(key);
                    }});
    rows.push_back({"set_blackboard_data", [](nb::handle self, nb::handle params) -> nb::object {
                        nb::object key = params.attr("get")("key", nb::none());
                        nb::object value = params.attr("get")("value", nb::none());
                        self.attr("engine").attr("set_blackboard_data")(key, value);
                        return nb::none();
                    }});
    rows.push_back(call_row("get_all_blackboard_data", "get_all_blackboard_data"));
    rows.push_back(call_row("reset_tree", "reset_tree", /*keep_result=*/false));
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
