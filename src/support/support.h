// Helpers shared by every veltrax extension module: argument and result
// checks with the system's messages, logging through loguru, raising while
// handling, and building ordinary Python classes whose methods are C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

// An interned Python string for an attribute or method name, made once per
// call site and kept for the life of the process: `obj.attr(VELTRAX_NAME("tick"))`
// looks the attribute up without building and hashing a new string each time.
#define VELTRAX_NAME(text)                                                    \
    ([]() -> ::nanobind::handle {                                             \
        static PyObject *interned_name = PyUnicode_InternFromString(text);    \
        return interned_name;                                                 \
    }())

namespace veltrax::support {

namespace nb = nanobind;

// ---------------------------------------------------------------- checks

// The declared types that arguments and results are held to, exactly
// (a bool is not an int, a subclass of dict is not a dict).
enum class Kind { Str, Int, List, Dict };

// Name of a declared type as it appears in messages: "str", "int", "list", "dict".
const char *kind_name(Kind kind);

// True when `value` is exactly of that type.
bool is_kind(nb::handle value, Kind kind);

// Raises TypeError "Argument 'NAME' has incorrect type (expected EXPECTED, got GOT)".
[[noreturn]] void raise_argument_type(const char *name, const char *expected, nb::handle value);

// Checks an argument; None passes only when allow_none is set.
void check_argument(nb::handle value, const char *name, Kind kind, bool allow_none = false);

// Checks a result: None passes, otherwise TypeError "Expected KIND, got TYPE".
void check_result(nb::handle value, Kind kind);

// The same with the expected kind named by `expected` (for example "unicode",
// the name some results are held to instead of "str").
void check_result(nb::handle value, Kind kind, const char *expected);

// The type name of a value as Python prints it (`type(v).__name__`).
std::string type_name(nb::handle value);

// ---------------------------------------------------------------- logging

// Levels of loguru's logger.
enum class Level { Debug, Info, Warning, Error };

// Logs one finished text through loguru's `logger` (never with format
// arguments, so braces in the text are kept as they are).
void log(Level level, const std::string &text);

// ---------------------------------------------------------------- errors

// Raises a new exception of type `exc_type` with `message` while `caught` is
// being handled: the caught error becomes the new one's __context__ (its
// __cause__ stays None), as `except ...: raise X(msg)` does in Python.
[[noreturn]] void raise_with_context(nb::python_error &caught, PyObject *exc_type,
                                     const std::string &message);

// Raises `exc_type(message)` from C++ through nanobind.
[[noreturn]] void raise(PyObject *exc_type, const std::string &message);

// Logs `message` at error level, then raises `exc_type(message)`.
[[noreturn]] void log_and_raise(PyObject *exc_type, const std::string &message);

// str(value), as Python prints it, in UTF-8 (lone surrogates kept); never
// raises (falls back to the name of the type).
std::string to_text(nb::handle value);

// A new Python str from UTF-8 text made by to_text (lone surrogates come back
// as they were); null with an exception set on failure.
PyObject *python_text(const std::string &text);

// ---------------------------------------------------------------- classes

// Creates an ordinary Python class, as `type(name, bases, namespace)` does,
// with __module__ and __qualname__ set so that pickle finds it. `doc` becomes
// __doc__; begin it with "Name(params)\n--\n\n" to give the class a signature
// that inspect can read.
nb::object make_class(nb::handle module, const char *name, nb::tuple bases,
                      nb::dict ns, const char *doc = nullptr);

// Wraps `impl` (any callable, usually an nb::cpp_function) in a builtin
// function whose __text_signature__ is `text_signature` (for example
// "($self, name, config=None)"), forwarding every call unchanged through
// vectorcall. inspect.signature reads it like a function written in C.
nb::object signed_function(nb::object impl, const char *name, const char *text_signature,
                           const char *doc = nullptr);

// signed_function wrapped so that it binds like a Python method (as
// instancemethod does): place it in a class namespace as `__init__` or any
// instance method whose signature must be readable.
nb::object signed_method(nb::object impl, const char *name, const char *text_signature,
                         const char *doc = nullptr);

// `classmethod(f)` and `staticmethod(f)`.
nb::object classmethod(nb::handle f);
nb::object staticmethod(nb::handle f);

// Imports `module` and returns its attribute `name`.
nb::object import_attr(const char *module, const char *name);

}  // namespace veltrax::support

// ---------------------------------------------------------------- fast methods

namespace veltrax::support {

// The C body of a method called through vectorcall, as a METH_FASTCALL |
// METH_KEYWORDS function is called: args[0] is the instance, `kwnames` names
// the trailing keyword arguments (or is null); the first parameter is unused.
using FastMethodImpl = PyObject *(*)(PyObject *unused, PyObject *const *args,
                                     Py_ssize_t nargs, PyObject *kwnames);

// A method made directly from `impl`, without nanobind's dispatch and without
// the forwarding layer of signed_method, for methods on a hot path (such as
// ticks). It binds like a Python method; its __text_signature__ is
// `text_signature` (for example "(self, tree_node=None)").
nb::object fast_method(FastMethodImpl impl, const char *name, const char *text_signature,
                       const char *doc = nullptr);

// Binds the arguments of a fast method to the `count` parameters `names`
// that follow the instance, as the interpreter binds them: positional ones
// first, then keywords. out[i] receives a borrowed reference, or null when
// parameter i was not given. Raises TypeError, worded as the interpreter
// words it, for a missing instance, too many positional arguments, an
// unknown or repeated keyword, or a missing one of the first `required`.
void bind_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, const char *const *names, Py_ssize_t count,
                    Py_ssize_t required, PyObject **out);

}  // namespace veltrax::support

// ---------------------------------------------------------------- static methods that pickle

namespace veltrax::support {

// The C body of a function bound to a class, called as a METH_FASTCALL |
// METH_KEYWORDS function: `cls` is the class it is bound to, `args` holds
// the call's own arguments (`nargs` positional ones, then the keywords that
// `kwnames` names, or none when it is null).
using ClassFunctionImpl = PyObject *(*)(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames);

// Makes a builtin function from `impl` whose __self__ is `cls` and places it
// in the class as the static method `name` (`staticmethod(f)`, so reading the
// attribute gives `f` itself); returns `f`. Unlike a nanobind function it
// pickles, by reference, as `getattr(cls, name)`: a static `tick` registered
// with a factory crosses into spawned child processes, and a subclass that
// inherits it pickles as its base's. `text_signature` lists the parameters
// without the class (for example "(node)"); inspect reads it as written.
nb::object set_static_method(nb::handle cls, const char *name, ClassFunctionImpl impl,
                             const char *text_signature, const char *doc = nullptr);

// The one argument of a call to a function with the single parameter `param`,
// given by position or by keyword: a borrowed reference, or nullptr with a
// TypeError set, worded as the interpreter words it.
PyObject *single_argument(const char *function, const char *param, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames);

}  // namespace veltrax::support

// ---------------------------------------------------------------- calls that own nothing while they run

namespace veltrax::support {

// obj.<name>(args...), called through the interpreter's method-call path
// (no bound method is made). While the call runs, the calling frame holds no
// temporary of its own: a thread ended at interpreter exit inside the call
// (a forced unwinding, without the interpreter lock) finds nothing there that
// it would have to release. `name` should be interned (VELTRAX_NAME); the
// arguments are borrowed.
template <typename... Args>
nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    PyObject *result =
        PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Gives up the references held by `objects` without releasing them: for a
// frame that a thread ended at interpreter exit unwinds, where releasing
// would touch objects without the interpreter lock.
template <typename... Objects>
void abandon(Objects &...objects) {
    (objects.release(), ...);
}

}  // namespace veltrax::support
