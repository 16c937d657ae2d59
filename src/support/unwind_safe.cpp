/*
 * Keeps a fetched Python error as three owned pointers, which restore() hands back to the
 * interpreter and drop() releases.
 */
#include "support/unwind_safe.h"

namespace veltrax::support {

SetAsideError::~SetAsideError() {
    if (type_ && PyGILState_Check()) drop();
}

void SetAsideError::take(nb::python_error &e) {
    drop();
    e.restore();
    PyErr_Fetch(&type_, &value_, &traceback_);
    PyErr_NormalizeException(&type_, &value_, &traceback_);
}

void SetAsideError::restore() {
    PyErr_Restore(type_, value_, traceback_);
    // PyErr_Restore took over the references; left set, they would be released again by the
    // destructor.
    type_ = value_ = traceback_ = nullptr;
}

void SetAsideError::rethrow() {
    restore();
    throw nb::python_error();
}

void SetAsideError::drop() {
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
}

}  // namespace veltrax::support
