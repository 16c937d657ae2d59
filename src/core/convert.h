// Text and value conversions shared by the loader, the nodes and the binding.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrax::core {

std::string_view trim_ws(std::string_view s);

// Typed literal texts (surrounding whitespace allowed).
bool parse_int32(std::string_view s, int64_t &out);    // -?digits, signed 32-bit
bool parse_uint32(std::string_view s, int64_t &out);   // digits, 0..4294967295
bool parse_bool(std::string_view s, bool &out);        // true/false any case, 1, 0

// Blackboard values for typed ports.
bool py_to_int(PyObject *v, bool is_unsigned, int64_t &out);
bool py_to_bool(PyObject *v, bool &out);
// str as is, anything else through str(); a failing str() raises.
bool py_to_text(PyObject *v, std::string &out);

// A short printable description of a value, for messages.
std::string describe_value(PyObject *v);

// The longest length <= n at which `s` can be cut without splitting a
// UTF-8 sequence (messages must stay valid text).
size_t utf8_cut(std::string_view s, size_t n);

// A name, key or text as shown in a message: at most n bytes (cut on a
// character boundary, "..." marking the cut), control characters escaped.
std::string clip(std::string_view s, size_t n = 80);

bool is_valid_port_name(std::string_view s);
bool is_valid_model_name(std::string_view s);

}  // namespace veltrax::core
