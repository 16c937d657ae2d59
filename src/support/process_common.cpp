#include "support/process_common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
// At interpreter exit: the time the trees get in all to end after their stop
// markers, and the time a terminated child gets before it is killed.
constexpr double kExitGrace = 1.0;
constexpr double kExitTerminateGrace = 0.5;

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

// ---------------------------------------------------------------- pipe queues
//
// A _PipeQueue carries items one way over one pipe, with a framing of its
// own: `put` pickles the item and writes it as an 8-byte little-endian length
// followed by the pickle. Both ends of the pipe are non-blocking. Bytes read
// wait in `_inbox` until a whole item is there, bytes not yet written wait in
// `_outbox`; so an interrupt (Ctrl-C) between two reads or writes never
// leaves the stream out of step, and the next use goes on where the last one
// stopped. There is no feeder thread (nothing to join or start at exit), and
// a peer that dies in the middle of an item costs only this queue.

constexpr Py_ssize_t kHeader = 8;
constexpr Py_ssize_t kReadChunk = 1 << 16;
// Bytes read in one go at most, so that a caller sees signals in between.
constexpr Py_ssize_t kReadBudget = 1 << 22;
constexpr Py_ssize_t kWriteChunk = 1 << 20;
// A pipe that carries an item larger than a pipe's usual capacity is given
// this much room (where the system allows it): fewer wake-ups per item,
// while pipes that only ever carry small items keep the usual size.
constexpr int kPipeSize = 1 << 18;
constexpr Py_ssize_t kUsualPipeSize = 1 << 16;
// Pause of a blocking put or get between two looks (milliseconds).
constexpr int kQueuePause = 100;
// Pause of a child's watch of its parent (milliseconds).
constexpr int kWatchPause = 100;

int fd_of(nb::handle queue, nb::handle end) {
    nb::object fd = queue.attr(end).attr(VELTRAX_NAME("fileno"))();
    long value = PyLong_AsLong(fd.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int>(value);
}

int reader_fd(nb::handle queue) { return fd_of(queue, VELTRAX_NAME("_reader")); }
int writer_fd(nb::handle queue) { return fd_of(queue, VELTRAX_NAME("_writer")); }

[[noreturn]] void raise_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

void set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) raise_errno();
}

// Gives the pipe room for large items where the system allows it; it keeps
// its size otherwise.
void enlarge_pipe(int fd) {
#ifdef F_SETPIPE_SZ
    (void) fcntl(fd, F_SETPIPE_SZ, kPipeSize);
#else
    (void) fd;
#endif
}

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

// Waits, without the interpreter lock, until `read_fd` has bytes or
// `write_fd` has room (either may be -1) or `timeout_ms` has passed. An end
// whose peer is gone reports at once; then the rest of the pause is slept,
// so that no caller spins.
void wait_ready(int read_fd, int write_fd, int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (read_fd >= 0) fds[n++] = {read_fd, POLLIN, 0};
    if (write_fd >= 0) fds[n++] = {write_fd, POLLOUT, 0};
    Py_BEGIN_ALLOW_THREADS int ready = ::poll(fds, n, timeout_ms);
    bool hung = false;
    for (nfds_t i = 0; ready > 0 && i < n; ++i)
        if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[i].revents & POLLIN))
            hung = true;
    if (hung) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    Py_END_ALLOW_THREADS
}

// Sleeps without the interpreter lock.
void pause_ms(int ms) {
    Py_BEGIN_ALLOW_THREADS ::usleep(static_cast<useconds_t>(ms) * 1000);
    Py_END_ALLOW_THREADS
}

// Reads what the pipe holds now into the inbox; true when anything came.
bool read_available(nb::handle queue) {
    int fd = reader_fd(queue);
    nb::object inbox = queue.attr(VELTRAX_NAME("_inbox"));
    PyObject *buffer = inbox.ptr();
    bool any = false;
    for (Py_ssize_t total = 0; total < kReadBudget;) {
        // As many bytes as the pipe holds, or one chunk where it cannot say.
        int waiting = 0;
        Py_ssize_t want = kReadChunk;
        if (::ioctl(fd, FIONREAD, &waiting) == 0) {
            if (waiting <= 0) break;
            want = waiting;
        }
        Py_ssize_t old = PyByteArray_GET_SIZE(buffer);
        if (PyByteArray_Resize(buffer, old + want) < 0) throw nb::python_error();
        ssize_t n = ::read(fd, PyByteArray_AS_STRING(buffer) + old, static_cast<size_t>(want));
        int error = errno;
        if (n != want && PyByteArray_Resize(buffer, old + (n > 0 ? n : 0)) < 0)
            throw nb::python_error();
        if (n > 0) {
            any = true;
            total += n;
            continue;
        }
        if (n == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) break;
        errno = error;
        raise_errno();
    }
    return any;
}

// The length of the first item in the inbox, or -1 while it is incomplete.
Py_ssize_t complete_item(PyObject *buffer) {
    Py_ssize_t size = PyByteArray_GET_SIZE(buffer);
    if (size < kHeader) return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(PyByteArray_AS_STRING(buffer));
    uint64_t length = 0;
    for (int i = kHeader - 1; i >= 0; --i) length = (length << 8) | p[i];
    if (length > static_cast<uint64_t>(size - kHeader)) return -1;
    return static_cast<Py_ssize_t>(length);
}

bool has_item(nb::handle queue) {
    return complete_item(nb::object(queue.attr(VELTRAX_NAME("_inbox"))).ptr()) >= 0;
}

// The first whole item in the inbox, unpickled (without a copy of its
// pickle) and taken out of it, also when it cannot be unpickled; an invalid
// object while no whole item is there.
nb::object take_item(nb::dict g, nb::handle queue) {
    nb::object inbox = queue.attr(VELTRAX_NAME("_inbox"));
    PyObject *buffer = inbox.ptr();
    Py_ssize_t length = complete_item(buffer);
    if (length < 0) return nb::object();
    // A view of the bytes in place: loads keeps no reference to it, and the
    // inbox is not touched until the view has gone.
    nb::object view = nb::steal(
        PyMemoryView_FromMemory(PyByteArray_AS_STRING(buffer) + kHeader, length, PyBUF_READ));
    if (!view.is_valid()) throw nb::python_error();
    PyObject *item = PyObject_CallOneArg(nb::object(g[VELTRAX_NAME("_loads")]).ptr(), view.ptr());
    PyObject *type, *value, *traceback;
    if (!item) PyErr_Fetch(&type, &value, &traceback);
    PyObject *done = PyObject_CallMethod(view.ptr(), "release", nullptr);
    Py_XDECREF(done);
    view.reset();
    int removed = PySequence_DelSlice(buffer, 0, kHeader + length);
    if (!item) {
        if (done && removed == 0)
            PyErr_Restore(type, value, traceback);
        else {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
        throw nb::python_error();
    }
    nb::object result = nb::steal(item);
    if (!done || removed < 0) throw nb::python_error();
    return result;
}

void clear_buffer(nb::handle queue, nb::handle name) {
    nb::object buffer = queue.attr(name);
    if (PyByteArray_Resize(buffer.ptr(), 0) < 0) throw nb::python_error();
}

// Pickles `item` (errors raise here, before anything is queued) and appends
// it to the outbox.
void append_item(nb::dict g, nb::handle queue, nb::handle item) {
    nb::object data = g[VELTRAX_NAME("_dumps")](item);
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
    if (view.len > kUsualPipeSize) {
        try {
            enlarge_pipe(writer_fd(queue));
        } catch (nb::python_error &) {
            PyBuffer_Release(&view);
            throw;
        }
    }
    nb::object outbox = queue.attr(VELTRAX_NAME("_outbox"));
    PyObject *buffer = outbox.ptr();
    Py_ssize_t old = PyByteArray_GET_SIZE(buffer);
    if (PyByteArray_Resize(buffer, old + kHeader + view.len) < 0) {
        PyBuffer_Release(&view);
        throw nb::python_error();
    }
    unsigned char *p = reinterpret_cast<unsigned char *>(PyByteArray_AS_STRING(buffer)) + old;
    uint64_t length = static_cast<uint64_t>(view.len);
    for (int i = 0; i < kHeader; ++i) p[i] = static_cast<unsigned char>(length >> (8 * i));
    std::memcpy(p + kHeader, view.buf, static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
}

// Writes as much of the outbox as the pipe takes now; true when nothing is
// left to write.
bool flush_some(nb::handle queue) {
    nb::object outbox = queue.attr(VELTRAX_NAME("_outbox"));
    PyObject *buffer = outbox.ptr();
    Py_ssize_t size = PyByteArray_GET_SIZE(buffer);
    if (size == 0) return true;
    int fd = writer_fd(queue);
    Py_ssize_t done = 0;
    int error = 0;
    while (done < size) {
        ssize_t n = ::write(fd, PyByteArray_AS_STRING(buffer) + done,
                            static_cast<size_t>(std::min(size - done, kWriteChunk)));
        if (n > 0) {
            done += n;
            continue;
        }
        error = errno;
        break;
    }
    if (done > 0 && PySequence_DelSlice(buffer, 0, done) < 0) throw nb::python_error();
    if (error && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        errno = error;
        raise_errno();
    }
    return done == size;
}

bool outbox_empty(nb::handle queue) {
    return PyByteArray_GET_SIZE(nb::object(queue.attr(VELTRAX_NAME("_outbox"))).ptr()) == 0;
}

bool is_pipe_queue(nb::dict g, nb::handle queue) {
    int is = PyObject_IsInstance(queue.ptr(), nb::object(g[VELTRAX_NAME("_PipeQueue")]).ptr());
    if (is < 0) throw nb::python_error();
    return is != 0;
}

int connection_fd(nb::handle connection) {
    nb::object fd = connection.attr(VELTRAX_NAME("fileno"))();
    long value = PyLong_AsLong(fd.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int>(value);
}

// Defines the module's _PipeQueue class.
void define_pipe_queue(nb::module_ &m, nb::dict g) {
    nb::dict ns;
    ns["__init__"] = engine::method(
        "__init__", "(self)", "An empty queue over a new pipe.",
        [g](nb::handle self) {
            nb::object ends = g[VELTRAX_NAME("multiprocessing")].attr("Pipe")(false);
            nb::object reader = ends[0], writer = ends[1];
            set_non_blocking(connection_fd(reader));
            set_non_blocking(connection_fd(writer));
            nb::setattr(self, "_reader", reader);
            nb::setattr(self, "_writer", writer);
            nb::setattr(self, "_inbox", nb::steal(PyByteArray_FromStringAndSize(nullptr, 0)));
            nb::setattr(self, "_outbox", nb::steal(PyByteArray_FromStringAndSize(nullptr, 0)));
        },
        nb::arg("self"));
    ns["put"] = engine::method(
        "put", "(self, item)",
        "Pickles the item and writes it whole before returning (no feeder thread).",
        [g](nb::handle self, nb::handle item) {
            append_item(g, self, item);
            while (!flush_some(self)) {
                wait_ready(-1, writer_fd(self), kQueuePause);
                check_signals();
            }
        },
        nb::arg("self"), nb::arg("item").none());
    ns["get"] = engine::method(
        "get", "(self)", "The next item, waiting until a whole one has arrived.",
        [g](nb::handle self) -> nb::object {
            for (;;) {
                nb::object item = take_item(g, self);
                if (item.is_valid()) return item;
                if (!read_available(self)) wait_ready(reader_fd(self), -1, kQueuePause);
                check_signals();
            }
        },
        nb::arg("self"));
    ns["empty"] = engine::method(
        "empty", "(self)", "Whether no whole item has arrived.",
        [](nb::handle self) -> bool {
            read_available(self);
            return !has_item(self);
        },
        nb::arg("self"));
    ns["close"] = engine::method(
        "close", "(self)", "Closes both ends of the pipe.",
        [](nb::handle self) {
            self.attr("_reader").attr("close")();
            self.attr("_writer").attr("close")();
        },
        nb::arg("self"));
    m.attr("_PipeQueue") = support::make_class(
        m, "_PipeQueue", nb::make_tuple(nb::handle((PyObject *) &PyBaseObject_Type)), ns,
        "_PipeQueue()\n--\n\n"
        "An inter-process queue over one pipe, used in one direction: put()\n"
        "writes the whole item before it returns, get() and empty() read what\n"
        "has arrived. Interrupted reads and writes resume on the next call.");
}

// ---------------------------------------------------------------- child side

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

// Ends the child now, as a child of multiprocessing ends: standard streams
// flushed and multiprocessing's exit function run (it stops the trees of
// engines made in this child), but without the interpreter's finalisation,
// which would wait for (or meet) a thread still inside a tick.
[[noreturn]] void end_child_now(nb::dict g) {
    auto flush = [] {
        for (const char *name : {"stdout", "stderr"}) {
            PyObject *stream = PySys_GetObject(name);   // borrowed
            if (!stream || stream == Py_None) continue;
            PyObject *done = PyObject_CallMethod(stream, "flush", nullptr);
            if (done)
                Py_DECREF(done);
            else
                PyErr_Clear();
        }
    };
    flush();
    try {
        support::import_attr("multiprocessing.util", "_exit_function")();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("ending a tree process");
    }
    flush();
    ::_exit(0);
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

void run_child(nb::handle self, const ChildSetup &setup) {
    nb::dict g = setup.globals;
    watch_parent(g);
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
        serve_commands(self, g);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = "行为树进程 " + support::to_text(self.attr("tree_id")) +
                              " 发生错误: " + support::to_text(support::error_value(e));
        support::log(Level::Error, message);
        g["_sequence"] = nb::none();   // no command asked for this one
        put_error(self, g, message);
    }
    if (setup.end_at_once && !g[VELTRAX_NAME("multiprocessing")].attr("parent_process")().is_none())
        end_child_now(g);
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

long owner_pid(nb::handle self) {
    PyObject *owner = PyObject_GetAttrString(self.ptr(), "_owner_pid");
    if (!owner) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return -1;
    }
    long pid = PyLong_AsLong(owner);
    Py_DECREF(owner);
    if (pid == -1 && PyErr_Occurred()) throw nb::python_error();
    return pid;
}

// Whether this process is the one that created the engine: a forked child
// holds a copy of its parent's engines, whose children are not its own and
// whose lock may have been copied while another thread held it.
bool in_owner_process(nb::handle self) {
    long owner = owner_pid(self);
    return owner == -1 || owner == static_cast<long>(::getpid());
}

void check_owner(nb::handle self) {
    if (in_owner_process(self)) return;
    support::log_and_raise(PyExc_RuntimeError,
                           "行为树引擎属于另一个进程: " + support::type_name(self) + " (进程 " +
                               std::to_string(owner_pid(self)) + ")");
}

bool alive(nb::handle child) { return truthy(child.attr(VELTRAX_NAME("is_alive"))()); }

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
        bool sent = flush_some(commands);
        if (read_available(replies)) continue;
        if (!alive(child)) {
            if (read_available(replies)) continue;
            // What is left can never be read, nor anything more arrive.
            clear_buffer(replies, VELTRAX_NAME("_inbox"));
            clear_buffer(commands, VELTRAX_NAME("_outbox"));
            support::log_and_raise(PyExc_RuntimeError,
                                   "行为树进程已结束: " + support::to_text(tree_id));
        }
        wait_ready(reader_fd(replies), sent ? -1 : writer_fd(commands), pause);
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
    check_owner(self);
    nb::dict g = setup.globals;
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
    nb::object item = packed(g, command, "_command", sequence, command_type);
    nb::object child = trees_of(self, setup)[tree_id];
    nb::object commands = self.attr("command_queues")[tree_id];
    nb::object replies = self.attr("result_queue")[tree_id];
    append_item(g, commands, item);
    item.reset();
    command.reset();
    Verdict v = wait_reply(g, tree_id, command_type, sequence, child, commands, replies);
    lock.release();
    if (v.outcome == Verdict::Error) raise_child_error(v.payload);
    return v.payload;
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

// Forgets a tree whose child has ended: its entries and its queues.
void forget_tree(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    nb::object maps[3] = {trees_of(self, setup), self.attr("command_queues"),
                          self.attr("result_queue")};
    for (int i = 0; i < 3; ++i) {
        PyObject *entry = PyDict_GetItemWithError(maps[i].ptr(), tree_id.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        if (!entry) continue;
        nb::object held = nb::borrow(entry);
        if (PyDict_DelItem(maps[i].ptr(), tree_id.ptr()) < 0) throw nb::python_error();
        if (i > 0) close_queue(held);
    }
}

// One tree being stopped: its child and its two queues.
struct Stopping {
    nb::object engine, tree_id, child, commands, replies;
    bool ended = false;
};

Stopping stopping(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    return {nb::borrow(self), nb::borrow(tree_id), trees_of(self, setup)[tree_id],
            self.attr("command_queues")[tree_id], self.attr("result_queue")[tree_id]};
}

// One look at a tree being stopped: writes what is left of its commands (the
// stop marker last), takes and drops its replies (a child blocked on a full
// pipe, with a reply nobody waits for any more, then goes on to the marker)
// and notes whether the child has ended. True when bytes moved.
bool tend(Stopping &t) {
    if (t.ended) return false;
    if (!alive(t.child)) {
        t.ended = true;
        return false;
    }
    bool moved = read_available(t.replies);
    clear_buffer(t.replies, VELTRAX_NAME("_inbox"));
    flush_some(t.commands);
    return moved;
}

void stop_tree(nb::handle self, const EngineSetup &setup, nb::handle tree_id) {
    support::check_argument(tree_id, "tree_id", ExpectedType::Str);
    check_owner(self);
    nb::dict g = setup.globals;
    HeldLock lock(self.attr("_lock"));
    self.attr("_check_tree_exists")(tree_id);
    Stopping t = stopping(self, setup, tree_id);
    append_item(g, t.commands, nb::none());
    int pause = static_cast<int>(kPollPause * 1000);
    for (;;) {
        check_signals();
        bool moved = tend(t);
        if (t.ended) break;
        if (!moved)
            wait_ready(reader_fd(t.replies), outbox_empty(t.commands) ? -1 : writer_fd(t.commands),
                       pause);
    }
    t.child.attr("join")();
    forget_tree(self, setup, tree_id);
    lock.release();
    support::log(Level::Info, "行为树进程已停止: " + support::to_text(tree_id));
}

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

// Stops, at interpreter exit, the trees of every process engine (of both
// modules) that this process made, within a bounded time whatever they do: every tree is
// sent its stop marker at once (an engine whose lock a thread holds, inside a
// command that may never end, is sent it as soon as the lock is free); the
// trees get kExitGrace seconds in all to end, then their children are
// terminated and, kExitTerminateGrace seconds later, killed. The engines'
// locks stay held afterwards: a daemon thread still calling an engine waits
// there until the process has ended.
bool closed(nb::handle engine) {
    PyObject *flag = PyObject_GetAttrString(engine.ptr(), "_closed");
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(flag);
    return truthy(held);
}

// The modules whose engines are stopped together at exit, so that the
// grace time is shared by all of them.
const char *const kEngineModules[] = {"veltrax.engine.process_engine",
                                      "veltrax.engine.process_loop_engine"};

void stop_engines_at_exit() {
    long pid = static_cast<long>(::getpid());
    std::vector<nb::object> engines;
    std::vector<EngineSetup> setups;
    for (const char *name : kEngineModules) {
        nb::object module_name = str(name);
        nb::object module = nb::steal(PyImport_GetModule(module_name.ptr()));
        if (!module.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::dict mg = nb::borrow<nb::dict>(module.attr("__dict__"));
        PyObject *attr = PyDict_GetItemString(mg.ptr(), "_trees_attr");   // borrowed
        if (!attr || !PyUnicode_Check(attr)) continue;
        EngineSetup setup{mg, PyUnicode_AsUTF8(attr)};
        if (!setup.trees_attr) throw nb::python_error();
        nb::object refs = nb::steal(PySequence_List(nb::object(mg["_engines"]).ptr()));
        if (!refs.is_valid()) throw nb::python_error();
        for (nb::handle ref : refs) {
            nb::object engine = ref();
            if (engine.is_none() || owner_pid(engine) != pid || closed(engine)) continue;
            if (nb::len(trees_of(engine, setup)) == 0) continue;
            engines.push_back(engine);
            setups.push_back(setup);
        }
    }
    if (engines.empty()) return;

    double deadline = monotonic() + kExitGrace;
    std::vector<bool> locked(engines.size(), false);
    std::vector<std::vector<Stopping>> trees(engines.size());
    auto send_markers = [&](size_t i) {
        for (Stopping &t : trees[i]) {
            try {
                append_item(setups[i].globals, t.commands, nb::none());
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    };
    for (size_t i = 0; i < engines.size(); ++i) {
        nb::object ids = nb::steal(PySequence_List(trees_of(engines[i], setups[i]).ptr()));
        if (!ids.is_valid()) throw nb::python_error();
        for (nb::handle tree_id : ids) trees[i].push_back(stopping(engines[i], setups[i], tree_id));
        locked[i] = try_lock(engines[i], 0);
        if (locked[i]) send_markers(i);
    }
    auto each = [&](auto &&f) {
        for (size_t i = 0; i < engines.size(); ++i)
            for (Stopping &t : trees[i]) f(i, t);
    };
    auto all_ended = [&] {
        bool all = true;
        each([&](size_t, Stopping &t) {
            if (!t.ended && !alive(t.child)) t.ended = true;
            all = all && t.ended;
        });
        return all;
    };
    // The grace time: the stop markers go out and replies are drained.
    while (!all_ended() && monotonic() < deadline) {
        bool moved = false;
        for (size_t i = 0; i < engines.size(); ++i)
            if (!locked[i] && try_lock(engines[i], 0)) {
                locked[i] = true;
                send_markers(i);
            }
        each([&](size_t i, Stopping &t) {
            if (!locked[i]) return;
            try {
                moved = tend(t) || moved;
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        });
        if (!moved) pause_ms(static_cast<int>(kPollPause * 1000));
    }
    // Then busy children are ended.
    each([&](size_t, Stopping &t) {
        if (!t.ended) t.child.attr("terminate")();
    });
    double kill_at = monotonic() + kExitTerminateGrace;
    while (!all_ended() && monotonic() < kill_at) pause_ms(static_cast<int>(kPollPause * 1000));
    each([&](size_t, Stopping &t) {
        if (!t.ended) t.child.attr("kill")();
    });
    each([&](size_t, Stopping &t) { t.child.attr("join")(kExitTerminateGrace); });
    // A thread inside a command of an engine whose lock could not be taken
    // sees its child end and lets the lock go.
    for (size_t i = 0; i < engines.size(); ++i) {
        if (!locked[i]) locked[i] = try_lock(engines[i], kExitTerminateGrace);
        nb::setattr(engines[i], "_closed", nb::bool_(true));
    }
    each([&](size_t i, Stopping &t) {
        if (locked[i]) {
            try {
                forget_tree(t.engine, setups[i], t.tree_id);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        support::log(Level::Info, "行为树进程已停止: " + support::to_text(t.tree_id));
    });
    support::log(Level::Info, "所有行为树进程已停止");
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
    // Weak references to the engines the module made, for the exit hook, and
    // the process in which that hook is registered.
    m.attr("_engines") = nb::list();
    m.attr("_exit_hook_pid") = nb::none();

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

    define_pipe_queue(m, nb::borrow<nb::dict>(m.attr("__dict__")));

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
    // The reply queue of each tree: a child that dies in the middle of a
    // reply costs only its own tree.
    nb::setattr(self, "result_queue", nb::dict());
    nb::setattr(self, "_lock", g["_RLock"]());
    nb::setattr(self, "_next_sequence", nb::int_(0));
    nb::setattr(self, "_owner_pid", nb::int_(static_cast<long>(::getpid())));
    nb::setattr(self, "_closed", nb::bool_(false));
    // The engine's trees are stopped at interpreter exit, before
    // multiprocessing waits for the children: a host that never stops them
    // can still exit. The first hook to run in a process serves every
    // process engine of both modules at once; the modules hold their engines
    // weakly, in a list (an engine's own __eq__ and __hash__ play no part).
    nb::object pid = nb::int_(static_cast<long>(::getpid()));
    if (!g["_exit_hook_pid"].equal(pid)) {
        nb::object hook = nb::cpp_function([]() { stop_engines_at_exit(); },
                                           nb::name("_stop_at_exit"));
        using namespace nb::literals;
        g["_Finalize"](nb::none(), hook, "exitpriority"_a = kExitPriority);
        g["_exit_hook_pid"] = pid;
    }
    nb::list kept;
    for (nb::handle ref : nb::borrow<nb::list>(g["_engines"])) {
        nb::object engine = ref();
        if (!engine.is_none() && owner_pid(engine) == static_cast<long>(::getpid()))
            kept.append(ref);
    }
    kept.append(g["_weakref"](self));
    g["_engines"] = kept;
}

void add_engine_methods(nb::dict ns, const EngineSetup &setup) {
    nb::dict g = setup.globals;
    g["_trees_attr"] = setup.trees_attr;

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
            check_owner(self);
            HeldLock lock(self.attr("_lock"));
            nb::object trees = trees_of(self, setup);
            nb::object tree_id = nb::borrow(given_id);
            if (tree_id.is_none()) tree_id = str("tree_" + std::to_string(nb::len(trees)));
            if (holds(self, setup, tree_id)) {
                support::log_and_raise(PyExc_ValueError,
                                       "行为树ID已存在: " + support::to_text(tree_id));
            }
            nb::object queue = g["_PipeQueue"]();
            nb::object replies = g["_PipeQueue"]();
            self.attr("command_queues")[tree_id] = queue;
            self.attr("result_queue")[tree_id] = replies;
            using namespace nb::literals;
            nb::object child = g["TreeProcess"](
                "tree_id"_a = tree_id, "xml_text"_a = xml_text,
                "action_registrations"_a = self.attr("action_registrations"),
                "command_queue"_a = queue, "result_queue"_a = replies);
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
            check_owner(self);
            nb::object ids = nb::steal(PySequence_List(trees_of(self, setup).ptr()));
            if (!ids.is_valid()) throw nb::python_error();
            for (nb::handle tree_id : ids) self.attr("stop_tree")(tree_id);
            support::log(Level::Info, "所有行为树进程已停止");
        },
        nb::arg("self"));

    ns["__del__"] = method(
        "__del__", "(self)", "Stops every tree.",
        [](nb::handle self) {
            // A copy in another process has no trees of its own to stop; an
            // engine closed at interpreter exit has none left.
            if (!in_owner_process(self)) return;
            PyObject *closed = PyObject_GetAttrString(self.ptr(), "_closed");
            if (!closed) PyErr_Clear();
            nb::object held = nb::steal(closed);
            if (held.is_valid() && truthy(held)) return;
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
