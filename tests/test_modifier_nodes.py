"""Decorator nodes: InverterNode, RetryNode, RepeatNode, TimeoutNode,
AlwaysSuccessNode, AlwaysFailureNode."""

import collections
import inspect
import time

import pytest

from helpers import Clock, Scripted, assert_arg_error, step_engine, tree_xml
from veltrax.core import NodeStatus
from veltrax.nodes import modifier_nodes
from veltrax.nodes.flow_nodes import FallbackNode, SequenceNode
from veltrax.nodes.modifier_nodes import (
    AlwaysFailureNode,
    AlwaysSuccessNode,
    InverterNode,
    RepeatNode,
    RetryNode,
    TimeoutNode,
)
from veltrax.nodes.step_node import DecoratorNode

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
ODD = object()  # a status outside the enumeration
ALL = (InverterNode, RetryNode, RepeatNode, TimeoutNode, AlwaysSuccessNode, AlwaysFailureNode)


def wrap(node, *script):
    child = Scripted(*script)
    node.children = [child]
    return node, child


# ---------------------------------------------------------------- classes


def test_module_names_and_bases():
    from veltrax.nodes import step_node

    assert modifier_nodes.DecoratorNode is step_node.DecoratorNode
    assert modifier_nodes.NodeStatus is NodeStatus
    for cls in ALL:
        assert cls.__bases__ == (DecoratorNode,)
        assert cls.providedPorts() == []
        assert cls.ports is step_node.SimpleStepNode.ports


@pytest.mark.parametrize(
    "cls, signature",
    [
        (InverterNode, "(name, config=None)"),
        (RetryNode, "(name, max_attempts=3, config=None)"),
        (RepeatNode, "(name, num_cycles=1, config=None)"),
        (TimeoutNode, "(name, timeout_ms=1000, config=None)"),
        (AlwaysSuccessNode, "(name, config=None)"),
        (AlwaysFailureNode, "(name, config=None)"),
    ],
)
def test_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert str(inspect.signature(cls.tick)) == "(self, tree_node=None)"


def test_constructor_attributes():
    assert vars(RetryNode("r")) == {"name": "r", "config": None, "max_attempts": 3, "attempts": 0}
    assert (RepeatNode("r", 4).num_cycles, RepeatNode("r").cycles) == (4, 0)
    timeout = TimeoutNode("t", config={"a": "b"})
    assert (timeout.timeout_ms, timeout.start_time, timeout.is_running) == (1000, 0, False)
    assert timeout.config == {"a": "b"}
    assert RetryNode("r", max_attempts=-5).max_attempts == -5  # no range test
    assert not hasattr(InverterNode("i"), "children")  # no child through the constructor


@pytest.mark.parametrize(
    "make, argument, expected, got",
    [
        (lambda: InverterNode(None), "name", "str", "NoneType"),
        (lambda: RetryNode("r", True), "max_attempts", "int", "bool"),
        (lambda: RetryNode("r", None), "max_attempts", "int", "NoneType"),
        (lambda: RepeatNode("r", 1.5), "num_cycles", "int", "float"),
        (lambda: TimeoutNode("t", "10"), "timeout_ms", "int", "str"),
        (lambda: AlwaysSuccessNode("a", config=[]), "config", "dict", "list"),
        (
            lambda: AlwaysFailureNode("a", collections.OrderedDict()),
            "config",
            "dict",
            "collections.OrderedDict",
        ),
        (lambda: RetryNode(1, True, []), "name", "str", "int"),  # tested in order
        (lambda: TimeoutNode("t", False, []), "timeout_ms", "int", "bool"),
    ],
)
def test_constructor_type_errors(make, argument, expected, got):
    assert_arg_error(make, argument, expected, got)


def test_a_failed_constructor_sets_nothing():
    node = RetryNode.__new__(RetryNode)
    with pytest.raises(
        TypeError, match=r"^Argument 'config' has incorrect type \(expected dict, got dict_items\)$"
    ):
        node.__init__("r", config={1: 2}.items())
    assert vars(node) == {}


# ---------------------------------------------------------------- ticks


@pytest.mark.parametrize("child, result", [(S, F), (F, S), (R, R), (ODD, ODD)])
def test_inverter(child, result):
    node, kid = wrap(InverterNode("i"), child)
    assert node.tick() is result
    assert kid.calls == [()]  # the child is ticked with no argument


# (max_attempts, child script, [(result, attempts)...], child ticks)
RETRY = [
    (3, [F], [(F, 0)], 3),
    (3, [F, R, F], [(R, 1), (F, 0)], 4),
    (3, [F, R, S], [(R, 1), (S, 0)], 3),
    (3, [ODD], [(F, 0)], 3),
    (1, [S], [(S, 0), (S, 0)], 2),
    (0, [S], [(F, 0)], 0),
    (-2, [S], [(F, 0)], 0),
]


@pytest.mark.parametrize("limit, script, expected, ticks", RETRY)
def test_retry(limit, script, expected, ticks):
    node, kid = wrap(RetryNode("r", limit), *script)
    assert [(node.tick(), node.attempts) for _ in expected] == expected
    assert kid.ticks == ticks


# (num_cycles, child script, [(result, cycles)...], child ticks)
REPEAT = [
    (1, [S], [(S, 0)], 1),
    (3, [S], [(S, 0)], 3),
    (3, [S, R, F], [(R, 1), (F, 0)], 3),
    (3, [S, R, S], [(R, 1), (S, 0)], 4),
    (2, [ODD], [(S, 0)], 2),
    (0, [F], [(S, 0)], 0),
    (-1, [F], [(S, 0)], 0),
]


@pytest.mark.parametrize("limit, script, expected, ticks", REPEAT)
def test_repeat(limit, script, expected, ticks):
    node, kid = wrap(RepeatNode("r", limit), *script)
    assert [(node.tick(), node.cycles) for _ in expected] == expected
    assert kid.ticks == ticks


def test_counters_are_read_afresh_at_every_pass():
    node, kid = wrap(RetryNode("r", 5), F, R, F)
    # (attributes set before the tick, result): the new limit applies to the
    # resumed run
    for changes, result in [({}, R), ({"max_attempts": 2}, F)]:
        for name, value in changes.items():
            setattr(node, name, value)
        assert node.tick() is result
    assert kid.ticks == 3


@pytest.mark.parametrize("cls, result", [(AlwaysSuccessNode, S), (AlwaysFailureNode, F)])
@pytest.mark.parametrize("child", [S, F, R, ODD])
def test_always(cls, result, child):
    node, kid = wrap(cls("a"), child)
    assert node.tick() is result
    assert kid.ticks == 1


@pytest.mark.parametrize(
    "cls, result",
    [
        (InverterNode, F),
        (RetryNode, F),
        (RepeatNode, F),
        (TimeoutNode, F),
        (AlwaysSuccessNode, S),
        (AlwaysFailureNode, F),
    ],
)
@pytest.mark.parametrize("empty", [[], (), None, 0])
def test_without_a_child(cls, result, empty, clock):
    node = cls("n")
    node.children = empty
    before = dict(vars(node))
    assert node.tick() is result
    assert vars(node) == before
    assert clock.reads == 0


@pytest.mark.parametrize("cls", ALL)
def test_tuple_children_and_only_element_zero(cls, clock):
    first, second = Scripted(S), Scripted(S)
    node = cls("n")
    node.children = (first, second)
    node.tick()
    assert first.ticks >= 1 and second.ticks == 0


@pytest.mark.parametrize("cls", ALL)
def test_unassigned_children_is_an_attribute_error(cls):
    node = cls("n")
    before = dict(vars(node))
    with pytest.raises(AttributeError):
        node.tick()
    assert vars(node) == before


def test_child_errors_propagate_and_keep_the_counts():
    error = ValueError("child")
    retry, _ = wrap(RetryNode("r", 5), F, F, error)
    with pytest.raises(ValueError) as info:
        retry.tick()
    assert info.value is error and retry.attempts == 2

    repeat, _ = wrap(RepeatNode("r", 5), S, error)
    with pytest.raises(ValueError, match="^child$"):
        repeat.tick()
    assert repeat.cycles == 1

    always, _ = wrap(AlwaysSuccessNode("a"), error)
    with pytest.raises(ValueError, match="^child$"):
        always.tick()


# ---------------------------------------------------------------- timeout


# (clock before the tick, result, window start, window open, child ticks so far)
TIMEOUT_WINDOW = [
    (100.0, R, 100000.0, True, 1),
    (101.0, R, 100000.0, True, 2),  # exactly the timeout: still inside
    (101.5, F, 100000.0, False, 2),  # run out: the child is not ticked
    (102.0, R, 102000.0, True, 3),  # a new window
]


def test_timeout_window(clock):
    node, kid = wrap(TimeoutNode("t", 1000), R)
    for now, result, start, running, ticks in TIMEOUT_WINDOW:
        clock.now = now
        assert node.tick() is result
        assert (node.start_time, node.is_running, kid.ticks) == (start, running, ticks)


def test_timeout_window_closes_when_the_child_finishes(clock):
    node, kid = wrap(TimeoutNode("t", 1000), S, F, ODD)
    for now, result in [(100.0, S), (100.5, F), (101.0, ODD)]:
        clock.now = now
        assert node.tick() is result
        assert node.start_time == now * 1000 and node.is_running is False


def test_timeout_reads_the_clock_twice_when_it_opens_a_window(monkeypatch):
    # Each read moves the clock on by 2 ms: the opening tick already sees
    # 2 ms elapsed, more than a 1 ms window.
    fake = Clock(step=0.002)
    monkeypatch.setattr(time, "time", fake)
    node, kid = wrap(TimeoutNode("t", 1), R)
    assert node.tick() is F
    assert fake.reads == 2 and kid.ticks == 0


@pytest.mark.parametrize(
    "timeout, advance, result, ticked",
    [
        (-1, 0.0, F, 0),
        (0, 0.0, R, 1),
        (0, 0.001, F, 0),
    ],
)
def test_timeout_small_windows(clock, timeout, advance, result, ticked):
    node, kid = wrap(TimeoutNode("t", timeout), R)
    clock.step = advance
    assert node.tick() is result
    assert kid.ticks == ticked


def test_timeout_child_error_keeps_the_window_open(clock):
    node, _ = wrap(TimeoutNode("t", 1000), RuntimeError("x"))
    with pytest.raises(RuntimeError, match="^x$"):
        node.tick()
    assert (node.is_running, node.start_time) == (True, 100000.0)


# ---------------------------------------------------------------- composition


class Leaf:
    """A leaf as the decorators expect it: `tick()` with no argument."""

    def __init__(self, status):
        self.status, self.ticks = status, 0

    def tick(self):
        self.ticks += 1
        return self.status


def test_decorators_compose_under_control_nodes():
    # A control node hands its tree node to each child; the decorators take it.
    leaves = [Leaf(S), Leaf(F), Leaf(S)]
    retries = []
    for leaf in leaves:
        retry = RetryNode("r", 2)
        retry.children = [leaf]
        retries.append(retry)
    assert SequenceNode("s", retries).tick(object()) is F
    assert [leaf.ticks for leaf in leaves] == [1, 2, 0]
    assert FallbackNode("f", retries[1:]).tick(object()) is S


def test_control_nodes_compose_under_decorators():
    # A decorator ticks its child with no argument; a control node takes that.
    first, second = Scripted(S), Scripted(F)
    retry = RetryNode("r", 3)
    retry.children = [SequenceNode("s", [first, second])]
    assert retry.tick() is F
    assert (first.ticks, second.ticks) == (3, 3)
    assert first.calls == [(None,)] * 3  # the sequence passes None on
    inverter = InverterNode("i")
    inverter.children = retry.children
    assert inverter.tick() is S


# ---------------------------------------------------------------- from XML


@pytest.fixture
def engine():
    """The decorators and the action "Step" (see helpers.step_engine)."""
    return step_engine(ALL)


@pytest.mark.parametrize(
    "xml, results, child_ticks",
    [
        ('<RetryNode max_attempts="2"><Step result="FAILURE"/></RetryNode>', [F], 2),
        ('<RetryNode><Step result="FAILURE"/></RetryNode>', [F], 3),
        ('<RepeatNode num_cycles="3"><Step/></RepeatNode>', [S], 3),
        ("<RepeatNode><Step/></RepeatNode>", [S, S], 2),
        ('<InverterNode><Step result="FAILURE"/></InverterNode>', [S], 1),
        ('<AlwaysSuccessNode><Step result="FAILURE"/></AlwaysSuccessNode>', [S], 1),
        ('<AlwaysFailureNode name="x"><Step/></AlwaysFailureNode>', [F], 1),
        (
            '<Sequence><RetryNode max_attempts="4"><Step result="FAILURE"/></RetryNode></Sequence>',
            [F],
            4,
        ),
    ],
)
def test_from_xml(engine, xml, results, child_ticks):
    engine.create_tree_from_text(tree_xml(xml))
    assert engine.tick_n_times(len(results)) == results
    assert len(engine.log) == child_ticks


def test_timeout_from_xml(engine, clock):
    engine.create_tree_from_text(
        tree_xml('<TimeoutNode timeout_ms="500"><Step result="RUNNING"/></TimeoutNode>')
    )
    # (seconds the clock moves on before the tick, result)
    for advance, result in [(0.0, R), (0.25, R), (0.5, F)]:
        clock.now += advance
        assert engine.tick_once() is result
    assert len(engine.log) == 2


def test_bad_constructor_attribute_is_a_build_error(engine):
    with pytest.raises(
        ValueError,
        match=r"^<RetryNode> 'RetryNode' \(line 1\): the constructor of RetryNode raised TypeError:"
        r" Argument 'max_attempts' has incorrect type \(expected int, got str\)$",
    ):
        engine.create_tree_from_text(tree_xml('<RetryNode max_attempts="many"><Step/></RetryNode>'))
