"""Control nodes: SequenceNode, FallbackNode, ParallelNode, IfThenElseNode, WhileDoNode."""

import inspect

import pytest

from helpers import Scripted, assert_arg_error, step_engine, tree_xml
from veltrax.core import NodeStatus
from veltrax.nodes import flow_nodes
from veltrax.nodes.flow_nodes import (
    FallbackNode,
    IfThenElseNode,
    ParallelNode,
    SequenceNode,
    WhileDoNode,
)
from veltrax.nodes.step_node import ControlNode

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
ODD = object()  # a status outside the enumeration
TREE_NODE = object()  # stands for the tree node a tree hands to the root


def children(*scripts):
    return [Scripted(*script) for script in scripts]


# ---------------------------------------------------------------- classes


def test_module_takes_its_names_from_step_node():
    from veltrax.nodes import step_node

    for name in ("ControlNode", "NodeStatus", "TreeNode", "NodeConfig"):
        assert getattr(flow_nodes, name) is getattr(step_node, name)
    for cls in (SequenceNode, FallbackNode, ParallelNode, IfThenElseNode, WhileDoNode):
        assert cls.__bases__ == (ControlNode,)
        assert cls.__module__ == "veltrax.nodes.flow_nodes"


@pytest.mark.parametrize(
    "cls, signature",
    [
        (SequenceNode, "(name, children, config=None)"),
        (FallbackNode, "(name, children, config=None)"),
        (ParallelNode, "(name, children, success_threshold, failure_threshold, config=None)"),
        (IfThenElseNode, "(name, condition, then_node, else_node, config=None)"),
        (WhileDoNode, "(name, condition, do_node, max_iterations=-1, config=None)"),
    ],
)
def test_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert str(inspect.signature(cls.tick)) == "(self, tree_node=None)"
    assert cls.providedPorts() == []


def test_constructors_store_their_attributes():
    kids = children([S])
    seq = SequenceNode("seq", kids, {"a": "1"})
    assert (seq.name, seq.children, seq.config, seq.current_child_index) == (
        "seq",
        kids,
        {"a": "1"},
        0,
    )
    assert seq.children is kids  # the very list, not a copy

    par = ParallelNode("par", kids, 2, 1)
    assert (par.success_threshold, par.failure_threshold, par.children) == (2, 1, kids)

    c, t, e = children([S], [S], [F])
    ite = IfThenElseNode("ite", c, t, e)
    assert (ite.condition, ite.then_node, ite.else_node) == (c, t, e)
    assert ite.children == [c, t, e]

    wd = WhileDoNode("wd", c, t)
    assert (wd.condition, wd.do_node, wd.max_iterations, wd.iteration_count) == (c, t, -1, 0)
    assert wd.children == [c, t]


ok = children([S])[0]


@pytest.mark.parametrize(
    "make, argument, expected, got",
    [
        (lambda: SequenceNode(None, []), "name", "str", "NoneType"),
        (lambda: SequenceNode("s", (ok,)), "children", "list", "tuple"),
        (lambda: FallbackNode(b"f", []), "name", "str", "bytes"),
        (lambda: FallbackNode("f", None), "children", "list", "NoneType"),
        (lambda: ParallelNode("p", [], True, 1), "success_threshold", "int", "bool"),
        (lambda: ParallelNode("p", [], 1, 1.0), "failure_threshold", "int", "float"),
        (lambda: ParallelNode(1, (), True, None), "name", "str", "int"),  # first test wins
        (lambda: IfThenElseNode(1, ok, ok, ok), "name", "str", "int"),
        (lambda: WhileDoNode("w", ok, ok, None), "max_iterations", "int", "NoneType"),
        (lambda: WhileDoNode("w", ok, ok, max_iterations=False), "max_iterations", "int", "bool"),
    ],
)
def test_constructor_type_errors(make, argument, expected, got):
    assert_arg_error(make, argument, expected, got)


def test_a_failed_constructor_sets_nothing():
    node = SequenceNode.__new__(SequenceNode)
    with pytest.raises(
        TypeError, match=r"^Argument 'children' has incorrect type \(expected list, got tuple\)$"
    ):
        node.__init__("s", ())
    assert node.__dict__ == {}


def test_untested_parameters_pass_through():
    marker = object()
    seq = SequenceNode("s", [], config=marker)
    assert seq.config is marker
    ite = IfThenElseNode("i", None, 1, "x")  # the branches are not tested
    assert ite.children == [None, 1, "x"]
    assert ParallelNode("p", [], -3, 0).success_threshold == -3


# ---------------------------------------------------------------- sequence, fallback

# (class, child scripts, [(result, index after the tick)...], child tick counts)
ORDERED = [
    # Resumes at the running child; children before it are not ticked again.
    (SequenceNode, [[S], [R, S], [S]], [(R, 1), (S, 0)], [1, 2, 1]),
    (SequenceNode, [[F], [S]], [(F, 0), (F, 0)], [2, 0]),
    (SequenceNode, [[S], [S, F], [S]], [(S, 0), (F, 0)], [2, 2, 1]),
    (SequenceNode, [[S], [ODD], [None]], [(S, 0)], [1, 1, 1]),
    (SequenceNode, [[R, R, F], [S]], [(R, 0), (R, 0), (F, 0)], [3, 0]),
    (FallbackNode, [[F], [R, F]], [(R, 1), (F, 0)], [1, 2]),
    (FallbackNode, [[S], [F]], [(S, 0), (S, 0)], [2, 0]),
    (FallbackNode, [[ODD], [F], [S]], [(S, 0)], [1, 1, 1]),
    (FallbackNode, [[F], [F]], [(F, 0)], [1, 1]),
]


@pytest.mark.parametrize("cls, scripts, expected, counts", ORDERED)
def test_ordered_walks(cls, scripts, expected, counts):
    kids = children(*scripts)
    node = cls("n", kids)
    seen = []
    for _ in expected:
        seen.append((node.tick(TREE_NODE), node.current_child_index))
    assert seen == expected
    assert [k.ticks for k in kids] == counts
    # The tree node reaches every child tick unchanged.
    assert all(call == (TREE_NODE,) for k in kids for call in k.calls)


@pytest.mark.parametrize("cls, empty_result", [(SequenceNode, S), (FallbackNode, F)])
@pytest.mark.parametrize("empty", [[], None, ()])
def test_ordered_without_children(cls, empty_result, empty):
    node = cls("n", [])
    node.children = empty
    node.current_child_index = 7  # left alone
    assert node.tick(TREE_NODE) is empty_result
    assert node.current_child_index == 7


@pytest.mark.parametrize("cls", [SequenceNode, FallbackNode])
def test_ordered_reads_children_afresh(cls):
    first, second = children([R]), children([R], [S])
    node = cls("n", first)
    assert node.tick(None) is R
    node.children = second  # the host replaces the list between ticks
    assert node.tick(None) is R
    assert [k.ticks for k in second] == [1, 0]


def test_sequence_with_index_beyond_a_shrunk_list_ends_at_once():
    kids = children([S], [S], [R])
    seq = SequenceNode("s", kids)
    assert seq.tick(None) is R and seq.current_child_index == 2
    del kids[1:]
    assert seq.tick(None) is S
    assert seq.current_child_index == 0
    assert kids[0].ticks == 1


def test_sequence_error_keeps_the_advance_and_resumes_at_the_failing_child():
    boom = Scripted(ValueError("boom"), S)
    a, b = Scripted(S), Scripted(S)
    seq = SequenceNode("s", [a, b, boom])
    with pytest.raises(ValueError, match="^boom$"):
        seq.tick(None)
    assert seq.current_child_index == 2
    assert seq.tick(None) is S
    assert (a.ticks, b.ticks, boom.ticks) == (1, 1, 2)


def test_fallback_error_propagates_unchanged():
    error = KeyError("k")
    node = FallbackNode("f", [Scripted(F), Scripted(error)])
    with pytest.raises(KeyError) as info:
        node.tick(None)
    assert info.value is error
    assert node.current_child_index == 1


def test_ordered_tick_resolves_tick_through_each_child():
    class Child:
        def __init__(self):
            self.tick = lambda tree_node: S  # an instance attribute serves

    assert SequenceNode("s", [Child(), Child()]).tick(None) is S


def test_child_without_tick_raises_attribute_error():
    with pytest.raises(AttributeError):
        SequenceNode("s", [object()]).tick(None)


def test_a_node_that_is_its_own_descendant_raises_recursion_error():
    seq = SequenceNode("s", [])
    seq.children = [FallbackNode("f", [seq])]
    with pytest.raises(RecursionError):
        seq.tick(None)


def test_subclass_overrides_are_used():
    class Counting(SequenceNode):
        def tick(self, tree_node=None):
            self.seen = tree_node
            return super().tick(tree_node)

    node = Counting("c", children([S]))
    assert node.tick(TREE_NODE) is S and node.seen is TREE_NODE


# ---------------------------------------------------------------- parallel

# (success_threshold, failure_threshold, child scripts, results of two ticks)
PARALLEL = [
    (1, 1, [[S], [F], [R]], [S, S]),  # success is tested first
    (2, 2, [[S], [F]], [R, R]),  # nothing runs, yet RUNNING
    (0, 5, [[F], [F]], [S, S]),
    (3, 1, [[S], [F], [R]], [F, F]),
    (1, 1, [[ODD], [R]], [R, R]),  # counts toward neither
    (2, 1, [[S], [R, S]], [R, S]),
    (-1, -1, [[R]], [S, S]),
]


@pytest.mark.parametrize("success, failure, scripts, results", PARALLEL)
def test_parallel(success, failure, scripts, results):
    kids = children(*scripts)
    node = ParallelNode("p", kids, success, failure)
    assert [node.tick(TREE_NODE) for _ in results] == results
    # Every child is ticked on every call, finished ones included.
    assert [k.ticks for k in kids] == [len(results)] * len(kids)


@pytest.mark.parametrize("empty", [[], None])
def test_parallel_without_children_succeeds_whatever_the_thresholds(empty):
    node = ParallelNode("p", [], 5, 0)
    node.children = empty
    del node.success_threshold  # not even read
    assert node.tick(None) is S


def test_parallel_reads_thresholds_at_each_tick():
    node = ParallelNode("p", children([S], [F]), 2, 2)
    # (attributes set before the tick, result)
    for changes, result in [({}, R), ({"failure_threshold": 1}, F), ({"success_threshold": 1}, S)]:
        for name, value in changes.items():
            setattr(node, name, value)
        assert node.tick(None) is result


def test_parallel_error_stops_the_call():
    later = Scripted(S)
    node = ParallelNode("p", [Scripted(S), Scripted(RuntimeError("x")), later], 1, 1)
    with pytest.raises(RuntimeError, match="^x$"):
        node.tick(None)
    assert later.ticks == 0


def test_parallel_walks_a_tuple_and_a_list_that_grows():
    node = ParallelNode("p", [], 2, 9)
    node.children = tuple(children([S], [S]))
    assert node.tick(None) is S

    grown = Scripted(S)

    class Growing:
        def tick(self, tree_node):
            node.children.append(grown) if grown not in node.children else None
            return F

    node.children = [Growing()]
    assert node.tick(None) is R  # 1 success (the appended child), 1 failure
    assert grown.ticks == 1


# ---------------------------------------------------------------- if-then-else

# (condition script, results of the branch ticks, [(result, then ticks, else ticks)...])
IF_THEN_ELSE = [
    ([S], [(R, 1, 0), (R, 2, 0)]),
    ([R], [(R, 0, 0)]),
    ([F], [(F, 0, 1)]),
    ([ODD], [(F, 0, 1)]),
    ([S, F], [(R, 1, 0), (F, 1, 1)]),  # the then-branch is not ticked again
]


@pytest.mark.parametrize("condition, expected", IF_THEN_ELSE)
def test_if_then_else(condition, expected):
    cond, then, other = Scripted(*condition), Scripted(R), Scripted(F)
    node = IfThenElseNode("ite", cond, then, other)
    for result, then_ticks, else_ticks in expected:
        assert node.tick(TREE_NODE) is result
        assert (then.ticks, other.ticks) == (then_ticks, else_ticks)
    assert cond.ticks == len(expected)
    assert all(c == (TREE_NODE,) for k in (cond, then, other) for c in k.calls)


def test_if_then_else_returns_the_branch_status_unchanged():
    branch = Scripted(ODD)
    node = IfThenElseNode("ite", Scripted(S), branch, Scripted(F))
    assert node.tick(None) is ODD


def test_if_then_else_uses_its_own_attributes():
    node = IfThenElseNode("ite", Scripted(S), Scripted(S), Scripted(F))
    node.then_node = Scripted(R)
    node.children = []  # not used by this node
    assert node.tick(None) is R


# ---------------------------------------------------------------- while-do

# (max_iterations, condition script, do script, [(result, iteration_count)...], condition ticks)
WHILE_DO = [
    (-1, [S, S, S, F], [S], [(R, 1), (R, 2), (R, 3), (S, 0)], 4),
    (2, [S], [S], [(R, 1), (R, 2), (S, 2), (S, 2)], 2),
    (0, [S], [S], [(S, 0), (S, 0)], 0),
    (-1, [S], [R, R, S], [(R, 0), (R, 0), (R, 1)], 3),
    (-1, [S], [F], [(R, 1), (R, 2)], 2),  # a failing do-node is a finished iteration
    (-1, [S], [ODD], [(R, 1)], 1),
    (-1, [ODD], [S], [(S, 0)], 1),
    (-1, [R], [S], [(R, 0)], 1),
    # the end of the condition resets the count for the next loop
    (5, [S, S, F, S], [S], [(R, 1), (R, 2), (S, 0), (R, 1)], 4),
]


@pytest.mark.parametrize("cap, condition, do, expected, condition_ticks", WHILE_DO)
def test_while_do(cap, condition, do, expected, condition_ticks):
    cond, body = Scripted(*condition), Scripted(*do)
    node = WhileDoNode("wd", cond, body, cap)
    assert [(node.tick(TREE_NODE), node.iteration_count) for _ in expected] == expected
    assert cond.ticks == condition_ticks


def test_while_do_error_keeps_the_count():
    body = Scripted(S, OSError("disk"))
    node = WhileDoNode("wd", Scripted(S), body)
    assert node.tick(None) is R
    with pytest.raises(OSError, match="^disk$"):
        node.tick(None)
    assert node.iteration_count == 1


# ---------------------------------------------------------------- from XML


@pytest.fixture
def engine():
    """The control nodes and the action "Step" (see helpers.step_engine)."""
    return step_engine((SequenceNode, FallbackNode, ParallelNode, IfThenElseNode, WhileDoNode))


# (id, xml, [(root entries set before the tick, result)...], names of the
# Steps ticked, root node name). A Step answers the status its port "result"
# names, SUCCESS when it has none.
FROM_XML = [
    (
        "sequence",
        '<SequenceNode name="seq"><Step name="a"/><Step name="b" result="{b}"/><Step name="c"/></SequenceNode>',
        [({"b": "RUNNING"}, R), ({"b": "SUCCESS"}, S)],
        ["a", "b", "b", "c"],
        "seq",
    ),
    (
        "fallback",
        '<FallbackNode><Step name="a" result="FAILURE"/><Step name="b" result="{b}"/></FallbackNode>',
        [({"b": "FAILURE"}, F), ({}, F)],
        ["a", "b", "a", "b"],
        "FallbackNode",
    ),
    (
        "parallel_thresholds_from_attributes",
        '<ParallelNode success_threshold="2" failure_threshold="2">'
        '<Step name="a"/><Step name="b" result="FAILURE"/><Step name="c" result="{c}"/></ParallelNode>',
        [({"c": "RUNNING"}, R), ({"c": "FAILURE"}, F), ({"c": "SUCCESS"}, S)],
        ["a", "b", "c"] * 3,
        "ParallelNode",
    ),
    (
        "if_then_else",
        '<IfThenElseNode><Step name="if" result="{cond}"/><Step name="then" result="RUNNING"/>'
        '<Step name="else" result="FAILURE"/></IfThenElseNode>',
        [({"cond": "SUCCESS"}, R), ({"cond": "FAILURE"}, F)],
        ["if", "then", "if", "else"],
        "IfThenElseNode",
    ),
    (
        "while_do_cap_from_attribute",
        '<WhileDoNode max_iterations="2"><Step name="while"/><Step name="do"/></WhileDoNode>',
        [({}, R), ({}, R), ({}, S)],
        ["while", "do", "while", "do"],
        "WhileDoNode",
    ),
    (
        "nested_control_nodes",
        '<SequenceNode><FallbackNode><Step name="a" result="FAILURE"/><Step name="b"/></FallbackNode>'
        '<Sequence><Step name="c"/></Sequence></SequenceNode>',
        [({}, S)],
        ["a", "b", "c"],
        "SequenceNode",
    ),
]


@pytest.mark.parametrize(
    "xml, ticks, log, root", [c[1:] for c in FROM_XML], ids=[c[0] for c in FROM_XML]
)
def test_from_xml(engine, xml, ticks, log, root):
    engine.create_tree_from_text(tree_xml(xml))
    results = []
    for entries, _ in ticks:
        for key, value in entries.items():
            engine.set_blackboard_data(key, value)
        results.append(engine.tick_once())
    assert results == [result for _, result in ticks]
    assert all(got is want for got, (_, want) in zip(results, ticks))
    assert engine.log == log
    assert engine.get_tree_status()["root_node"] == root


def test_parallel_without_thresholds_is_a_build_error(engine):
    with pytest.raises(
        ValueError,
        match=r"^<ParallelNode> 'ParallelNode' \(line 1\): required parameter 'success_threshold'"
        " of ParallelNode has no attribute of that name$",
    ):
        engine.create_tree_from_text(tree_xml("<ParallelNode><Step/></ParallelNode>"))
