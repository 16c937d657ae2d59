// The child's side of the process engines: the TreeProcess class, whose
// start() launches the child with the host's interrupt held back and the
// host's log choices recorded, whose run() builds the inner engine and the
// tree in the child and serves commands until the stop marker, the command
// dispatch, the watch that ends a child whose parent has gone, and the
// child's part in its own end.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/capi.h"
#include "support/checks.h"
#include "support/classes.h"
#include "support/engine/process/internal.h"
#include "support/engine/registry.h"
#include "support/logging.h"
#include "support/objects.h"
#include "support/text.h"

namespace veltrax::engine::process {

using support::ExpectedType;
using support::Level;

namespace {

// Pause of a child's watch of its parent (milliseconds).
constexpr int kWatchPause = 100;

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

// Ends this process at once, without a word, when the process that started
// it has ended (also in the middle of a tick, which the command loop could
// not interrupt). Two signs are watched: the operating-system parent (a fork
// or spawn child is reparented when the host ends) and the sentinel of the
// starting process (readable once it has ended; a forkserver child's
// operating-system parent is the fork server). The watch is a thread of the
// operating system that never touches the interpreter, so it neither needs
// the interpreter lock nor holds up the child's own end.
void watch_parent(nb::dict g) {
    nb::object parent = g[VELTRAX_NAME("multiprocessing")].attr("parent_process")();
    if (parent.is_none()) return;   // not a child of multiprocessing
    int sentinel = -1;
    try {
        long fd = PyLong_AsLong(nb::object(parent.attr("sentinel")).ptr());
        if (fd == -1 && PyErr_Occurred()) throw nb::python_error();
        sentinel = ::dup(static_cast<int>(fd));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        sentinel = -1;
    }
    pid_t parent_pid = ::getppid();
    std::thread([sentinel, parent_pid] {
        for (;;) {
            int ready = 0;
            if (sentinel >= 0) {
                pollfd p{sentinel, POLLIN, 0};
                ready = ::poll(&p, 1, kWatchPause);
            } else {
                ::usleep(kWatchPause * 1000);
            }
            if (ready > 0 || ::getppid() != parent_pid) ::_exit(1);
        }
    }).detach();
}

// The child's command loop: serves commands until the stop marker or a
// served "stop". A _PipeQueue is watched until a command arrives (at most
// one pause of 0.01 s); any other queue is polled with 0.01 s sleeps.
void serve_commands(nb::handle self, nb::dict g) {
    nb::object queue = self.attr(VELTRAX_NAME("command_queue"));
    bool pipe = is_pipe_queue(g, queue);
    int pause = static_cast<int>(kPollPause * 1000);
    for (;;) {
        if (!truthy(self.attr(VELTRAX_NAME("running")))) return;
        nb::object item;
        if (pipe) {
            g[VELTRAX_NAME("_sequence")] = nb::none();
            g[VELTRAX_NAME("_undelivered")] = nb::none();
            item = take_item(g, queue);
            if (!item.is_valid()) {
                if (!read_available(queue)) wait_ready(reader_fd(queue), -1, pause);
                check_signals();
                continue;
            }
        } else {
            if (truthy(queue.attr(VELTRAX_NAME("empty"))())) {
                g[VELTRAX_NAME("time")].attr(VELTRAX_NAME("sleep"))(kPollPause);
                continue;
            }
            g[VELTRAX_NAME("_sequence")] = nb::none();
            g[VELTRAX_NAME("_undelivered")] = nb::none();
            item = queue.attr(VELTRAX_NAME("get"))();
        }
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

// Whether `self` is the process object that multiprocessing is running in
// this process: run() called in the child, not by hand in the host.
bool in_child(nb::handle self, nb::dict g) {
    return g[VELTRAX_NAME("multiprocessing")].attr("current_process")().is(self);
}

// SIGINT as a set of one.
sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

// The child leaves Ctrl-C to the host: a terminal sends SIGINT to the whole
// process group, and the host, which owns the child, decides whether its
// trees stop (they end by themselves when the host ends). The child ignores
// SIGINT, then takes it off the signals its starting thread held back
// (start() below), so a tick that installs a handler of its own gets it.
void leave_interrupts_to_host() {
    nb::module_ signal = nb::module_::import_("signal");
    if (support::import_attr("threading", "current_thread")().is(
            support::import_attr("threading", "main_thread")()))
        signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
    sigset_t set = interrupt_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The child's exit functions (atexit), after run() has returned. A spawned
// child's interpreter is then finalised; a fork or forkserver child ends with
// os._exit (and runs exit functions at all only on interpreters since 3.13).
// Before a finalisation the child lets go of what it built, as a plain child
// lets go of its target and arguments after run(), so that the tree, the tick
// functions and whatever they hold (an open file's buffered writes) are
// released while the interpreter is still whole. The setup's own step comes
// first (the loop engine's thread).
void at_child_exit(nb::handle self, const ChildSetup &setup, long pid, bool finalised) {
    if (static_cast<long>(::getpid()) != pid) return;   // a copy made by fork
    nb::object engine = self.attr("engine");
    if (setup.at_exit && !engine.is_none()) setup.at_exit(engine, finalised);
    if (!finalised) return;
    engine.reset();
    nb::setattr(self, "engine", nb::none());
    nb::setattr(self, "action_registrations", nb::list());
}

// What the child does first, before it logs anything: it leaves SIGINT to
// the host, takes on the host's choices of which veltrax records to log
// (start() recorded them) and arranges its part in its own end.
void enter_child(nb::handle self, const ChildSetup &setup) {
    leave_interrupts_to_host();
    PyObject *steps = PyObject_GetAttrString(self.ptr(), "_log_activation");
    if (!steps) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();   // started without start() (a subclass's own)
    } else {
        nb::object held = nb::steal(steps);
        support::apply_log_activation(held);
    }
    long pid = static_cast<long>(::getpid());
    nb::object method = setup.globals[VELTRAX_NAME("multiprocessing")].attr("get_start_method")(
        nb::arg("allow_none") = true);
    bool finalised = method.equal(nb::str("spawn"));
    nb::object owner = nb::borrow(self);
    support::import_attr("atexit", "register")(nb::cpp_function(
        [owner, setup, pid, finalised]() { at_child_exit(owner, setup, pid, finalised); },
        nb::name("_tree_process_exit")));
}

void run_child(nb::handle self, const ChildSetup &setup) {
    nb::dict g = setup.globals;
    if (in_child(self, g)) enter_child(self, setup);
    watch_parent(g);
    try {
        nb::object engine = g[setup.engine_class]();
        // The inner engine ends with the child: the stop at the child's exit
        // leaves it alone.
        engine::leave_to_process_end(engine);
        nb::setattr(self, "engine", engine);
        nb::object registrations = self.attr("action_registrations");
        nb::object iter = nb::steal(PyObject_GetIter(registrations.ptr()));
        if (!iter.is_valid()) throw nb::python_error();
        while (PyObject *entry = PyIter_Next(iter.ptr())) {
            nb::object held = nb::steal(entry);
            nb::object parts[3];
            unpack_three(held, parts[0], parts[1], parts[2]);
            engine.attr("register_action_behavior")(parts[0], parts[1], parts[2]);
        }
        if (PyErr_Occurred()) throw nb::python_error();
        engine.attr("create_tree_from_text")(self.attr("xml_text"));
        support::log(Level::Info,
                     "行为树进程 " + support::to_text(self.attr("tree_id")) + " 已创建行为树");
        serve_commands(self, g);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = "行为树进程 " + support::to_text(self.attr("tree_id")) +
                              " 发生错误: " + support::to_text(support::error_value(e));
        support::log(Level::Error, message);
        g["_sequence"] = nb::none();   // no command asked for this one
        put_error(self, g, message);
    }
}

// Starts the child as Process.start() does. With fork and spawn the new
// process begins with SIGINT held back (the signal mask of the thread that
// starts it is inherited through fork and exec), so a Ctrl-C before its run()
// ignores SIGINT is never taken; the host takes its own interrupt as soon as
// the child is started. A forkserver child is forked by the fork server,
// which ignores SIGINT itself and gives each child the host's handling back:
// it ignores SIGINT from its run() on. (The spawn start makes sure the
// resource tracker runs first: launching it unblocks SIGINT in the calling
// thread.) Also records, for a child that does not share the host's memory,
// the host's choices of which veltrax records loguru logs.
void start_child(nb::handle self, nb::handle cls, nb::dict g) {
    nb::setattr(self, "_log_activation", support::log_activation());
    std::string method =
        support::to_text(g[VELTRAX_NAME("multiprocessing")].attr("get_start_method")());
    bool hold = method == "fork" || method == "spawn";
    if (method == "spawn")
        support::import_attr("multiprocessing.resource_tracker", "ensure_running")();
    // The mask is put back on every way out, the unwinding that ends the
    // thread included: it touches no Python object.
    struct HeldInterrupts {
        bool held;
        sigset_t previous;
        explicit HeldInterrupts(bool hold) : held(hold) {
            sigset_t set = interrupt_set();
            if (held) ::pthread_sigmask(SIG_BLOCK, &set, &previous);
        }
        ~HeldInterrupts() {
            if (held) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
    } interrupts(hold);
    PyObject *args[1] = {self.ptr()};
    support::call_super_method(cls, VELTRAX_NAME("start").ptr(), args, 1);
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

}  // namespace

void define_tree_process(nb::module_ &m, const ChildSetup &setup, const char *doc) {
    nb::dict ns;
    nb::dict g = setup.globals;
    // The class being defined, for the calls of its base's methods: a
    // subclass put in the module's place (so that the engine makes it)
    // finds the base's methods after this class, not after itself.
    auto defined = std::make_shared<nb::object>();
    ns["__init__"] = method(
        "__init__", "(self, tree_id, xml_text, action_registrations, command_queue, result_queue)",
        "Records what the child needs; the tree is built in the child by run().",
        [defined](nb::handle self, nb::handle tree_id, nb::handle xml_text,
                  nb::handle registrations, nb::handle command_queue, nb::handle result_queue) {
            support::check_argument(tree_id, "tree_id", ExpectedType::Str);
            support::check_argument(xml_text, "xml_text", ExpectedType::Str);
            support::check_argument(registrations, "action_registrations", ExpectedType::List);
            PyObject *args[1] = {self.ptr()};
            support::call_super_method(*defined, VELTRAX_NAME("__init__").ptr(), args, 1);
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

    ns["start"] = method(
        "start", "(self)",
        "Starts the child process, which leaves Ctrl-C to the host from its start\n"
        "and logs what the host's loguru logs of veltrax.",
        [defined, g](nb::handle self) { start_child(self, *defined, g); }, nb::arg("self"));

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
    *defined = support::make_class(m, "TreeProcess", nb::make_tuple(base), ns, doc);
    m.attr("TreeProcess") = *defined;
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

}  // namespace veltrax::engine::process
