// Making the functions and methods that the interpreter calls on classes
// made from C++ (support/classes.h).
//
// Which maker to use:
//   native_method         any method of a class namespace made from a C++ callable: the
//                         default. Wrapped with classmethod, a class method.
//   engine::method        the same, as the engine code spells it (support/engine/common.h).
//   node_library::method  the same without documentation (support/nodes/node_library.h).
//   native_method_object  a hand-written C body, with state of its own or none (data null):
//                         hot paths, such as ticks, that bind their own arguments.
//   signed_method         a callable made elsewhere (an nb::cpp_function) as a method.
//   signed_function       a function that is not an instance method: a module-level
//                         function, or one wrapped with staticmethod or classmethod.
//   set_static_method     a static method that must pickle by reference (as
//                         `getattr(cls, name)`): a tick that crosses into spawned processes.
//
// What each guarantees:
//                         inspect    binds like   call path                     exit-safe
//                         signature  a method
//   native_method         yes        yes          vectorcall, our dispatch (*)  yes (*)
//   engine::method        yes        yes          as native_method              yes (*)
//   node_library::method  yes        yes          as native_method              yes (*)
//   native_method_object  yes        yes          vectorcall, straight to C     as its body (**)
//   signed_method         yes        yes          vectorcall, then one call     as the callable
//   signed_function       yes        no           vectorcall, then one call     as the callable
//   set_static_method     yes        no (static)  straight to C                 as its body (**)
//
// (*)  native_method dispatches through our own code: every parameter of
//      the callable is an nb::handle or nb::object and the extras are one
//      nb::arg per parameter (or none), or it does not compile. The forced
//      unwinding that ends a thread at interpreter exit passes it untouched,
//      and the method is named as the operation in log records while it
//      runs (OperationScope). nanobind's dispatch (signed_method over an
//      nb::cpp_function) is neither exit-safe (its catch-all turns that
//      unwinding into an ordinary exception, which ends the process) nor
//      named in log records: keep methods that call back into Python to
//      native_method.
// (**) Exit-safe when the body is: it runs under guarded() or ends in
//      VELTRAX_CATCH_INTO_PYTHON (support/capi.h). It names no operation by
//      itself.
//
// Every one of them is an ordinary attribute of an ordinary class, so a
// subclass overrides it as it would a Python method. The methods
// (native_method, native_method_object, signed_method) are one type of
// method object: the interpreter calls it with the instance first, without
// making a bound method per call, and (the type being immutable) a
// specialising interpreter caches its lookup at a call site as it does a
// Python function's.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/capi.h"
#include "support/native_dispatch.h"

namespace veltrax::support {

namespace nb = nanobind;

// ---------------------------------------------------------------- method objects

// The C body of a native method: `data` is the state given when the method
// was made; args/nargs/kwnames as the interpreter passes them to a
// METH_FASTCALL | METH_KEYWORDS function (the instance first, for a method).
using NativeImpl = PyObject *(*) (void *data, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames);

// A method made from `impl` and `data` (released with `release` when the
// method goes; both may be null): it binds like a Python method and inspect
// reads its signature from `text_signature` (for example
// "(self, tree_node=None)"). Once made, the method owns `data`, even when
// making the rest of it fails.
nb::object native_method_object(NativeImpl impl, void *data, void (*release)(void *),
                                const char *name, const char *text_signature,
                                const char *doc = nullptr);

// The C body of `o` when it is a native method made by this module
// (native_method_object), else null: a caller that finds one of its own
// methods where it looks one up may run its body directly.
NativeImpl native_impl_of(PyObject *o);

// `impl` (any callable, usually an nb::cpp_function) as a method that binds
// like a Python method (as instancemethod does), forwarding every call
// unchanged: place it in a class namespace as `__init__` or any instance
// method whose signature must be readable.
nb::object signed_method(nb::object impl, const char *name, const char *text_signature,
                         const char *doc = nullptr);

// An instance method for a class namespace (or, wrapped with classmethod,
// a class method): `f` (a C++ callable taking the instance first) whose
// signature inspect reads from `text_signature`. Every parameter is an
// nb::handle or nb::object and `extra` holds one nb::arg per parameter (or
// nothing): the call goes through our own dispatch, never nanobind's, whose
// catch-all a thread ended at exit must not meet.
template <typename F, typename... Extra>
nb::object native_method(const char *name, const char *text_signature, const char *doc, F &&f,
                         const Extra &...extra) {
    // nanobind's dispatch would catch the forced unwinding that ends a
    // thread at interpreter exit: a method that needs C++ parameter types or
    // other extras is made apart (nb::cpp_function, then signed_method), where
    // its exit-safety is the caller's to show.
    static_assert(native_detail::dispatchable<F, Extra...>(),
                  "native_method: every parameter must be an nb::handle or nb::object, with one "
                  "nb::arg per parameter or none, so that the call goes through our own "
                  "dispatch, which lets the unwinding at interpreter exit pass");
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

// ---------------------------------------------------------------- builtin functions

// Wraps `impl` (any callable, usually an nb::cpp_function) in a builtin
// function of `module` whose __text_signature__ is `text_signature` (for
// example "(name, config=None)"), forwarding every call unchanged through
// vectorcall. inspect.signature reads it like a function written in C, and
// inspect and help() show it as a function of `module` (its __module__ is
// the module's name), as they do the module-level functions of a module
// written in C. Used in a class namespace (wrapped with staticmethod or
// classmethod), `module` is the class's.
nb::object signed_function(nb::handle module, nb::object impl, const char *name,
                           const char *text_signature, const char *doc = nullptr);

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
