// How the core reports errors: it throws `Error`, which carries the kind of
// Python exception it stands for and its message, or `PythonError`, which
// carries a Python exception raised by a call the core made into Python. The
// module that binds the core turns either into the Python exception where the
// call entered the core. The core never names the binding library's
// exception types.
#pragma once

#include <Python.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace veltrax::core {

// The Python exception an Error becomes.
enum class ErrorType : uint8_t { Type, Value, Runtime };

class Error : public std::runtime_error {
public:
    Error(ErrorType type, const std::string &message) : std::runtime_error(message), type_(type) {}
    ErrorType type() const noexcept { return type_; }

private:
    ErrorType type_;
};

// Raises Error(type, message). Kept out of line: raising sites stay small.
[[noreturn]] void raise_error(ErrorType type, const std::string &message);

// A Python exception on its way through C++ frames: taken out of the
// interpreter when it is thrown (so that the frames it unwinds run with no
// error set) and put back, unchanged, by restore(). Made, copied and
// destroyed only while holding the interpreter lock.
class PythonError {
public:
    // Takes the Python exception that is set.
    PythonError() noexcept;
    PythonError(const PythonError &other) noexcept;
    PythonError &operator=(const PythonError &) = delete;
    ~PythonError();

    // Sets the exception again as the pending Python error; this object no
    // longer holds it.
    void restore() noexcept;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *value_ = nullptr;
#else
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
#endif
};

// A call into Python made by the core failed (or the interpreter asked this
// thread to stop, as for Ctrl-C): the Python exception that is set
// propagates, unchanged, to the caller of the core, as a PythonError.
[[noreturn]] void propagate_python_error();

}  // namespace veltrax::core
