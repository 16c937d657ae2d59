"""Condition nodes: IsValueNode, IsGreaterThanNode, IsLessThanNode, IsTrueNode,
IsFalseNode, CustomConditionNode."""

import collections
import inspect
import re

import pytest

from helpers import assert_arg_error, registered_engine, tree_xml
from veltrax.core import NodeStatus
from veltrax.nodes import predicate_nodes
from veltrax.nodes.flow_nodes import SequenceNode
from veltrax.nodes.predicate_nodes import (
    CustomConditionNode,
    IsFalseNode,
    IsGreaterThanNode,
    IsLessThanNode,
    IsTrueNode,
    IsValueNode,
)
from veltrax.nodes.step_node import ConditionNode

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
ALL = (IsValueNode, IsGreaterThanNode, IsLessThanNode, IsTrueNode, IsFalseNode, CustomConditionNode)


def fed(node, value):
    """The node with its input "value" given by an instance-level getInput
    that records its calls."""
    node.calls = []

    def get_input(*args, **kwargs):
        node.calls.append((args, kwargs))
        return value

    node.getInput = get_input
    return node


# ---------------------------------------------------------------- classes


def test_module_names_and_bases():
    from veltrax.nodes import step_node

    assert predicate_nodes.ConditionNode is step_node.ConditionNode
    assert predicate_nodes.NodeStatus is NodeStatus
    for cls in ALL:
        assert cls.__bases__ == (ConditionNode,)
        assert "ports" not in vars(cls)


@pytest.mark.parametrize(
    "cls, signature",
    [
        (IsValueNode, "(name, value, config=None)"),
        (IsGreaterThanNode, "(name, threshold, config=None)"),
        (IsLessThanNode, "(name, threshold, config=None)"),
        (IsTrueNode, "(name, config=None)"),
        (IsFalseNode, "(name, config=None)"),
        (CustomConditionNode, "(name, condition_func, config=None)"),
    ],
)
def test_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert str(inspect.signature(cls.tick)) == "(self, tree_node=None)"


@pytest.mark.parametrize("cls", ALL)
def test_provided_ports_is_a_new_list_each_call(cls):
    first = cls.providedPorts()
    assert first == [{"name": "value", "type": "any"}]
    assert list(first[0]) == ["name", "type"]
    first[0]["type"] = "int"
    first.append({})
    second = cls.providedPorts()
    assert second == [{"name": "value", "type": "any"}] and second is not first


def test_operands_are_stored_under_their_names():
    assert IsValueNode("v", None).value is None
    assert IsGreaterThanNode("g", 3, {"k": "v"}).threshold == 3
    assert IsLessThanNode("l", threshold="x").threshold == "x"
    predicate = object()  # need not be callable
    assert CustomConditionNode("c", predicate).condition_func is predicate
    node = IsTrueNode("t", config={"value": 1})
    assert (node.name, node.config) == ("t", {"value": 1})


@pytest.mark.parametrize(
    "make, argument, expected, got",
    [
        (lambda: IsValueNode(None, 1), "name", "str", "NoneType"),
        (lambda: IsTrueNode(type("Text", (str,), {})("t")), "name", "str", "Text"),
        (
            lambda: IsGreaterThanNode("g", 1, collections.OrderedDict()),
            "config",
            "dict",
            "collections.OrderedDict",
        ),
        (lambda: IsFalseNode("f", config=[]), "config", "dict", "list"),
        (lambda: CustomConditionNode(5, len, 7), "name", "str", "int"),  # name first
    ],
)
def test_constructor_type_errors(make, argument, expected, got):
    assert_arg_error(make, argument, expected, got)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: IsValueNode("v"), r"__init__\(\) missing 1 required positional argument: 'value'"),
        (
            lambda: IsTrueNode("t", None, None),
            r"__init__\(\) takes from 2 to 3 positional arguments but 4 were given",
        ),
        (
            lambda: IsLessThanNode("l", 1, limit=2),
            r"__init__\(\) got an unexpected keyword argument 'limit'",
        ),
    ],
)
def test_wrong_arguments(make, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        make()


def test_a_failed_constructor_sets_nothing():
    node = IsValueNode.__new__(IsValueNode)
    with pytest.raises(
        TypeError, match=r"^Argument 'config' has incorrect type \(expected dict, got UserDict\)$"
    ):
        node.__init__("v", 1, config=collections.UserDict())
    assert vars(node) == {}


# ---------------------------------------------------------------- ticks

# (class, operand, input, expected)
COMPARISONS = [
    (IsGreaterThanNode, 3, 3, F),
    (IsGreaterThanNode, 3, 4, S),
    (IsGreaterThanNode, 3, 2.5, F),
    (IsLessThanNode, 3, 3, F),
    (IsLessThanNode, 3, 2, S),
    (IsLessThanNode, "b", "a", S),
    (IsValueNode, None, None, S),
    (IsValueNode, 1, 1.0, S),
    (IsValueNode, 5, "5", F),
    (IsValueNode, [1, 2], [1, 2], S),
]


@pytest.mark.parametrize("cls, operand, value, expected", COMPARISONS)
def test_comparisons(cls, operand, value, expected):
    node = fed(cls("n", operand), value)
    assert node.tick() is expected
    assert node.calls == [(("value",), {})]


@pytest.mark.parametrize("value", [None, False, 0, 0.0, "", [], {}])
def test_truth_of_false_inputs(value):
    assert fed(IsTrueNode("t"), value).tick() is F
    assert fed(IsFalseNode("f"), value).tick() is S


@pytest.mark.parametrize("value", [True, 1, "false", "0", [0], object()])
def test_truth_of_true_inputs(value):
    assert fed(IsTrueNode("t"), value).tick() is S
    assert fed(IsFalseNode("f"), value).tick() is F


class Probe:
    """An input whose comparisons answer non-boolean values and record
    which side they were asked from."""

    def __init__(self):
        self.asked = []

    def __gt__(self, other):
        self.asked.append((">", other))
        return "yes"

    def __lt__(self, other):
        self.asked.append(("<", other))
        return ""

    def __eq__(self, other):
        self.asked.append(("==", other))
        return [0]


@pytest.mark.parametrize(
    "cls, op, expected",
    [(IsGreaterThanNode, ">", S), (IsLessThanNode, "<", F), (IsValueNode, "==", S)],
)
def test_input_is_the_left_operand_and_the_result_goes_through_truth(cls, op, expected):
    probe = Probe()
    assert fed(cls("n", 10), probe).tick() is expected
    assert probe.asked == [(op, 10)]


@pytest.mark.parametrize("result, expected", [([1], S), (None, F), (0, F), ("x", S)])
def test_custom_condition(result, expected):
    seen = []

    def predicate(*args):
        seen.append(args)
        return result

    assert fed(CustomConditionNode("c", predicate), 42).tick() is expected
    assert seen == [(42,)]


def test_operands_are_read_at_every_tick():
    node = fed(IsGreaterThanNode("g", 10), 5)
    assert node.tick() is F
    node.threshold = 1
    assert node.tick() is S
    custom = fed(CustomConditionNode("c", lambda v: False), 1)
    custom.condition_func = lambda v: True
    assert custom.tick() is S


class Unbooled:
    def __bool__(self):
        raise ArithmeticError("no truth")


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: fed(IsGreaterThanNode("g", 1), "text"), TypeError),
        (lambda: fed(CustomConditionNode("c", "not callable"), 1), TypeError),
        (lambda: fed(CustomConditionNode("c", lambda v: 1 / 0), 1), ZeroDivisionError),
        (lambda: fed(IsTrueNode("t"), Unbooled()), ArithmeticError),
        (lambda: fed(CustomConditionNode("c", lambda v: Unbooled()), 1), ArithmeticError),
    ],
)
def test_errors_propagate(make, error):
    node = make()
    with pytest.raises(error):
        node.tick()
    with pytest.raises(error):  # no state: the next tick fails the same way
        node.tick()


def test_input_is_read_before_the_operand():
    node = fed(IsLessThanNode("l", 1), 0)
    del node.threshold
    with pytest.raises(AttributeError):
        node.tick()
    assert len(node.calls) == 1


def test_input_from_config_without_a_tree():
    assert IsGreaterThanNode("g", 3, {"value": 5}).tick() is S
    message = (
        "node 't' (IsTrueNode) has no input 'value':"
        " it is not attached to a tree and its config does not hold the port"
    )
    with pytest.raises(
        KeyError, match=f"^{re.escape(repr(message))}$"
    ):  # a KeyError shows the repr
        IsTrueNode("t").tick()


def test_tick_arguments():
    node = fed(IsTrueNode("t"), True)
    assert node.tick(object()) is S  # a control node's tree node is accepted
    assert node.tick(tree_node=None) is S
    with pytest.raises(
        TypeError, match=r"^tick\(\) takes from 1 to 2 positional arguments but 3 were given$"
    ):
        node.tick(1, 2)
    with pytest.raises(TypeError, match=r"^tick\(\) got an unexpected keyword argument 'node'$"):
        node.tick(node=1)


def test_conditions_under_a_control_node():
    checks = [fed(IsGreaterThanNode("g", 3), 5), fed(IsTrueNode("t"), 0)]
    assert SequenceNode("s", checks).tick(object()) is F
    checks[1].getInput = lambda port: "yes"
    assert SequenceNode("s", checks).tick(object()) is S


# ---------------------------------------------------------------- from XML


@pytest.fixture
def engine():
    return registered_engine(ALL)


@pytest.mark.parametrize(
    "xml, value, expected",
    [
        ('<IsGreaterThanNode threshold="3" value="{x}"/>', 5, S),
        ('<IsGreaterThanNode threshold="3" value="{x}"/>', 3, F),
        ('<IsLessThanNode threshold="2.5" value="{x}"/>', 2, S),
        ('<IsLessThanNode name="low" threshold="-1" value="{x}"/>', 0, F),
        ('<IsTrueNode value="{x}"/>', [1], S),
        ('<IsFalseNode value="{x}"/>', "", S),
        ('<IsFalseNode value="{x}"/>', "no", F),
    ],
)
def test_from_xml_with_a_blackboard_input(engine, xml, value, expected):
    engine.create_tree_from_text(tree_xml(xml))
    engine.set_blackboard_data("x", value)
    assert engine.tick_once() is expected


@pytest.mark.parametrize(
    "xml, expected",
    [
        ('<IsTrueNode value="true"/>', S),
        ('<IsTrueNode value="0"/>', F),
        ('<IsFalseNode value="false"/>', S),
        ('<IsGreaterThanNode threshold="3" value="3.5"/>', S),
    ],
)
def test_from_xml_with_a_literal_input(engine, xml, expected):
    engine.create_tree_from_text(tree_xml(xml))
    assert engine.tick_once() is expected


def test_from_xml_missing_operand_is_a_build_error(engine):
    with pytest.raises(
        ValueError,
        match=r"^<IsGreaterThanNode> 'IsGreaterThanNode' \(line 1\): required parameter"
        " 'threshold' of IsGreaterThanNode has no attribute of that name$",
    ):
        engine.create_tree_from_text(tree_xml('<IsGreaterThanNode value="{x}"/>'))


def test_from_xml_unset_input_is_an_error_at_tick(engine):
    engine.create_tree_from_text(tree_xml('<IsTrueNode value="{missing}"/>'))
    with pytest.raises(
        ValueError,
        match="^IsTrueNode 'IsTrueNode': port 'value' refers to the missing entry 'missing'$",
    ):
        engine.tick_once()


def test_custom_condition_from_xml_gets_text_not_a_callable(engine):
    engine.create_tree_from_text(
        tree_xml('<CustomConditionNode condition_func="is_ready" value="1"/>')
    )
    with pytest.raises(TypeError, match="not callable"):
        engine.tick_once()


class Limit(ConditionNode):
    """A host class whose constructor parameter is also its port's name."""

    ports = [{"name": "level", "type": "int"}]

    def __init__(self, name, level=0, config=None):
        super().__init__(name, config)
        self.level = level

    def tick(self, node=None):
        return S if self.getInput("level") == self.level else F


@pytest.mark.parametrize(
    "element, parameter",
    [
        ('<IsValueNode name="v" value="5"/>', "value"),
        ('<IsValueNode name="v" value="{x}"/>', "value"),
        ('<IsValueNode name="v"/>', "value"),
        ('<Limit name="v" level="3"/>', "level"),
    ],
)
def test_parameter_named_like_a_port_is_refused_from_xml(element, parameter):
    engine = registered_engine(ALL + (Limit,))
    kind = element[1 : element.index(" ")]
    message = (
        f"<{kind}> 'v' (line 3): parameter '{parameter}' of {kind} has the name of one of its"
        f" ports, so the attribute '{parameter}' would be both;"
        " a node of this class cannot be built from XML"
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        engine.create_tree_from_text(tree_xml("\n\n" + element))


def test_parameter_named_like_a_port_works_from_objects():
    assert IsValueNode("v", 5, {"value": 5}).tick() is S
    assert IsValueNode("v", 5, {"value": 6}).tick() is F
    assert Limit("l", 3, {"level": 3}).tick() is S
