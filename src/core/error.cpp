/*
 * Throws the two error types of the core and moves a pending Python exception into a C++ object
 * and back, with one variant for interpreters from 3.12 on and one for older ones.
 */
#include "core/error.h"

namespace veltrax::core {

void raise_error(ErrorType type, const std::string &message) { throw Error(type, message); }

#if PY_VERSION_HEX >= 0x030C0000

PythonError::PythonError() noexcept : value_(PyErr_GetRaisedException()) {}

PythonError::PythonError(const PythonError &other) noexcept : value_(other.value_) {
    // Each copy owns its own reference, so copies made during a throw can be destroyed
    // independently.
    Py_XINCREF(value_);
}

PythonError::~PythonError() { Py_XDECREF(value_); }

void PythonError::restore() noexcept {
    PyErr_SetRaisedException(value_);
    // The interpreter took over the reference; clearing the pointer keeps the destructor from
    // dropping it again.
    value_ = nullptr;
}

#else

PythonError::PythonError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }

PythonError::PythonError(const PythonError &other) noexcept
    : type_(other.type_), value_(other.value_), traceback_(other.traceback_) {
    Py_XINCREF(type_);
    Py_XINCREF(value_);
    Py_XINCREF(traceback_);
}

PythonError::~PythonError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

void PythonError::restore() noexcept {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
}

#endif

void propagate_python_error() { throw PythonError(); }

}  // namespace veltrax::core
