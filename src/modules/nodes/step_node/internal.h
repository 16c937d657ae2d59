// The pieces of veltrax.nodes.step_node, shared between its source files
// (step_node.cpp, the module definition, and the files of this directory,
// one per concern). Private to that module.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/capi.h"

// Hidden, so that each file reaches the module state directly rather than
// through the global offset table.
#pragma GCC visibility push(hidden)

namespace veltrax::step_node {

namespace nb = nanobind;
namespace sup = veltrax::support;

using sup::guarded;
using sup::lookup_attr;
using sup::optional_attr;
using sup::utf8_view;

// ------------------------------------------------------------ module state (state.cpp)
//
// Objects held for the life of the process: plain pointers that are never
// released, so nothing touches them after the interpreter has gone. Set by
// load_module_state() when the module loads.

struct HeldObjects {
    PyObject *success = nullptr;  // NodeStatus.SUCCESS
    PyObject *simple_step_node = nullptr;
    PyTypeObject *instance_tick_type = nullptr;
    PyTypeObject *tree_tick_type = nullptr;
    PyObject *getattr_builtin = nullptr;

    // Markers in the per-node input table (see get_input.cpp).
    PyObject *ref_marker = nullptr;   // a blackboard reference: read each time
    PyObject *int_marker = nullptr;   // a literal on a port declared "int"
    PyObject *bool_marker = nullptr;  // ... "boolean"
    PyObject *str_marker = nullptr;   // ... "string"
};
extern HeldObjects held;

// Interned attribute and method names, each named after its text.
struct InternedNames {
    PyObject *tick, *halt, *name, *config, *children, *ports, *type, *providedPorts, *attributes,
        *registrationName, *line, *getInputObject, *getInputInt, *getInputBool, *getInputString;
    PyObject *binding;  // "_step_binding": an instance's (tree node, attributes, inputs)
    PyObject *plan;     // "_step_node_plan": a class's construction plan
    PyObject *qualname; // "__qualname__"
    PyObject *doc;      // "__doc__"
    PyObject *init;     // "__init__"
};
extern InternedNames interned;

// Fills `held` and `interned`; `core` is the module veltrax.core. Makes the
// two internal types too.
void load_module_state(nb::handle core);

// A class's __qualname__ (its str() when it has none), and its short name.
std::string type_qualname(nb::handle cls);
std::string type_short_name(nb::handle cls);

// The attribute under which a TreeNode keeps its instance of `cls`.
nb::object instance_attr_name(nb::handle cls);

// ------------------------------------------------------------ tick arity (tick_arity.cpp)

// Whether `obj`, found in a class dict, binds like a method (a plain
// function does; a static or class method, or a data descriptor, does not).
bool binds_as_method(PyObject *obj);

// Whether a tick, as found in a class dict, takes the tree node besides the
// instance.
bool tick_takes_node(nb::handle raw);

// The attribute `name` of a class as its class dicts hold it (no descriptor
// applied), or an invalid object.
nb::object raw_class_attr(nb::handle cls, PyObject *name);

// ------------------------------------------------------------ construction plans (plans.cpp)

// Where a constructor parameter's value comes from.
enum class ParamSource : unsigned char { Name, Children, Child, Config, Attribute };

struct Param {
    nb::object name;
    ParamSource source = ParamSource::Attribute;
    int child = 0;
    bool required = false;
    bool positional_only = false;
};

struct Plan {
    std::vector<Param> params;
    bool has_children_param = false;
    bool takes_node = true;  // the class's tick takes the tree node
    nb::object attr_name;    // where a TreeNode keeps its instance
};

// A plan and the capsule that owns it.
struct PlanRef {
    nb::object holder;
    Plan *plan = nullptr;
};

// The plan of `cls`, read on first use and kept in the class's own dict.
PlanRef get_plan(nb::handle cls, nb::handle tree_node);

// ------------------------------------------------------------ literal values (literal_values.cpp)

// Whether a port's text is a blackboard reference ("{key}", "{=}", "=").
bool is_reference_text(std::string_view text);

// A literal text as a value: int, float, bool, or the text itself.
nb::object literal_value(nb::handle text);

// ------------------------------------------------------------ building instances (build.cpp)

// "<Kind> 'name' (line N)": the element a tree node was built from.
std::string describe_element(nb::handle tree_node, nb::handle cls);

// Builds and attaches an instance of `cls` for `tree_node`.
nb::object build_instance(nb::handle cls, Plan &plan, nb::handle tree_node, nb::handle children);

// SimpleStepNode._from_tree: builds the node of one element and returns the
// callable the tree ticks.
nb::object from_tree(nb::handle cls, nb::handle tree_node, nb::handle children);

// ------------------------------------------------------------ _InstanceTick (instance_tick.cpp)

void create_instance_tick_type();
bool is_instance_tick(PyObject *obj);
bool instance_tick_takes_node(PyObject *obj);

// Gives `cls` its own instance-tick object when its tick is an instance
// method (SimpleStepNode.__init_subclass__).
void install_instance_tick(nb::handle cls);

// ------------------------------------------------------------ _TreeTick (tree_tick.cpp)

void create_tree_tick_type();
nb::object new_tree_tick(nb::handle instance, bool takes_node);

// ------------------------------------------------------------ ports and getInput (get_input.cpp)

// The declared type of `port` in the class's port lists, or an invalid object.
nb::object declared_port_type(nb::handle cls, nb::handle port);

// SimpleStepNode.getInput, for the class namespace.
nb::object make_get_input();

}  // namespace veltrax::step_node

#pragma GCC visibility pop
