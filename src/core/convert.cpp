/*
 * Turns document text and Python objects into the integers, bools and strings that ports use, and
 * makes arbitrary text fit for messages. The parse functions work on text alone; the py_to
 * functions unpack a Python object and hand a str to the same parsers, so a blackboard text reads
 * like a literal. A value that does not convert gives false with no Python error left set, and
 * only a failing str() throws. The name checks at the end decide what counts as a port, tree or
 * node name.
 */
#include "core/convert.h"

#include <Python.h>

#include "core/error.h"

#include <cstdio>

namespace veltrax::core {

static bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ws(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b])) ++b;
    while (e > b && is_ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The limit is tested after every digit, so v stays small enough that the next multiplication
// cannot overflow: 4294967296 against the limit 4294967295 fails at its last digit. out is written
// only on success.
static bool parse_digits(std::string_view s, uint64_t limit, uint64_t &out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > limit) return false;
    }
    out = v;
    return true;
}

bool parse_int32(std::string_view s, int64_t &out) {
    s = trim_ws(s);
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    uint64_t v;
    // The magnitude may be one larger when negative, so -2147483648 parses and 2147483648 does
    // not. A lone minus leaves no digits and fails, as does a plus sign.
    if (!parse_digits(s, neg ? 2147483648ull : 2147483647ull, v)) return false;
    out = neg ? -int64_t(v) : int64_t(v);
    return true;
}

bool parse_uint32(std::string_view s, int64_t &out) {
    s = trim_ws(s);
    uint64_t v;
    if (!parse_digits(s, 4294967295ull, v)) return false;
    out = int64_t(v);
    return true;
}

// Only a is folded to lower case, so b must be given in lower case.
static bool ieq(std::string_view a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return i == a.size() && b[i] == 0;
}

bool parse_bool(std::string_view s, bool &out) {
    s = trim_ws(s);
    if (s == "1" || ieq(s, "true")) {
        out = true;
        return true;
    }
    if (s == "0" || ieq(s, "false")) {
        out = false;
        return true;
    }
    return false;
}

static bool utf8_view(PyObject *v, std::string_view &out) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) {
        PyErr_Clear();   // lone surrogates: no text we can read
        return false;
    }
    out = std::string_view(p, size_t(n));
    return true;
}

// The value of an int object, when it fits a long long.
static bool long_value(PyObject *v, long long &out) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 is also a legal value; it means failure only when a Python error is set.
    if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = x;
    return true;
}

bool py_to_int(PyObject *v, bool is_unsigned, int64_t &out) {
    // A bool is an int to Python, so True gives 1 here; a float is refused.
    if (PyLong_Check(v)) {
        long long x;
        if (!long_value(v, x)) return false;
        if (is_unsigned) {
            if (x < 0 || x > 4294967295ll) return false;
        } else if (x < -2147483648ll || x > 2147483647ll) {
            return false;
        }
        out = x;
        return true;
    }
    if (PyUnicode_Check(v)) {
        std::string_view s;
        if (!utf8_view(v, s)) return false;
        return is_unsigned ? parse_uint32(s, out) : parse_int32(s, out);
    }
    return false;
}

bool py_to_bool(PyObject *v, bool &out) {
    if (PyBool_Check(v)) {
        out = v == Py_True;
        return true;
    }
    if (PyLong_Check(v)) {
        long long x;
        if (!long_value(v, x)) return false;
        if (x == 0 || x == 1) {
            out = x == 1;
            return true;
        }
        return false;
    }
    if (PyUnicode_Check(v)) {
        std::string_view s;
        if (!utf8_view(v, s)) return false;
        return parse_bool(s, out);
    }
    return false;
}

bool py_to_text(PyObject *v, std::string &out) {
    std::string_view s;
    if (PyUnicode_Check(v)) {
        if (!utf8_view(v, s)) return false;
        out.assign(s.data(), s.size());
        return true;
    }
    PyObject *str = PyObject_Str(v);
    if (!str) propagate_python_error();
    // s points into memory owned by str, so the text is copied out before str is released.
    bool ok = utf8_view(str, s);
    if (ok) out.assign(s.data(), s.size());
    Py_DECREF(str);
    return ok;
}

std::string describe_value(PyObject *v) {
    PyObject *r = PyObject_Repr(v);
    std::string out;
    if (r) {
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(r, &n);
        if (p) out.assign(p, size_t(n));
        Py_DECREF(r);
    }
    // A failing repr must not replace the error being reported, so it is dropped and the type name
    // serves instead.
    if (PyErr_Occurred()) PyErr_Clear();
    if (out.empty()) out = std::string("<") + Py_TYPE(v)->tp_name + " object>";
    // At most 197 bytes plus three dots keep the result within 200.
    if (out.size() > 200) out = out.substr(0, utf8_cut(out, 197)) + "...";
    return out;
}

size_t utf8_cut(std::string_view s, size_t n) {
    // Stepping back over continuation bytes puts the cut before a whole character: a two-byte
    // character cut at 1 gives 0.
    if (n >= s.size()) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::string clip(std::string_view s, size_t n) {
    std::string out;
    // The limit applies to bytes of s before escaping; a control character then takes four, as in
    // \x0a.
    for (char c : s.substr(0, utf8_cut(s, n))) {
        unsigned char u = (unsigned char) c;
        if (u < 32 || u == 127) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    if (s.size() > n) out += "...";
    return out;
}

static bool forbidden_char(unsigned char c) {
    if (c < 32 || c == 127) return true;
    switch (c) {
    case ' ':
    case '<':
    case '>':
    case '&':
    case '"':
    case '\'':
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '|':
    case '.': return true;
    default: return false;
    }
}

bool is_valid_port_name(std::string_view s) {
    if (s.empty()) return false;
    unsigned char c0 = (unsigned char) s[0];
    // Demanding an ASCII letter first keeps attributes such as _autoremap from being taken for
    // ports.
    if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return false;
    for (char c : s)
        if (forbidden_char((unsigned char) c)) return false;
    return s != "name" && s != "ID";
}

bool is_valid_model_name(std::string_view s) {
    if (s.empty() || s == "Root" || s == "root") return false;
    for (char c : s)
        if (forbidden_char((unsigned char) c)) return false;
    return true;
}

}  // namespace veltrax::core
