// The pieces of veltrax.engine.worker_engine, shared between its source files
// (worker_engine.cpp, the module definition and class assembly, and the files
// of this directory: thread.cpp, the worker thread's side; caller.cpp, the
// side of the threads that call the engine; demo.cpp, the agent
// demonstration). Private to that module.
//
// Each tree has a record (a dict): "cond", the condition that guards the
// hand-over; "command" and "result", one-slot boxes (one-element lists);
// "thread", the worker; "ended", set once the worker has ended; and
// "caller_lock", which serves one caller at a time.
//
// Worker threads and the threads that wait for them may be daemon threads,
// which the interpreter ends at exit by unwinding their stacks without the
// interpreter lock. The functions of this module therefore call Python
// through support::call_method (no temporary of their own while a call runs)
// and, when such an unwinding passes, abandon the references their frame
// holds instead of releasing them.
#pragma once

#include <nanobind/nanobind.h>

#include "support/checks.h"
#include "support/engine/common.h"
#include "support/logging.h"
#include "support/objects.h"

// Hidden, so that each file reaches the module's state directly rather than
// through the global offset table.
#pragma GCC visibility push(hidden)

namespace veltrax::worker_engine {

namespace nb = nanobind;

using support::ExpectedType;
using support::holding;
using support::Level;
using support::truthy;
using support::unpack_three;

// ------------------------------------------------------------ records and boxes

inline nb::object item(nb::handle container, nb::handle key) {
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// record[key], or an invalid object when the record has no such key.
inline nb::object optional_item(nb::handle record, nb::handle key) {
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
inline nb::object slot(nb::handle box) {
    if (PyList_CheckExact(box.ptr()) && PyList_GET_SIZE(box.ptr()) > 0)
        return nb::borrow(PyList_GET_ITEM(box.ptr(), 0));
    PyObject *value = PySequence_GetItem(box.ptr(), 0);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

inline void set_slot(nb::handle box, nb::handle value) {
    if (PySequence_SetItem(box.ptr(), 0, value.ptr()) < 0) throw nb::python_error();
}

// Text equality with an ASCII literal, as `value == "literal"` tests it.
inline bool equals(nb::handle value, nb::handle literal) {
    if (PyUnicode_CheckExact(value.ptr())) {
        return PyUnicode_Compare(value.ptr(), literal.ptr()) == 0;
    }
    int same = PyObject_RichCompareBool(value.ptr(), literal.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same != 0;
}

// ------------------------------------------------------------ the worker thread (thread.cpp)

// The record a worker thread serves, set for the thread's whole life: a
// command that a tick sends to its own tree is refused at once (nobody would
// serve it while the worker runs that tick).
extern thread_local PyObject *t_served_record;

// The builtin function `_run_tree` that a worker thread runs (see thread.cpp).
extern PyMethodDef worker_body_def;

// Marks a record's worker as ended and wakes every thread waiting on the
// record's condition: callers still waiting for a reply then see that none
// will come.
void mark_ended(nb::handle record);

// WorkerEngine._run_tree: the worker's routine, from building its
// SerialEngine to the stop marker.
void run_tree(nb::handle self, nb::handle tree_id, nb::handle xml_text, nb::dict g);

// WorkerEngine._process_command: runs one command on the worker's
// SerialEngine `serial` and writes its reply into the box `result`.
void process_command(nb::handle self, nb::handle serial, nb::handle command, nb::handle tree_id,
                     nb::handle result);

// ------------------------------------------------------------ the caller side (caller.cpp)

// The operations of WorkerEngine, by name.
void init_engine(nb::handle self, nb::dict g);
nb::object create_tree_from_text(nb::handle self, nb::handle xml_text, nb::handle tree_id,
                                 nb::dict g);
void check_tree_exists(nb::handle self, nb::handle tree_id);
nb::object get_tree_ids(nb::handle self);
nb::object send_command(nb::handle self, nb::handle tree_id, nb::handle command_type,
                        nb::handle params, nb::dict g);
nb::object tick_once(nb::handle self, nb::handle tree_id);
nb::object tick_until_failure(nb::handle self, nb::handle tree_id);
nb::object tick_until_success(nb::handle self, nb::handle tree_id);
nb::object tick_n_times(nb::handle self, nb::handle tree_id, nb::handle n);
nb::object get_tree_status(nb::handle self, nb::handle tree_id);
nb::object get_blackboard_data(nb::handle self, nb::handle tree_id, nb::handle key);
void set_blackboard_data(nb::handle self, nb::handle tree_id, nb::handle key, nb::handle value);
nb::object get_all_blackboard_data(nb::handle self, nb::handle tree_id);
void reset_tree(nb::handle self, nb::handle tree_id);
void stop_tree(nb::handle self, nb::handle tree_id, nb::dict g);
void stop_all_trees(nb::handle self);
// __del__: stops every tree of an engine made in this process.
void release_engine(nb::handle self);

// ------------------------------------------------------------ the demonstration (demo.cpp)

// The module's `main`: the agent demonstration.
void run_demo(nb::module_ m);

}  // namespace veltrax::worker_engine

#pragma GCC visibility pop
