#include "support/text.h"

namespace veltrax::support {

std::string type_name(nb::handle value) {
    return Py_TYPE(value.ptr())->tp_name ? std::string(_PyType_Name(Py_TYPE(value.ptr())))
                                         : std::string("object");
}

std::string type_full_name(nb::handle value) {
    const char *name = Py_TYPE(value.ptr())->tp_name;
    return name ? std::string(name) : std::string("object");
}

std::string cut_200(const std::string &text) {
    // "%.200s" as the interpreter's messages apply it to text: at most 200
    // characters, never part of one (continuation bytes are not counted).
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == 200) return text.substr(0, i);
        ++chars;
    }
    return text;
}

std::string to_text(nb::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s) {
        PyErr_Clear();
        return "<" + support::type_name(value) + ">";
    }
    // "surrogatepass" keeps lone surrogates (file names decoded with
    // surrogateescape, for one); python_text() turns them back unchanged.
    PyObject *bytes = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
    Py_DECREF(s);
    if (!bytes) {
        PyErr_Clear();
        return "<" + support::type_name(value) + ">";
    }
    std::string out(PyBytes_AS_STRING(bytes), (size_t) PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out;
}

PyObject *python_text(const std::string &text) {
    return PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(), "surrogatepass");
}

}  // namespace veltrax::support
