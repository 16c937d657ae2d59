"""The tree model tick by tick, apart from any one node family (those are in
test_core_<family>.py): SubTree nodes, statuses kept and reset, class nodes
with children, reset of the tree, subtree blackboards, tick errors.

Each table row is (xml body, leaf scripts, root status per tickOnce, leaf
events per tickOnce). Leaves ``A`` ... ``H`` are scripted class nodes that
record ``NAME`` when ticked and ``h:NAME`` when halted (see core_trace).
"""

import pytest

from core_trace import (
    SUB,
    F,
    Harness,
    I,
    K,
    R,
    S,
    check,
    doc,
    guard,
    parse_events,
    ticks_only,
    tree_of,
)
from veltrax.core import BehaviorTreeFactory, registerNodeType

# ---------------------------------------------------------------------------
# SubTree nodes and statuses kept or reset
# ---------------------------------------------------------------------------


SUBTREE_NODE_CASES = [
    ("subtree_passes_status", '<SubTree ID="Sub"/>', {"A": "RS", "B": "F"}, "R F", "A | A B"),
    ("subtree_passes_skipped", '<SubTree ID="Sub"/>', {"A": "K", "B": "K"}, "K", "A B"),
    ("subtree_halted", guard('<SubTree ID="Sub"/>'), {"G": "SF", "A": "R"}, "R F", "G A | G h:A"),
]


@pytest.mark.parametrize(
    "body,scripts,want,events",
    [c[1:] for c in SUBTREE_NODE_CASES],
    ids=[c[0] for c in SUBTREE_NODE_CASES],
)
def test_subtree_node(body, scripts, want, events):
    check(body, scripts, want, events, extra=SUB, initial={"n": " 2 "})


def test_completed_children_reset_by_decorator_but_not_by_running_sequence():
    h = Harness({"A": "S", "B": "R", "C": "F"})
    h.build(doc("<Sequence><A/><Inverter><C/></Inverter><B/></Sequence>"))
    assert h.tick() == R
    # Sequence keeps its completed children until it completes; the
    # decorator has reset its completed child
    assert h.node("A").status() == S
    assert h.node("C").status() == I
    assert h.node("B").status() == R
    assert h.tree.rootNode().status() == R


def test_skipped_leaf_keeps_its_status():
    h = Harness({"A": "RK", "B": "R"})
    h.build(doc("<Sequence><Step name='A'/><Step name='B'/></Sequence>"))
    assert h.tick() == R
    assert h.node("A").status() == R
    # A returns SKIPPED: nothing is stored for it, the sequence moves on
    assert h.tick() == R
    assert h.events == [["A"], ["A", "B"]]
    assert h.node("A").status() == R
    assert h.node("B").status() == R


def test_simple_action_sees_previous_status_during_its_tick():
    seen = []
    script = iter([R, R, S])

    def tick(node):
        seen.append(node.status())
        return next(script)

    f = BehaviorTreeFactory()
    f.registerSimpleAction("Watch", tick, [])
    tree = f.createTreeFromText(doc("<Sequence><Watch/></Sequence>"))
    assert [tree.tickOnce() for _ in range(3)] == [R, R, S]
    assert seen == [I, R, R]


def test_root_reset_after_completion_only_root_status():
    h = Harness({"A": "S"})
    h.build(doc("<Sequence><A/></Sequence>"))
    assert h.tick() == S
    assert h.tree.rootNode().status() == I
    assert not h.tree.isRunning()


def test_skipped_root_is_returned_and_not_running():
    h = Harness({"A": "K"})
    h.build(doc("<Sequence><A/></Sequence>"))
    assert h.tick() == K
    assert not h.tree.isRunning()
    # a control that ticked a child and returned SKIPPED stays RUNNING
    assert h.tree.rootNode().status() == R


# ---------------------------------------------------------------------------
# Python class nodes with children
# ---------------------------------------------------------------------------


class _FirstOf:
    """A class node: ticks every child, reports child 0 once it completes."""

    log = None

    def __init__(self, tree_node, children):
        self.node = tree_node
        self.children = children

    @classmethod
    def _from_tree(cls, tree_node, children):
        return cls(tree_node, children)

    def __call__(self, tree_node):
        assert tree_node is self.node
        results = [c.tick() for c in self.children]
        return results[0] if results[0] in (S, F) else R

    def halt(self):
        self.log("h:" + self.node.name())


def _with_first_of(h):
    _FirstOf.log = h._record
    registerNodeType(h.factory, "FirstOf", _FirstOf)


def test_class_node_completion_halts_running_children():
    h = Harness({"A": "RS", "B": "R"})
    _with_first_of(h)
    h.build(doc("<FirstOf><A/><B/></FirstOf>"))
    assert h.run(2) == [R, S]
    assert h.events == parse_events("A B | A B h:B")


def test_class_node_halt_then_children():
    h = Harness({"G": "SF", "A": "R", "B": "R"})
    _with_first_of(h)
    h.build(doc(guard("<FirstOf><A/><B/></FirstOf>")))
    assert h.run(2) == [R, F]
    # its own halt first, then its running children in order
    assert h.events == parse_events("G A B | G h:FirstOf h:A h:B")


def test_class_node_children_are_tree_nodes_built_first():
    order = []

    class Probe:
        @classmethod
        def _from_tree(cls, tree_node, children):
            order.append((tree_node.name(), [c.name() for c in children]))
            return lambda node: S

    f = BehaviorTreeFactory()
    registerNodeType(f, "Probe", Probe)
    f.createTreeFromText(
        doc("<Probe name='top'><Probe name='x'/><Inverter><Probe name='y'/></Inverter></Probe>")
    )
    assert order == [("x", []), ("y", []), ("top", ["x", "Inverter"])]


def test_class_node_built_once_with_child_handles(factory):
    events = []

    class Parent:
        @classmethod
        def _from_tree(cls, tree_node, children):
            events.append(("build", tree_node.name(), [c.name() for c in children]))

            def tick(node):
                assert node is tree_node
                results = [c.tick(node) for c in children]
                return R if R in results else S

            tick.halt = lambda: events.append(("halt", tree_node.name()))
            tree_node.instance = tick  # per-node state lives on the TreeNode
            return tick

    registerNodeType(factory, "Parent", Parent)
    factory.registerSimpleAction("Run", lambda n: R, [])
    tree = tree_of(factory, '<Parent name="p"><AlwaysSuccess/><Run name="r"/></Parent>')
    assert events == [("build", "p", ["AlwaysSuccess", "r"])]
    assert tree.tickOnce() is R
    tree.reset()
    assert events[-1] == ("halt", "p")


# ---------------------------------------------------------------------------
# Reset of the tree
# ---------------------------------------------------------------------------


def test_reset_halts_running_and_returns_everything_to_idle():
    h = Harness({"A": "S", "B": "R"})
    h.build(doc("<Sequence><A/><Inverter><B/></Inverter></Sequence>"))
    h.tree.SetRootBlackboardData("kept", 1)
    assert h.tick() == R
    assert h.tree.isRunning()
    h.reset()
    assert "h:B" in h.events[-1] and ticks_only(h.events[-1]) == []
    assert not h.tree.isRunning()
    assert h.tree.rootNode().status() == I
    assert h.node("A").status() == I and h.node("B").status() == I
    assert h.tree.GetRootBlackboardData("kept") == 1
    # starts again from the first child
    h.script("B", "S")
    assert h.tick() == F
    assert h.events[-1] == ["A", "B"]


# ---------------------------------------------------------------------------
# Blackboards
# ---------------------------------------------------------------------------


def test_unwritten_slots_are_absent():
    f = BehaviorTreeFactory()
    errors = []

    def read(node):
        for key in ("a", "b", "c", "x"):
            try:
                node.getBlackboardData(key)
            except KeyError:
                errors.append(key)
        return S

    f.registerSimpleAction("Read", read, [])
    tree = f.createTreeFromText(
        doc(
            '<Sequence><Read p="{a}" q="{@b}"/><Repeat num_cycles="{a}"><Read/></Repeat>'
            '<SubTree ID="Sub" x="{c}"/></Sequence>',
            '<BehaviorTree ID="Sub"><Read p="{x}"/></BehaviorTree>',
        )
    )
    assert tree.GetAllRootBlackboardData() == {}
    with pytest.raises(KeyError, match="^'a'$"):
        tree.GetRootBlackboardData("a")
    tree.SetRootBlackboardData("a", 1)
    assert tree.tickOnce() == S
    # main tree (twice: the Read under Repeat too), then the subtree, where
    # only x is remapped (to the parent's missing c)
    assert errors == ["b", "c", "x", "b", "c", "x", "a", "b", "c", "x"]
    assert tree.GetAllRootBlackboardData() == {"a": 1}


# ---------------------------------------------------------------------------
# SubTrees and blackboards
# ---------------------------------------------------------------------------


class _Reader:
    """Simple action ``Get``: records getInputObject('v') (or MISSING)."""

    MISSING = "<missing>"

    def __init__(self):
        self.seen = []

    def __call__(self, node):
        try:
            self.seen.append(node.getInputObject("v"))
        except ValueError:
            self.seen.append(self.MISSING)
        return S


def _tree_with_reader(xml):
    f = BehaviorTreeFactory()
    reader = _Reader()
    f.registerSimpleAction("Get", reader, [{"name": "v", "type": "any"}])
    return f.createTreeFromText(xml), reader


M = _Reader.MISSING


SUBTREE_CASES = [
    # (main tree body, other trees, root entries, expected reads, expected root entries after)
    (
        "isolated_write",
        '<SubTree ID="Sub"/>',
        '<BehaviorTree ID="Sub"><Sequence><SetBlackboard value="1" output_key="x"/><Get v="{x}"/></Sequence></BehaviorTree>',
        {},
        ["1"],
        {},
    ),
    (
        "isolated_read",
        '<SubTree ID="Sub"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
        {"x": 5},
        [M],
        {"x": 5},
    ),
    (
        "remap_to_other_key",
        '<SubTree ID="Sub" x="{y}"/>',
        '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SetBlackboard value="7" output_key="x"/></Sequence></BehaviorTree>',
        {"y": 5},
        [5],
        {"y": "7"},
    ),
    (
        "remap_same_name",
        '<SubTree ID="Sub" x="{=}"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
        {"x": 5},
        [5],
        {"x": 5},
    ),
    (
        "remap_with_spaces",
        '<SubTree ID="Sub" x=" {y} "/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
        {"y": 5},
        [5],
        {"y": 5},
    ),
    (
        "literal_text_not_converted",
        '<SubTree ID="Sub" x="42"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
        {"x": 5},
        ["42"],
        {"x": 5},
    ),
    (
        "bare_equals_is_literal",
        '<SubTree ID="Sub" x="="/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
        {"x": 5},
        ["="],
        {"x": 5},
    ),
    (
        "literal_with_autoremap",
        '<SubTree ID="Sub" x="lit" _autoremap="true"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
        {"x": 5},
        ["lit"],
        {"x": 5},
    ),
    (
        "autoremap_reads_and_writes_parent",
        '<SubTree ID="Sub" _autoremap="true"/>',
        '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SetBlackboard value="w" output_key="new"/></Sequence></BehaviorTree>',
        {"x": 5},
        [5],
        {"x": 5, "new": "w"},
    ),
    (
        "autoremap_skips_underscore_keys",
        '<SubTree ID="Sub" _autoremap="true"/>',
        '<BehaviorTree ID="Sub"><Sequence><Get v="{_x}"/><SetBlackboard value="w" output_key="_y"/></Sequence></BehaviorTree>',
        {"_x": 5},
        [M],
        {"_x": 5},
    ),
    (
        "explicit_remap_beats_autoremap",
        '<SubTree ID="Sub" _autoremap="true" x="{y}"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
        {"x": 5, "y": 6},
        [6],
        {"x": 5, "y": 6},
    ),
    (
        "at_reaches_root_from_nested",
        '<SubTree ID="Sub"/>',
        '<BehaviorTree ID="Sub"><SubTree ID="Inner"/></BehaviorTree>'
        '<BehaviorTree ID="Inner"><Sequence><Get v="{@x}"/><SetBlackboard value="w" output_key="@z"/></Sequence></BehaviorTree>',
        {"x": 5},
        [5],
        {"x": 5, "z": "w"},
    ),
    (
        "remap_to_at_key",
        '<SubTree ID="Sub"/>',
        '<BehaviorTree ID="Sub"><SubTree ID="Inner" y="{@x}"/></BehaviorTree>'
        '<BehaviorTree ID="Inner"><Get v="{y}"/></BehaviorTree>',
        {"x": 5},
        [5],
        {"x": 5},
    ),
    (
        "remap_one_level_at_a_time",
        '<SubTree ID="Sub" x="{x}"/>',
        '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SubTree ID="Inner"/><SubTree ID="Inner" name="i2" x="{x}"/></Sequence></BehaviorTree>'
        '<BehaviorTree ID="Inner"><Get v="{x}"/></BehaviorTree>',
        {"x": 5},
        [5, M, 5],
        {"x": 5},
    ),
    (
        "two_instances_independent",
        '<Sequence><SubTree ID="Sub" name="one"/><SubTree ID="Sub" name="two"/></Sequence>',
        '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SetBlackboard value="set" output_key="x"/></Sequence></BehaviorTree>',
        {},
        [M, M],
        {},
    ),
    (
        "model_default_literal",
        '<SubTree ID="Sub"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
        '<TreeNodesModel><SubTree ID="Sub"><input_port name="x" default="dflt"/></SubTree></TreeNodesModel>',
        {"x": 5},
        ["dflt"],
        {"x": 5},
    ),
    (
        "model_default_reference",
        '<SubTree ID="Sub"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
        '<TreeNodesModel><SubTree ID="Sub"><output_port name="x" default="{y}"/></SubTree></TreeNodesModel>',
        {"y": 6},
        [6],
        {"y": 6},
    ),
    (
        "model_default_overridden",
        '<SubTree ID="Sub" x="given"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
        '<TreeNodesModel><SubTree ID="Sub"><inout_port name="x" default="dflt"/></SubTree></TreeNodesModel>',
        {},
        ["given"],
        {},
    ),
    (
        "model_required_port_with_autoremap",
        '<SubTree ID="Sub" _autoremap="true"/>',
        '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
        '<TreeNodesModel><SubTree ID="Sub"><input_port name="x"/></SubTree></TreeNodesModel>',
        {"x": 5},
        [5],
        {"x": 5},
    ),
    (
        "unset_only_own_entry",
        '<SubTree ID="Sub" x="lit"/>',
        '<BehaviorTree ID="Sub"><Sequence><UnsetBlackboard key="x"/><Get v="{x}"/></Sequence></BehaviorTree>',
        {"x": 5},
        [M],
        {"x": 5},
    ),
]


@pytest.mark.parametrize(
    "main,others,initial,reads,after",
    [c[1:] for c in SUBTREE_CASES],
    ids=[c[0] for c in SUBTREE_CASES],
)
def test_subtree_blackboards(main, others, initial, reads, after):
    tree, reader = _tree_with_reader(doc(main, others))
    for k, v in initial.items():
        tree.SetRootBlackboardData(k, v)
    assert tree.tickOnce() == S
    assert reader.seen == reads
    assert tree.GetAllRootBlackboardData() == after


def test_subtree_reads_stored_object_through_remap():
    tree, reader = _tree_with_reader(
        doc('<SubTree ID="Sub" x="{y}"/>', '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>')
    )
    obj = object()
    tree.SetRootBlackboardData("y", obj)
    tree.tickOnce()
    assert reader.seen[0] is obj


def test_subtree_literal_set_once():
    tree, reader = _tree_with_reader(
        doc(
            '<SubTree ID="Sub" x="lit"/>',
            '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/>'
            '<SetBlackboard value="changed" output_key="x"/></Sequence></BehaviorTree>',
        )
    )
    tree.tickOnce()
    tree.reset()
    tree.tickOnce()
    assert reader.seen == ["lit", "changed"]


def test_subtree_root_reset_after_completion():
    h = Harness({"A": "S", "B": "S"})
    h.build(doc('<SubTree ID="Sub"/>', SUB))
    assert h.tick() == S
    assert h.events == [["A", "B"]]
    assert h.tree.rootNode().name() == "Sub"
    assert h.tree.rootNode().status() == I


# ---------------------------------------------------------------------------
# Tick errors
# ---------------------------------------------------------------------------


def test_tick_error_leaves_states_and_tree_resumes():
    h = Harness({"A": "S", "B": "S"})
    h.build(doc('<Sequence><A/><Repeat num_cycles="{n}"><B/></Repeat></Sequence>'))
    with pytest.raises(
        ValueError, match="^Repeat 'Repeat': port 'num_cycles' refers to the missing entry 'n'$"
    ):
        h.tick()
    # nothing was halted or reset
    assert h.node("A").status() == S
    assert h.tree.rootNode().status() == R
    h.tree.SetRootBlackboardData("n", 1)
    assert h.tick() == S
    assert h.events == [["A"], ["B"]]


def test_python_exception_passes_through_unchanged():
    boom = KeyError("boom")

    class Boom:
        @classmethod
        def _from_tree(cls, tree_node, children):
            def tick(node):
                raise boom

            return tick

    h = Harness({"A": "S"})
    registerNodeType(h.factory, "Boom", Boom)
    h.build(doc("<Sequence><A/><Boom/></Sequence>"))
    with pytest.raises(KeyError) as info:
        h.tick()
    assert info.value is boom
    assert h.node("A").status() == S
