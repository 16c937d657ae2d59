// The C-API helpers that every module uses for code the interpreter calls
// directly (builtin functions, slots of types written against the C API, our
// own method objects): interned attribute names, raising an exception, one
// translation of C++ exceptions into Python ones, and one binder of
// fast-call arguments.
//
// How a module uses them:
//
//   namespace support = veltrax::support;
//
//   // Interned names: a str made once and kept for the life of the process.
//   // At a call site:            obj.attr(VELTRAX_NAME("tick"))
//   // Or kept in module state:   s_tick = support::intern("tick");
//
//   // A METH_FASTCALL | METH_KEYWORDS method of a C-API type (`self`
//   // apart, `args` the call's own arguments): bind the arguments and run
//   // the body under `guarded`, which hands back the body's result as a new
//   // reference, or null with the Python error set when the body throws. The
//   // forced unwinding that ends a thread at interpreter exit passes.
//   PyObject *get(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
//                 PyObject *kwnames) {
//       return support::guarded([&] {
//           static const char *const names[] = {"key", "default"};
//           PyObject *bound[2];  // borrowed; bound[1] is null when not given
//           support::bind_function_arguments("get", args, nargs, kwnames,
//                                            names, 2, 1, bound);
//           if (!PyUnicode_Check(bound[0]))
//               support::raise(PyExc_TypeError, "get(): the key must be a str");
//           return support::own(lookup(self, bound[0], bound[1]));  // nb::object
//       });
//   }
//   // The instance in args[0] (our method objects, instancemethod):
//   // bind_method_arguments. One required parameter: single_argument.
//
//   // A hand-written catch block that must end in a Python error:
//   try { ... }
//   VELTRAX_CATCH_INTO_PYTHON        // forced unwinding rethrown, the rest translated
//   return nullptr;
//
// The translation (set_python_error_from_current) gives: nb::python_error ->
// the Python error it carries; nanobind's own exception types
// (nb::type_error, nb::value_error, nb::key_error, ...) -> the Python type
// of the same name; nb::cast_error -> TypeError; std::bad_alloc ->
// MemoryError; any other std::exception -> RuntimeError with its what();
// anything else -> RuntimeError.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------- interned names

namespace veltrax::support {

namespace nb = nanobind;

// An interned str for an attribute or method name, kept for the life of the
// process (never released: nothing touches it after the interpreter has
// gone). The same text gives the same object. Throws nb::python_error when
// the string cannot be made.
PyObject *intern(const char *text);

}  // namespace veltrax::support

// The interned name `text` as an nb::handle, made on the first run of this
// call site and kept for the life of the process: `obj.attr(VELTRAX_NAME("tick"))`
// looks the attribute up without building and hashing a new string each time.
#define VELTRAX_NAME(text)                                                 \
    ([]() -> ::nanobind::handle {                                          \
        static PyObject *interned_name = ::veltrax::support::intern(text); \
        return interned_name;                                              \
    }())

namespace veltrax::support {

// ---------------------------------------------------------------- raising

// Raises `exc_type(message)`: sets the Python error and throws
// nb::python_error. The whole text is kept, NUL bytes and lone surrogates
// included (see python_text in support/text.h).
[[noreturn]] void raise(PyObject *exc_type, const std::string &message);

// Raises a new exception of type `exc_type` with `message` while `caught` is
// being handled: the caught error becomes the new one's __context__ (its
// __cause__ stays None), as `except ...: raise X(msg)` does in Python.
[[noreturn]] void raise_with_context(nb::python_error &caught, PyObject *exc_type,
                                     const std::string &message);

// The exception object that `e` carries. nanobind 3 normalizes an error
// when it is caught; nanobind 2 (the release Python 3.9 gets) keeps it as
// fetched below Python 3.12, where the value may still be a bare message or
// null until what() normalizes it in place.
inline nb::handle error_value(const nb::python_error &e) {
#if NB_VERSION_MAJOR < 3 && PY_VERSION_HEX < 0x030C0000
    if (!PyExceptionInstance_Check(e.value().ptr())) (void) e.what();
#endif
    return e.value();
}

// A new reference returned by the C API as an nb::object, or, when it is
// null, the pending Python error thrown as nb::python_error.
inline nb::object own(PyObject *new_reference) {
    if (!new_reference) throw nb::python_error();
    return nb::steal(new_reference);
}

// `obj.<name>` into *out as a new reference, or null when `obj` has no such
// attribute: 1 found, 0 absent, -1 on any other error (error set).
inline int lookup_attr(PyObject *obj, PyObject *name, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

// The attribute `name` of `obj`, or an invalid object when it has none;
// other errors are thrown.
inline nb::object optional_attr(nb::handle obj, PyObject *name) {
    PyObject *result = nullptr;
    if (lookup_attr(obj.ptr(), name, &result) < 0) throw nb::python_error();
    return nb::steal(result);
}

// The UTF-8 text of the str `text`, valid while `text` lives (the
// interpreter keeps the buffer with the object). Throws nb::python_error
// when it has none (not a str, or a lone surrogate in it).
std::string_view utf8_view(PyObject *text);

// ---------------------------------------------------------------- error translation

// Translates the C++ exception being handled into the pending Python
// exception (see the table at the top of this file). Call only from a catch
// block that has already let abi::__forced_unwind pass (see
// VELTRAX_CATCH_INTO_PYTHON); should that unwinding reach it anyway, it is
// rethrown untouched.
void set_python_error_from_current();

}  // namespace veltrax::support

// The catch clauses that end a function the interpreter calls: the forced
// unwinding that ends a thread passes on untouched; anything else becomes
// the pending Python exception. Follow with `return nullptr;` (or the
// function's error value).
#define VELTRAX_CATCH_INTO_PYTHON                            \
    catch (abi::__forced_unwind &) {                         \
        throw;                                               \
    }                                                        \
    catch (...) {                                            \
        ::veltrax::support::set_python_error_from_current(); \
    }

namespace veltrax::support {

// Runs `body` for a function the interpreter calls and returns its result as
// a new reference, or null with the Python error set when it throws.
// `body` returns either a PyObject * (a new reference, or null with the
// error already set) or an nb::object (handed over). The forced unwinding
// that ends a thread at interpreter exit passes through untouched (hence no
// noexcept here).
template <typename Body>
PyObject *guarded(Body &&body) {
    static_assert(!std::is_same_v<std::decay_t<decltype(body())>, nb::handle>,
                  "a guarded body hands over a reference: return an nb::object");
    try {
        if constexpr (std::is_convertible_v<decltype(body()), PyObject *>) {
            return body();
        } else {
            return nb::object(body()).release().ptr();
        }
    } catch (nb::python_error &e) {
        // The common case, without the rethrow of the general translation.
        e.restore();
        return nullptr;
    }
    VELTRAX_CATCH_INTO_PYTHON
    return nullptr;
}

// ---------------------------------------------------------------- internal types

// Makes a type from `spec` whose instances only C++ code makes: Python code
// can neither instantiate it nor set its attributes (the flags for that are
// added to spec->flags). The type is held for the life of the process.
// Throws nb::python_error on failure.
PyTypeObject *make_internal_type(const PyType_Spec &spec);

// ---------------------------------------------------------------- argument binding

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call to the `count`
// parameters `names` (each positional or keyword), as the interpreter binds
// them: positional ones first, then keywords. out[i] receives a borrowed
// reference, or null when parameter i was not given. Throws a TypeError,
// worded as the interpreter words it, for too many positional arguments, an
// unknown or repeated keyword, or a missing one of the first `required`.
// `function` names the function in those messages.
void bind_function_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames, const char *const *names, Py_ssize_t count,
                             Py_ssize_t required, PyObject **out);

// The same for a method called with the instance in args[0] (our method
// objects and instancemethod-wrapped functions pass it so): `names` lists
// the parameters after the instance. A call without the instance is a
// TypeError too; counts in messages include the instance, as the
// interpreter's own do.
void bind_method_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames, const char *const *names, Py_ssize_t count,
                           Py_ssize_t required, PyObject **out);

// The one argument of a call to a function with the single required
// parameter `param`, given by position or by keyword: a borrowed reference,
// or null with the TypeError set (never throws), worded as
// bind_function_arguments words it.
PyObject *single_argument(const char *function, const char *param, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames);

}  // namespace veltrax::support
