#include "core/error.h"

#include <nanobind/nanobind.h>

namespace veltrax::core {

void raise_error(ErrorType type, const std::string &message) { throw Error(type, message); }

// The pending Python exception travels through C++ frames as the binding
// library's carrier of Python errors, which every entry point of the
// modules puts back as it was.
void propagate_python_error() { throw nanobind::python_error(); }

}  // namespace veltrax::core
