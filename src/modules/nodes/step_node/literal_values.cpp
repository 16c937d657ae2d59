// Literal values: the text of an element's attribute as the value a
// constructor parameter or an input port is given (int, float, bool or the
// text itself), and the test for a blackboard reference.
#include <cstring>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"

namespace veltrax::step_node {

bool is_reference_text(std::string_view t) {
    if (t == "{=}" || t == "=") return true;
    size_t b = t.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    size_t e = t.find_last_not_of(' ');
    std::string_view s = t.substr(b, e - b + 1);
    return s.size() >= 3 && s.front() == '{' && s.back() == '}';
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_decimal_integer(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (!is_digit(t[i])) return false;
    return true;
}

bool is_decimal_number(std::string_view t) {
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(t[i])) ++i, ++int_digits;
    bool dot = false;
    if (i < n && t[i] == '.') {
        dot = true;
        ++i;
        while (i < n && is_digit(t[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    bool exponent = false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
        size_t exp_digits = 0;
        while (i < n && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
        exponent = true;
    }
    return i == n && (dot || exponent);
}

bool equals_ignore_case(std::string_view a, const char *b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = (char) (c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

// A literal text as a value: a decimal integer becomes an int, a decimal
// number a float, "true"/"false" (any case) a bool; any other text stays
// the text itself.
nb::object literal_value(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    std::string_view t = utf8_view(text.ptr());
    if (is_decimal_integer(t)) {
        std::string s(t);
        PyObject *v = PyLong_FromString(s.c_str(), nullptr, 10);
        if (!v) throw nb::python_error();
        return nb::steal(v);
    }
    if (is_decimal_number(t)) {
        PyObject *v = PyFloat_FromString(text.ptr());
        if (!v) throw nb::python_error();
        return nb::steal(v);
    }
    if (equals_ignore_case(t, "true")) return nb::borrow(Py_True);
    if (equals_ignore_case(t, "false")) return nb::borrow(Py_False);
    return nb::borrow(text);
}

}  // namespace veltrax::step_node
