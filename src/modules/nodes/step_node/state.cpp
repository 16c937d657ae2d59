// Objects held for the life of the process (see internal.h).
#include <string>

#include "modules/nodes/step_node/internal.h"
#include "support/capi.h"
#include "support/text.h"

namespace veltrax::step_node {

// These start out all null, since globals are zeroed, and hold usable pointers only after
// load_module_state() has run.
HeldObjects held;
InternedNames interned;

// Runs when the module loads, before other code reads the two globals. A failing import, lookup or
// allocation leaves as a C++ exception, with the fields set so far kept.
void load_module_state(nb::handle core) {
    // The attribute lookup yields an owned reference; release() hands it to the plain pointer
    // without dropping the count, so the object stays alive.
    held.success = nb::object(core.attr("NodeStatus").attr("SUCCESS")).release().ptr();
    held.getattr_builtin =
        nb::object(nb::module_::import_("builtins").attr("getattr")).release().ptr();
    interned.tick = sup::intern("tick");
    interned.halt = sup::intern("halt");
    interned.name = sup::intern("name");
    interned.config = sup::intern("config");
    interned.children = sup::intern("children");
    interned.ports = sup::intern("ports");
    interned.type = sup::intern("type");
    interned.providedPorts = sup::intern("providedPorts");
    interned.attributes = sup::intern("attributes");
    interned.registrationName = sup::intern("registrationName");
    interned.line = sup::intern("line");
    interned.getInputObject = sup::intern("getInputObject");
    interned.getInputInt = sup::intern("getInputInt");
    interned.getInputBool = sup::intern("getInputBool");
    interned.getInputString = sup::intern("getInputString");
    interned.binding = sup::intern("_step_binding");
    interned.plan = sup::intern("_step_node_plan");
    interned.qualname = sup::intern("__qualname__");
    interned.doc = sup::intern("__doc__");
    interned.init = sup::intern("__init__");
    nb::handle object_type((PyObject *) &PyBaseObject_Type);
    // Each call makes a new, distinct object, so a marker can be told by identity from the other
    // markers and from any real input value.
    held.ref_marker = object_type().release().ptr();
    held.int_marker = object_type().release().ptr();
    held.bool_marker = object_type().release().ptr();
    held.str_marker = object_type().release().ptr();
    create_instance_tick_type();
    create_tree_tick_type();
}

std::string type_qualname(nb::handle cls) {
    nb::object q = optional_attr(cls, interned.qualname);
    if (q.is_valid()) return sup::to_text(q);
    return sup::to_text(cls);
}

// The cast is unchecked, so `cls` must be a type. _PyType_Name gives what follows the last dot: a
// tp_name of "pkg.mod.Step" gives "Step".
std::string type_short_name(nb::handle cls) {
    return std::string(((PyTypeObject *) cls.ptr())->tp_name
                           ? _PyType_Name((PyTypeObject *) cls.ptr())
                           : "object");
}

// One name per class, so a tick that hands its tree node to another class's
// tick does not mix the two instances up.
nb::object instance_attr_name(nb::handle cls) {
    // For a nested class with the qualified name "Outer.Step" this gives "_Outer.Step_instance".
    // The dot does no harm, as attribute functions accept any string.
    std::string name = "_" + type_qualname(cls) + "_instance";
    PyObject *s = PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t) name.size());
    if (!s) throw nb::python_error();
    // Interning may replace `s` with an equal string that already exists, so ownership is taken
    // only afterwards.
    PyUnicode_InternInPlace(&s);
    return nb::steal(s);
}

}  // namespace veltrax::step_node
