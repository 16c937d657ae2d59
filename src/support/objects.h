// Small helpers for Python objects: truth tests, three-value unpacking, and
// running a C++ body while holding a Python lock (the one way a Python lock
// is held from C++).
//
// Engine threads may be daemon threads, which the interpreter ends at exit
// by unwinding their stacks (abi::__forced_unwind) without the interpreter
// lock. The helpers below leave nothing on such an unwinding that would have
// to be released, and never swallow it.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <exception>
#include <type_traits>

#include "support/capi.h"
#include "support/unwind_safe.h"

namespace veltrax::support {

namespace nb = nanobind;

// `bool(value)`; an error of its __bool__ or __len__ raises.
inline bool truthy(nb::handle value) {
    int set = PyObject_IsTrue(value.ptr());
    if (set < 0) throw nb::python_error();
    return set != 0;
}

// `a, b, c = value`, with the interpreter's own errors: TypeError "cannot
// unpack non-iterable <type> object", ValueError "not enough values to
// unpack (expected 3, got <n>)" or "too many values to unpack (expected 3)",
// and any error raised while iterating. A tuple or list is read in place;
// any other iterable is iterated at most four steps. Nothing is assigned
// unless all three values are there.
void unpack_three(nb::handle value, nb::object &a, nb::object &b, nb::object &c);

// Runs `body` holding `lock` (anything with acquire() and release()) and
// returns what `body` returns. The lock is released on every way out (the
// release runs outside any handler, see SetAsideError) but the
// unwinding that ends the thread at interpreter exit, which leaves the lock,
// and the body's result, as they are. (No C++ destructor releases the lock:
// a thread ended at interpreter exit must not call back into Python.)
template <typename F>
auto holding(nb::handle lock, F &&body) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        holding(lock, [&] {
            body();
            return true;
        });
    } else {
        call_method(lock, VELTRAX_NAME("acquire"));
        SetAsideError error;
        std::exception_ptr other;
        Result result{};
        try {
            result = body();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (nb::python_error &e) {
            error.take(e);
        } catch (...) {
            other = std::current_exception();
        }
        try {
            call_method(lock, VELTRAX_NAME("release"));
        } catch (abi::__forced_unwind &) {
            if constexpr (std::is_base_of_v<nb::handle, Result>) abandon(result);
            throw;
        }
        if (error) error.rethrow();
        if (other) std::rethrow_exception(other);
        return result;
    }
}

}  // namespace veltrax::support
