"""Memory: trees built and dropped, long tick runs, cycles through nodes."""

import gc
import os
import sys
import weakref

import pytest

from core_trace import doc, ok, tree_of
from veltrax.core import BehaviorTreeFactory, NodeStatus, registerNodeType

S = NodeStatus.SUCCESS
MB = 1024 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * PAGE


class Sentinel:
    pass


SMALL = doc(
    '<Sequence name="top">'
    '<SetBlackboard value="text" output_key="a"/>'
    '<Step x="{a}" y="literal"/>'
    '<Repeat num_cycles="2"><Inverter><AlwaysFailure/></Inverter></Repeat>'
    '<SubTree ID="Sub" v="{a}" w="lit"/>'
    "</Sequence>",
    '<BehaviorTree ID="Sub"><Fallback><AlwaysFailure/><Step z="{v}"/></Fallback></BehaviorTree>'
    '<TreeNodesModel><SubTree ID="Sub"><input_port name="q" default="d"/></SubTree></TreeNodesModel>',
)


@pytest.mark.slow
@pytest.mark.not_sanitized
def test_build_and_drop_many_trees():
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", ok, [{"name": "x", "type": "string"}])

    def build(n):
        for _ in range(n):
            tree = f.createTreeFromText(SMALL)
            tree.SetRootBlackboardData("obj", [1, 2, 3])
            assert tree.tickOnce() == S

    build(2000)
    gc.collect()
    before = rss()
    build(20000)
    gc.collect()
    assert rss() - before < 10 * MB


@pytest.mark.slow
@pytest.mark.not_sanitized
def test_refused_documents_do_not_leak():
    f = BehaviorTreeFactory()
    bad = SMALL.replace("<AlwaysFailure/></Fallback>", "<AlwaysFailure/><Unknown/></Fallback>")

    def refuse(n):
        for _ in range(n):
            try:
                f.createTreeFromText(bad)
            except ValueError:
                pass
            else:
                raise AssertionError("built")

    refuse(1000)
    gc.collect()
    before = rss()
    refuse(20000)
    gc.collect()
    assert rss() - before < 10 * MB


@pytest.mark.slow
@pytest.mark.not_sanitized
def test_million_ticks_of_builtin_nodes():
    tree = BehaviorTreeFactory().createTreeFromText(
        doc(
            "<ReactiveSequence>"
            "<Inverter><AlwaysFailure/></Inverter>"
            '<Parallel success_count="2"><AlwaysSuccess/><ForceSuccess><AlwaysFailure/></ForceSuccess></Parallel>'
            '<SetBlackboard value="{src}" output_key="dst"/>'
            '<Switch2 variable="{k}" case_1="1" case_2="2"><AlwaysSuccess/><AlwaysFailure/><AlwaysFailure/></Switch2>'
            "</ReactiveSequence>"
        )
    )
    payload = object()
    tree.SetRootBlackboardData("src", payload)
    tree.SetRootBlackboardData("k", 1)
    tick = tree.tickOnce
    for _ in range(50000):
        tick()
    gc.collect()
    before = rss()
    refs = sys.getrefcount(payload)
    for _ in range(1000000):
        tick()
    gc.collect()
    assert tick() == S
    assert rss() - before < 10 * MB
    assert sys.getrefcount(payload) == refs


@pytest.mark.slow
@pytest.mark.not_sanitized
def test_python_leaf_ticks_keep_references_balanced():
    f = BehaviorTreeFactory()
    live = weakref.WeakSet()

    class Box:
        pass

    def step(node):
        node.getInputObject("src")
        node.getInputInt("n")
        node.getInputString("s")
        node.getInputBool("b", default=True)
        box = Box()
        live.add(box)
        node.setOutput("out", box)
        return S

    class Counter:
        def __init__(self, tree_node):
            self.node = tree_node
            self.n = 0

        @classmethod
        def _from_tree(cls, tree_node, children):
            return cls(tree_node)

        def __call__(self, tree_node):
            self.n += 1
            return S

        def halt(self):
            pass

    f.registerSimpleAction("Step", step, [{"name": "n", "type": "int"}])
    registerNodeType(f, "Counter", Counter)
    tree = f.createTreeFromText(
        doc('<Sequence><Step src="{src}" n="{n}" s="text" out="{out}"/><Counter/></Sequence>')
    )
    payload = object()
    tree.SetRootBlackboardData("src", payload)
    tree.SetRootBlackboardData("n", "12")
    tick = tree.tickOnce
    for _ in range(20000):
        tick()
    gc.collect()
    before = rss()
    refs = (sys.getrefcount(payload), sys.getrefcount(step), sys.getrefcount(S))
    for _ in range(200000):
        tick()
    gc.collect()
    assert rss() - before < 10 * MB
    after = (sys.getrefcount(payload), sys.getrefcount(step), sys.getrefcount(S))
    assert after == refs
    # only the latest output is still held
    assert len(live) == 1


def test_cycle_through_tree_node_attribute_is_collected():
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", ok, [])
    tree = f.createTreeFromText(doc("<Sequence><Step/><Step/></Sequence>"))
    tree.tickOnce()
    root = tree.rootNode()
    root.tree = tree
    root.sentinel = Sentinel()
    watch = weakref.ref(root.sentinel)
    del tree, root
    gc.collect()
    assert watch() is None


def test_cycle_through_child_handles_and_tick_callable_is_collected():
    made = weakref.WeakSet()

    class Node:
        """Keeps its TreeNode and child handles, and is kept on its TreeNode:
        the usual shape of a node built from a class."""

        def __init__(self, tree_node, children):
            self.tree_node = tree_node
            self.children = children
            tree_node.instance = self
            made.add(self)

        @classmethod
        def _from_tree(cls, tree_node, children):
            return cls(tree_node, children)

        def __call__(self, tree_node):
            for child in self.children:
                child.tick()
            return S

        def halt(self):
            pass

    f = BehaviorTreeFactory()
    registerNodeType(f, "Node", Node)
    for _ in range(50):
        tree = f.createTreeFromText(doc("<Node><Node/><Inverter><Node/></Inverter></Node>"))
        tree.tickOnce()
        tree.rootNode().tree = tree
    del tree
    gc.collect()
    assert len(made) == 0


def test_cycle_through_a_tick_function_shared_by_many_nodes_is_collected():
    """The tree holds one reference to a tick function however many of its
    nodes use it; a cycle through that function must still be found."""

    class Owner:
        def step(self, node):
            return S

    f = BehaviorTreeFactory()
    owners = weakref.WeakSet()
    for _ in range(3):
        owner = Owner()
        owners.add(owner)
        f.registerSimpleAction("Step", owner.step, [])
        owner.tree = f.createTreeFromText(
            doc("<Sequence>" + "<Step/>" * 500 + "<Inverter><Step/></Inverter></Sequence>")
        )
        assert owner.tree.tickOnce() == NodeStatus.FAILURE
        owner.tree.rootNode().keep = owner  # and one through a node's attribute
    del owner
    f.registerSimpleAction("Step", ok, [])
    gc.collect()
    assert len(owners) == 0


def test_ticks_registered_on_dropped_factory_are_released():
    class Holder:
        def tick(self, node):
            return S

    holder = Holder()
    watch = weakref.ref(holder)
    cls = type("Kind", (), {"_from_tree": classmethod(lambda cls, tn, ch: ok)})
    watch_cls = weakref.ref(cls)
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Held", holder.tick, [])
    registerNodeType(f, "Kind", cls)
    tree = f.createTreeFromText(doc("<Sequence><Held/><Kind/></Sequence>"))
    tree.tickOnce()
    del holder, cls, f
    gc.collect()
    # the tree still needs them
    assert watch() is not None
    assert tree.tickOnce() == S
    del tree
    gc.collect()
    assert watch() is None and watch_cls() is None


def test_factory_in_a_cycle_with_its_tick_owner_is_collected():
    class Engine:
        def __init__(self):
            self.factory = BehaviorTreeFactory()
            self.factory.registerSimpleAction("Mine", self.tick, [])
            self.tree = self.factory.createTreeFromText(doc("<Mine/>"))

        def tick(self, node):
            return S

    engine = Engine()
    engine.tree.tickOnce()
    watch = weakref.ref(engine)
    del engine
    gc.collect()
    assert watch() is None


def test_replaced_registration_is_released():
    class Holder:
        def tick(self, node):
            return S

    first = Holder()
    watch = weakref.ref(first)
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", first.tick, [])
    del first
    f.registerSimpleAction("Step", ok, [])
    gc.collect()
    assert watch() is None


def test_blackboard_values_released_with_tree():
    tree = BehaviorTreeFactory().createTreeFromText(
        doc(
            '<SubTree ID="Sub" x="{x}"/>',
            '<BehaviorTree ID="Sub"><SetBlackboard value="{x}" output_key="copy"/></BehaviorTree>',
        )
    )
    value = Sentinel()
    watch = weakref.ref(value)
    tree.SetRootBlackboardData("x", value)
    tree.tickOnce()
    del value
    gc.collect()
    assert watch() is not None
    tree.SetRootBlackboardData("x", None)
    gc.collect()
    # the subtree's own entry still holds it
    assert watch() is not None
    del tree
    gc.collect()
    assert watch() is None


def test_trees_with_cycles_are_collected(factory):
    factory.registerSimpleAction("Step", lambda n: S, [])

    class Holder:
        @classmethod
        def _from_tree(cls, tree_node, children):
            tree_node.children_kept = children
            tree_node.me = tree_node
            return lambda node: S

    registerNodeType(factory, "Holder", Holder)
    refs = []
    for _ in range(50):
        tree = tree_of(factory, "<Holder><Step/></Holder>")
        tree.rootNode().tree = tree
        tree.SetRootBlackboardData("tree", tree)
        tree.tickOnce()
        refs.append(weakref.ref(tree))
        del tree
    gc.collect()
    assert all(r() is None for r in refs)
    plain = tree_of(factory, "<Sequence><Step/></Sequence>")
    ref = weakref.ref(plain)
    del plain
    assert ref() is None  # no cycle: freed without the collector
