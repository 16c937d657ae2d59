"""Smoke tests of the Python surface of veltrax.core."""

import enum
import gc
import pickle
import random
import weakref

import pytest

from core_trace import LETTERS, Harness, doc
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
    return factory.createTreeFromText(doc(body, extra))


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


@pytest.mark.parametrize("call", [
    lambda tree: tree.tickOnce(1),
    lambda tree: tree.tickOnce(x=1),
    lambda tree: core.BTreeData.tickOnce(3),
    lambda tree: core.BTreeData.__new__(core.BTreeData).tickOnce(),
])
def test_tick_once_refuses_arguments_and_foreign_objects(factory, call):
    tree = tree_of(factory, "<AlwaysSuccess/>")
    with pytest.raises(TypeError):
        call(tree)
    assert tree.tickOnce() is S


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


DEEP_SCRIPT = r'''
import sys, threading
from veltrax.core import BehaviorTreeFactory, NodeStatus

levels = int(sys.argv[1])
f = BehaviorTreeFactory()
f.registerSimpleAction("Leaf", lambda node: NodeStatus.RUNNING, [])
# every level a different built-in wrapper, so that each node kind's frames count
wrappers = [("<Sequence>", "</Sequence>"), ("<Inverter>", "</Inverter>"),
            ("<ReactiveSequence>", "</ReactiveSequence>"), ("<Parallel>", "</Parallel>"),
            ('<Timeout msec="100000">', "</Timeout>"), ("<IfThenElse><AlwaysSuccess/>", "</IfThenElse>"),
            ('<Switch2 variable="a" case_1="a" case_2="b">', "<AlwaysSuccess/><AlwaysSuccess/></Switch2>"),
            ('<TryCatch catch_on_halt="true">', "<AlwaysSuccess/></TryCatch>"),
            ("<SequenceWithMemory>", "</SequenceWithMemory>"), ("<ParallelAll>", "</ParallelAll>")]
per_tree, trees, left, i, w = 250, [], levels, 0, 0

def chain(n, inner):
    global w
    opens, closes = "", ""
    for _ in range(n):
        o, c = wrappers[w % len(wrappers)]
        w += 1
        opens += o
        closes = c + closes
    return opens + inner + closes

while left > per_tree:
    # per_tree - 1 wrappers plus the SubTree node: per_tree levels
    trees.append('<BehaviorTree ID="T%d">%s</BehaviorTree>' % (i, chain(per_tree - 1, '<SubTree ID="T%d"/>' % (i + 1))))
    left -= per_tree
    i += 1
trees.append('<BehaviorTree ID="T%d">%s</BehaviorTree>' % (i, chain(left - 1, "<Leaf/>")))
xml = '<root BTCPP_format="4" main_tree_to_execute="T0">' + "".join(trees) + "</root>"
out = []

def run():
    try:
        tree = f.createTreeFromText(xml)
    except ValueError as e:
        out.append("refused: %s" % e)
        return
    out.append(tree.tickOnce().name)
    tree.reset()
    out.append(tree.rootNode().status().name)

threading.stack_size(1 << 20)
t = threading.Thread(target=run)
t.start()
t.join()
print(" ".join(out))
'''


@pytest.mark.not_sanitized
@pytest.mark.parametrize("levels, expected", [(1024, "RUNNING IDLE"), (1025, "refused")])
def test_deepest_document_on_a_small_thread_stack(levels, expected):
    """The deepest document accepted builds, ticks and resets on a 1 MB thread stack; one level more is
    refused with a ValueError."""
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", DEEP_SCRIPT, str(levels)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().startswith(expected), proc.stdout


def _random_body(rng, leaves, depth, top=True):
    """A random nest of the Sequence and Fallback families over scripted leaves (a control on top)."""
    if depth == 0 or (not top and leaves and rng.random() < 0.3):
        if leaves and rng.random() < 0.85:
            return "<%s/>" % leaves.pop()
        return rng.choice(["<AlwaysSuccess/>", "<AlwaysFailure/>"])
    kind = rng.choice(["Sequence", "Fallback", "Sequence", "Fallback", "AsyncSequence", "AsyncFallback"])
    kids = "".join(_random_body(rng, leaves, depth - 1, False) for _ in range(rng.randint(1, 3)))
    return "<%s>%s</%s>" % (kind, kids, kind)


@pytest.mark.parametrize("seed", range(60))
def test_nested_sequences_and_fallbacks_tick_alike_at_every_depth(seed):
    """A Sequence or Fallback runs the same whether it is the root or the child of another one
    (``<Sequence>X</Sequence>`` and ``<Fallback>X</Fallback>`` behave as X): the same results, the
    same exceptions, the same leaf ticks and halts and the same stored statuses, tick after tick."""
    rng = random.Random(seed)
    body = _random_body(rng, list("ABCDEFGH"), 3)
    scripts = {c: "".join(rng.choice("SSFFRRKX") for _ in range(6)) for c in "ABCDEFGH"}

    class Raising(Harness):
        def script(self, name, script):
            self.scripts[name] = [ValueError(name) if c == "X" else LETTERS[c] for c in script]
            self.positions[name] = 0

        def _next(self, name):
            result = super()._next(name)
            if isinstance(result, Exception):
                raise result
            return result

    def trace(xml):
        h = Raising(scripts)
        h.build(xml)
        out = []
        for _ in range(10):
            try:
                out.append(h.tick().name)
            except ValueError as e:
                out.append("raised %s" % e)
            out.append({name: nodes[0].status().name for name, nodes in sorted(h.nodes.items())})
        h.reset()
        out.append({name: nodes[0].status().name for name, nodes in sorted(h.nodes.items())})
        return out, h.events

    bare = trace(doc(body))
    assert trace(doc("<Sequence>%s</Sequence>" % body)) == bare, body
    assert trace(doc("<Fallback>%s</Fallback>" % body)) == bare, body
