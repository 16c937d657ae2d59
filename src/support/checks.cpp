/*
 * Exact type checks for arguments and results, together with the TypeErrors they raise.
 * check_argument and check_result both decide through has_expected_type, and a mismatch is
 * reported with the expected name and the value's own type name. Nothing is converted or kept: a
 * check either returns or throws.
 */
#include "support/checks.h"

#include <string>

#include "support/capi.h"
#include "support/text.h"

namespace veltrax::support {

const char *expected_type_name(ExpectedType expected) {
    switch (expected) {
    case ExpectedType::Str: return "str";
    case ExpectedType::Int: return "int";
    case ExpectedType::List: return "list";
    case ExpectedType::Dict: return "dict";
    }
    return "object";
}

// The CheckExact macros read the object's type without a null test, so the handle must be valid.
// None matches none of the four types, which is why both callers deal with it before coming here.
bool has_expected_type(nb::handle value, ExpectedType expected) {
    PyObject *o = value.ptr();
    switch (expected) {
    case ExpectedType::Str: return PyUnicode_CheckExact(o);
    case ExpectedType::Int: return PyLong_CheckExact(o);
    case ExpectedType::List: return PyList_CheckExact(o);
    case ExpectedType::Dict: return PyDict_CheckExact(o);
    }
    return false;
}

void raise_argument_type(const char *name, const char *expected, nb::handle value) {
    // For name "key", expected "str" and the value 5 the text is: Argument 'key' has incorrect
    // type (expected str, got int).
    std::string msg = "Argument '" + cut_200(name) + "' has incorrect type (expected " +
                      cut_200(expected) + ", got " + cut_200(type_full_name(value)) + ")";
    raise(PyExc_TypeError, msg);
}

void check_argument(nb::handle value, const char *name, ExpectedType expected, bool allow_none) {
    if (allow_none && value.is_none()) return;
    if (!has_expected_type(value, expected))
        raise_argument_type(name, expected_type_name(expected), value);
}

void check_result(nb::handle value, ExpectedType expected) {
    check_result(value, expected, expected_type_name(expected));
}

void check_result(nb::handle value, ExpectedType expected, const char *shown) {
    if (value.is_none() || has_expected_type(value, expected)) return;
    raise(PyExc_TypeError,
          std::string("Expected ") + shown + ", got " + cut_200(type_full_name(value)));
}

}  // namespace veltrax::support
