// The core module at the Python boundary: the core's errors turned into
// Python exceptions, text conversions and argument checks.
#include "modules/core/binding.h"

#include "core/convert.h"
#include "support/support.h"

namespace veltrax::core_module {

PyObject *python_exception_type(ErrorType type) {
    switch (type) {
    case ErrorType::Type: return PyExc_TypeError;
    case ErrorType::Value: return PyExc_ValueError;
    case ErrorType::Runtime: return PyExc_RuntimeError;
    }
    return PyExc_RuntimeError;
}

void set_python_error(const Error &e) { PyErr_SetString(python_exception_type(e.type()), e.what()); }

[[noreturn]] void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

std::string utf8(nb::handle s) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, size_t(n));
}

std::string tp_name_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

void require_str(nb::handle h, const char *arg) {
    if (!PyUnicode_Check(h.ptr())) veltrax::support::raise_argument_type(arg, "str", h);
}

nb::object make_str(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

std::string_view text_arg(PyObject *v, const char *arg) {
    require_str(v, arg);
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(v, &n);
    if (!p) throw nb::python_error();
    return std::string_view(p, size_t(n));
}

void parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                const char *const *names, int required, int count, PyObject **out) {
    if (nargs > count)
        raise(PyExc_TypeError, std::string(fname) + "() takes at most " + std::to_string(count) + " arguments (" +
                                   std::to_string(nargs) + " given)");
    for (int i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
            int found = -1;
            for (int i = 0; i < count; ++i)
                if (PyUnicode_CompareWithASCIIString(kw, names[i]) == 0) found = i;
            if (found < 0)
                raise(PyExc_TypeError, std::string(fname) + "() got an unexpected keyword argument '" + utf8(kw) + "'");
            if (out[found])
                raise(PyExc_TypeError, std::string(fname) + "() got multiple values for argument '" + names[found] + "'");
            out[found] = args[nargs + k];
        }
    }
    for (int i = 0; i < required; ++i)
        if (!out[i])
            raise(PyExc_TypeError, std::string(fname) + "() missing required argument '" + names[i] + "'");
}

std::vector<std::string> read_ports_list(nb::handle ports) {
    if (!PyList_Check(ports.ptr()) && !PyTuple_Check(ports.ptr()))
        raise(PyExc_TypeError, "ports must be a list of PortDescriptor dicts, not " + tp_name_of(ports));
    std::vector<std::string> names;
    nb::object seq = nb::borrow(ports);
    Py_ssize_t n = PySequence_Size(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object entry = nb::steal(PySequence_GetItem(seq.ptr(), i));
        if (!entry) throw nb::python_error();
        std::string where = "ports[" + std::to_string(i) + "]";
        if (!PyDict_Check(entry.ptr()))
            raise(PyExc_TypeError, where + " must be a PortDescriptor dict, not " + tp_name_of(entry));
        nb::dict d = nb::borrow<nb::dict>(entry);
        auto text_field = [&](const char *key, bool required) -> std::string {
            PyObject *v = PyDict_GetItemString(d.ptr(), key);
            if (!v) {
                if (required) raise(PyExc_ValueError, where + " has no \"" + key + "\"");
                return {};
            }
            if (!PyUnicode_Check(v))
                raise(PyExc_TypeError, where + "[\"" + key + "\"] must be a str, not " + tp_name_of(v));
            return utf8(v);
        };
        std::string name = text_field("name", true);
        text_field("type", true);
        if (PyDict_GetItemString(d.ptr(), "direction")) {
            std::string dir = text_field("direction", false);
            if (dir != "input" && dir != "output" && dir != "inout")
                raise(PyExc_ValueError, where + " has the direction '" + dir +
                                            "'; expected \"input\", \"output\" or \"inout\"");
        }
        if (PyDict_GetItemString(d.ptr(), "description")) text_field("description", false);
        if (!is_valid_port_name(name))
            raise(PyExc_ValueError, where + " has the name '" + name + "', which is not a valid port name");
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace veltrax::core_module
