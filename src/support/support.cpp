#include "support/support.h"

#include <cstdio>
#include <vector>

namespace veltrax::support {

const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::Str: return "str";
        case Kind::Int: return "int";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
    }
    return "object";
}

bool is_kind(nb::handle value, Kind kind) {
    PyObject *o = value.ptr();
    switch (kind) {
        case Kind::Str: return PyUnicode_CheckExact(o);
        case Kind::Int: return PyLong_CheckExact(o);
        case Kind::List: return PyList_CheckExact(o);
        case Kind::Dict: return PyDict_CheckExact(o);
    }
    return false;
}

std::string type_name(nb::handle value) {
    return Py_TYPE(value.ptr())->tp_name ? std::string(_PyType_Name(Py_TYPE(value.ptr())))
                                         : std::string("object");
}

static std::string format_200(const char *text) {
    std::string s(text);
    // "%.200s": at most 200 bytes, as the interpreter's own messages cut them.
    if (s.size() > 200) s.resize(200);
    return s;
}

void raise_argument_type(const char *name, const char *expected, nb::handle value) {
    std::string msg = "Argument '" + format_200(name) + "' has incorrect type (expected " +
                      format_200(expected) + ", got " + format_200(support::type_name(value).c_str()) +
                      ")";
    raise(PyExc_TypeError, msg);
}

void check_argument(nb::handle value, const char *name, Kind kind, bool allow_none) {
    if (allow_none && value.is_none()) return;
    if (!is_kind(value, kind)) raise_argument_type(name, kind_name(kind), value);
}

void check_result(nb::handle value, Kind kind) {
    if (value.is_none() || is_kind(value, kind)) return;
    raise(PyExc_TypeError, std::string("Expected ") + kind_name(kind) + ", got " +
                               format_200(support::type_name(value).c_str()));
}

// ---------------------------------------------------------------- logging

static PyObject *logger_object() {
    // Held for the life of the process (never released: a static holding a
    // Python reference must not be torn down after the interpreter).
    static PyObject *logger = nullptr;
    if (!logger) {
        nb::object obj = import_attr("loguru", "logger");
        logger = obj.release().ptr();
    }
    return logger;
}

void log(Level level, const std::string &text) {
    static const char *names[] = {"debug", "info", "warning", "error"};
    nb::handle logger = logger_object();
    nb::str message(text.data(), text.size());
    logger.attr(names[static_cast<int>(level)])(message);
}

// ---------------------------------------------------------------- errors

void raise(PyObject *exc_type, const std::string &message) {
    // The whole text, NUL bytes included (a path may hold any character).
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), message.size()));
    if (!text.is_valid()) throw nb::python_error();
    PyErr_SetObject(exc_type, text.ptr());
    throw nb::python_error();
}

void log_and_raise(PyObject *exc_type, const std::string &message) {
    log(Level::Error, message);
    raise(exc_type, message);
}

void raise_with_context(nb::python_error &caught, PyObject *exc_type, const std::string &message) {
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(message.data(), message.size()));
    if (!text.is_valid()) throw nb::python_error();
    nb::object exc = nb::steal(PyObject_CallOneArg(exc_type, text.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    PyObject *context = caught.value().ptr();
    if (context && context != exc.ptr()) {
        Py_INCREF(context);
        PyException_SetContext(exc.ptr(), context);  // steals the reference
    }
    PyObject *type = (PyObject *) Py_TYPE(exc.ptr());
    Py_INCREF(type);
    PyErr_Restore(type, exc.release().ptr(), nullptr);
    throw nb::python_error();
}

std::string to_text(nb::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s) {
        PyErr_Clear();
        return "<" + support::type_name(value) + ">";
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s, &size);
    std::string out;
    if (data) out.assign(data, size);
    else PyErr_Clear();
    Py_DECREF(s);
    return out;
}

// ---------------------------------------------------------------- classes

nb::object import_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

nb::object make_class(nb::handle module, const char *name, nb::tuple bases, nb::dict ns,
                      const char *doc) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    nb::handle type_type = (PyObject *) &PyType_Type;
    return type_type(nb::str(name), bases, ns);
}

// The forwarder behind signed_function: its self slot holds the callable
// that does the work.
static PyObject *forward_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return PyObject_Vectorcall(self, args, (size_t) nargs, kwnames);
}

nb::object signed_function(nb::object impl, const char *name, const char *text_signature,
                           const char *doc) {
    // The method definition must outlive every function made from it: it is
    // allocated once per call site and kept for the life of the process.
    std::string text = std::string(name) + text_signature + "\n--\n\n" + (doc ? doc : "");
    auto *def = new PyMethodDef{};
    char *stored_name = new char[std::string(name).size() + 1];
    std::snprintf(stored_name, std::string(name).size() + 1, "%s", name);
    char *stored_doc = new char[text.size() + 1];
    std::snprintf(stored_doc, text.size() + 1, "%s", text.c_str());
    def->ml_name = stored_name;
    def->ml_meth = (PyCFunction) (void (*)(void)) forward_call;
    def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def->ml_doc = stored_doc;
    PyObject *f = PyCFunction_New(def, impl.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

nb::object signed_method(nb::object impl, const char *name, const char *text_signature,
                         const char *doc) {
    nb::object f = signed_function(std::move(impl), name, text_signature, doc);
    PyObject *m = PyInstanceMethod_New(f.ptr());
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object classmethod(nb::handle f) {
    nb::handle cm = (PyObject *) &PyClassMethod_Type;
    return cm(f);
}

nb::object staticmethod(nb::handle f) {
    nb::handle sm = (PyObject *) &PyStaticMethod_Type;
    return sm(f);
}

}  // namespace veltrax::support

// ---------------------------------------------------------------- fast methods

namespace veltrax::support {

nb::object fast_method(FastMethodImpl impl, const char *name, const char *text_signature,
                       const char *doc) {
    // As in signed_function: the definition lives for the life of the process.
    std::string text = std::string(name) + text_signature + "\n--\n\n" + (doc ? doc : "");
    auto *def = new PyMethodDef{};
    char *stored_name = new char[std::string(name).size() + 1];
    std::snprintf(stored_name, std::string(name).size() + 1, "%s", name);
    char *stored_doc = new char[text.size() + 1];
    std::snprintf(stored_doc, text.size() + 1, "%s", text.c_str());
    def->ml_name = stored_name;
    def->ml_meth = (PyCFunction) (void (*)(void)) impl;
    def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def->ml_doc = stored_doc;
    PyObject *f = PyCFunction_New(def, nullptr);
    if (!f) throw nb::python_error();
    PyObject *m = PyInstanceMethod_New(f);
    Py_DECREF(f);
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

void bind_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, const char *const *names, Py_ssize_t count,
                    Py_ssize_t required, PyObject **out) {
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'",
                     function);
        throw nb::python_error();
    }
    Py_ssize_t positional = nargs - 1;
    if (positional > count) {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zd to %zd positional arguments but %zd were given",
                     function, required + 1, count + 1, nargs);
        throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < positional; ++i) out[i] = args[i + 1];
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < count && slot < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function, key);
            throw nb::python_error();
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         function, names[slot]);
            throw nb::python_error();
        }
        out[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                         function, names[i]);
            throw nb::python_error();
        }
    }
}

}  // namespace veltrax::support

// ---------------------------------------------------------------- static methods that pickle

namespace veltrax::support {

nb::object set_static_method(nb::handle cls, const char *name, ClassFunctionImpl impl,
                             const char *text_signature, const char *doc) {
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "expected a class, got " + support::type_name(cls));
    // The definition must outlive every function made from it: kept for the
    // life of the process, as in signed_function.
    struct StoredDef {
        std::string name, doc;
        PyMethodDef def;
    };
    auto *stored = new StoredDef{name, std::string(name) + text_signature + "\n--\n\n" + (doc ? doc : ""),
                                 PyMethodDef{}};
    stored->def.ml_name = stored->name.c_str();
    stored->def.ml_meth = (PyCFunction) (void (*)(void)) impl;
    stored->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    stored->def.ml_doc = stored->doc.c_str();
    nb::object module = cls.attr("__module__");
    PyObject *f = PyCFunction_NewEx(&stored->def, cls.ptr(), module.ptr());
    if (!f) throw nb::python_error();
    nb::object function = nb::steal(f);
    nb::object wrapped = staticmethod(function);
    if (PyObject_SetAttrString(cls.ptr(), name, wrapped.ptr()) < 0) throw nb::python_error();
    return function;
}

PyObject *single_argument(const char *function, const char *param, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", function,
                     nargs);
        return nullptr;
    }
    PyObject *value = nargs == 1 ? args[0] : nullptr;
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(key, param) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return nullptr;
        }
        if (value) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, param);
            return nullptr;
        }
        value = args[nargs + k];
    }
    if (!value) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", function,
                     param);
        return nullptr;
    }
    return value;
}

}  // namespace veltrax::support
