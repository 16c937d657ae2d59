#include "support/engine/registry.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/capi.h"
#include "support/classes.h"
#include "support/logging.h"
#include "support/module_names.h"
#include "support/objects.h"
#include "support/text.h"
#include "support/unwind_safe.h"

namespace veltrax::engine {

namespace {

// The time every engine's trees and threads get in all at interpreter exit,
// and the last wait a single tree or thread gets once that has passed.
constexpr double kExitGrace = 1.0;
constexpr double kExitLastWait = 0.1;
// Exit priority of the stop at interpreter exit: above that of the queues'
// own close (10), so that the stop markers still reach the children, and
// above 0, so that it runs before multiprocessing joins its children.
constexpr int kExitPriority = 20;

// This process's identifier, kept up to date across forks (the ownership
// check asks for it on every operation).
long g_pid = static_cast<long>(::getpid());

void note_fork_in_child() { g_pid = static_cast<long>(::getpid()); }

// The registry (a dict, veltrax.engine._registry) and its map of engines,
// held for the life of the process:
//   "home":     the pid of the process that made the registry
//   "engines":  id(engine) -> (weak reference, owner's pid, exit stop or None)
//   "hook":     the pid of the process that registered the exit hook
//   "exiting":  the pid of the process whose exit stop has begun, else 0
//   "deadline": that stop's shared deadline (monotonic seconds)
PyObject *g_registry = nullptr;
PyObject *g_engines = nullptr;
// The registry's "home". In that process every engine is its own (a process
// made by fork gets a copy of the registry; nothing flows back), so the
// ownership check there needs no look-up.
long g_home = 0;

double monotonic() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long pid_value(PyObject *value) {
    long pid = PyLong_AsLong(value);
    if (pid == -1 && PyErr_Occurred()) throw nb::python_error();
    return pid;
}

// registry[key] (borrowed).
PyObject *state(const char *key) {
    PyObject *value = PyDict_GetItemString(g_registry, key);
    if (!value) support::raise(PyExc_RuntimeError, std::string("veltrax: no ") + key);
    return value;
}

void set_state(const char *key, nb::handle value) {
    if (PyDict_SetItemString(g_registry, key, value.ptr()) < 0) throw nb::python_error();
}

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

nb::object key_of(nb::handle engine) { return support::own(PyLong_FromVoidPtr(engine.ptr())); }

// The entry of `engine` (borrowed), or null when it has none.
PyObject *entry_of(nb::handle engine) {
    if (!g_engines) return nullptr;
    nb::object key = key_of(engine);
    PyObject *entry = PyDict_GetItemWithError(g_engines, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nullptr;
    }
    // An entry left by another object at the same address counts as none.
    if (!refers_to(PyTuple_GET_ITEM(entry, 0), engine.ptr())) return nullptr;
    return entry;
}

// Drops the entry of an engine that has been finalised. Its self slot holds
// (the map of engines, the engine's key).
PyObject *forget_engine(PyObject *held, PyObject *ref) {
    PyObject *engines = PyTuple_GET_ITEM(held, 0);
    PyObject *key = PyTuple_GET_ITEM(held, 1);
    PyObject *entry = PyDict_GetItemWithError(engines, key);
    if (!entry) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    if (PyTuple_GET_ITEM(entry, 0) == ref && PyDict_DelItem(engines, key) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef forget_engine_def = {"_forget_engine", (PyCFunction) forget_engine, METH_O,
                                 "Drops a finalised engine from the registry of engines."};

// The stop at interpreter exit: every engine of this process that is still
// alive, in the order they were made, through its own exit stop. An error
// of one engine's stop is reported and the next engine stopped all the
// same. Runs once per process however often it was registered (a fork
// copies the hook of the process it was made from).
void stop_engines_at_exit() {
    if (pid_value(state("exiting")) == g_pid) return;
    set_state("exiting", nb::int_(g_pid));
    set_state("deadline", nb::float_(monotonic() + kExitGrace));
    nb::object entries = support::own(PyDict_Values(g_engines));
    for (nb::handle entry : entries) {
        if (pid_value(PyTuple_GET_ITEM(entry.ptr(), 1)) != g_pid) continue;
        nb::handle exit_stop = PyTuple_GET_ITEM(entry.ptr(), 2);
        if (exit_stop.is_none()) continue;
        nb::object engine = support::own(PyObject_CallNoArgs(PyTuple_GET_ITEM(entry.ptr(), 0)));
        if (engine.is_none()) continue;
        try {
            exit_stop(engine);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("stopping an engine at interpreter exit");
        }
    }
}

PyObject *exit_hook(PyObject *, PyObject *) {
    return support::guarded([] {
        stop_engines_at_exit();
        return nb::none();
    });
}

PyMethodDef exit_hook_def = {"_stop_engines_at_exit", exit_hook, METH_NOARGS,
                             "Stops every engine of this process at interpreter exit."};

// Registers the exit hook in this process, once.
void ensure_exit_hook() {
    if (pid_value(state("hook")) == g_pid) return;
    nb::object hook = support::own(PyCFunction_New(&exit_hook_def, nullptr));
    using namespace nb::literals;
    support::import_attr("multiprocessing.util", "Finalize")(nb::none(), hook,
                                                             "exitpriority"_a = kExitPriority);
    set_state("hook", nb::int_(g_pid));
}

}  // namespace

void init_registry() {
    if (g_registry) return;
    pthread_atfork(nullptr, nullptr, note_fork_in_child);
    nb::object package = nb::module_::import_(modules::kEnginePackage);
    nb::object registry = support::optional_attr(package, VELTRAX_NAME("_registry").ptr());
    if (!registry.is_valid()) {
        nb::dict made;
        made["home"] = g_pid;
        made["engines"] = nb::dict();
        made["hook"] = 0;
        made["exiting"] = 0;
        made["deadline"] = 0.0;
        registry = made;
        nb::setattr(package, "_registry", registry);
    }
    g_home = nb::cast<long>(registry["home"]);
    nb::object engines = registry["engines"];
    g_engines = engines.release().ptr();
    g_registry = registry.release().ptr();
}

void register_engine(nb::handle engine, nb::handle exit_stop) {
    ensure_exit_hook();
    nb::object key = key_of(engine);
    nb::object held = nb::make_tuple(nb::handle(g_engines), key);
    nb::object forget = support::own(PyCFunction_NewEx(&forget_engine_def, held.ptr(), nullptr));
    nb::object ref = support::own(PyWeakref_NewRef(engine.ptr(), forget.ptr()));
    nb::object entry = nb::make_tuple(ref, nb::int_(g_pid), exit_stop);
    if (PyDict_SetItem(g_engines, key.ptr(), entry.ptr()) < 0) throw nb::python_error();
}

void leave_to_process_end(nb::handle engine) {
    PyObject *entry = entry_of(engine);
    if (!entry) return;
    nb::object kept = nb::make_tuple(nb::handle(PyTuple_GET_ITEM(entry, 0)),
                                     nb::handle(PyTuple_GET_ITEM(entry, 1)), nb::none());
    nb::object key = key_of(engine);
    if (PyDict_SetItem(g_engines, key.ptr(), kept.ptr()) < 0) throw nb::python_error();
}

bool owned_here(nb::handle engine) {
    if (g_pid == g_home) return true;
    PyObject *entry = entry_of(engine);
    return !entry || pid_value(PyTuple_GET_ITEM(entry, 1)) == g_pid;
}

void check_owner(nb::handle engine) {
    if (g_pid == g_home) return;
    PyObject *entry = entry_of(engine);
    if (!entry) return;
    long owner = pid_value(PyTuple_GET_ITEM(entry, 1));
    if (owner == g_pid) return;
    support::log_and_raise(PyExc_RuntimeError, "行为树引擎属于另一个进程，不能在本进程中使用: " +
                                                   support::type_name(engine) +
                                                   "，所属进程: " + std::to_string(owner));
}

bool exiting() { return g_registry && pid_value(state("exiting")) == g_pid; }

void refuse_start_at_exit(nb::handle engine) {
    if (!exiting()) return;
    support::log_and_raise(PyExc_RuntimeError, "解释器正在退出，不能再启动行为树线程或进程: " +
                                                   support::type_name(engine));
}

double exit_time_left() {
    if (!exiting()) return -1.0;
    double at = PyFloat_AsDouble(state("deadline"));
    if (at == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return at - monotonic();
}

double exit_wait_left(double extra) {
    if (!exiting()) return -1.0;
    double left = exit_time_left() + extra;
    return left > kExitLastWait ? left : kExitLastWait;
}

}  // namespace veltrax::engine
