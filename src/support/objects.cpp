/*
 * Unpacks a Python value into exactly three objects. Exact tuples and lists are read directly,
 * other values through their iterator. Both paths count first and assign the outputs last, and a
 * wrong count ends in raise_count.
 */
#include "support/objects.h"
#include "support/capi.h"
#include "support/text.h"

#include <string>

namespace veltrax::support {

namespace {

[[noreturn]] void raise_count(Py_ssize_t got) {
    if (got > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    raise(PyExc_ValueError,
          "not enough values to unpack (expected 3, got " + std::to_string(got) + ")");
}

}  // namespace

void unpack_three(nb::handle value, nb::object &a, nb::object &b, nb::object &c) {
    PyObject *v = value.ptr();
    // Subclasses take the iterator path, since they may override __iter__.
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        if (n != 3) raise_count(n);
        PyObject **items = PySequence_Fast_ITEMS(v);
        a = nb::borrow(items[0]);
        b = nb::borrow(items[1]);
        c = nb::borrow(items[2]);
        return;
    }
    PyObject *iter = PyObject_GetIter(v);
    if (!iter) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError,
              "cannot unpack non-iterable " + support::type_name(value) + " object");
    }
    // Plain references, released by hand: a thread ended at interpreter exit
    // inside the iterator's code unwinds this frame without the interpreter
    // lock and must find nothing here to release.
    PyObject *items[4] = {nullptr, nullptr, nullptr, nullptr};
    // The fourth step only detects a surplus: five values stop at got == 4, with the fifth unread.
    int got = 0;
    while (got < 4 && (items[got] = PyIter_Next(iter)) != nullptr) ++got;
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    bool failed = got < 4 && PyErr_Occurred();
    Py_DECREF(iter);
    if (got == 3 && !failed) {
        a = nb::steal(items[0]);
        b = nb::steal(items[1]);
        c = nb::steal(items[2]);
        return;
    }
    for (PyObject *item : items) Py_XDECREF(item);
    if (failed) throw nb::python_error();
    raise_count(got);
}

}  // namespace veltrax::support
