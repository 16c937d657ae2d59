// The machinery behind native_method (see support/methods.h): reading a
// C++ callable's parameters and its nb::arg annotations, and the dispatch
// that binds a call's arguments to them, converts, calls and hands the
// result back, with the operation named for logging while it runs.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/capi.h"
#include "support/logging.h"

namespace veltrax::support {
namespace nb = nanobind;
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
