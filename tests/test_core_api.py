"""The Python surface of veltrax.core and every error a user can cause."""

import enum
import gc
import pickle
import re

import pytest

from core_trace import BUILTIN_KINDS, F, I, K, R, S, doc, ok, tree_of
from helpers import run_python
from veltrax import core
from veltrax.core import (
    BehaviorTreeFactory,
    BTreeData,
    InputPort,
    NodeConfig,
    NodeStatus,
    SyncStepNode,
    TreeNode,
    registerNodeType,
)

# The names kept for features this core does not have: what each one needs.
RESERVED_KINDS = {
    "Script": "the scripting language",
    "ScriptCondition": "the scripting language",
    "Precondition": "the scripting language",
    "LoopInt": "blackboard queues",
    "LoopBool": "blackboard queues",
    "LoopDouble": "blackboard queues",
    "LoopString": "blackboard queues",
    "WasEntryUpdated": "entry update tracking",
    "SkipUnlessUpdated": "entry update tracking",
    "WaitValueUpdate": "entry update tracking",
}


def has_line(msg, line):
    return re.search(r"(?<!\d)%d(?!\d)" % line, msg) is not None


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_node_status_is_a_picklable_enum():
    assert issubclass(NodeStatus, enum.Enum)
    assert {m.name for m in NodeStatus} >= {"SUCCESS", "FAILURE", "RUNNING", "SKIPPED", "IDLE"}
    assert len({S, F, R, K, I}) == 5
    for member in (S, F, R, K, I):
        assert isinstance(member, NodeStatus)
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            data = pickle.dumps(member, proto)
            assert pickle.loads(data) is member
        assert member.name.encode() in pickle.dumps(member, 2)


def test_types():
    assert issubclass(SyncStepNode, TreeNode)
    f = BehaviorTreeFactory()
    seen = []

    def tick(node):
        seen.append(node)
        return S

    f.registerSimpleAction("Step", tick, [])
    tree = f.createTreeFromText(doc("<Step/>"))
    assert isinstance(tree, BTreeData)
    tree.tickOnce()
    tree.tickOnce()
    assert isinstance(seen[0], SyncStepNode) and isinstance(seen[0], TreeNode)
    # one TreeNode per node, made once and reused on every tick
    assert seen[0] is seen[1] is tree.rootNode()
    assert NodeConfig is not None


class OwnTreeNode(TreeNode):
    pass


@pytest.mark.parametrize("cls", [TreeNode, SyncStepNode, OwnTreeNode])
def test_only_the_core_makes_tree_nodes(cls):
    # A node handle belongs to a node of a built tree: Python code cannot
    # make one, on interpreters with and without a flag for it.
    with pytest.raises(TypeError):
        cls()


def test_tree_node_keeps_instance_attributes():
    f = BehaviorTreeFactory()
    counts = []

    def tick(node):
        node.count = getattr(node, "count", 0) + 1
        counts.append(node.count)
        return S

    f.registerSimpleAction("Count", tick, [])
    tree = f.createTreeFromText(doc("<Sequence><Count/><Count/></Sequence>"))
    for _ in range(3):
        tree.tickOnce()
    # per node, not per kind
    assert counts == [1, 1, 2, 2, 3, 3]


def test_input_port():
    port = InputPort("speed")
    assert port == {"name": "speed", "type": "any", "direction": "input", "description": ""}
    assert list(port) == ["name", "type", "direction", "description"]
    assert InputPort("n", "int", "how many") == {
        "name": "n",
        "type": "int",
        "direction": "input",
        "description": "how many",
    }
    assert InputPort("n", type="int") == {
        "name": "n",
        "type": "int",
        "direction": "input",
        "description": "",
    }
    f = BehaviorTreeFactory()
    f.registerSimpleAction(
        "Step", lambda node: S if node.getInputInt("n") == 3 else F, [InputPort("n", "int")]
    )
    assert f.createTreeFromText(doc('<Step n="3"/>')).tickOnce() == S


def test_module_names_and_status_enum():
    for name in (
        "BehaviorTreeFactory",
        "registerNodeType",
        "NodeStatus",
        "TreeNode",
        "NodeConfig",
        "SyncStepNode",
        "InputPort",
        "BTreeData",
    ):
        assert hasattr(core, name), name
    assert issubclass(NodeStatus, enum.Enum)
    assert [m.name for m in NodeStatus] == ["IDLE", "RUNNING", "SUCCESS", "FAILURE", "SKIPPED"]
    for member in NodeStatus:
        assert pickle.loads(pickle.dumps(member)) is member
    assert issubclass(SyncStepNode, TreeNode)
    assert InputPort("x") == {"name": "x", "type": "any", "direction": "input", "description": ""}


def test_node_config_holds_its_name_and_a_copy_of_its_attributes():
    given = {"speed": "3"}
    config = NodeConfig("Move", given)
    assert (config.name, config.attributes) == ("Move", given)
    assert config.attributes is not given
    assert repr(config) == "NodeConfig(name='Move', attributes={'speed': '3'})"
    assert (NodeConfig().name, NodeConfig().attributes) == ("", {})
    assert NodeConfig(name="x", attributes=None).attributes == {}
    # the setters keep what they are given, a str subclass's text and the dict itself
    replaced = {"speed": "4"}
    config.name, config.attributes = type("Name", (str,), {})("Turn"), replaced
    assert type(config.name) is str and config.name == "Turn"
    assert config.attributes is replaced


class Leaf:
    @classmethod
    def _from_tree(cls, tree_node, children):
        return ok


def argument_type_text(name, expected, got):
    return "^%s$" % re.escape(
        f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    )


# Every wrong argument of NodeConfig, its setters, registerNodeType and
# InputPort: (call on a NodeConfig, argument, expected type, the type given).
WRONG_ARGUMENTS = [
    (lambda c: NodeConfig(1), "name", "str", "int"),
    (lambda c: NodeConfig(None), "name", "str", "NoneType"),
    (lambda c: NodeConfig(name=b"Move"), "name", "str", "bytes"),
    (lambda c: NodeConfig("Move", [("speed", "3")]), "attributes", "dict", "list"),
    (lambda c: setattr(c, "name", 1), "name", "str", "int"),
    (lambda c: setattr(c, "name", None), "name", "str", "NoneType"),
    (lambda c: setattr(c, "attributes", 1), "attributes", "dict", "int"),
    (lambda c: setattr(c, "attributes", None), "attributes", "dict", "NoneType"),
    (lambda c: registerNodeType(None, "X", Leaf), "factory", "BehaviorTreeFactory", "NoneType"),
    (lambda c: registerNodeType("f", "X", Leaf), "factory", "BehaviorTreeFactory", "str"),
    (lambda c: registerNodeType(BehaviorTreeFactory(), 1, Leaf), "name", "str", "int"),
    (lambda c: InputPort(1), "name", "str", "int"),
    (lambda c: InputPort("speed", None), "type", "str", "NoneType"),
    (lambda c: InputPort("speed", description=2.5), "description", "str", "float"),
]


@pytest.mark.parametrize("call, name, expected, got", WRONG_ARGUMENTS)
def test_wrong_argument_types_get_the_system_text(call, name, expected, got):
    config = NodeConfig("Move", {"speed": "3"})
    with pytest.raises(TypeError, match=argument_type_text(name, expected, got)):
        call(config)
    assert (config.name, config.attributes) == ("Move", {"speed": "3"})


# ---------------------------------------------------------------------------
# Registrations
# ---------------------------------------------------------------------------

GOOD = {"name": "ok", "type": "int"}

BAD_PORT_LISTS = [
    # (id, ports, the error, its message: a bad entry is named by its position)
    ("not_a_list", "speed", TypeError, "ports must be a list of PortDescriptor dicts, not str"),
    (
        "a_dict",
        {"name": "speed", "type": "int"},
        TypeError,
        "ports must be a list of PortDescriptor dicts, not dict",
    ),
    ("entry_not_a_map", [GOOD, 5], TypeError, "ports[1] must be a PortDescriptor dict, not int"),
    ("entry_is_text", ["speed"], TypeError, "ports[0] must be a PortDescriptor dict, not str"),
    ("no_name", [GOOD, {"type": "int"}], ValueError, 'ports[1] has no "name"'),
    ("no_type", [GOOD, {"name": "speed"}], ValueError, 'ports[1] has no "type"'),
    (
        "name_not_text",
        [{"name": 5, "type": "int"}],
        TypeError,
        'ports[0]["name"] must be a str, not int',
    ),
    (
        "type_not_text",
        [GOOD, {"name": "speed", "type": 5}],
        TypeError,
        'ports[1]["type"] must be a str, not int',
    ),
    (
        "bad_direction",
        [{"name": "speed", "type": "int", "direction": "sideways"}],
        ValueError,
        'ports[0] has the direction \'sideways\'; expected "input", "output" or "inout"',
    ),
    (
        "direction_not_text",
        [{"name": "speed", "type": "int", "direction": 1}],
        TypeError,
        'ports[0]["direction"] must be a str, not int',
    ),
    (
        "description_not_text",
        [GOOD, GOOD, {"name": "speed", "type": "int", "description": 3}],
        TypeError,
        'ports[2]["description"] must be a str, not int',
    ),
    (
        "invalid_port_name",
        [{"name": "two words", "type": "int"}],
        ValueError,
        "ports[0] has the name 'two words', which is not a valid port name",
    ),
    (
        "empty_port_name",
        [GOOD, {"name": "", "type": "int"}],
        ValueError,
        "ports[1] has the name '', which is not a valid port name",
    ),
    (
        "port_called_name",
        [{"name": "name", "type": "any"}],
        ValueError,
        "ports[0] has the name 'name', which is not a valid port name",
    ),
    (
        "port_called_ID",
        [GOOD, {"name": "ID", "type": "any"}],
        ValueError,
        "ports[1] has the name 'ID', which is not a valid port name",
    ),
]


@pytest.mark.parametrize(
    "ports,error,message", [c[1:] for c in BAD_PORT_LISTS], ids=[c[0] for c in BAD_PORT_LISTS]
)
def test_register_simple_action_refuses_bad_ports(ports, error, message):
    f = BehaviorTreeFactory()
    with pytest.raises(error, match=f"^{re.escape(message)}$") as info:
        f.registerSimpleAction("Step", ok, ports)
    assert type(info.value) is error


@pytest.mark.parametrize(
    "ports",
    [
        [],
        [{"name": "a", "type": "int"}],
        [
            {"name": "a", "type": "string", "direction": "input", "description": "x"},
            {"name": "b", "type": "object", "direction": "output"},
        ],
    ],
)
def test_register_simple_action_accepts_good_ports(ports):
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", ok, ports)
    assert f.createTreeFromText(doc('<Step a="1" b="{b}"/>')).tickOnce() == S


@pytest.mark.parametrize("action_id", ["", "Root", "root", "two words", "a/b", "a.b"])
def test_register_refuses_invalid_model_names(action_id):
    f = BehaviorTreeFactory()
    refusal = f"'{action_id}' is not a valid node name"
    with pytest.raises(
        ValueError, match=f"^cannot register the simple action: {re.escape(refusal)}$"
    ):
        f.registerSimpleAction(action_id, ok, [])


def test_register_refuses_non_text_id():
    with pytest.raises(
        TypeError, match=r"^Argument 'action_id' has incorrect type \(expected str, got int\)$"
    ):
        BehaviorTreeFactory().registerSimpleAction(5, ok, [])


def test_non_callable_tick_is_a_type_error():
    f = BehaviorTreeFactory()
    with pytest.raises(TypeError, match="^the tick of 'Step' must be callable, not int$"):
        f.registerSimpleAction("Step", 42, [])


@pytest.mark.parametrize("name", BUILTIN_KINDS + list(RESERVED_KINDS))
def test_builtin_and_reserved_names_refused(name):
    if name in RESERVED_KINDS:
        refusal = (
            f"'{name}' is a reserved node name"
            f" (it needs {RESERVED_KINDS[name]}, which this core does not have)"
        )
    else:
        refusal = f"'{name}' is the name of a built-in node"
    f = BehaviorTreeFactory()
    with pytest.raises(
        ValueError, match=f"^cannot register the simple action: {re.escape(refusal)}$"
    ):
        f.registerSimpleAction(name, ok, [])

    class Node:
        @classmethod
        def _from_tree(cls, tree_node, children):
            return ok

    with pytest.raises(ValueError, match=f"^cannot register the node type: {re.escape(refusal)}$"):
        registerNodeType(f, name, Node)


def test_later_registration_replaces_earlier():
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", lambda node: F, [])
    f.registerSimpleAction("Step", lambda node: S, [{"name": "x", "type": "int"}])
    assert f.createTreeFromText(doc("<Step/>")).tickOnce() == S

    class One:
        @classmethod
        def _from_tree(cls, tree_node, children):
            return lambda node: F

    class Two:
        @classmethod
        def _from_tree(cls, tree_node, children):
            return lambda node: S

    registerNodeType(f, "Cls", One)
    registerNodeType(f, "Cls", Two)
    assert f.createTreeFromText(doc("<Cls/>")).tickOnce() == S


def test_registration_rules(factory):
    with pytest.raises(
        ValueError,
        match="^cannot register the simple action: 'Sequence' is the name of a built-in node$",
    ):
        factory.registerSimpleAction("Sequence", lambda n: S, [])
    with pytest.raises(
        ValueError,
        match=r"^cannot register the simple action: 'Script' is a reserved node name"
        r" \(it needs the scripting language, which this core does not have\)$",
    ):
        factory.registerSimpleAction("Script", lambda n: S, [])
    with pytest.raises(ValueError, match=r'^ports\[0\] has no "name"$'):
        factory.registerSimpleAction("X", lambda n: S, [{"type": "int"}])
    with pytest.raises(
        TypeError,
        match="^cannot register 'NoFromTree': the node class <class 'object'> has no _from_tree$",
    ):
        registerNodeType(factory, "NoFromTree", object)
    factory.registerSimpleAction("X", lambda n: F, [])
    factory.registerSimpleAction("X", lambda n: S, [])
    assert tree_of(factory, "<X/>").tickOnce() is S


@pytest.mark.parametrize("cls", [object, int, type("NoFromTree", (), {}), lambda: None])
def test_register_node_type_needs_from_tree(cls):
    refusal = f"cannot register 'Thing': the node class {cls!r} has no _from_tree"
    with pytest.raises(TypeError, match=f"^{re.escape(refusal)}$"):
        registerNodeType(BehaviorTreeFactory(), "Thing", cls)


def test_registered_kinds_usable_in_explicit_form(factory):
    class Leaf:
        @classmethod
        def _from_tree(cls, tree_node, children):
            return lambda node: S

    registerNodeType(factory, "Leaf", Leaf)
    tree = factory.createTreeFromText(
        doc(
            '<ReactiveSequence><Action ID="Step"/><Condition ID="Leaf"/><Step/><Leaf/></ReactiveSequence>'
        )
    )
    assert tree.tickOnce() == S
    assert tree.nodeCount() == 5


def test_tree_keeps_its_ticks_after_factory_is_dropped():
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", lambda node: F, [])
    tree = f.createTreeFromText(doc("<Inverter><Step/></Inverter>"))
    del f
    gc.collect()
    assert tree.tickOnce() == S


def test_tree_node_outlives_tree_reference():
    f = BehaviorTreeFactory()
    node = f.createTreeFromText(doc('<Sequence name="top"><AlwaysSuccess/></Sequence>')).rootNode()
    gc.collect()
    assert node.name() == "top"
    assert node.status() == I


def test_nodes_that_outlive_their_tree_keep_their_statuses():
    # A node's status is kept with its parent's children, in the tree's
    # storage: it must stay readable for as long as any TreeNode lives.
    seen = []

    def wait(node):
        seen.append(node)
        return R

    f = BehaviorTreeFactory()
    f.registerSimpleAction("Wait", wait, [])
    tree = f.createTreeFromText(
        doc(
            '<Sequence name="top"><AlwaysSuccess/><Inverter><Wait name="w"/></Inverter>'
            + "<AlwaysFailure/>" * 300
            + "</Sequence>"
        )
    )
    assert tree.tickOnce() == R
    root = tree.rootNode()
    del tree
    gc.collect()
    assert [n.name() for n in seen] == ["w"]
    assert seen[0].status() == R
    assert root.status() == R
    assert root.name() == "top"


def test_dropped_tree_refuses_ticks_and_writes():
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Put", ok, [])
    tree = f.createTreeFromText(doc('<Put name="putter" out="{k}"/>'))
    node = tree.rootNode()
    del tree
    gc.collect()
    assert node.name() == "putter"
    with pytest.raises(
        RuntimeError, match="^this tree has been dropped; its nodes can no longer be ticked$"
    ):
        node.tick()
    # a value stored now would be lost, and would keep the node alive unseen by the collector
    with pytest.raises(RuntimeError, match="^this tree has been dropped$"):
        node.setOutput("out", node)
    with pytest.raises(
        ValueError, match="^Put 'putter': port 'out' refers to the missing entry 'k'$"
    ):
        node.getInputObject("out")


# ---------------------------------------------------------------------------
# Tick results and exceptions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,shown",
    [
        (NodeStatus.IDLE, "NodeStatus.IDLE"),
        (None, "None"),
        (1, "1"),
        ("SUCCESS", "'SUCCESS'"),
        (True, "True"),
        # the repr shortened to at most 197 bytes, never inside a character
        pytest.param("中" * 100, "'" + "中" * 65 + "...", id="long-text"),
    ],
)
@pytest.mark.parametrize("how", ["simple", "class"])
@pytest.mark.parametrize(
    "body",
    ['<Sequence><Bad name="culprit"/></Sequence>', '<Bad name="culprit"/>'],
    ids=["child", "root"],
)
def test_tick_returning_non_status_is_type_error(value, shown, how, body):
    f = BehaviorTreeFactory()
    if how == "simple":
        f.registerSimpleAction("Bad", lambda node: value, [])
    else:

        class Bad:
            @classmethod
            def _from_tree(cls, tree_node, children):
                return lambda node: value

        registerNodeType(f, "Bad", Bad)
    tree = f.createTreeFromText(doc(body))
    message = (
        f"Bad 'culprit': the tick returned {shown},"
        " expected NodeStatus.SUCCESS, FAILURE, RUNNING or SKIPPED"
    )
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        tree.tickOnce()


@pytest.mark.parametrize(
    "exc", [ValueError("mine"), KeyError("k"), RuntimeError("r"), ZeroDivisionError()]
)
def test_exception_from_tick_passes_through(exc):
    f = BehaviorTreeFactory()

    def tick(node):
        raise exc

    f.registerSimpleAction("Boom", tick, [])
    tree = f.createTreeFromText(doc("<Sequence><AlwaysSuccess/><Boom/></Sequence>"))
    with pytest.raises(type(exc)) as info:
        tree.tickOnce()
    assert info.value is exc
    assert info.value.__cause__ is None


def test_tree_usable_after_tick_exception():
    f = BehaviorTreeFactory()
    calls = []

    def tick(node):
        calls.append(1)
        if len(calls) == 1:
            raise RuntimeError("first")
        return S

    f.registerSimpleAction("Flaky", tick, [])
    tree = f.createTreeFromText(doc("<Flaky/>"))
    with pytest.raises(RuntimeError, match="^first$"):
        tree.tickOnce()
    assert tree.tickOnce() == S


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


def raise_while_handling(raised):
    """Raises a ValueError while a KeyError is handled, keeping both."""
    try:
        raise KeyError("first")
    except KeyError as first:
        raised.append(first)
        error = ValueError("second")
        raised.append(error)
        raise error  # noqa: B904 - the test wants __context__ set and no __cause__


def error_in_tick(factory, raised):
    factory.registerSimpleAction("Leaf", lambda node: raise_while_handling(raised), [])
    tree_of(factory, "<Leaf/>").tickOnce()


def error_in_from_tree(factory, raised):
    class Failing:
        @classmethod
        def _from_tree(cls, tree_node, children):
            raise_while_handling(raised)

    registerNodeType(factory, "Failing", Failing)
    tree_of(factory, "<Failing><AlwaysSuccess/></Failing>")


def error_in_halt(factory, raised):
    class Waiting:
        @classmethod
        def _from_tree(cls, tree_node, children):
            def tick(node):
                return R

            tick.halt = lambda: raise_while_handling(raised)
            return tick

    registerNodeType(factory, "Waiting", Waiting)
    tree = tree_of(factory, "<Waiting/>")
    assert tree.tickOnce() is R
    tree.reset()


@pytest.mark.parametrize("call", [error_in_tick, error_in_from_tree, error_in_halt])
def test_python_errors_pass_through_the_core_unchanged(factory, call):
    # The error raised in host code reaches the caller of the core as the
    # same object, with the error it was raised while handling as its
    # context and no cause.
    raised = []
    with pytest.raises(ValueError) as info:
        call(factory, raised)
    first, second = raised
    assert info.value is second
    assert info.value.__context__ is first and info.value.__cause__ is None
    assert info.value.__traceback__ is not None


def test_node_ticked_by_its_own_from_tree_is_refused():
    seen = []

    class Eager:
        @classmethod
        def _from_tree(cls, tree_node, children):
            with pytest.raises(RuntimeError) as info:
                tree_node.tick()
            seen.append(str(info.value))
            children[0].tick()  # its children are complete and may be ticked
            return lambda node: S

    f = BehaviorTreeFactory()
    registerNodeType(f, "Eager", Eager)
    tree = f.createTreeFromText(doc('<Eager name="early"><AlwaysSuccess/></Eager>'))
    assert seen == ["Eager 'early': ticked before _from_tree returned its tick function"]
    assert tree.tickOnce() == S


# Names, keys and values in tick errors are clipped like those in build
# errors: at most 80 bytes and "...".
LONG = "n" * 100_000
CLIPPED = "n" * 80 + "..."


def _long_named(body):
    f = BehaviorTreeFactory()
    f.registerSimpleAction(LONG, lambda node: 42, [])
    f.registerSimpleAction("ReadInt", lambda node: node.getInputInt(LONG), [])
    f.registerSimpleAction("ReadBool", lambda node: node.getInputBool("p"), [])
    f.registerSimpleAction("Write", lambda node: node.setOutput(LONG, 1), [])
    return f.createTreeFromText(doc(body))


@pytest.mark.parametrize(
    "body, exc, parts",
    [
        # a built-in node's unreadable port: node name and key
        (
            f'<Repeat name="{LONG}" num_cycles="{{{LONG}}}"><AlwaysSuccess/></Repeat>',
            ValueError,
            [f"Repeat '{CLIPPED}'", f"missing entry '{CLIPPED}'"],
        ),
        # a tick result that is not a status: kind and name
        (f"<{LONG}/>", TypeError, [f"{CLIPPED} '{CLIPPED}'"]),
        # reads and writes from Python: port names and literal values
        (
            f'<ReadInt name="{LONG}" {LONG}="{{{LONG}}}"/>',
            ValueError,
            [f"ReadInt '{CLIPPED}'", f"port '{CLIPPED}'", f"missing entry '{CLIPPED}'"],
        ),
        (f'<ReadInt {LONG}="{LONG}"/>', ValueError, [f"port '{CLIPPED}'", f"value '{CLIPPED}'"]),
        (f'<ReadBool p="{LONG}"/>', ValueError, [f"value '{CLIPPED}'"]),
        (f'<Write name="{LONG}"/>', ValueError, [f"Write '{CLIPPED}'", f"port '{CLIPPED}'"]),
        # a condition child's name
        (
            f'<IfThenElse><Inverter name="{LONG}"><RunOnce><AlwaysSuccess/></RunOnce></Inverter>'
            "<AlwaysSuccess/></IfThenElse>",
            None,
            [],
        ),
    ],
)
def test_tick_errors_clip_names_keys_and_values(body, exc, parts):
    tree = _long_named(body)
    if exc is None:  # the first tick passes, the second meets the SKIPPED condition
        tree.tickOnce()
        exc, parts = RuntimeError, [f"condition child '{CLIPPED}'"]
    with pytest.raises(exc) as info:
        tree.tickOnce()
    message = str(info.value)
    assert len(message) < 600
    for part in parts:
        assert part in message


# ---------------------------------------------------------------------------
# Inputs, outputs, blackboard
# ---------------------------------------------------------------------------

MISSING = object()


def probe(method, attr, entries=None, **kwargs):
    """Tick ``<Probe name="probe" speed=attr/>`` once; returns what
    ``node.<method>("speed", **kwargs)`` gave or raised."""
    f = BehaviorTreeFactory()
    out = []

    def tick(node):
        try:
            out.append(getattr(node, method)("speed", **kwargs))
        except Exception as e:  # the test inspects it
            out.append(e)
        return S

    f.registerSimpleAction("Probe", tick, [{"name": "speed", "type": "any"}])
    attr_text = "" if attr is None else ' speed="%s"' % attr
    tree = f.createTreeFromText(doc('<Probe name="probe"%s/>' % attr_text))
    for k, v in (entries or {}).items():
        tree.SetRootBlackboardData(k, v)
    tree.tickOnce()
    return out[0]


INPUT_CASES = [
    # method, attribute text (None: absent), root entries, kwargs, expected (exception class or value)
    ("getInputInt", "42", {}, {}, 42),
    ("getInputInt", " 42 ", {}, {}, 42),
    ("getInputInt", "-7", {}, {}, -7),
    ("getInputInt", "4x", {}, {}, ValueError),
    ("getInputInt", "", {}, {}, ValueError),
    ("getInputInt", "2.5", {}, {}, ValueError),
    ("getInputInt", "{k}", {"k": 7}, {}, 7),
    ("getInputInt", "{k}", {"k": "12"}, {}, 12),
    ("getInputInt", "{k}", {"k": " 12\n"}, {}, 12),
    ("getInputInt", "{k}", {"k": "12abc"}, {}, ValueError),
    ("getInputInt", "{k}", {"k": "中" * 100}, {}, ValueError),
    ("getInputInt", "{k}", {"k": 3.5}, {}, ValueError),
    ("getInputInt", "{k}", {"k": [1]}, {}, ValueError),
    ("getInputInt", "{k}", {"k": 2**40}, {}, 2**40),
    ("getInputInt", "99999999999", {}, {}, 99999999999),
    ("getInputInt", None, {}, {}, ValueError),
    ("getInputInt", None, {}, {"default": 5}, 5),
    ("getInputInt", "{k}", {}, {"default": 5}, 5),
    ("getInputInt", "{k}", {}, {}, ValueError),
    ("getInputBool", "true", {}, {}, True),
    ("getInputBool", "TRUE", {}, {}, True),
    ("getInputBool", "False", {}, {}, False),
    ("getInputBool", "1", {}, {}, True),
    ("getInputBool", "0", {}, {}, False),
    ("getInputBool", "yes", {}, {}, ValueError),
    ("getInputBool", "2", {}, {}, ValueError),
    ("getInputBool", "{k}", {"k": True}, {}, True),
    ("getInputBool", "{k}", {"k": False}, {}, False),
    ("getInputBool", "{k}", {"k": 1}, {}, True),
    ("getInputBool", "{k}", {"k": 0}, {}, False),
    ("getInputBool", "{k}", {"k": "tRuE"}, {}, True),
    ("getInputBool", "{k}", {"k": 2}, {}, ValueError),
    ("getInputBool", "{k}", {"k": "maybe"}, {}, ValueError),
    ("getInputBool", None, {}, {"default": True}, True),
    ("getInputBool", None, {}, {}, ValueError),
    ("getInputString", "hello", {}, {}, "hello"),
    ("getInputString", " padded ", {}, {}, " padded "),
    ("getInputString", "", {}, {}, ""),
    ("getInputString", "{k}", {"k": "x"}, {}, "x"),
    ("getInputString", "{k}", {"k": 42}, {}, "42"),
    ("getInputString", "{k}", {"k": [1, 2]}, {}, "[1, 2]"),
    ("getInputString", None, {}, {"default": "d"}, "d"),
    ("getInputString", "{k}", {}, {"default": "d"}, "d"),
    ("getInputString", None, {}, {}, ValueError),
    ("getInputObject", "42", {}, {}, "42"),
    ("getInputObject", "{k}", {"k": 42}, {}, 42),
    ("getInputObject", None, {}, {"default": "d"}, "d"),
    ("getInputObject", "{k}", {}, {}, ValueError),
    ("getInputObject", None, {}, {}, ValueError),
]


@pytest.mark.parametrize("method,attr,entries,kwargs,expected", INPUT_CASES)
def test_get_input(method, attr, entries, kwargs, expected):
    got = probe(method, attr, entries, **kwargs)
    if isinstance(expected, type) and issubclass(expected, Exception):
        assert type(got) is expected, got
        if attr is None or attr == "{k}" and not entries:
            # an unset port or a missing entry: names node and port
            assert "probe" in str(got) and "speed" in str(got)
    else:
        assert not isinstance(got, Exception), got
        assert got == expected and type(got) is type(expected)


def test_get_input_object_is_the_stored_object():
    obj = {"a": [1, 2]}
    assert probe("getInputObject", "{k}", {"k": obj}) is obj


@pytest.mark.parametrize(
    "method", ["getInputString", "getInputInt", "getInputBool", "getInputObject"]
)
@pytest.mark.parametrize(
    "args,kwargs", [((5,), {}), (("speed", 1, 2), {}), ((), {"prt": "speed"}), ((), {})]
)
def test_get_input_argument_errors(method, args, kwargs):
    f = BehaviorTreeFactory()
    out = []

    def tick(node):
        try:
            getattr(node, method)(*args, **kwargs)
        except TypeError as e:
            out.append(e)
        return S

    f.registerSimpleAction("Probe", tick, [])
    f.createTreeFromText(doc("<Probe/>")).tickOnce()
    assert len(out) == 1
    msg = str(out[0])
    if args == (5,):
        assert msg == "Argument 'port' has incorrect type (expected str, got int)"
    else:
        assert msg.startswith(method + "()"), msg  # names the method called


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
    tree = tree_of(
        factory,
        '<Sequence><Produce out="{k}"/><Consume name="c" inp="{k}" n=" 42 " flag="TRUE"/>'
        "</Sequence>",
    )
    assert tree.tickOnce() is S
    assert seen == {
        "obj": payload,
        "int": 42,
        "bool": True,
        "str": " 42 ",
        "default": 7,
        "bb": payload,
        "self": ("c", NodeStatus.IDLE),
    }
    assert seen["obj"] is payload
    assert tree.GetRootBlackboardData("k") is payload
    tree.SetRootBlackboardData("x", [1])
    everything = tree.GetAllRootBlackboardData()
    assert (
        everything == {"k": payload, "x": [1]} and everything is not tree.GetAllRootBlackboardData()
    )
    with pytest.raises(KeyError, match="^'missing'$"):
        tree.GetRootBlackboardData("missing")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (
            lambda n: n.getInputInt("missing"),
            ValueError,
            "Probe 'probe': port 'missing' is not set",
        ),
        (
            lambda n: n.getInputInt("word"),
            ValueError,
            "Probe 'probe': port 'word' has the value 'abc', which is not an integer",
        ),
        (
            lambda n: n.getInputBool("word"),
            ValueError,
            "Probe 'probe': port 'word' has the value 'abc', which is not a bool",
        ),
        (
            lambda n: n.setOutput("word", 1),
            ValueError,
            "Probe 'probe': port 'word' maps to no blackboard entry",
        ),
        (lambda n: n.getBlackboardData("nothing"), KeyError, "'nothing'"),
    ],
)
def test_port_errors_name_node_and_port(factory, call, exc, message):
    def tick(node):
        call(node)
        return S

    factory.registerSimpleAction("Probe", tick, [])
    tree = tree_of(factory, '<Probe name="probe" word="abc"/>')
    with pytest.raises(exc, match=f"^{re.escape(message)}$"):
        tree.tickOnce()


OUTPUT_CASES = [
    # attribute text, key the value lands in (None: ValueError naming node and port)
    ("{k}", "k"),
    ("{=}", "result"),
    ("=", "result"),
    (" {k} ", "k"),
    ("{@k}", "k"),
    ("literal", None),
    (None, None),
]


@pytest.mark.parametrize("attr,key", OUTPUT_CASES)
def test_set_output(attr, key):
    f = BehaviorTreeFactory()
    value = object()
    errors = []

    def tick(node):
        try:
            node.setOutput("result", value)
        except ValueError as e:
            errors.append(e)
        return S

    f.registerSimpleAction("Put", tick, [{"name": "result", "type": "any", "direction": "output"}])
    attr_text = "" if attr is None else ' result="%s"' % attr
    tree = f.createTreeFromText(doc('<Put name="putter"%s/>' % attr_text))
    assert tree.tickOnce() == S
    if key is None:
        assert len(errors) == 1
        assert "putter" in str(errors[0]) and "result" in str(errors[0])
        assert tree.GetAllRootBlackboardData() == {}
    else:
        assert errors == []
        assert tree.GetRootBlackboardData(key) is value
        assert list(tree.GetAllRootBlackboardData()) == [key]


def test_set_output_on_undeclared_port_and_replace():
    f = BehaviorTreeFactory()
    values = iter([[1], [2]])

    def tick(node):
        node.setOutput("anything", next(values))
        return S

    f.registerSimpleAction("Put", tick, [])
    tree = f.createTreeFromText(doc('<Put anything="{k}"/>'))
    tree.tickOnce()
    assert tree.GetRootBlackboardData("k") == [1]
    tree.tickOnce()
    assert tree.GetRootBlackboardData("k") == [2]


def test_undeclared_input_port_is_an_input_and_an_output():
    f = BehaviorTreeFactory()
    seen = []

    def tick(node):
        seen.append(node.getInputInt("x"))
        node.setOutput("x", seen[-1] + 1)
        return S

    f.registerSimpleAction("Inc", tick, [{"name": "x", "type": "int"}])
    tree = f.createTreeFromText(doc('<Sequence><Inc x="{n}"/><Inc x="{n}"/></Sequence>'))
    tree.SetRootBlackboardData("n", 1)
    tree.tickOnce()
    assert seen == [1, 2]
    assert tree.GetRootBlackboardData("n") == 3


def test_get_blackboard_data():
    f = BehaviorTreeFactory()
    seen = []

    def tick(node):
        seen.append(node.getBlackboardData("x"))
        try:
            node.getBlackboardData("nope")
        except KeyError as e:
            seen.append(e)
        return S

    f.registerSimpleAction("Read", tick, [])
    tree = f.createTreeFromText(
        doc(
            '<Sequence><Read/><SubTree ID="Sub" x="{y}"/></Sequence>',
            '<BehaviorTree ID="Sub"><Read/></BehaviorTree>',
        )
    )
    x, y = object(), object()
    tree.SetRootBlackboardData("x", x)
    tree.SetRootBlackboardData("y", y)
    assert tree.tickOnce() == S
    assert seen[0] is x and isinstance(seen[1], KeyError)
    # inside the subtree, x maps to the parent's y
    assert seen[2] is y and isinstance(seen[3], KeyError)


def test_typed_reads_convert_subtree_literals():
    f = BehaviorTreeFactory()
    seen = []

    def tick(node):
        seen.extend([node.getInputInt("n"), node.getInputBool("b"), node.getInputObject("n")])
        return S

    f.registerSimpleAction("Read", tick, [])
    tree = f.createTreeFromText(
        doc(
            '<SubTree ID="Sub" n="42" b="true"/>',
            '<BehaviorTree ID="Sub"><Read n="{n}" b="{b}"/></BehaviorTree>',
        )
    )
    assert tree.tickOnce() == S
    assert seen == [42, True, "42"]


def test_root_blackboard_access():
    tree = BehaviorTreeFactory().createTreeFromText(doc("<AlwaysSuccess/>"))
    with pytest.raises(KeyError, match="^'nothing'$"):
        tree.GetRootBlackboardData("nothing")
    assert tree.GetAllRootBlackboardData() == {}
    obj = object()
    tree.SetRootBlackboardData("a", obj)
    tree.SetRootBlackboardData("b", 1)
    tree.SetRootBlackboardData("b", 2)
    assert tree.GetRootBlackboardData("a") is obj
    first = tree.GetAllRootBlackboardData()
    second = tree.GetAllRootBlackboardData()
    assert first == {"a": obj, "b": 2} and first is not second
    assert type(first) is dict
    first["c"] = 3
    del first["a"]
    assert tree.GetAllRootBlackboardData() == {"a": obj, "b": 2}


# The type after "got" is shown by its own name (tp_name), and the name of a
# class nanobind makes holds its module on Python 3.13, not on 3.9 or 3.11.
TREE_TYPE = r"(?:veltrax\.core\.)?BTreeData"


@pytest.mark.parametrize(
    "call, argument, expected, got",
    [
        (lambda t: t.GetRootBlackboardData(5), "key", "str", "int"),
        (lambda t: t.SetRootBlackboardData(None, 1), "key", "str", "NoneType"),
        (lambda t: BehaviorTreeFactory().createTreeFromText(None), "xml_text", "str", "NoneType"),
        (
            lambda t: BehaviorTreeFactory().createTreeFromText(b"<root/>"),
            "xml_text",
            "str",
            "bytes",
        ),
        (
            lambda t: BehaviorTreeFactory.createTreeFromText(t, doc("<AlwaysSuccess/>")),
            "self",
            "BehaviorTreeFactory",
            TREE_TYPE,
        ),
        (
            lambda t: BehaviorTreeFactory.createTreeFromText(5, doc("<AlwaysSuccess/>")),
            "self",
            "BehaviorTreeFactory",
            "int",
        ),
    ],
)
def test_argument_types(call, argument, expected, got):
    tree = BehaviorTreeFactory().createTreeFromText(doc("<AlwaysSuccess/>"))
    message = rf"^Argument '{argument}' has incorrect type \(expected {expected}, got {got}\)$"
    with pytest.raises(TypeError, match=message):
        call(tree)


@pytest.mark.parametrize(
    "call, message",
    [
        # the interpreter's own refusals (worded differently by its versions)
        (lambda tree: tree.tickOnce(1), None),
        (lambda tree: tree.tickOnce(x=1), None),
        (lambda tree: core.BTreeData.tickOnce(3), None),
        (
            lambda tree: core.BTreeData.__new__(core.BTreeData).tickOnce(),
            "tickOnce(): this BTreeData object was not made by createTreeFromText",
        ),
    ],
)
def test_tick_once_refuses_arguments_and_foreign_objects(factory, call, message):
    tree = tree_of(factory, "<AlwaysSuccess/>")
    with pytest.raises(TypeError, match=message and f"^{re.escape(message)}$"):
        call(tree)
    assert tree.tickOnce() is S


def test_blackboard_entries_survive_reset_and_ticks():
    tree = BehaviorTreeFactory().createTreeFromText(
        doc('<SetBlackboard value="v" output_key="k"/>')
    )
    tree.SetRootBlackboardData("mine", 1)
    tree.tickOnce()
    tree.reset()
    assert tree.GetAllRootBlackboardData() == {"mine": 1, "k": "v"}


# ---------------------------------------------------------------------------
# Tree queries
# ---------------------------------------------------------------------------


def test_node_count_example(factory):
    tree = factory.createTreeFromText(
        doc(
            "<Sequence><Step/><Step/><Step/><Inverter><AlwaysFailure/></Inverter>"
            '<SubTree ID="Sub"/><SubTree ID="Sub"/></Sequence>',
            '<BehaviorTree ID="Sub"><Fallback><Step/></Fallback></BehaviorTree>'
            '<BehaviorTree ID="Unused"><Sequence><Step/><Step/></Sequence></BehaviorTree>',
        )
    )
    assert tree.nodeCount() == 12


def test_subtree_remapping_and_count(factory):
    factory.registerSimpleAction("Step", lambda n: S, [])
    extra = (
        '<BehaviorTree ID="Sub"><Fallback><Step/><SetBlackboard value="hi" output_key="inner"/>'
        "</Fallback></BehaviorTree>"
    )
    tree = tree_of(
        factory,
        "<Sequence><Step/><Step/><Step/><Inverter><AlwaysFailure/></Inverter>"
        '<SubTree ID="Sub" inner="{outer}"/><SubTree ID="Sub"/></Sequence>',
        extra,
    )
    assert tree.nodeCount() == 14
    assert tree.rootNode().name() == "Sequence"
    assert tree.tickOnce() is S
    assert tree.GetAllRootBlackboardData() == {}


def test_nodes_and_full_paths(factory):
    seen = []
    factory.registerSimpleAction("Drive", lambda node: seen.append(node) or S, [])
    tree = factory.createTreeFromText(
        doc(
            '<Sequence><Step/><SubTree ID="Deliver"/><SubTree ID="Deliver" name="Again"/></Sequence>',
            '<BehaviorTree ID="Deliver"><Sequence><Drive/><SubTree ID="Park"/></Sequence></BehaviorTree>'
            '<BehaviorTree ID="Park"><Step name="Stop"/></BehaviorTree>',
        )
    )
    nodes = tree.nodes()
    assert len(nodes) == tree.nodeCount() == 12
    assert nodes is not tree.nodes() and nodes == tree.nodes()
    assert nodes[0] is tree.rootNode()
    assert all(isinstance(n, TreeNode) for n in nodes)
    assert [n.fullPath() for n in nodes] == [
        "Sequence::1",
        "Step::2",
        "Deliver::3",
        "Deliver/Sequence::4",
        "Deliver/Drive::5",
        "Deliver/Park::6",
        "Deliver/Park/Stop::7",
        "Again::8",
        "Again/Sequence::9",
        "Again/Drive::10",
        "Again/Park::11",
        "Again/Park/Stop::12",
    ]
    assert tree.tickOnce() == S
    # The very objects handed to tick functions.
    assert seen[0] is nodes[4] and seen[1] is nodes[9]
    last = nodes[-1]
    del tree, nodes
    gc.collect()
    assert last.fullPath() == "Again/Park/Stop::12"


def test_many_attributes_on_one_node():
    # Declared ports first, every other port attribute after them; tens of
    # thousands of them build (in time linear in their number).
    n = 40_000
    read = {}

    def tick(node):
        for key in ("a0", "a1", f"a{n // 2}", f"a{n - 1}", "declared", "unset"):
            read[key] = node.getInputString(key, default=None)
        return S

    f = BehaviorTreeFactory()
    f.registerSimpleAction(
        "Wide", tick, [{"name": "declared", "type": "str"}, {"name": "unset", "type": "str"}]
    )
    attrs = " ".join(f'a{i}="v{i}"' for i in range(n))
    tree = f.createTreeFromText(doc(f'<Wide {attrs} declared="d"/>'))
    assert tree.tickOnce() == S
    assert read == {
        "a0": "v0",
        "a1": "v1",
        f"a{n // 2}": f"v{n // 2}",
        f"a{n - 1}": f"v{n - 1}",
        "declared": "d",
        "unset": None,
    }
    with pytest.raises(ValueError, match="'a7' appears twice"):
        f.createTreeFromText(doc(f'<Wide {attrs} a7="again"/>'))


def test_node_count_beyond_16_bits():
    # 240 instances of a 300-node tree, plus their SubTree nodes and the root
    sub = (
        '<BehaviorTree ID="Sub"><Sequence>'
        + "<AlwaysSuccess/>" * 299
        + "</Sequence></BehaviorTree>"
    )
    tree = BehaviorTreeFactory().createTreeFromText(
        doc("<Sequence>" + '<SubTree ID="Sub"/>' * 240 + "</Sequence>", sub)
    )
    assert tree.nodeCount() == 1 + 240 * 301
    assert tree.tickOnce() == S


@pytest.mark.parametrize(
    "body,name",
    [
        ('<Sequence name="top"><Step/></Sequence>', "top"),
        ("<Sequence><Step/></Sequence>", "Sequence"),
        ('<Action ID="Step"/>', "Step"),
        ('<Step name=""/>', ""),
        ('<Step name="名字 with spaces"/>', "名字 with spaces"),
        ('<Step name="a&#10;b&#9;c&#13;"/>', "a\nb\tc\r"),
        (
            '<Step name="&#x30;&#48;&#0 &#x;&#;&amp;#0;&#x10FFFF;&#xE000;"/>',
            "00&#0 &#x;&#;&#0;\U0010ffff\ue000",
        ),
        ('<SubTree ID="Sub"/>', "Sub"),
        ('<SubTree ID="Sub" name="inner"/>', "inner"),
    ],
)
def test_root_node_name(factory, body, name):
    tree = factory.createTreeFromText(doc(body, '<BehaviorTree ID="Sub"><Step/></BehaviorTree>'))
    assert tree.rootNode().name() == name


def test_is_running_and_reset(factory):
    states = iter([R, R, S])
    factory.registerSimpleAction("Run", lambda node: next(states), [])
    tree = factory.createTreeFromText(doc("<Sequence><Step/><Run/></Sequence>"))
    assert not tree.isRunning()
    assert tree.rootNode().status() == I
    assert tree.tickOnce() == R
    assert tree.isRunning()
    assert tree.rootNode().status() == R
    tree.reset()
    assert not tree.isRunning()
    assert tree.rootNode().status() == I
    assert tree.tickOnce() == R
    assert tree.tickOnce() == S
    assert not tree.isRunning()
    tree.reset()
    tree.reset()


def test_main_tree_selection(factory):
    xml = (
        '<root BTCPP_format="4" main_tree_to_execute="B">'
        '<BehaviorTree ID="A"><AlwaysFailure/></BehaviorTree>'
        '<BehaviorTree ID="B"><Step name="b_root"/></BehaviorTree>'
        "</root>"
    )
    tree = factory.createTreeFromText(xml)
    assert tree.rootNode().name() == "b_root"
    assert tree.nodeCount() == 1


# ---------------------------------------------------------------------------
# Documents that build
# ---------------------------------------------------------------------------

GOOD_DOCS = [
    (
        "declaration_comments_text",
        '<?xml version="1.0" encoding="UTF-8"?>\n<!-- c --><root BTCPP_format="4">text<!-- c -->'
        '<BehaviorTree ID="M">more<Step/><!-- c --></BehaviorTree></root>',
        S,
    ),
    ("no_format", '<root><BehaviorTree ID="M"><Step/></BehaviorTree></root>', S),
    ("tree_without_id", "<root><BehaviorTree><Step/></BehaviorTree></root>", S),
    (
        "other_elements_ignored",
        '<root><Whatever a="1"><Sequence/></Whatever><BehaviorTree ID="M"><Step/></BehaviorTree></root>',
        S,
    ),
    (
        "later_tree_defines_id",
        '<root main_tree_to_execute="M"><BehaviorTree ID="M"><AlwaysFailure/></BehaviorTree>'
        '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>',
        S,
    ),
    (
        "one_id_twice_no_main",
        '<root><BehaviorTree ID="M"><AlwaysFailure/></BehaviorTree>'
        '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>',
        S,
    ),
    (
        "ignored_attributes",
        doc(
            '<Sequence _description="d" _foo="1" foo.bar="x" a:b="y"><AlwaysSuccess _description="z"/></Sequence>'
        ),
        S,
    ),
    ("category_not_compared", doc('<Decorator ID="AlwaysFailure"/>'), F),
    (
        "explicit_control",
        doc('<Control ID="Inverter"><Condition ID="AlwaysFailure"/></Control>'),
        S,
    ),
    (
        "mixed_forms",
        doc(
            '<ReactiveSequence><Action ID="Step"/><Step/><Action ID="AlwaysSuccess"/></ReactiveSequence>'
        ),
        S,
    ),
    (
        "model_ignores_other_entries",
        doc(
            "<Step/>",
            '<TreeNodesModel><Action ID="Unknown"><input_port name="x"/></Action>'
            '<SubTree ID="NotUsed"><input_port name="y"/></SubTree></TreeNodesModel>',
        ),
        S,
    ),
    (
        "inst_errors_in_unused_tree",
        doc(
            "<Step/>",
            '<BehaviorTree ID="U1"><SubTree ID="Missing"/></BehaviorTree>'
            '<BehaviorTree ID="U2"><SubTree ID="U2"/></BehaviorTree>'
            '<BehaviorTree ID="U3"><Step x="{@a@b}"/></BehaviorTree>'
            '<BehaviorTree ID="U4"><Sequence><Repeat num_cycles="{x}"><Step/></Repeat>'
            '<Delay delay_msec="{x}"><Step/></Delay></Sequence></BehaviorTree>'
            '<BehaviorTree ID="U5"><SubTree ID="Needs"/></BehaviorTree>'
            '<BehaviorTree ID="Needs"><Step/></BehaviorTree>'
            '<TreeNodesModel><SubTree ID="Needs"><input_port name="req"/></SubTree></TreeNodesModel>',
        ),
        S,
    ),
    (
        "unnamed_subtrees_never_clash",
        doc(
            '<Sequence><SubTree ID="X"/><SubTree ID="X"/></Sequence>',
            '<BehaviorTree ID="X"><Step/></BehaviorTree>',
        ),
        S,
    ),
    (
        "same_subtree_name_in_different_trees",
        doc(
            '<Sequence><SubTree ID="X" name="n"/><SubTree ID="Y"/></Sequence>',
            '<BehaviorTree ID="X"><Step/></BehaviorTree><BehaviorTree ID="Y"><SubTree ID="X" name="n"/></BehaviorTree>',
        ),
        S,
    ),
    ("depth_256", doc("<Inverter>" * 255 + "<AlwaysFailure/>" + "</Inverter>" * 255), S),
    (
        "depth_restarts_in_subtree",
        doc(
            "<Inverter>" * 200 + '<SubTree ID="X"/>' + "</Inverter>" * 200,
            '<BehaviorTree ID="X">'
            + "<Inverter>" * 200
            + "<AlwaysSuccess/>"
            + "</Inverter>" * 200
            + "</BehaviorTree>",
        ),
        S,
    ),
    (
        "typed_literals_with_whitespace",
        doc(
            '<Sequence><Repeat num_cycles=" 2 "><Step/></Repeat><Delay delay_msec="\t0\n"><Step/></Delay>'
            '<RunOnce then_skip=" TRUE "><Step/></RunOnce></Sequence>'
        ),
        S,
    ),
    (
        "same_declared_type_twice",
        doc(
            '<Sequence><Repeat num_cycles="{x}"><Step/></Repeat><Repeat num_cycles="{x}"><Step/></Repeat></Sequence>'
        ),
        None,
    ),
    (
        "string_first_then_int",
        doc(
            '<Sequence><Switch2 variable="{x}" case_1="1" case_2="2"><Step/><Step/><Step/></Switch2>'
            '<Repeat num_cycles="{x}"><Step/></Repeat></Sequence>'
        ),
        None,
    ),
    (
        "generic_and_python_ports_declare_nothing",
        doc(
            '<Sequence><SetBlackboard value="{x}" output_key="y"/><Step p="{x}"/><Repeat num_cycles="{x}"><Step/></Repeat>'
            '<SetBlackboard value="1" output_key="{x}"/></Sequence>'
        ),
        None,
    ),
    (
        "subtree_literal_takes_no_type",
        doc(
            '<SubTree ID="X" x="5"/>',
            '<BehaviorTree ID="X"><Sequence><Repeat num_cycles="{x}"><Step/></Repeat>'
            '<Delay delay_msec="{x}"><Step/></Delay></Sequence></BehaviorTree>',
        ),
        R,
    ),
    (
        "isolated_entries_do_not_clash",
        doc(
            '<Sequence><Repeat num_cycles="{x}"><Step/></Repeat><SubTree ID="X"/></Sequence>',
            '<BehaviorTree ID="X"><Delay delay_msec="{x}"><Step/></Delay></BehaviorTree>',
        ),
        None,
    ),
    ("instance_name_with_unicode", doc('<Step name="a b ü 中"/>'), S),
    # Only a ReactiveSequence's AsyncSequence children are counted.
    (
        "reactive_sequence_with_one_async_sequence",
        doc(
            "<ReactiveSequence><AsyncSequence><Step/></AsyncSequence><AsyncFallback><Step/>"
            '</AsyncFallback><Sequence><AsyncSequence><Step/></AsyncSequence></Sequence><SubTree ID="X"/>'
            "</ReactiveSequence>",
            '<BehaviorTree ID="X"><AsyncSequence><Step/></AsyncSequence></BehaviorTree>',
        ),
        S,
    ),
    (
        "reactive_fallback_with_async_sequences",
        doc(
            "<ReactiveFallback><AsyncSequence><AlwaysFailure/></AsyncSequence>"
            "<AsyncSequence><Step/></AsyncSequence></ReactiveFallback>"
        ),
        S,
    ),
    (
        "code_0_in_comment_cdata_and_pi",
        '<root><!-- &#0; --><?pi &#x0; ?><BehaviorTree ID="M"><![CDATA[&#0;]]><Step/></BehaviorTree></root>',
        S,
    ),
]


@pytest.mark.parametrize("xml,first", [c[1:] for c in GOOD_DOCS], ids=[c[0] for c in GOOD_DOCS])
def test_documents_that_build(factory, xml, first):
    tree = factory.createTreeFromText(xml)
    if first is not None:
        assert tree.tickOnce() == first


# ---------------------------------------------------------------------------
# Build errors: a ValueError naming the problem, element and line
# ---------------------------------------------------------------------------


def _t(*lines):
    return "\n".join(lines)


BUILD_ERRORS = [
    # (id, text, line or None, the whole message)
    (
        "mismatched_tag",
        _t(
            '<root BTCPP_format="4">',
            '  <BehaviorTree ID="M">',
            "    <Sequence>",
            "  </BehaviorTree>",
            "</root>",
        ),
        4,
        "malformed XML: Start-end tags mismatch (line 4)",
    ),
    (
        "unclosed_start_tag",
        _t("<root>", '<BehaviorTree ID="M">', "<AlwaysSuccess", "</BehaviorTree>", "</root>"),
        None,
        "malformed XML: Error parsing start element tag (line 4)",
    ),
    ("empty_text", "", None, "malformed XML: the text is empty (line 1)"),
    ("blank_text", "  \n ", None, "malformed XML: no document element (line 1)"),
    (
        "not_xml",
        "this is not a behaviour tree",
        None,
        "malformed XML: text outside the document element (line 1)",
    ),
    ("placeholder", "<tree/>", 1, "<tree> (line 1): the document element must be <root>"),
    (
        "nul_after_document",
        '<root><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>\x00<junk',
        None,
        "malformed XML: the text holds a NUL character (line 1)",
    ),
    (
        "nul_in_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<AlwaysSuccess name="a\x00b"/>',
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "malformed XML: the text holds a NUL character (line 3)",
    ),
    (
        "nul_reference_in_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<AlwaysSuccess name="a&#0;b"/>',
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "malformed XML: the character reference '&#0;' names no character (line 3)",
    ),
    (
        "nul_hex_reference_in_port",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Switch2 variable="a" case_1="a&#x000;b" case_2="c"><Step/><Step/><Step/></Switch2>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "malformed XML: the character reference '&#x000;' names no character (line 4)",
    ),
    (
        "reference_wrapping_to_0",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<Step name="&#4294967296;"/>',
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "malformed XML: the character reference '&#4294967296;' names no character (line 3)",
    ),
    (
        "reference_to_surrogate",
        _t("<root>", '<BehaviorTree ID="M">', '<Step p="&#xD800;"/>', "</BehaviorTree>", "</root>"),
        3,
        "malformed XML: the character reference '&#xD800;' names no character (line 3)",
    ),
    (
        "reference_beyond_unicode",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<Step p="&#1114112;"/>',
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "malformed XML: the character reference '&#1114112;' names no character (line 3)",
    ),
    (
        "duplicate_attribute",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<AlwaysSuccess name="a" name="b"/>',
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "<AlwaysSuccess name=\"a\"> (line 3): malformed XML: the attribute 'name' appears twice",
    ),
    (
        "two_document_elements",
        _t('<root><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>', "<root/>"),
        None,
        "malformed XML: more than one document element (line 2)",
    ),
    (
        "not_root",
        _t(
            '<tree BTCPP_format="4">',
            '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree>',
            "</tree>",
        ),
        1,
        "<tree> (line 1): the document element must be <root>",
    ),
    (
        "format_3",
        _t(
            '<root BTCPP_format="3">',
            '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree>',
            "</root>",
        ),
        1,
        "<root> (line 1): BTCPP_format '3' is not supported; only version 4 is",
    ),
    (
        "format_4_0",
        _t(
            '<root BTCPP_format="4.0">',
            '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree>',
            "</root>",
        ),
        1,
        "<root> (line 1): BTCPP_format '4.0' is not supported; only version 4 is",
    ),
    (
        "two_models",
        _t(
            "<root>",
            '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree>',
            "<TreeNodesModel/>",
            "<TreeNodesModel/>",
            "</root>",
        ),
        4,
        "<TreeNodesModel> (line 4): a document can have only one <TreeNodesModel>",
    ),
    (
        "main_tree_missing",
        _t(
            '<root main_tree_to_execute="Nope">',
            '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree>',
            "</root>",
        ),
        1,
        "<root> (line 1): main_tree_to_execute names the tree 'Nope', which the document does not define",
    ),
    (
        "no_main_two_trees",
        _t(
            "<root>",
            '<BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree>',
            '<BehaviorTree ID="N"><AlwaysSuccess/></BehaviorTree>',
            "</root>",
        ),
        None,
        "<root> (line 1): the document defines several trees; main_tree_to_execute must name the main one",
    ),
    ("no_trees", "<root/>", None, "<root> (line 1): the document defines no <BehaviorTree>"),
    (
        "tree_two_children",
        _t(
            "<root>",
            '  <BehaviorTree ID="M">',
            "<AlwaysSuccess/><AlwaysSuccess/>",
            "</BehaviorTree>",
            "</root>",
        ),
        2,
        '<BehaviorTree ID="M"> (line 2): a <BehaviorTree> needs exactly one child element, it has 2',
    ),
    (
        "tree_no_child",
        _t("<root>", '<BehaviorTree ID="M">', "</BehaviorTree>", "</root>"),
        2,
        '<BehaviorTree ID="M"> (line 2): a <BehaviorTree> needs exactly one child element, it has 0',
    ),
    (
        "tree_without_id_among_several",
        _t(
            '<root main_tree_to_execute="N">',
            "<BehaviorTree><AlwaysSuccess/></BehaviorTree>",
            '<BehaviorTree ID="N"><AlwaysSuccess/></BehaviorTree>',
            "</root>",
        ),
        2,
        "<BehaviorTree> (line 2): a <BehaviorTree> needs an ID when <root> has several child elements",
    ),
    (
        "tree_id_root",
        _t("<root>", '<BehaviorTree ID="Root">', "<AlwaysSuccess/>", "</BehaviorTree>", "</root>"),
        2,
        "<BehaviorTree ID=\"Root\"> (line 2): 'Root' is not a valid tree ID",
    ),
    (
        "tree_id_with_space",
        _t(
            "<root>",
            '<BehaviorTree ID="my tree">',
            "<AlwaysSuccess/>",
            "</BehaviorTree>",
            "</root>",
        ),
        2,
        "<BehaviorTree ID=\"my tree\"> (line 2): 'my tree' is not a valid tree ID",
    ),
    (
        "tree_id_empty",
        _t("<root>", '<BehaviorTree ID="">', "<AlwaysSuccess/>", "</BehaviorTree>", "</root>"),
        2,
        "<BehaviorTree ID=\"\"> (line 2): '' is not a valid tree ID",
    ),
    (
        "tree_id_builtin_kind",
        _t(
            "<root>",
            '<BehaviorTree ID="Sequence">',
            "<AlwaysSuccess/>",
            "</BehaviorTree>",
            "</root>",
        ),
        2,
        "<BehaviorTree ID=\"Sequence\"> (line 2): 'Sequence' is a node kind, not a tree ID",
    ),
    (
        "tree_id_registered_kind",
        _t("<root>", '<BehaviorTree ID="Step">', "<AlwaysSuccess/>", "</BehaviorTree>", "</root>"),
        2,
        "<BehaviorTree ID=\"Step\"> (line 2): 'Step' is a node kind, not a tree ID",
    ),
    (
        "tree_id_reserved",
        _t(
            "<root>", '<BehaviorTree ID="Script">', "<AlwaysSuccess/>", "</BehaviorTree>", "</root>"
        ),
        2,
        "<BehaviorTree ID=\"Script\"> (line 2): 'Script' is a node kind, not a tree ID",
    ),
    (
        "unknown_kind",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '  <Foo name="x"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Foo name=\"x\"> (line 4): unknown node kind 'Foo'",
    ),
    (
        "unknown_kind_long_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<Foo name="%s"/>' % ("a" * 79 + "üü"),
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        '<Foo name="' + "a" * 79 + "...\"> (line 3): unknown node kind 'Foo'",
    ),
    (
        "unknown_kind_long_tag",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<%s/>" % ("a" * 79 + "中文"),
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "<" + "a" * 79 + "...> (line 3): unknown node kind '" + "a" * 79 + "...'",
    ),
    (
        "unknown_kind_classic",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<Step/>",
            "<SequenceStar/>",
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        5,
        "<SequenceStar> (line 5): unknown node kind 'SequenceStar'",
    ),
    (
        "unknown_explicit",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Action ID="Foo"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Action ID=\"Foo\"> (line 4): unknown node kind 'Foo'",
    ),
    (
        "explicit_without_id",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<Action/>",
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Action> (line 4): the explicit form <Action> needs a non-empty ID",
    ),
    (
        "explicit_empty_id",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Condition ID=""/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        '<Condition ID=""> (line 4): the explicit form <Condition> needs a non-empty ID',
    ),
    (
        "explicit_subtree",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Action ID="SubTree"/>',
            "</Sequence>",
            "</BehaviorTree>",
            '<BehaviorTree ID="SubTree_x"><Step/></BehaviorTree>',
            "</root>",
        ),
        4,
        "<Action ID=\"SubTree\"> (line 4): unknown node kind 'SubTree'",
    ),
    (
        "id_on_compact",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<AlwaysSuccess ID="x"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        '<AlwaysSuccess ID="x"> (line 4): an ID attribute is not allowed on the element <AlwaysSuccess>',
    ),
    (
        "duplicate_id_both_checked",
        _t(
            '<root main_tree_to_execute="M">',
            '<BehaviorTree ID="M">',
            "<Nope/>",
            "</BehaviorTree>",
            '<BehaviorTree ID="M"><Step/></BehaviorTree>',
            "</root>",
        ),
        3,
        "<Nope> (line 3): unknown node kind 'Nope'",
    ),
    (
        "unknown_kind_in_unused_tree",
        _t(
            '<root main_tree_to_execute="M">',
            '<BehaviorTree ID="M"><Step/></BehaviorTree>',
            '<BehaviorTree ID="U">',
            "<Nope/>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Nope> (line 4): unknown node kind 'Nope'",
    ),
    (
        "control_no_children",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<Sequence name="empty"/>',
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        '<Sequence name="empty"> (line 3): Sequence needs at least 1 child, it has 0',
    ),
    (
        "decorator_no_child",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<Inverter/>",
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Inverter> (line 4): Inverter needs 1 child, it has 0",
    ),
    (
        "reactive_sequence_two_async_sequences",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<ReactiveSequence name="rs">',
            "<AsyncSequence><Step/></AsyncSequence>",
            '<Control ID="AsyncSequence"><Step/></Control>',
            "</ReactiveSequence>",
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        '<ReactiveSequence name="rs"> (line 4): ReactiveSequence can have at most one AsyncSequence child, it has 2',
    ),
    (
        "reactive_sequence_two_async_sequences_unused_tree",
        _t(
            '<root main_tree_to_execute="M">',
            '<BehaviorTree ID="M"><Step/></BehaviorTree>',
            '<BehaviorTree ID="Unused">',
            '<Control ID="ReactiveSequence">',
            "<AsyncSequence><Step/></AsyncSequence><Step/><AsyncSequence><Step/></AsyncSequence>",
            "</Control>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        '<Control ID="ReactiveSequence"> (line 4): ReactiveSequence can have at most one AsyncSequence child, it has 2',
    ),
    (
        "decorator_two_children",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<Step/>",
            '<Inverter name="inv"><Step/><Step/></Inverter>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        5,
        '<Inverter name="inv"> (line 5): Inverter needs 1 child, it has 2',
    ),
    (
        "leaf_with_child",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<AlwaysSuccess>",
            "<Step/>",
            "</AlwaysSuccess>",
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "<AlwaysSuccess> (line 3): AlwaysSuccess needs 0 children, it has 1",
    ),
    (
        "simple_action_with_child",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<Step><Step/></Step>",
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Step> (line 4): Step is a leaf and cannot have children, it has 1",
    ),
    (
        "trycatch_one_child",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<TryCatch>",
            "<Step/>",
            "</TryCatch>",
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "<TryCatch> (line 3): TryCatch needs at least 2 children, it has 1",
    ),
    (
        "subtree_with_child",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="X"><Step/></SubTree>',
            "</Sequence>",
            "</BehaviorTree>",
            '<BehaviorTree ID="X"><Step/></BehaviorTree>',
            "</root>",
        ),
        4,
        '<SubTree ID="X"> (line 4): a <SubTree> cannot have child elements',
    ),
    (
        "subtree_without_id",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<SubTree/>",
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<SubTree> (line 4): a <SubTree> needs an ID",
    ),
    (
        "subtree_bad_id",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="a:b"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<SubTree ID=\"a:b\"> (line 4): 'a:b' is not a valid tree ID",
    ),
    (
        "subtree_id_node_kind",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="Fallback"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<SubTree ID=\"Fallback\"> (line 4): 'Fallback' is a node kind, not a tree ID",
    ),
    (
        "subtree_id_reserved",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="LoopInt"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<SubTree ID=\"LoopInt\"> (line 4): 'LoopInt' is a node kind, not a tree ID",
    ),
    (
        "undeclared_port_control",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<Sequence foo="1">',
            "<Step/>",
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "<Sequence> (line 3): undeclared port 'foo' for Sequence",
    ),
    (
        "undeclared_port_repeat",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Repeat num_cycles="2" count="3"><Step/></Repeat>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Repeat> (line 4): undeclared port 'count' for Repeat",
    ),
    (
        "undeclared_port_leaf",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<Step/>",
            '<AlwaysSuccess x="1"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        5,
        "<AlwaysSuccess> (line 5): undeclared port 'x' for AlwaysSuccess",
    ),
    (
        "undeclared_case",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            '<Switch2 variable="v" case_3="c"><Step/><Step/><Step/></Switch2>',
            "</BehaviorTree>",
            "</root>",
        ),
        3,
        "<Switch2> (line 3): undeclared port 'case_3' for Switch2",
    ),
    (
        "undeclared_port_explicit",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            "<Step/>",
            '<Action ID="AlwaysFailure" name="af" speed="1"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        5,
        '<Action name="af" ID="AlwaysFailure"> (line 5): undeclared port \'speed\' for AlwaysFailure',
    ),
    (
        "control_char_in_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Step name="a\x01b"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        '<Step name="a\\x01b"> (line 4): the instance name holds a forbidden control character',
    ),
    (
        "del_char_in_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Step name="a\x7fb"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        '<Step name="a\\x7fb"> (line 4): the instance name holds a forbidden control character',
    ),
    (
        "same_subtree_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="X" name="twin"/>',
            '<SubTree ID="X" name="twin"/>',
            "</Sequence>",
            "</BehaviorTree>",
            '<BehaviorTree ID="X"><Step/></BehaviorTree>',
            "</root>",
        ),
        5,
        '<SubTree name="twin" ID="X"> (line 5): another <SubTree> of this <BehaviorTree> has the same name \'twin\'',
    ),
    (
        "model_subtree_without_id",
        _t(
            "<root>",
            '<BehaviorTree ID="M"><Step/></BehaviorTree>',
            "<TreeNodesModel>",
            "<SubTree/>",
            "</TreeNodesModel>",
            "</root>",
        ),
        4,
        "<SubTree> (line 4): a <SubTree> entry of <TreeNodesModel> needs an ID",
    ),
    (
        "model_port_without_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M"><Step/></BehaviorTree>',
            "<TreeNodesModel>",
            '<SubTree ID="X">',
            '<input_port default="1"/>',
            "</SubTree>",
            "</TreeNodesModel>",
            "</root>",
        ),
        5,
        "<input_port> (line 5): a port of the <TreeNodesModel> entry needs a name",
    ),
    (
        "model_port_bad_name",
        _t(
            "<root>",
            '<BehaviorTree ID="M"><Step/></BehaviorTree>',
            "<TreeNodesModel>",
            '<SubTree ID="X">',
            '<output_port name="1x"/>',
            "</SubTree>",
            "</TreeNodesModel>",
            "</root>",
        ),
        5,
        "<output_port name=\"1x\"> (line 5): '1x' is not a valid port name",
    ),
    (
        "double_at",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Step name="dbl" p="{@a@b}"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<Step name=\"dbl\"> (line 4): the key '@a@b' holds a second '@'",
    ),
    (
        "subtree_unknown_tree",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="Missing"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<SubTree ID=\"Missing\"> (line 4): no tree with the ID 'Missing' in this document",
    ),
    (
        "recursive_direct",
        _t(
            '<root main_tree_to_execute="M">',
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="M"/>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        4,
        "<SubTree ID=\"M\"> (line 4): the tree 'M' includes itself",
    ),
    (
        "recursive_indirect",
        _t(
            '<root main_tree_to_execute="M">',
            '<BehaviorTree ID="M"><SubTree ID="X"/></BehaviorTree>',
            '<BehaviorTree ID="X"><SubTree ID="Y"/></BehaviorTree>',
            '<BehaviorTree ID="Y">',
            '<SubTree ID="X"/>',
            "</BehaviorTree>",
            "</root>",
        ),
        None,
        "<SubTree ID=\"X\"> (line 5): the tree 'X' includes itself",
    ),
    (
        "model_port_missing",
        _t(
            '<root main_tree_to_execute="M">',
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<SubTree ID="X" other="1"/>',
            "</Sequence>",
            "</BehaviorTree>",
            '<BehaviorTree ID="X"><Step/></BehaviorTree>',
            '<TreeNodesModel><SubTree ID="X"><input_port name="needed"/></SubTree></TreeNodesModel>',
            "</root>",
        ),
        4,
        "<SubTree ID=\"X\"> (line 4): the port 'needed' of the tree 'X' is not given and has no default",
    ),
    (
        "type_clash",
        _t(
            "<root>",
            '<BehaviorTree ID="M">',
            "<Sequence>",
            '<Repeat num_cycles="{x}"><Step/></Repeat>',
            '<Delay delay_msec="{x}"><Step/></Delay>',
            "</Sequence>",
            "</BehaviorTree>",
            "</root>",
        ),
        5,
        "<Delay> (line 5): the entry 'x' is used as unsigned here but as int by an earlier node",
    ),
]


@pytest.mark.parametrize(
    "xml,line,message", [c[1:] for c in BUILD_ERRORS], ids=[c[0] for c in BUILD_ERRORS]
)
def test_build_errors(factory, xml, line, message):
    with pytest.raises(ValueError) as info:
        factory.createTreeFromText(xml)
    msg = str(info.value)
    assert type(info.value) is ValueError
    if line is not None:
        assert has_line(msg, line), msg
    assert msg == message


def test_build_error_line_is_in_the_text_passed_in(factory):
    xml = _t(
        "<root>",
        '<BehaviorTree ID="M">',
        "<Sequence>",
        "<Step/>",
        "<Bogus/>",
        "</Sequence>",
        "</BehaviorTree>",
        "</root>",
    )
    for pad, line in (("", 5), ("\n\n\n\n\n\n", 11)):
        with pytest.raises(
            ValueError, match=rf"^<Bogus> \(line {line}\): unknown node kind 'Bogus'$"
        ):
            factory.createTreeFromText(pad + xml)


def test_build_errors_name_element_and_line(factory):
    xml = (
        '<root BTCPP_format="4">\n<BehaviorTree ID="Main">\n<Sequence>\n<Bogus name="b"/>\n</Sequence>\n'
        "</BehaviorTree>\n</root>"
    )
    with pytest.raises(
        ValueError, match=r'^<Bogus name="b"> \(line 4\): unknown node kind \'Bogus\'$'
    ):
        factory.createTreeFromText(xml)
    with pytest.raises(
        ValueError, match=r"^<tree> \(line 1\): the document element must be <root>$"
    ):
        factory.createTreeFromText("<tree>placeholder</tree>")


def test_depth_limit(factory):
    deep = 256  # Inverters, plus the leaf: 257 levels
    xml = doc("<Inverter>" * deep + "<AlwaysSuccess/>" + "</Inverter>" * deep)
    with pytest.raises(
        ValueError,
        match=r"^<AlwaysSuccess> \(line 1\): nodes are nested more than 256 levels deep$",
    ):
        factory.createTreeFromText(xml)


NODE_LIMIT_SCRIPT = r"""
from veltrax.core import BehaviorTreeFactory, NodeStatus, registerNodeType

class Leaf:
    @classmethod
    def _from_tree(cls, tree_node, children):
        return lambda node: NodeStatus.SUCCESS

f = BehaviorTreeFactory()
f.registerSimpleAction("Step", lambda node: NodeStatus.SUCCESS, [])
registerNodeType(f, "Leaf", Leaf)
# the main Sequence and 999 SubTrees of 1001 nodes each: 1000000 nodes; the Python node after them is one too many
sub = '<BehaviorTree ID="Sub"><Sequence>' + "<AlwaysSuccess/>" * 999 + "</Sequence></BehaviorTree>"
for last in ("Step", "Leaf"):
    main = '<BehaviorTree ID="M"><Sequence>' + '<SubTree ID="Sub"/>' * 999 + "<%s/></Sequence></BehaviorTree>" % last
    try:
        f.createTreeFromText('<root main_tree_to_execute="M">' + main + sub + "</root>")
    except ValueError as e:
        print(e)
"""


def test_node_limit_refuses_the_python_node_beyond_it():
    """A refused node is freed and never touched again (freed memory is
    scribbled over in the child, so a stale pointer crashes it)."""
    import os
    import sys

    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0", MALLOC_PERTURB_="165")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = run_python("-c", NODE_LIMIT_SCRIPT, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    assert len(lines) == 2, proc.stdout
    for line, kind in zip(lines, ("Step", "Leaf")):
        assert line.startswith("<%s>" % kind) and "1000000 nodes" in line, line


DEEP_SCRIPT = r"""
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
"""


@pytest.mark.not_sanitized
@pytest.mark.parametrize("levels, expected", [(1024, "RUNNING IDLE"), (1025, "refused")])
def test_deepest_document_on_a_small_thread_stack(levels, expected):
    """The deepest document accepted builds, ticks and resets on a 1 MB thread stack; one level more is
    refused with a ValueError."""
    import os
    import sys

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = run_python("-c", DEEP_SCRIPT, str(levels), timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().startswith(expected), proc.stdout


@pytest.mark.parametrize(
    "attr",
    [
        'num_cycles="abc"',
        'num_cycles="2abc"',
        'num_cycles=""',
        'num_cycles="2.0"',
        'num_cycles="+2"',
        'num_cycles="2147483648"',
        'num_cycles="- 1"',
    ],
)
def test_int_literals_refused(factory, attr):
    value = attr.split('"')[1]
    message = f"<Repeat> (line 1): the port 'num_cycles' has the value '{value}', which is not a valid int"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        factory.createTreeFromText(doc("<Repeat %s><Step/></Repeat>" % attr))


@pytest.mark.parametrize(
    "body, message",
    [
        (
            '<Delay delay_msec="-1"><Step/></Delay>',
            "<Delay> (line 1): the port 'delay_msec' has the value '-1', which is not a valid unsigned",
        ),
        (
            '<Delay delay_msec="4294967296"><Step/></Delay>',
            "<Delay> (line 1): the port 'delay_msec' has the value '4294967296',"
            " which is not a valid unsigned",
        ),
        (
            '<Timeout msec="1.5"><Step/></Timeout>',
            "<Timeout> (line 1): the port 'msec' has the value '1.5', which is not a valid unsigned",
        ),
        (
            '<Sleep msec="+1"/>',
            "<Sleep> (line 1): the port 'msec' has the value '+1', which is not a valid unsigned",
        ),
        (
            '<RunOnce then_skip="yes"><Step/></RunOnce>',
            "<RunOnce> (line 1): the port 'then_skip' has the value 'yes', which is not a valid bool",
        ),
        (
            '<RunOnce then_skip="2"><Step/></RunOnce>',
            "<RunOnce> (line 1): the port 'then_skip' has the value '2', which is not a valid bool",
        ),
        (
            '<RunOnce then_skip=""><Step/></RunOnce>',
            "<RunOnce> (line 1): the port 'then_skip' has the value '', which is not a valid bool",
        ),
        (
            '<TryCatch catch_on_halt="on"><Step/><Step/></TryCatch>',
            "<TryCatch> (line 1): the port 'catch_on_halt' has the value 'on', which is not a valid bool",
        ),
        (
            '<Parallel success_count="one"><Step/></Parallel>',
            "<Parallel> (line 1): the port 'success_count' has the value 'one', which is not a valid int",
        ),
        (
            '<ParallelAll max_failures="1.0"><Step/></ParallelAll>',
            "<ParallelAll> (line 1): the port 'max_failures' has the value '1.0',"
            " which is not a valid int",
        ),
        (
            '<SubTree ID="X" _autoremap="maybe"/>',
            "<SubTree ID=\"X\"> (line 1): _autoremap has the value 'maybe', which is not a valid bool",
        ),
        (
            '<SubTree ID="X" _autoremap="{x}"/>',
            '<SubTree ID="X"> (line 1): _autoremap must be a literal true or false,'
            " not a blackboard reference",
        ),
    ],
)
def test_typed_literals_refused(factory, body, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        factory.createTreeFromText(doc(body, '<BehaviorTree ID="X"><Step/></BehaviorTree>'))


@pytest.mark.parametrize(
    "body, port, value",
    [
        ('<Delay delay_msec="4294967295"><Step/></Delay>', "delay_msec", 4294967295),
        ('<Delay delay_msec="0"><Step/></Delay>', "delay_msec", 0),
        ('<Repeat num_cycles="-2147483648"><Step/></Repeat>', "num_cycles", -2147483648),
        ('<Repeat num_cycles="2147483647"><AlwaysFailure/></Repeat>', "num_cycles", 2147483647),
        ('<RunOnce then_skip="False"><Step/></RunOnce>', "then_skip", False),
        ('<RunOnce then_skip="1"><Step/></RunOnce>', "then_skip", True),
    ],
)
def test_typed_literals_accepted(factory, body, port, value):
    """The literal reaches the node: its port reads as a value of the port's type."""
    tree = factory.createTreeFromText(doc(body, '<BehaviorTree ID="X"><Step/></BehaviorTree>'))
    node = tree.rootNode()
    got = (node.getInputBool if type(value) is bool else node.getInputInt)(port)
    assert (type(got), got) == (type(value), value)
    assert node.attributes() == {port: body.split('"')[1]}
    if port == "then_skip":
        # The flag is acted on: once the child has run, a true one skips.
        assert tree.tickOnce() == NodeStatus.SUCCESS
        assert tree.tickOnce() == (NodeStatus.SKIPPED if value else NodeStatus.SUCCESS)


@pytest.mark.parametrize("literal, shared", [("TRUE", True), ("0", False)])
def test_typed_autoremap_literal_accepted(factory, literal, shared):
    """_autoremap's literal decides whether the subtree sees the parent's keys."""
    tree = factory.createTreeFromText(
        doc(
            '<SubTree ID="X" _autoremap="%s"/>' % literal,
            '<BehaviorTree ID="X"><Step/></BehaviorTree>',
        )
    )
    tree.SetRootBlackboardData("k", 5)
    inner = tree.nodes()[-1]
    assert inner.fullPath() == "X/Step::2"
    if shared:
        assert inner.getBlackboardData("k") == 5
    else:
        with pytest.raises(KeyError, match="^'k'$"):
            inner.getBlackboardData("k")


TYPE_CLASHES = [
    # (the body, the node refused, the entry, its type there, its earlier type)
    (
        '<Repeat num_cycles="{x}"><Step/></Repeat><Delay delay_msec="{x}"><Step/></Delay>',
        "Delay",
        "x",
        "unsigned",
        "int",
    ),
    (
        '<Repeat num_cycles="{x}"><Step/></Repeat><Switch2 variable="{x}" case_1="a" case_2="b"><Step/><Step/><Step/></Switch2>',
        "Switch2",
        "x",
        "string",
        "int",
    ),
    (
        '<RunOnce then_skip="{x}"><Step/></RunOnce><Repeat num_cycles="{x}"><Step/></Repeat>',
        "Repeat",
        "x",
        "int",
        "bool",
    ),
    (
        '<Repeat num_cycles="{=}"><Step/></Repeat><Delay delay_msec="{num_cycles}"><Step/></Delay>',
        "Delay",
        "num_cycles",
        "unsigned",
        "int",
    ),
    (
        '<Repeat num_cycles="{x}"><Step/></Repeat><SubTree ID="X" y="{x}"/>',
        "Delay",
        "y",
        "unsigned",
        "int",
    ),
    (
        '<Repeat num_cycles="{x}"><Step/></Repeat><SubTree ID="X" _autoremap="true"/>',
        "Delay",
        "x",
        "unsigned",
        "int",
    ),
    (
        '<Repeat num_cycles="{x}"><Step/></Repeat><SubTree ID="Y"/>',
        "Timeout",
        "@x",
        "unsigned",
        "int",
    ),
]
CLASH_TREES = (
    '<BehaviorTree ID="X"><Delay delay_msec="{y}"><Delay delay_msec="{x}"><Step/></Delay></Delay></BehaviorTree>'
    '<BehaviorTree ID="Y"><Timeout msec="{@x}"><Step/></Timeout></BehaviorTree>'
)


@pytest.mark.parametrize("body, node, key, here, earlier", TYPE_CLASHES)
def test_declared_type_clash(factory, body, node, key, here, earlier):
    message = (
        f"<{node}> (line 1): the entry '{key}' is used as {here} here but as {earlier}"
        " by an earlier node"
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        factory.createTreeFromText(doc("<Sequence>%s</Sequence>" % body, CLASH_TREES))


# ---------------------------------------------------------------------------
# Features this core does not have
# ---------------------------------------------------------------------------

UNSUPPORTED = [
    ("<Script/>", "Script"),
    ('<Script code="x:=1"/>', "Script"),
    ('<ScriptCondition code="true"/>', "ScriptCondition"),
    ("<Precondition><Step/></Precondition>", "Precondition"),
    ('<Action ID="Script"/>', "Script"),
    ('<Step _skipIf="x"/>', "_skipIf"),
    ('<AlwaysSuccess _failureIf="x"/>', "_failureIf"),
    ('<Sequence _successIf="x"><Step/></Sequence>', "_successIf"),
    ('<Step _while="x"/>', "_while"),
    ('<Step _onSuccess="x"/>', "_onSuccess"),
    ('<Step _onFailure="x"/>', "_onFailure"),
    ('<Step _onHalted="x"/>', "_onHalted"),
    ('<Step _post="x"/>', "_post"),
    ('<SubTree ID="X" _post="x"/>', "_post"),
    ('<LoopInt queue="{q}"><Step/></LoopInt>', "LoopInt"),
    ("<LoopBool><Step/></LoopBool>", "LoopBool"),
    ("<LoopDouble><Step/></LoopDouble>", "LoopDouble"),
    ("<LoopString><Step/></LoopString>", "LoopString"),
    ('<WasEntryUpdated entry="x"/>', "WasEntryUpdated"),
    ("<SkipUnlessUpdated><Step/></SkipUnlessUpdated>", "SkipUnlessUpdated"),
    ("<WaitValueUpdate><Step/></WaitValueUpdate>", "WaitValueUpdate"),
]


@pytest.mark.parametrize("fragment,word", UNSUPPORTED)
@pytest.mark.parametrize("where", ["main", "unused"])
def test_unsupported_features(factory, fragment, word, where):
    xml = _t(
        '<root BTCPP_format="4" main_tree_to_execute="M">',
        '<BehaviorTree ID="M">',
        "<Sequence>",
        "<Step/>"
        if where == "main"
        else '<Step/></Sequence></BehaviorTree><BehaviorTree ID="U"><Sequence>',
        fragment,
        "</Sequence>",
        "</BehaviorTree>",
        '<BehaviorTree ID="X"><Step/></BehaviorTree>',
        "</root>",
    )
    # the element as written (its kind, and its ID when it has one), then the feature
    element = re.match(r'<\w+(?: ID="\w+")?', fragment).group() + ">"
    if word.startswith("_"):
        refusal = f"the attribute {word} needs the scripting language"
    else:
        refusal = f"{word} needs {RESERVED_KINDS[word]}"
    message = f"{element} (line 5): {refusal}, which this core does not have"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        factory.createTreeFromText(xml)


def test_include_not_supported(factory):
    xml = _t(
        "<root>",
        '<include path="other.xml"/>',
        '<BehaviorTree ID="M"><Step/></BehaviorTree>',
        "</root>",
    )
    with pytest.raises(
        ValueError,
        match=r"^<include> \(line 2\): <include> needs including other files,"
        " which this core does not have$",
    ):
        factory.createTreeFromText(xml)


# ---------------------------------------------------------------------------
# Port text and @ keys
# ---------------------------------------------------------------------------

PORT_TEXTS = [
    # attribute text, expected getInputObject("p") with the root entries
    # p=P, k=K, " k "=SPACED, "="=EQ
    ("{=}", "P"),
    ("=", "P"),
    ("{k}", "K"),
    (" {k} ", "K"),
    ("{ k }", "SPACED"),
    ("{=} ", "EQ"),
    ("{@k}", "K"),
    ("{}", "{}"),
    ("{k", "{k"),
    ("k}", "k}"),
    ("a{k}", "a{k}"),
    ("{k} x", "{k} x"),
    ("", ""),
    ("==", "=="),
]


@pytest.mark.parametrize("attr,expected", PORT_TEXTS)
def test_port_text(attr, expected):
    f = BehaviorTreeFactory()
    seen = []

    def tick(node):
        seen.append(node.getInputObject("p"))
        return S

    f.registerSimpleAction("Get", tick, [])
    tree = f.createTreeFromText(doc('<Get p="%s"/>' % attr))
    for key, value in (("p", "P"), ("k", "K"), (" k ", "SPACED"), ("=", "EQ")):
        tree.SetRootBlackboardData(key, value)
    assert tree.tickOnce() == S
    assert seen == [expected]


def test_at_keys_write_the_root_from_any_depth():
    f = BehaviorTreeFactory()

    def tick(node):
        node.setOutput("out", node.name())
        return S

    f.registerSimpleAction("Put", tick, [])
    tree = f.createTreeFromText(
        doc(
            '<Sequence><Put name="top" out="{@a}"/><SubTree ID="One"/></Sequence>',
            '<BehaviorTree ID="One"><Sequence><Put name="one" out="{@b}"/><SubTree ID="Two"/></Sequence></BehaviorTree>'
            '<BehaviorTree ID="Two"><Sequence><Put name="two" out="{@c}"/><Put name="local" out="{c}"/></Sequence></BehaviorTree>',
        )
    )
    assert tree.tickOnce() == S
    assert tree.GetAllRootBlackboardData() == {"a": "top", "b": "one", "c": "two"}
