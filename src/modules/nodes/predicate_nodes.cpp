// veltrax.nodes.predicate_nodes: the ready-made condition nodes.
//
// IsValueNode, IsGreaterThanNode, IsLessThanNode, IsTrueNode, IsFalseNode and
// CustomConditionNode are ordinary Python classes deriving from the role base
// ConditionNode. Each tick reads the input "value" through the node's own
// `getInput`, tests it against the operand fixed at construction (a plain
// public attribute, read anew at every tick) with the interpreter's own
// operations, and answers SUCCESS or FAILURE. Nothing is caught or logged.

#include "support/support.h"

namespace nb = nanobind;
namespace support = veltrax::support;
using support::Kind;

namespace {

PyObject *s_init, *s_get_input, *s_value, *s_threshold, *s_condition_func;
PyObject *SUCCESS, *FAILURE;
PyObject *cls_is_value, *cls_is_greater_than, *cls_is_less_than, *cls_is_true, *cls_is_false,
    *cls_custom_condition;

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return s;
}

inline nb::object own(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

inline nb::object get(nb::handle obj, PyObject *name) {
    return own(PyObject_GetAttr(obj.ptr(), name));
}

inline bool truth(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

inline nb::object answer(bool holds) { return nb::borrow(holds ? SUCCESS : FAILURE); }

// `self.getInput("value")`.
nb::object input_of(nb::handle self) {
    PyObject *args[3] = {nullptr, self.ptr(), s_value};
    return own(PyObject_VectorcallMethod(s_get_input, args + 1,
                                         2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `input OP operand`, the result put through the truth test.
nb::object compare_tick(nb::handle self, PyObject *operand_name, int op) {
    nb::object input = input_of(self);
    nb::object operand = get(self, operand_name);
    nb::object outcome = own(PyObject_RichCompare(input.ptr(), operand.ptr(), op));
    return answer(truth(outcome));
}

nb::object is_value_tick(nb::handle self, nb::handle) { return compare_tick(self, s_value, Py_EQ); }

nb::object is_greater_than_tick(nb::handle self, nb::handle) {
    return compare_tick(self, s_threshold, Py_GT);
}

nb::object is_less_than_tick(nb::handle self, nb::handle) {
    return compare_tick(self, s_threshold, Py_LT);
}

nb::object is_true_tick(nb::handle self, nb::handle) { return answer(truth(input_of(self))); }

nb::object is_false_tick(nb::handle self, nb::handle) { return answer(!truth(input_of(self))); }

nb::object custom_condition_tick(nb::handle self, nb::handle) {
    nb::object input = input_of(self);
    nb::object predicate = get(self, s_condition_func);
    return answer(truth(own(PyObject_CallOneArg(predicate.ptr(), input.ptr()))));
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

void base_init(PyObject *cls, nb::handle self, nb::handle name, nb::handle config) {
    support::check_argument(name, "name", Kind::Str);
    support::check_argument(config, "config", Kind::Dict, true);
    PyObject *pair[2] = {cls, self.ptr()};
    nb::object parent = own(PyObject_Vectorcall((PyObject *) &PySuper_Type, pair, 2, nullptr));
    parent.attr(nb::handle(s_init))(name, config);
}

template <typename F, typename... Extra>
nb::object method(const char *name, const char *signature, F &&f, const Extra &...extra) {
    nb::object impl = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
    return support::signed_method(impl, name, signature);
}

// `tick(self, tree_node=None)` as the interpreter calls it: binds the
// arguments, runs the tick and hands an error back as a Python exception.
using TickImpl = nb::object (*)(nb::handle self, nb::handle tree_node);

template <TickImpl tick>
PyObject *tick_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        PyObject *tree_node = Py_None;
        if (nargs == 2 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
            tree_node = args[1];
        } else {
            static const char *const names[] = {"tree_node"};
            PyObject *bound = nullptr;
            support::bind_arguments("tick", args, nargs, kwnames, names, 1, 0, &bound);
            if (bound) tree_node = bound;
        }
        return tick(args[0], tree_node).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
}

template <TickImpl tick>
nb::object tick_method() {
    return support::fast_method(&tick_entry<tick>, "tick", "(self, tree_node=None)");
}

void make_node_class(nb::module_ &m, nb::handle base, const char *name, PyObject **slot,
                     nb::object init, nb::object tick, const char *doc) {
    nb::dict ns;
    ns["__init__"] = init;
    ns["tick"] = tick;
    ns["providedPorts"] = support::staticmethod(support::signed_function(
        nb::cpp_function(&provided_ports, nb::name("providedPorts")), "providedPorts", "()"));
    nb::object cls = support::make_class(m, name, nb::make_tuple(base), ns, doc);
    *slot = cls.inc_ref().ptr();
    m.attr(name) = cls;
}

// Constructor of a node with an operand stored under `attribute`.
#define OPERAND_INIT(slot, attribute, signature)                                           \
    method("__init__", signature,                                                          \
           [](nb::handle self, nb::handle name, nb::handle operand, nb::handle config) {   \
               base_init(slot, self, name, config);                                        \
               nb::setattr(self, attribute, operand);                                      \
           },                                                                              \
           nb::arg("self"), nb::arg("name").none(), nb::arg(attribute).none(),             \
           nb::arg("config").none() = nb::none())

#define PLAIN_INIT(slot)                                                                   \
    method("__init__", "(self, name, config=None)",                                        \
           [](nb::handle self, nb::handle name, nb::handle config) {                       \
               base_init(slot, self, name, config);                                        \
           },                                                                              \
           nb::arg("self"), nb::arg("name").none(), nb::arg("config").none() = nb::none())

}  // namespace

NB_MODULE(predicate_nodes, m) {
    nb::object NodeStatus = support::import_attr("veltrax.core", "NodeStatus");
    m.attr("NodeStatus") = NodeStatus;
    m.attr("TreeNode") = support::import_attr("veltrax.core", "TreeNode");
    nb::object ConditionNode = support::import_attr("veltrax.nodes.step_node", "ConditionNode");
    m.attr("ConditionNode") = ConditionNode;

    s_init = intern("__init__");
    s_get_input = intern("getInput");
    s_value = intern("value");
    s_threshold = intern("threshold");
    s_condition_func = intern("condition_func");
    SUCCESS = nb::object(NodeStatus.attr("SUCCESS")).release().ptr();
    FAILURE = nb::object(NodeStatus.attr("FAILURE")).release().ptr();

    make_node_class(m, ConditionNode, "IsValueNode", &cls_is_value,
                    OPERAND_INIT(cls_is_value, "value", "(self, name, value, config=None)"),
                    tick_method<&is_value_tick>(),
                    "IsValueNode(name, value, config=None)\n--\n\n"
                    "SUCCESS when the input \"value\" equals `value`, else FAILURE.");
    make_node_class(
        m, ConditionNode, "IsGreaterThanNode", &cls_is_greater_than,
        OPERAND_INIT(cls_is_greater_than, "threshold", "(self, name, threshold, config=None)"),
        tick_method<&is_greater_than_tick>(),
        "IsGreaterThanNode(name, threshold, config=None)\n--\n\n"
        "SUCCESS when the input \"value\" is greater than `threshold`, else FAILURE.");
    make_node_class(
        m, ConditionNode, "IsLessThanNode", &cls_is_less_than,
        OPERAND_INIT(cls_is_less_than, "threshold", "(self, name, threshold, config=None)"),
        tick_method<&is_less_than_tick>(),
        "IsLessThanNode(name, threshold, config=None)\n--\n\n"
        "SUCCESS when the input \"value\" is less than `threshold`, else FAILURE.");
    make_node_class(m, ConditionNode, "IsTrueNode", &cls_is_true, PLAIN_INIT(cls_is_true),
                    tick_method<&is_true_tick>(),
                    "IsTrueNode(name, config=None)\n--\n\n"
                    "SUCCESS when the input \"value\" is true, else FAILURE.");
    make_node_class(m, ConditionNode, "IsFalseNode", &cls_is_false, PLAIN_INIT(cls_is_false),
                    tick_method<&is_false_tick>(),
                    "IsFalseNode(name, config=None)\n--\n\n"
                    "SUCCESS when the input \"value\" is false, else FAILURE.");
    make_node_class(m, ConditionNode, "CustomConditionNode", &cls_custom_condition,
                    OPERAND_INIT(cls_custom_condition, "condition_func",
                                 "(self, name, condition_func, config=None)"),
                    tick_method<&custom_condition_tick>(),
                    "CustomConditionNode(name, condition_func, config=None)\n--\n\n"
                    "SUCCESS when `condition_func(value)` is true for the input \"value\",\n"
                    "else FAILURE.");
}
