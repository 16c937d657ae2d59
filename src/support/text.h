// Text for messages and logs: str() of any value in UTF-8 and back, type
// names as the interpreter's messages give them, and text cut as "%.200s"
// cuts it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace veltrax::support {

namespace nb = nanobind;

// The type name of a value as Python prints it (`type(v).__name__`).
std::string type_name(nb::handle value);

// The type name of a value as the interpreter's own messages give it (the
// type's tp_name: "collections.OrderedDict", "int", "MyClass").
std::string type_full_name(nb::handle value);

// `text` (UTF-8) cut to at most 200 characters, as "%.200s" cuts text in the
// interpreter's messages.
std::string cut_200(const std::string &text);

// str(value), as Python prints it, in UTF-8 (lone surrogates kept); never
// raises (falls back to the name of the type).
std::string to_text(nb::handle value);

// A new Python str from UTF-8 text made by to_text (lone surrogates come back
// as they were); null with an exception set on failure.
PyObject *python_text(const std::string &text);

}  // namespace veltrax::support
