// How the core reports errors: it throws `Error`, which carries the kind of
// Python exception it stands for and its message; the module that binds the
// core turns it into that Python exception where the call entered the core.
// The core never names the binding library's exception types.
#pragma once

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

// A call into Python made by the core failed (or the interpreter asked this
// thread to stop, as for Ctrl-C): the Python exception that is set
// propagates, unchanged, to the caller of the core.
[[noreturn]] void propagate_python_error();

}  // namespace veltrax::core
