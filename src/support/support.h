// Helpers shared by every veltrax extension module: argument and result
// checks with the system's messages, logging through loguru, text
// conversion, and building ordinary Python classes whose methods are C++.
// The C-API helpers (interned names, raising, error translation, argument
// binding) are in support/capi.h, included here.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/capi.h"

namespace veltrax::support {

namespace nb = nanobind;

// ---------------------------------------------------------------- checks

// The Python type that an argument or result is expected to have, exactly
// (a bool is not an int, a subclass of dict is not a dict).
enum class ExpectedType { Str, Int, List, Dict };

// Name of an expected type as it appears in messages: "str", "int", "list", "dict".
const char *expected_type_name(ExpectedType expected);

// True when `value` is exactly of the expected type.
bool has_expected_type(nb::handle value, ExpectedType expected);

// The type name of a value as the interpreter's own messages give it (the
// type's tp_name: "collections.OrderedDict", "int", "MyClass").
std::string type_full_name(nb::handle value);

// `text` (UTF-8) cut to at most 200 characters, as "%.200s" cuts text in the
// interpreter's messages.
std::string cut_200(const std::string &text);

// Raises TypeError "Argument 'NAME' has incorrect type (expected EXPECTED, got
// GOT)", each part cut as "%.200s" cuts it; GOT is the type's tp_name.
[[noreturn]] void raise_argument_type(const char *name, const char *expected, nb::handle value);

// Checks an argument: TypeError (raise_argument_type) unless it has the
// expected type; None passes only when allow_none is set.
void check_argument(nb::handle value, const char *name, ExpectedType expected,
                    bool allow_none = false);

// Checks a result: None passes, otherwise TypeError "Expected TYPE, got GOT"
// (GOT is the type's tp_name, cut as "%.200s" cuts it).
void check_result(nb::handle value, ExpectedType expected);

// The same with the expected type named by `shown` in the message (for
// example "unicode", the name some results are held to instead of "str").
void check_result(nb::handle value, ExpectedType expected, const char *shown);

// The type name of a value as Python prints it (`type(v).__name__`).
std::string type_name(nb::handle value);

// ---------------------------------------------------------------- logging

// Levels of loguru's logger.
enum class Level { Debug, Info, Warning, Error };

// Logs one finished text through loguru's `logger` (never with format
// arguments, so braces in the text are kept as they are). The record names
// this module (see set_log_module) and, as its function, the operation
// running on this thread (the method being called, see OperationScope).
void log(Level level, const std::string &text);

// The same, naming `operation` as the record's function.
void log(Level level, const char *operation, const std::string &text);

// The same with the text as a ready Python str (borrowed).
void log(Level level, nb::handle text);

// Sets, once, the module that this module's log records name: its
// `__name__` ("veltrax.engine.serial_engine"), so that
// logger.disable("veltrax") and a sink filtered on "veltrax" reach them. Call
// it at module init before anything logs; make_class calls it too.
void set_log_module(nb::handle module);

// ---------------------------------------------------------------- errors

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
// the class's documentation; begin it with "Name(params)\n--\n\n" to give
// the class a signature that inspect can read (__doc__ then holds only the
// text after that block).
nb::object make_class(nb::handle module, const char *name, nb::tuple bases, nb::dict ns,
                      const char *doc = nullptr);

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

// `super(cls, args[0]).<name>(*args[1:])`. When the attribute found after
// `cls` in the instance's chain of bases is a function or a method
// descriptor it is called straight with the instance first, with no bound
// method or super object made: a thread ended at interpreter exit inside
// that call then leaves nothing behind whose release would free an object
// without the interpreter lock. Otherwise it goes through super().
nb::object call_super_method(nb::handle cls, PyObject *name, PyObject *const *args, size_t nargs);

// Imports `module` and returns its attribute `name`.
nb::object import_attr(const char *module, const char *name);

}  // namespace veltrax::support

// ---------------------------------------------------------------- fast methods

namespace veltrax::support {

// The C body of a method called through vectorcall, as a METH_FASTCALL |
// METH_KEYWORDS function is called: args[0] is the instance, `kwnames` names
// the trailing keyword arguments (or is null); the first parameter is unused.
using FastMethodImpl = PyObject *(*) (PyObject *unused, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames);

// A method made directly from `impl`, without nanobind's dispatch and without
// the forwarding layer of signed_method, for methods on a hot path (such as
// ticks). It binds like a Python method; its __text_signature__ is
// `text_signature` (for example "(self, tree_node=None)").
nb::object fast_method(FastMethodImpl impl, const char *name, const char *text_signature,
                       const char *doc = nullptr);

}  // namespace veltrax::support

// ---------------------------------------------------------------- static methods that pickle

namespace veltrax::support {

// The C body of a function bound to a class, called as a METH_FASTCALL |
// METH_KEYWORDS function: `cls` is the class it is bound to, `args` holds
// the call's own arguments (`nargs` positional ones, then the keywords that
// `kwnames` names, or none when it is null).
using ClassFunctionImpl = PyObject *(*) (PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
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

}  // namespace veltrax::support

// ---------------------------------------------------------------- native methods
//
// Methods and functions called by the interpreter straight through our own
// dispatch, never through nanobind's: nanobind's dispatch ends in a catch-all
// that captures whatever passes (including the forced unwinding with which the
// interpreter ends a thread at exit) and rethrows it as an ordinary exception,
// which takes the process down. Our dispatch lets that unwinding pass
// untouched and turns every other C++ exception into a Python one.

namespace veltrax::support {

// The C body of a native method: `data` is the state given when the method
// was made; args/nargs/kwnames as the interpreter passes them to a
// METH_FASTCALL | METH_KEYWORDS function (the instance first, for a method).
using NativeImpl = PyObject *(*) (void *data, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames);

// A method made from `impl` and `data` (released with `release` when the
// method goes): it binds like a Python method and inspect reads its
// signature from `text_signature`.
nb::object native_method_object(NativeImpl impl, void *data, void (*release)(void *),
                                const char *name, const char *text_signature,
                                const char *doc = nullptr);

// The C body of `o` when it is a native method made by this module
// (native_method_object), else null: a caller that finds one of its own
// methods where it looks one up may run its body directly.
NativeImpl native_impl_of(PyObject *o);

// The name of the operation running on this thread (the method being called
// through native dispatch), or null; logging names it as the function.
const char *current_operation();

// Sets the current operation for a scope and puts the previous one back.
class OperationScope {
public:
    explicit OperationScope(const char *name);
    ~OperationScope();
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    const char *previous_;
};

}  // namespace veltrax::support

namespace veltrax::support::native_detail {

template <typename T>
struct callable_traits : callable_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> {
    using result = R;
    using params = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <typename R, typename... A>
struct callable_traits<R (&)(A...)> : callable_traits<R (*)(A...)> {};
template <typename R, typename... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};

// One parameter: its name, whether None is accepted and its default.
struct Param {
    const char *name = nullptr;
    bool accepts_none = false;
    nb::object default_value;  // invalid when there is none
};

// What an nb::arg annotation says, read through its public members alike
// from nanobind 2 (where none() sets a member) and nanobind 3 (where it
// changes the annotation's type). An annotation is anything with a name and
// a signature; it has a default when it holds an object `value`.
template <typename T, typename = void>
struct is_arg_annotation : std::false_type {};
template <typename T>
struct is_arg_annotation<T, std::void_t<decltype(std::declval<const T &>().name_),
                                        decltype(std::declval<const T &>().signature_)>>
    : std::true_type {};

template <typename T, typename = void>
struct arg_has_default : std::false_type {};
template <typename T>
struct arg_has_default<T, std::void_t<decltype(std::declval<const T &>().value)>>
    : std::is_same<std::decay_t<decltype(std::declval<const T &>().value)>, nb::object> {};

#if NB_VERSION_MAJOR >= 3
template <uint32_t Flags, bool Locked>
constexpr uint32_t arg_flags(const nb::arg_t<Flags, Locked> *) {
    return Flags;
}
// The flag bit that none() adds to an annotation's type.
inline constexpr uint32_t arg_none_flag =
    arg_flags(static_cast<decltype(nb::arg().none()) *>(nullptr)) &
    ~arg_flags(static_cast<nb::arg *>(nullptr));
template <typename T>
constexpr bool arg_marked_none(const T &extra) {
    return (arg_flags(&extra) & arg_none_flag) != 0;
}
#else
template <typename T>
constexpr bool arg_marked_none(const T &extra) {
    return extra.none_;
}
#endif

template <typename T>
void read_param(Param *&at, const T &extra) {
    if constexpr (is_arg_annotation<T>::value) {
        at->name = extra.name_;
        at->accepts_none = arg_marked_none(extra);
        if constexpr (arg_has_default<T>::value) {
            at->default_value = extra.value;
            // A None default accepts None, as nanobind's own functions do.
            if (extra.value.is_none()) at->accepts_none = true;
        }
        ++at;
    }
}

template <typename T>
decltype(auto) convert(PyObject *o) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, nb::handle>)
        return nb::handle(o);
    else if constexpr (std::is_same_v<U, nb::object>)
        return nb::borrow(o);
    else
        return nb::cast<U>(nb::handle(o));
}

template <typename F, size_t N>
struct NativeMethodState {
    F f;
    std::string name;
    Param params[N ? N : 1];
    const char *names[N ? N : 1];
    Py_ssize_t required = 0;

    template <size_t... I>
    PyObject *call(PyObject **values, std::index_sequence<I...>) {
        using traits = callable_traits<F>;
        using params_t = typename traits::params;
        using R = typename traits::result;
        if constexpr (std::is_void_v<R>) {
            f(convert<std::tuple_element_t<I, params_t>>(values[I])...);
            Py_RETURN_NONE;
        } else {
            R r = f(convert<std::tuple_element_t<I, params_t>>(values[I])...);
            if constexpr (std::is_base_of_v<nb::handle, std::decay_t<R>>) {
                nb::object out = nb::borrow(r);
                if (!out.is_valid()) return nb::none().release().ptr();
                return out.release().ptr();
            } else {
                return nb::cast(std::move(r)).release().ptr();
            }
        }
    }
};

template <typename F, size_t N>
PyObject *dispatch(void *data, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    auto *state = static_cast<NativeMethodState<F, N> *>(data);
    OperationScope operation(state->name.c_str());
    try {
        PyObject *values[N > 0 ? N : 1];
        if (!kwnames && nargs == (Py_ssize_t) N) {
            // Every parameter given by position: the usual call.
            for (size_t i = 0; i < N; ++i) values[i] = args[i];
        } else {
            bind_function_arguments(state->name.c_str(), args, nargs, kwnames, state->names,
                                    (Py_ssize_t) N, state->required, values);
        }
        for (size_t i = 0; i < N; ++i) {
            if (!values[i]) values[i] = state->params[i].default_value.ptr();
            if (!values[i]) {
                PyErr_Format(PyExc_TypeError, "%s() missing 1 required argument: '%s'",
                             state->name.c_str(), state->names[i]);
                return nullptr;
            }
            if (values[i] == Py_None && !state->params[i].accepts_none && i > 0) {
                PyErr_Format(PyExc_TypeError, "%s(): argument '%s' may not be None",
                             state->name.c_str(), state->names[i]);
                return nullptr;
            }
        }
        return state->call(values, std::make_index_sequence<N>());
    }
    VELTRAX_CATCH_INTO_PYTHON
    return nullptr;
}

template <typename F, size_t N>
void release_state(void *data) {
    delete static_cast<NativeMethodState<F, N> *>(data);
}

template <typename T>
constexpr bool is_python_handle = std::is_same_v<std::decay_t<T>, nb::handle> ||
                                  std::is_same_v<std::decay_t<T>, nb::object>;

template <typename Tuple>
struct all_handles;
template <typename... A>
struct all_handles<std::tuple<A...>> {
    static constexpr bool value = (true && ... && is_python_handle<A>);
};

// Whether our dispatch serves `f` with `extra`: every parameter an
// nb::handle or nb::object, and the extras one nb::arg per parameter (or
// none at all, for at most 12 parameters).
template <typename F, typename... Extra>
constexpr bool dispatchable() {
    using Fn = std::decay_t<F>;
    using params = typename callable_traits<Fn>::params;
    constexpr size_t N = std::tuple_size_v<params>;
    constexpr size_t given = (0 + ... + (is_arg_annotation<Extra>::value ? 1 : 0));
    return all_handles<params>::value && given == sizeof...(Extra) &&
           (given == N || (given == 0 && N <= 12));
}

template <typename F, typename... Extra>
auto make_state(const char *name, F &&f, const Extra &...extra) {
    using Fn = std::decay_t<F>;
    constexpr size_t N = std::tuple_size_v<typename callable_traits<Fn>::params>;
    static const char *const unnamed[] = {"arg0", "arg1", "arg2", "arg3", "arg4",  "arg5",
                                          "arg6", "arg7", "arg8", "arg9", "arg10", "arg11"};
    auto *state = new NativeMethodState<Fn, N>{std::forward<F>(f), name, {}, {}, 0};
    Param *at = state->params;
    (read_param(at, extra), ...);
    if (at == state->params) {
        // No nb::arg at all: positional parameters, None accepted.
        for (size_t i = 0; i < N; ++i) {
            state->params[i].name = unnamed[i];
            state->params[i].accepts_none = true;
        }
    }
    bool defaults = false;
    for (size_t i = 0; i < N; ++i) {
        state->names[i] = state->params[i].name;
        if (state->params[i].default_value.is_valid())
            defaults = true;
        else if (!defaults)
            state->required = (Py_ssize_t) i + 1;
    }
    return state;
}

}  // namespace veltrax::support::native_detail

namespace veltrax::support {

// An instance method for a class namespace (or, wrapped with classmethod,
// a class method): `f` (a C++ callable taking the instance first) whose
// signature inspect reads from `text_signature`. When every parameter is an
// nb::handle or nb::object and `extra` holds one nb::arg per parameter (or
// nothing), the call goes through our own dispatch; otherwise through
// nanobind's (whose catch-all a thread ended at exit must not meet: keep
// methods that call back into Python to handles).
template <typename F, typename... Extra>
nb::object native_method(const char *name, const char *text_signature, const char *doc, F &&f,
                         const Extra &...extra) {
    if constexpr (!native_detail::dispatchable<F, Extra...>()) {
        // Other parameter types (C++ values, nb::args, nb::kwargs) or
        // extras: nanobind converts them, behind the forwarding method.
        nb::object impl = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
        return signed_method(impl, name, text_signature, doc);
    } else {
        using Fn = std::decay_t<F>;
        constexpr size_t N = std::tuple_size_v<typename native_detail::callable_traits<Fn>::params>;
        using MethodState = native_detail::NativeMethodState<Fn, N>;
        MethodState *state = native_detail::make_state(name, std::forward<F>(f), extra...);
        try {
            return native_method_object(&native_detail::dispatch<Fn, N>, state,
                                        &native_detail::release_state<Fn, N>, name, text_signature,
                                        doc);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            delete static_cast<MethodState *>(state);
            throw;
        }
    }
}

}  // namespace veltrax::support

// ---------------------------------------------------------------- calls that own nothing while
// they run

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
    PyObject *result = PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr);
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
