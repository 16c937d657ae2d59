// The wire between a process engine and its children: every item is pickled
// by its sender and wrapped so that the receiver restores it together with
// the number of its command (_Pickled, _command, _reply), and travels on a
// _PipeQueue, one pipe used in one direction with a length prefix, whose
// reads and writes resume where an interrupt stopped them.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/capi.h"
#include "support/classes.h"
#include "support/engine/process/internal.h"

namespace veltrax::engine::process {

namespace {

// __reduce__ of the wrapper of a pickled item: the wrapper is the tuple
// (pickle.loads, (data,)) itself, so the receiver calls loads(data).
PyObject *pickled_reduce(PyObject *, PyObject *self) { return PySequence_Tuple(self); }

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

}  // namespace

PyMethodDef pickled_reduce_def = {"__reduce__", (PyCFunction) pickled_reduce, METH_O,
                                  "The pickled item, restored by pickle.loads."};

PyMethodDef restore_command_def = {"_command", (PyCFunction) (void (*)(void)) restore_command,
                                   METH_FASTCALL,
                                   "_command(data, sequence, command_type): a command, unpickled."};
PyMethodDef restore_reply_def = {"_reply", (PyCFunction) (void (*)(void)) restore_reply,
                                 METH_FASTCALL, "_reply(data, sequence): a reply, unpickled."};

nb::object packed(nb::dict g, nb::handle item, const char *restore, nb::handle sequence,
                  nb::handle label) {
    nb::object view = g[VELTRAX_NAME("_dumps")](item);
    nb::object data = nb::steal(PyBytes_FromObject(view.ptr()));
    if (!data.is_valid()) throw nb::python_error();
    nb::object args = label.is_valid() ? nb::make_tuple(data, sequence, label)
                                       : nb::make_tuple(data, sequence);
    return g[VELTRAX_NAME("_Pickled")](nb::make_tuple(g[restore], args));
}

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

namespace {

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

int fd_of(nb::handle queue, nb::handle end) {
    nb::object fd = queue.attr(end).attr(VELTRAX_NAME("fileno"))();
    long value = PyLong_AsLong(fd.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int>(value);
}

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

int connection_fd(nb::handle connection) {
    nb::object fd = connection.attr(VELTRAX_NAME("fileno"))();
    long value = PyLong_AsLong(fd.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<int>(value);
}

}  // namespace

bool has_item(nb::handle queue) {
    return complete_item(nb::object(queue.attr(VELTRAX_NAME("_inbox"))).ptr()) >= 0;
}

int reader_fd(nb::handle queue) { return fd_of(queue, VELTRAX_NAME("_reader")); }
int writer_fd(nb::handle queue) { return fd_of(queue, VELTRAX_NAME("_writer")); }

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

// The first whole item in the inbox, unpickled (without a copy of its
// pickle) and taken out of it, also when it cannot be unpickled; an invalid
// object while no whole item is there. What follows the item moves to a new
// inbox first: unpickling may run Python code (a signal handler among it)
// that reads from this queue again, into an inbox of its own, while the
// bytes being unpickled stay where they are.
nb::object take_item(nb::dict g, nb::handle queue) {
    nb::object inbox = queue.attr(VELTRAX_NAME("_inbox"));
    PyObject *buffer = inbox.ptr();
    Py_ssize_t length = complete_item(buffer);
    if (length < 0) return nb::object();
    Py_ssize_t end = kHeader + length;
    nb::object rest = nb::steal(PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(buffer) + end,
                                                              PyByteArray_GET_SIZE(buffer) - end));
    if (!rest.is_valid()) throw nb::python_error();
    nb::setattr(queue, VELTRAX_NAME("_inbox"), rest);
    // A view of the bytes in place, released before the old inbox goes.
    nb::object view = nb::steal(
        PyMemoryView_FromMemory(PyByteArray_AS_STRING(buffer) + kHeader, length, PyBUF_READ));
    if (!view.is_valid()) throw nb::python_error();
    PyObject *item = PyObject_CallOneArg(nb::object(g[VELTRAX_NAME("_loads")]).ptr(), view.ptr());
    PyObject *type, *value, *traceback;
    if (!item) PyErr_Fetch(&type, &value, &traceback);
    PyObject *done = PyObject_CallMethod(view.ptr(), "release", nullptr);
    if (!item) {
        if (done)
            PyErr_Restore(type, value, traceback);
        else {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
        Py_XDECREF(done);
        throw nb::python_error();
    }
    nb::object result = nb::steal(item);
    if (!done) throw nb::python_error();
    Py_DECREF(done);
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
// left to write. A pipe whose reading end has gone everywhere raises
// BrokenPipeError, or, with `reader_may_be_gone`, empties the outbox (its
// bytes can never be delivered).
bool flush_some(nb::handle queue, bool reader_may_be_gone) {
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
    if (error == EPIPE && reader_may_be_gone) {
        if (PyByteArray_Resize(buffer, 0) < 0) throw nb::python_error();
        return true;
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

}  // namespace veltrax::engine::process
