/*
 * Joins CPython's error convention, a null or negative result with a pending error, to C++
 * exceptions. The helpers turn a failed call into nb::python_error, which carries the pending
 * error up the stack; set_python_error_from_current() goes the other way, making the exception in
 * flight the pending Python error. The binding functions sort vectorcall arguments into one slot
 * per parameter, holding borrowed references that last only as long as the caller's arguments.
 * Internal types are made here too, closed to construction from Python.
 */
#include "support/capi.h"
#include "support/text.h"

#include <exception>
#include <new>

namespace veltrax::support {

// ---------------------------------------------------------------- interned names

PyObject *intern(const char *text) {
    // The caller owns the returned reference; the module state keeps such names without ever
    // releasing them.
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

// ---------------------------------------------------------------- raising

void raise(PyObject *exc_type, const std::string &message) {
    // The whole text, NUL bytes included (a path may hold any character).
    nb::object text = own(python_text(message));
    PyErr_SetObject(exc_type, text.ptr());
    // The nb::python_error constructor takes over the pending error, so one must have been set
    // just before.
    throw nb::python_error();
}

// Raises a new exception with the caught one as its `__context__`, so a traceback shows both. The
// link is made by hand because the caught error is held by the C++ exception, where Python's own
// chaining does not look for it.
void raise_with_context(nb::python_error &caught, PyObject *exc_type, const std::string &message) {
    nb::object text = own(python_text(message));
    nb::object exc = own(PyObject_CallOneArg(exc_type, text.ptr()));
    PyObject *context = error_value(caught).ptr();
    // An exception must not become its own context, which would close a loop in the chain.
    if (context && context != exc.ptr()) {
        Py_INCREF(context);
        PyException_SetContext(exc.ptr(), context);  // steals the reference
    }
    // The type is read from the instance, so the pair always matches. PyErr_Restore steals both
    // references, hence the extra count on the type and the release() of the exception.
    PyObject *type = (PyObject *) Py_TYPE(exc.ptr());
    Py_INCREF(type);
    PyErr_Restore(type, exc.release().ptr(), nullptr);
    throw nb::python_error();
}

// The view points into a UTF-8 buffer cached in the string object, so it is valid only while
// `text` lives. Its size is in bytes: "é" gives 2. A non-string or a lone surrogate throws.
std::string_view utf8_view(PyObject *text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw nb::python_error();
    return std::string_view(data, (size_t) size);
}

// ---------------------------------------------------------------- error translation

void set_python_error_from_current() {
    // The bare `throw` raises the current exception again so that the clauses below can sort it by
    // type; this works only while a catch block is active. The specific clauses must stay ahead of
    // std::exception, their base, or it would take them all.
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;   // the thread is being ended: nothing to report, nothing to stop
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        // Kinds the switch does not list keep this RuntimeError.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
        case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
        case nb::exception_type::import_error: type = PyExc_ImportError; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "an argument has an unsupported type");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "an unknown C++ error was raised");
    }
}

// ---------------------------------------------------------------- internal types

PyTypeObject *make_internal_type(const PyType_Spec &spec) {
    // The caller's spec stays unchanged; the extra flags go into this copy.
    PyType_Spec sealed = spec;  // read while the type is made, not kept
    unsigned long flags = spec.flags;
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    // Calling the type from Python then raises TypeError, while C++ code can still allocate
    // through tp_alloc. Where the headers lack the flag, clearing tp_new below serves the same
    // end.
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    // Python code can then neither set nor delete attributes on the type itself.
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
    sealed.flags = (unsigned int) flags;
    PyObject *type = PyType_FromSpec(&sealed);
    if (!type) throw nb::python_error();
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    ((PyTypeObject *) type)->tp_new = nullptr;
#endif
    return (PyTypeObject *) type;
}

// ---------------------------------------------------------------- argument binding

void bind_function_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames, const char *const *names, Py_ssize_t count,
                             Py_ssize_t required, PyObject **out) {
    // Null means "not given". The duplicate and missing checks below rely on it, and optional
    // parameters left out are still null on return, for the caller to give a default.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
    if (nargs > count) {
        // With no optional parameters the message names one exact count, otherwise a range.
        if (required == count)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                         function, count, count == 1 ? "" : "s", nargs,
                         nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zd to %zd positional arguments but %zd were given",
                         function, required, count, nargs);
        throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Vectorcall puts keyword values after the positional ones, in the order of `kwnames`. With
    // names a and b, the call f(1, b=2) has nargs 1, so b's value is args[1] and goes to out[1].
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < count && slot < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         key);
            throw nb::python_error();
        }
        // A filled slot means the parameter already came by position, as in f(1, a=2) when a is
        // the first name.
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         names[slot]);
            throw nb::python_error();
        }
        out[slot] = args[nargs + k];
    }
    // Required parameters come first in `names`. Only the first missing one is reported.
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                         function, names[i]);
            throw nb::python_error();
        }
    }
}

// args[0] is the instance; it is checked for but not stored, so out[0] is the first parameter
// after it.
void bind_method_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames, const char *const *names, Py_ssize_t count,
                           Py_ssize_t required, PyObject **out) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'",
                     function);
        throw nb::python_error();
    }
    Py_ssize_t positional = nargs - 1;
    // Tested here so that the counts in the message include the instance: with required 1, count 2
    // and nargs 4 it says "from 2 to 3 ... but 4 were given".
    if (positional > count) {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zd to %zd positional arguments but %zd were given", function,
                     required + 1, count + 1, nargs);
        throw nb::python_error();
    }
    // The rest binds as for a function without the instance.
    bind_function_arguments(function, args + 1, positional, kwnames, names, count, required, out);
}

// Returns a borrowed reference, or null with the Python error set. It does not let a binding error
// out as a C++ exception, so a C entry point can return its null directly.
PyObject *single_argument(const char *function, const char *param, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames) {
    // The usual call, one positional argument, without a try block.
    if (nargs == 1 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) return args[0];
    const char *const names[] = {param};
    PyObject *value = nullptr;
    try {
        bind_function_arguments(function, args, nargs, kwnames, names, 1, 1, &value);
    } catch (nb::python_error &e) {
        // Puts the error carried by the exception back as the pending one, which must accompany a
        // null result.
        e.restore();
        return nullptr;
    }
    return value;
}

}  // namespace veltrax::support
