// Ports and getInput: the declared type of a port, and `getInput(port)`,
// which reads an input port of the element an instance is attached to (a
// blackboard reference each time; a literal converted once per node by the
// port's declared type), or the instance's `config` when it is not attached.
#include <string>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"
#include "support/checks.h"
#include "support/text.h"

namespace veltrax::step_node {

// The declared type of `port` in the class's port lists (providedPorts()
// first, then `ports`), or an empty object when it is not declared.
nb::object declared_port_type(nb::handle cls, nb::handle port) {
    nb::object sources[2];
    nb::object provided = optional_attr(cls, interned.providedPorts);
    if (provided.is_valid()) sources[0] = provided();
    sources[1] = optional_attr(cls, interned.ports);
    for (nb::object &list : sources) {
        if (!list.is_valid() || !(PyList_Check(list.ptr()) || PyTuple_Check(list.ptr()))) continue;
        for (nb::handle entry : list) {
            if (!PyDict_Check(entry.ptr())) continue;
            PyObject *name = PyDict_GetItemWithError(entry.ptr(), interned.name);
            if (!name) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            int same = PyObject_RichCompareBool(name, port.ptr(), Py_EQ);
            if (same < 0) throw nb::python_error();
            if (!same) continue;
            PyObject *type = PyDict_GetItemWithError(entry.ptr(), interned.type);
            if (!type && PyErr_Occurred()) throw nb::python_error();
            return type ? nb::borrow(type) : nb::none();
        }
    }
    return nb::object();
}

namespace {

nb::object typed_marker(nb::handle declared) {
    if (!declared.is_valid() || !PyUnicode_Check(declared.ptr())) return nb::object();
    std::string_view t = utf8_view(declared.ptr());
    if (t == "int") return nb::borrow(held.int_marker);
    if (t == "boolean") return nb::borrow(held.bool_marker);
    if (t == "string") return nb::borrow(held.str_marker);
    return nb::object();
}

nb::object read_typed(nb::handle tree_node, nb::handle marker, nb::handle port) {
    PyObject *method = marker.ptr() == held.int_marker    ? interned.getInputInt
                       : marker.ptr() == held.bool_marker ? interned.getInputBool
                                                          : interned.getInputString;
    return tree_node.attr(nb::handle(method))(port);
}

nb::object get_input(nb::handle self, nb::handle port) {
    sup::check_argument(port, "port", sup::ExpectedType::Str);
    nb::object binding = optional_attr(self, interned.binding);
    if (binding.is_valid() && PyTuple_CheckExact(binding.ptr()) &&
        PyTuple_GET_SIZE(binding.ptr()) == 3) {
        nb::handle tree_node = PyTuple_GET_ITEM(binding.ptr(), 0);
        PyObject *raw = PyTuple_GET_ITEM(binding.ptr(), 1);
        PyObject *resolved = PyTuple_GET_ITEM(binding.ptr(), 2);
        PyObject *entry = PyDict_GetItemWithError(resolved, port.ptr());
        if (!entry && PyErr_Occurred()) throw nb::python_error();
        if (entry) {
            if (entry == held.ref_marker)
                return tree_node.attr(nb::handle(interned.getInputObject))(port);
            if (entry == held.int_marker || entry == held.bool_marker || entry == held.str_marker)
                return read_typed(tree_node, nb::handle(entry), port);
            return nb::borrow(entry);
        }
        PyObject *text = PyDict_GetItemWithError(raw, port.ptr());
        if (!text && PyErr_Occurred()) throw nb::python_error();
        if (!text || !PyUnicode_Check(text)) {
            // Not written on the element: the core says what that means.
            return tree_node.attr(nb::handle(interned.getInputObject))(port);
        }
        if (is_reference_text(utf8_view(text))) {
            if (PyDict_SetItem(resolved, port.ptr(), held.ref_marker) < 0) throw nb::python_error();
            return tree_node.attr(nb::handle(interned.getInputObject))(port);
        }
        nb::object text_keep = nb::borrow(text);
        nb::object marker =
            typed_marker(declared_port_type(nb::handle((PyObject *) Py_TYPE(self.ptr())), port));
        nb::object value;
        if (marker.is_valid())
            value = read_typed(tree_node, marker, port);
        else
            value = literal_value(text_keep);
        // A literal never changes: it is converted once per node.
        if (PyDict_SetItem(resolved, port.ptr(), value.ptr()) < 0) throw nb::python_error();
        return value;
    }

    // Not attached to a tree: the instance's own configuration.
    nb::object config = optional_attr(self, interned.config);
    if (config.is_valid() && PyDict_Check(config.ptr())) {
        PyObject *value = PyDict_GetItemWithError(config.ptr(), port.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object name = optional_attr(self, interned.name);
    std::string who = name.is_valid() && !name.is_none() ? "'" + sup::to_text(name) + "'"
                                                         : std::string("without name");
    std::string msg = "node " + who + " (" +
                      type_short_name(nb::handle((PyObject *) Py_TYPE(self.ptr()))) +
                      ") has no input '" + sup::to_text(port) +
                      "': it is not attached to a tree and its config does not hold the port";
    sup::raise(PyExc_KeyError, msg);
}

// getInput as a builtin function (it runs on every tick of a condition
// node, so it is called straight through the fast-call protocol).
PyObject *get_input_fastcall(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    return guarded([&] {
        if (nargs == 2 && !kwnames) return get_input(nb::handle(args[0]), nb::handle(args[1]));
        static const char *const names[] = {"self", "port"};
        PyObject *bound[2];
        sup::bind_function_arguments("getInput", args, nargs, kwnames, names, 2, 2, bound);
        return get_input(nb::handle(bound[0]), nb::handle(bound[1]));
    });
}

}  // namespace

nb::object make_get_input() {
    static PyMethodDef def = {
        "getInput", (PyCFunction) (void (*)(void)) get_input_fastcall,
        METH_FASTCALL | METH_KEYWORDS,
        "getInput(self, port)\n--\n\n"
        "The value of an input port: a blackboard reference gives the stored\n"
        "object, a literal the text converted by the port's declared type.\n"
        "Outside a tree, config[port]."};
    PyObject *f = PyCFunction_New(&def, nullptr);
    if (!f) throw nb::python_error();
    nb::object func = nb::steal(f);
    PyObject *m = PyInstanceMethod_New(func.ptr());
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

}  // namespace veltrax::step_node
