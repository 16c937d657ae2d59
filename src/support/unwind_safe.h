// Calls for frames that a thread can be ended in at interpreter exit. The
// interpreter ends such a thread by a forced unwinding without the
// interpreter lock: every frame it passes must hold nothing whose release
// would touch a Python object. These calls hold only plain references while
// they run, or give references up without releasing them.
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

}  // namespace veltrax::support
