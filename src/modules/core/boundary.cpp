// The core module at the Python boundary: the core's errors turned into
// Python exceptions, the node classes' _from_tree call made for the loader,
// text conversions and argument checks.
#include "modules/core/binding.h"

#include "core/convert.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/text.h"

namespace veltrax::core_module {

PyObject *python_exception_type(ErrorType type) {
    switch (type) {
    case ErrorType::Type: return PyExc_TypeError;
    case ErrorType::Value: return PyExc_ValueError;
    case ErrorType::Runtime: return PyExc_RuntimeError;
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new ErrorType is not handled above.
    return PyExc_RuntimeError;
}

void set_python_error(const Error &e) {
    PyErr_SetString(python_exception_type(e.type()), e.what());
}

// Follows the C API convention instead of throwing: the result is a new reference, or null with
// the Python error set. The arguments stay the caller's.
PyObject *make_tick(PyObject *cls, PyObject *tree_node, PyObject *children) {
    // Interned on the first call and kept for the life of the process, so later builds look the
    // attribute up without making a new str.
    static PyObject *const from_tree_name = support::intern("_from_tree");
    PyObject *from_tree = PyObject_GetAttr(cls, from_tree_name);
    if (!from_tree) return nullptr;
    PyObject *args[2] = {tree_node, children};
    PyObject *fn = PyObject_Vectorcall(from_tree, args, 2, nullptr);
    Py_DECREF(from_tree);
    return fn;
}

// Subclasses of str pass this check too.
void require_str(nb::handle h, const char *arg) {
    if (!PyUnicode_Check(h.ptr())) veltrax::support::raise_argument_type(arg, "str", h);
}

nb::object make_str(std::string_view s) {
    // Bytes that are not valid UTF-8 become lone surrogates instead of raising: the byte 0xFF
    // turns into U+DCFF.
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

std::string_view text_arg(PyObject *v, const char *arg) {
    require_str(v, arg);
    return support::utf8_view(v);
}

std::vector<std::string> read_ports_list(nb::handle ports) {
    // Other iterables are refused, so a str is not read character by character and a generator is
    // not consumed.
    if (!PyList_Check(ports.ptr()) && !PyTuple_Check(ports.ptr()))
        support::raise(PyExc_TypeError, "ports must be a list of PortDescriptor dicts, not " +
                                            support::type_full_name(ports));
    std::vector<std::string> names;
    nb::object seq = nb::borrow(ports);
    Py_ssize_t n = PySequence_Size(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Returns a new reference and checks the index, so a list that shrinks during the loop
        // ends in an IndexError rather than a stale read.
        nb::object entry = nb::steal(PySequence_GetItem(seq.ptr(), i));
        if (!entry) throw nb::python_error();
        std::string where = "ports[" + std::to_string(i) + "]";
        if (!PyDict_Check(entry.ptr()))
            support::raise(PyExc_TypeError, where + " must be a PortDescriptor dict, not " +
                                                support::type_full_name(entry));
        nb::dict d = nb::borrow<nb::dict>(entry);
        // Returns a copy of the field's text. A missing key raises when required and otherwise
        // gives an empty string.
        auto text_field = [&](const char *key, bool required) -> std::string {
            PyObject *v = PyDict_GetItemString(d.ptr(), key);
            if (!v) {
                if (required) support::raise(PyExc_ValueError, where + " has no \"" + key + "\"");
                return {};
            }
            if (!PyUnicode_Check(v))
                support::raise(PyExc_TypeError, where + "[\"" + key + "\"] must be a str, not " +
                                                    support::type_full_name(v));
            return std::string(support::utf8_view(v));
        };
        std::string name = text_field("name", true);
        // Called only for its checks; the text is dropped.
        text_field("type", true);
        // Presence is tested first because text_field would return an empty string for a missing
        // direction, which the comparison below would reject.
        if (PyDict_GetItemString(d.ptr(), "direction")) {
            std::string dir = text_field("direction", false);
            if (dir != "input" && dir != "output" && dir != "inout")
                support::raise(PyExc_ValueError,
                               where + " has the direction '" + dir +
                                   "'; expected \"input\", \"output\" or \"inout\"");
        }
        if (PyDict_GetItemString(d.ptr(), "description")) text_field("description", false);
        if (!is_valid_port_name(name))
            support::raise(PyExc_ValueError,
                           where + " has the name '" + name + "', which is not a valid port name");
        names.push_back(std::move(name));
    }
    // Only the names are returned, in list order and with repeats kept; the other fields were
    // checked and are not stored.
    return names;
}

}  // namespace veltrax::core_module
