// Calls for frames that a thread can be ended in at interpreter exit. The
// interpreter ends such a thread by a forced unwinding without the
// interpreter lock: every frame it passes must hold nothing whose release
// would touch a Python object. These calls hold only plain references while
// they run, or give references up without releasing them; an error that a
// handler must do something about is set aside first.
#pragma once

#include <nanobind/nanobind.h>

namespace veltrax::support {

namespace nb = nanobind;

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

// A Python error taken out of flight as plain pointers. A handler that must
// call Python about an error (log it, release a lock) takes it here and
// leaves the handler first: the interpreter may end a daemon thread inside
// any such call, and that unwinding must neither pass a handler still in
// progress nor meet a C++ error object whose release calls the interpreter.
class SetAsideError {
public:
    SetAsideError() = default;
    SetAsideError(const SetAsideError &) = delete;
    SetAsideError &operator=(const SetAsideError &) = delete;
    // Releases an error that was neither raised again nor dropped, when the
    // thread holds the interpreter lock (else it is abandoned).
    ~SetAsideError();

    // Takes the error of `e` (which is then empty).
    void take(nb::python_error &e);
    explicit operator bool() const { return type_ != nullptr; }
    nb::handle value() const { return value_; }
    // Makes it the pending Python error again.
    void restore();
    // Raises it again, unchanged.
    [[noreturn]] void rethrow();
    // Lets go of it.
    void drop();

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

}  // namespace veltrax::support
