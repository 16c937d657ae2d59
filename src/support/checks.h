// Checks of arguments and results against the Python type they must have
// exactly, raising TypeError with the system's messages.
#pragma once

#include <nanobind/nanobind.h>

namespace veltrax::support {

namespace nb = nanobind;

// The Python type that an argument or result is expected to have, exactly
// (a bool is not an int, a subclass of dict is not a dict).
enum class ExpectedType { Str, Int, List, Dict };

// Name of an expected type as it appears in messages: "str", "int", "list", "dict".
const char *expected_type_name(ExpectedType expected);

// True when `value` is exactly of the expected type.
bool has_expected_type(nb::handle value, ExpectedType expected);

// Raises TypeError "Argument 'NAME' has incorrect type (expected EXPECTED, got
// GOT)", each part cut as "%.200s" cuts it; GOT is the type's tp_name.
[[noreturn]] void raise_argument_type(const char *name, const char *expected, nb::handle value);

// Checks an argument: TypeError (raise_argument_type) unless it has the
// expected type; None passes only when allow_none is set.
void check_argument(nb::handle value, const char *name, ExpectedType expected,
                    bool allow_none = false);

// Checks a result: None passes, otherwise TypeError "Expected TYPE, got GOT"
// (GOT is the type's tp_name, cut as "%.200s" cuts it).
void check_result(nb::handle value, ExpectedType expected);

// The same with the expected type named by `shown` in the message (for
// example "unicode", the name some results are held to instead of "str").
void check_result(nb::handle value, ExpectedType expected, const char *shown);

}  // namespace veltrax::support
