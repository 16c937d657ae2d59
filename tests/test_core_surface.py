"""Smoke tests of the Python surface of veltrax.core."""

import enum
import gc
import pickle
import weakref

import pytest

from veltrax import core
from veltrax.core import (
    BehaviorTreeFactory,
    InputPort,
    NodeStatus,
    SyncStepNode,
    TreeNode,
    registerNodeType,
)

S, F, R, K = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING, NodeStatus.SKIPPED


def tree_of(factory, body, extra=""):
    return factory.createTreeFromText(
        '<root BTCPP_format="4" main_tree_to_execute="Main">'
        '<BehaviorTree ID="Main">%s</BehaviorTree>%s</root>' % (body, extra)
    )


@pytest.fixture
def factory():
    return BehaviorTreeFactory()


def test_module_names_and_status_enum():
    for name in ("BehaviorTreeFactory", "registerNodeType", "NodeStatus", "TreeNode", "NodeConfig",
                 "SyncStepNode", "InputPort", "BTreeData"):
        assert hasattr(core, name), name
    assert issubclass(NodeStatus, enum.Enum)
    assert [m.name for m in NodeStatus] == ["IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"]
    for member in NodeStatus:
        assert pickle.loads(pickle.dumps(member)) is member
    assert issubclass(SyncStepNode, TreeNode)
    assert InputPort("x") == {"name": "x", "type": "any", "direction": "input", "description": ""}


def test_simple_action_reads_and_writes_ports(factory):
    seen = {}
    payload = object()

    def produce(node):
        assert isinstance(node, SyncStepNode)
        node.setOutput("out", payload)
        return S

    def consume(node):
        seen["obj"] = node.getInputObject("inp")
        seen["int"] = node.getInputInt("n")
        seen["bool"] = node.getInputBool("flag")
        seen["str"] = node.getInputString("n")
        seen["default"] = node.getInputInt("absent", default=7)
        seen["bb"] = node.getBlackboardData("k")
        seen["self"] = (node.name(), node.status())
        return S

    factory.registerSimpleAction("Produce", produce, [InputPort("out")])
    factory.registerSimpleAction("Consume", consume, [{"name": "inp", "type": "any"}])
    tree = tree_of(factory, '<Sequence><Produce out="{k}"/><Consume name="c" inp="{k}" n=" 42 " flag="TRUE"/>'
                            '</Sequence>')
    assert tree.tickOnce() is S
    assert seen == {"obj": payload, "int": 42, "bool": True, "str": " 42 ", "default": 7, "bb": payload,
                    "self": ("c", NodeStatus.IDLE)}
    assert seen["obj"] is payload
    assert tree.GetRootBlackboardData("k") is payload
    tree.SetRootBlackboardData("x", [1])
    everything = tree.GetAllRootBlackboardData()
    assert everything == {"k": payload, "x": [1]} and everything is not tree.GetAllRootBlackboardData()
    with pytest.raises(KeyError):
        tree.GetRootBlackboardData("missing")


@pytest.mark.parametrize("call, exc", [
    (lambda n: n.getInputInt("missing"), ValueError),
    (lambda n: n.getInputInt("word"), ValueError),
    (lambda n: n.getInputBool("word"), ValueError),
    (lambda n: n.setOutput("word", 1), ValueError),
    (lambda n: n.getBlackboardData("nothing"), KeyError),
])
def test_port_errors_name_node_and_port(factory, call, exc):
    def tick(node):
        call(node)
        return S

    factory.registerSimpleAction("Probe", tick, [])
    tree = tree_of(factory, '<Probe name="probe" word="abc"/>')
    with pytest.raises(exc) as info:
        tree.tickOnce()
    if exc is ValueError:
        assert "probe" in str(info.value)


@pytest.mark.parametrize("result", [NodeStatus.IDLE, None, 1, "SUCCESS"])
def test_bad_tick_result_is_type_error(factory, result):
    factory.registerSimpleAction("Bad", lambda node: result, [])
    tree = tree_of(factory, '<Bad name="bad"/>')
    with pytest.raises(TypeError, match="bad"):
        tree.tickOnce()


def test_tick_exception_passes_unchanged_and_keeps_state(factory):
    boom = RuntimeError("boom")
    script = [R, boom]

    def tick(node):
        item = script.pop(0)
        if isinstance(item, Exception):
            raise item
        return item

    factory.registerSimpleAction("Leaf", tick, [])
    tree = tree_of(factory, "<Sequence><Leaf/></Sequence>")
    assert tree.tickOnce() is R
    with pytest.raises(RuntimeError) as info:
        tree.tickOnce()
    assert info.value is boom
    assert tree.isRunning() and tree.rootNode().status() is R
    tree.reset()
    assert tree.rootNode().status() is NodeStatus.IDLE and not tree.isRunning()


def test_registration_rules(factory):
    with pytest.raises(ValueError):
        factory.registerSimpleAction("Sequence", lambda n: S, [])
    with pytest.raises(ValueError):
        factory.registerSimpleAction("Script", lambda n: S, [])
    with pytest.raises((TypeError, ValueError)):
        factory.registerSimpleAction("X", lambda n: S, [{"type": "int"}])
    with pytest.raises(TypeError):
        registerNodeType(factory, "NoFromTree", object)
    factory.registerSimpleAction("X", lambda n: F, [])
    factory.registerSimpleAction("X", lambda n: S, [])
    assert tree_of(factory, "<X/>").tickOnce() is S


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
            tree_node.instance = tick   # per-node state lives on the TreeNode
            return tick

    registerNodeType(factory, "Parent", Parent)
    factory.registerSimpleAction("Run", lambda n: R, [])
    tree = tree_of(factory, '<Parent name="p"><AlwaysSuccess/><Run name="r"/></Parent>')
    assert events == [("build", "p", ["AlwaysSuccess", "r"])]
    assert tree.tickOnce() is R
    tree.reset()
    assert events[-1] == ("halt", "p")


def test_build_errors_name_element_and_line(factory):
    xml = '<root BTCPP_format="4">\n<BehaviorTree ID="Main">\n<Sequence>\n<Bogus name="b"/>\n</Sequence>\n' \
          '</BehaviorTree>\n</root>'
    with pytest.raises(ValueError, match=r'<Bogus name="b"> \(line 4\)'):
        factory.createTreeFromText(xml)
    with pytest.raises(ValueError):
        factory.createTreeFromText("<tree>placeholder</tree>")


def test_subtree_remapping_and_count(factory):
    factory.registerSimpleAction("Step", lambda n: S, [])
    extra = ('<BehaviorTree ID="Sub"><Fallback><Step/><SetBlackboard value="hi" output_key="inner"/>'
             '</Fallback></BehaviorTree>')
    tree = tree_of(factory, '<Sequence><Step/><Step/><Step/><Inverter><AlwaysFailure/></Inverter>'
                            '<SubTree ID="Sub" inner="{outer}"/><SubTree ID="Sub"/></Sequence>', extra)
    assert tree.nodeCount() == 14
    assert tree.rootNode().name() == "Sequence"
    assert tree.tickOnce() is S
    assert tree.GetAllRootBlackboardData() == {}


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
    assert ref() is None   # no cycle: freed without the collector
