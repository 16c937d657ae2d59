// veltrax.nodes.predicate_nodes: the ready-made condition nodes.
//
// IsValueNode, IsGreaterThanNode, IsLessThanNode, IsTrueNode, IsFalseNode and
// CustomConditionNode are ordinary Python classes deriving from the role base
// ConditionNode. Each tick reads the input "value" through the node's own
// `getInput`, tests it against the operand fixed at construction (a plain
// public attribute, read anew at every tick) with the interpreter's own
// operations, and answers SUCCESS or FAILURE. Nothing is caught or logged.

#include "support/capi.h"
#include "support/classes.h"
#include "support/methods.h"
#include "support/nodes/node_library.h"
#include "support/objects.h"

namespace nb = nanobind;
namespace support = veltrax::support;

namespace {

using namespace veltrax::node_library;

PyObject *s_get_input, *s_value, *s_threshold, *s_condition_func;
PyObject *cls_is_value, *cls_is_greater_than, *cls_is_less_than, *cls_is_true, *cls_is_false,
    *cls_custom_condition;

inline nb::object answer(bool holds) { return nb::borrow(holds ? SUCCESS : FAILURE); }

// `self.getInput("value")`.
nb::object input_of(nb::handle self) {
    PyObject *args[3] = {nullptr, self.ptr(), s_value};
    return own(PyObject_VectorcallMethod(s_get_input, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

// `input OP operand`, the result put through the truth test.
nb::object compare_tick(nb::handle self, PyObject *operand_name, int op) {
    nb::object input = input_of(self);
    nb::object operand = get(self, operand_name);
    nb::object outcome = own(PyObject_RichCompare(input.ptr(), operand.ptr(), op));
    return answer(truthy(outcome));
}

nb::object is_value_tick(nb::handle self, nb::handle) { return compare_tick(self, s_value, Py_EQ); }

nb::object is_greater_than_tick(nb::handle self, nb::handle) {
    return compare_tick(self, s_threshold, Py_GT);
}

nb::object is_less_than_tick(nb::handle self, nb::handle) {
    return compare_tick(self, s_threshold, Py_LT);
}

nb::object is_true_tick(nb::handle self, nb::handle) { return answer(truthy(input_of(self))); }

nb::object is_false_tick(nb::handle self, nb::handle) { return answer(!truthy(input_of(self))); }

nb::object custom_condition_tick(nb::handle self, nb::handle) {
    nb::object input = input_of(self);
    nb::object predicate = get(self, s_condition_func);
    return answer(truthy(own(PyObject_CallOneArg(predicate.ptr(), input.ptr()))));
}

// The one port every condition node reads, a new list and map at every call.
nb::list provided_ports() {
    nb::dict port;
    port["name"] = "value";
    port["type"] = "any";
    nb::list ports;
    ports.append(port);
    return ports;
}

// A condition node class: its constructor, its tick and the static
// `providedPorts()`.
void add_condition_class(nb::module_ &m, nb::handle base, const char *name, PyObject **slot,
                         nb::object init, nb::object tick, const char *doc) {
    nb::dict ns = node_namespace(init, tick);
    ns["providedPorts"] = support::staticmethod(support::signed_function(
        m, nb::cpp_function(&provided_ports, nb::name("providedPorts")), "providedPorts", "()"));
    add_class(m, base, name, ns, doc, slot);
}

// `__init__(self, name, <attribute>, config=None)` of the class `*slot` holds
// (`signature` spells that out): the operand is stored under `attribute`.
nb::object operand_init_method(PyObject *const *slot, const char *attribute,
                               const char *signature) {
    return method(
        "__init__", signature,
        [slot, attribute](nb::handle self, nb::handle name, nb::handle operand, nb::handle config) {
            named_init(*slot, self, name, config);
            nb::setattr(self, attribute, operand);
        },
        nb::arg("self"), nb::arg("name").none(), nb::arg(attribute).none(),
        nb::arg("config").none() = nb::none());
}

}  // namespace

NB_MODULE(predicate_nodes, m) {
    m.doc() =
        "Condition nodes: each reads its input port \"value\" and answers SUCCESS\n"
        "or FAILURE within the tick.";
    nb::object ConditionNode = import_names(m, "ConditionNode");
    s_get_input = intern("getInput");
    s_value = intern("value");
    s_threshold = intern("threshold");
    s_condition_func = intern("condition_func");

    add_condition_class(
        m, ConditionNode, "IsValueNode", &cls_is_value,
        operand_init_method(&cls_is_value, "value", "(self, name, value, config=None)"),
        tick_method<&is_value_tick>(),
        "IsValueNode(name, value, config=None)\n--\n\n"
        "SUCCESS when the input \"value\" equals `value`, else FAILURE.");
    add_condition_class(
        m, ConditionNode, "IsGreaterThanNode", &cls_is_greater_than,
        operand_init_method(&cls_is_greater_than, "threshold",
                            "(self, name, threshold, config=None)"),
        tick_method<&is_greater_than_tick>(),
        "IsGreaterThanNode(name, threshold, config=None)\n--\n\n"
        "SUCCESS when the input \"value\" is greater than `threshold`, else FAILURE.");
    add_condition_class(
        m, ConditionNode, "IsLessThanNode", &cls_is_less_than,
        operand_init_method(&cls_is_less_than, "threshold", "(self, name, threshold, config=None)"),
        tick_method<&is_less_than_tick>(),
        "IsLessThanNode(name, threshold, config=None)\n--\n\n"
        "SUCCESS when the input \"value\" is less than `threshold`, else FAILURE.");
    add_condition_class(m, ConditionNode, "IsTrueNode", &cls_is_true,
                        named_init_method(&cls_is_true), tick_method<&is_true_tick>(),
                        "IsTrueNode(name, config=None)\n--\n\n"
                        "SUCCESS when the input \"value\" is true, else FAILURE.");
    add_condition_class(m, ConditionNode, "IsFalseNode", &cls_is_false,
                        named_init_method(&cls_is_false), tick_method<&is_false_tick>(),
                        "IsFalseNode(name, config=None)\n--\n\n"
                        "SUCCESS when the input \"value\" is false, else FAILURE.");
    add_condition_class(m, ConditionNode, "CustomConditionNode", &cls_custom_condition,
                        operand_init_method(&cls_custom_condition, "condition_func",
                                            "(self, name, condition_func, config=None)"),
                        tick_method<&custom_condition_tick>(),
                        "CustomConditionNode(name, condition_func, config=None)\n--\n\n"
                        "SUCCESS when `condition_func(value)` is true for the input \"value\",\n"
                        "else FAILURE.");
}
