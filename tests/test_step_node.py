"""Node base classes: SimpleStepNode, the role bases, StepNodeProtocol,
register_node, and how node classes live in trees (per-node instances,
construction from XML, getInput)."""

import gc
import inspect
import multiprocessing
import pickle
import re
import typing
import weakref

import pytest

import veltrax.core as core
import veltrax.nodes.step_node as sn
from veltrax.nodes.step_node import (
    ConditionNode,
    ControlNode,
    DecoratorNode,
    SimpleStepNode,
    StepNode,
    StepNodeProtocol,
    register_node,
)

NS = core.NodeStatus
ROLE_BASES = [StepNode, ConditionNode, DecoratorNode, ControlNode]
CORE_NAMES = [
    "BehaviorTreeFactory",
    "SyncStepNode",
    "NodeStatus",
    "registerNodeType",
    "NodeConfig",
    "TreeNode",
    "InputPort",
    "BTreeData",
]


def build(factory, body):
    return factory.createTreeFromText(
        '<root BTCPP_format="4">\n<BehaviorTree ID="Main">\n' + body + "\n</BehaviorTree>\n</root>"
    )


# ---------------------------------------------------------------- classes used
# by several tests (module level, so that pickle and child processes find them)


class PickledCounter(SimpleStepNode):
    """Counts its own ticks; SUCCESS until the count reaches `limit`."""

    def __init__(self, name=None, config=None, limit=3):
        super().__init__(name, config)
        self.limit = limit
        self.count = 0

    def tick(self, node):
        self.count += 1
        node.setOutput("count", self.count)
        return NS.SUCCESS if self.count < self.limit else NS.FAILURE


class PickledSubCounter(PickledCounter):
    pass


# Host classes that inherit the static tick of a base.
class HostSimple(SimpleStepNode):
    pass


class HostStep(StepNode):
    pass


class HostCondition(ConditionNode):
    pass


class HostDecorator(DecoratorNode):
    pass


class HostControl(ControlNode):
    pass


# Every kind of class tick an engine registers: (class, its ticks in a tree of
# two nodes, and the blackboard afterwards).
COUNTING = (["SUCCESS", "FAILURE", "FAILURE"], {"a": 3, "b": 1})
PASSING = (["SUCCESS"] * 3, {})
REGISTERED_TICKS = (
    [(PickledCounter,) + COUNTING, (PickledSubCounter,) + COUNTING]
    + [(cls,) + PASSING for cls in [SimpleStepNode] + ROLE_BASES]
    + [
        (cls,) + PASSING
        for cls in [HostSimple, HostStep, HostCondition, HostDecorator, HostControl]
    ]
)


def _tick_in_child(registration, cls):
    """Runs in a spawned child: registers the unpickled tick and ticks a tree."""
    action_id, tick, ports = registration
    factory = core.BehaviorTreeFactory()
    factory.registerSimpleAction(action_id, tick, ports)
    tree = build(
        factory,
        '<Sequence><%s name="a" limit="2" count="{a}"/>'
        '<%s name="b" limit="5" count="{b}"/></Sequence>' % (action_id, action_id),
    )
    statuses = [tree.tickOnce().name for _ in range(3)]
    return statuses, tree.GetAllRootBlackboardData(), tick is cls.tick


# ------------------------------------------------------------- module surface


def test_module_names_are_the_core_objects_in_order():
    public = [k for k in vars(sn) if not k.startswith("_")]
    assert public == CORE_NAMES + [
        "StepNodeProtocol",
        "SimpleStepNode",
        "StepNode",
        "ConditionNode",
        "DecoratorNode",
        "ControlNode",
        "register_node",
    ]
    for name in CORE_NAMES:
        assert getattr(sn, name) is getattr(core, name)
    assert sn.NodeStatus.SUCCESS == core.NodeStatus.SUCCESS
    assert sn.NodeStatus.FAILURE != core.NodeStatus.SUCCESS


def test_class_hierarchy():
    assert SimpleStepNode.__bases__ == (object,)
    for base in ROLE_BASES:
        assert base.__bases__ == (SimpleStepNode,)
        assert base.__module__ == "veltrax.nodes.step_node"
        assert pickle.loads(pickle.dumps(base)) is base
    assert "SUCCESS" in ConditionNode.__doc__ and "FAILURE" in ConditionNode.__doc__


@pytest.mark.parametrize(
    "cls, members",
    [(SimpleStepNode, ["ports", "tick", "providedPorts"])]
    + [(base, ["__init__", "tick", "providedPorts"]) for base in ROLE_BASES],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_members_stand_in_declaration_order(cls, members):
    assert [name for name in vars(cls) if name in members] == members


# -------------------------------------------------------------------- ports


def test_shared_ports_list_is_one_object_for_every_subclass():
    class A(SimpleStepNode):
        pass

    class B(ControlNode):
        pass

    shared = SimpleStepNode.ports
    assert shared == [] and type(shared) is list
    assert A.ports is shared and B.ports is shared and A.providedPorts() is shared
    port = {"name": "p", "type": "int"}
    A.ports.append(port)
    try:
        assert SimpleStepNode.ports == [port]
        assert B.ports is shared and StepNode.ports == [port]
        assert SimpleStepNode.providedPorts() is shared
    finally:
        shared.remove(port)
    assert SimpleStepNode.ports == []


@pytest.mark.parametrize(
    "ports",
    [
        [{"name": "a", "type": "int"}, {"name": "b", "type": "string", "direction": "input"}],
        [],
        None,
    ],
)
def test_provided_ports_returns_the_class_list_itself(ports):
    class Own(SimpleStepNode):
        pass

    Own.ports = ports
    assert Own.providedPorts() is ports
    assert Own().providedPorts() is ports  # on an instance too
    assert SimpleStepNode.providedPorts() is SimpleStepNode.ports
    assert SimpleStepNode.ports == []


@pytest.mark.parametrize(
    "ports, type_name",
    [((), "tuple"), ({}, "dict"), ("ab", "str"), (type("L", (list,), {})(), "L")],
)
def test_provided_ports_refuses_what_is_not_a_list(ports, type_name):
    class Bad(SimpleStepNode):
        pass

    Bad.ports = ports
    with pytest.raises(TypeError) as err:
        Bad.providedPorts()
    assert str(err.value) == "Expected list, got " + type_name


@pytest.mark.parametrize("base", ROLE_BASES)
def test_role_bases_provide_a_new_empty_list_each_time(base):
    class WithPorts(base):
        ports = [{"name": "x", "type": "any"}]

    first, second = base.providedPorts(), base.providedPorts()
    assert first == [] and second == [] and first is not second
    first.append(1)
    assert base.providedPorts() == []
    assert WithPorts.providedPorts() == []
    assert WithPorts("n").providedPorts() == []
    assert base.ports is SimpleStepNode.ports


# -------------------------------------------------------------------- ticks


@pytest.mark.parametrize("cls", [SimpleStepNode] + ROLE_BASES)
def test_static_ticks_return_success(cls, factory):
    assert cls.tick(None) == NS.SUCCESS
    assert cls.tick(node=object()) == NS.SUCCESS
    assert "tick" in cls.__dict__ and isinstance(cls.__dict__["tick"], staticmethod)
    with pytest.raises(
        TypeError, match=r"^tick\(\) missing 1 required positional argument: 'node'$"
    ):
        cls.tick()
    with pytest.raises(TypeError, match=r"^tick\(\) takes 1 positional argument but 2 were given$"):
        cls.tick(None, None)
    # And with a real TreeNode.
    factory.registerSimpleAction("Leaf", cls.tick, [])
    assert build(factory, "<Leaf/>").tickOnce() == NS.SUCCESS


def test_role_bases_have_their_own_ticks():
    ticks = {cls.tick for cls in [SimpleStepNode] + ROLE_BASES}
    assert len(ticks) == 5


# ------------------------------------------------------------- constructors


class Recorder(SimpleStepNode):
    """Sits after a role base in the chain of bases and records what it gets."""

    def __init__(self, *args, **kwargs):
        self.received = (args, kwargs, dict(vars(self)))


@pytest.mark.parametrize("base", ROLE_BASES)
def test_role_base_hands_name_and_config_to_the_next_constructor(base):
    cls = type("Chained", (base, Recorder), {})
    config = {"k": "v"}
    node = cls("n", config=config)
    args, kwargs, seen = node.received
    assert kwargs == {} and args[0] == "n" and args[1] is config and len(args) == 2
    if base is ControlNode:
        assert seen == {"children": None}  # children kept before the next constructor runs
    else:
        assert seen == {}
    node = cls("m")
    assert node.received[0] == ("m", None)


def test_control_node_keeps_the_very_children_list():
    kids = [object(), object()]
    node = ControlNode("c", kids, {"a": "1"})
    assert node.children is kids and node.name == "c" and node.config == {"a": "1"}
    node = ControlNode(name="c", children=None, config=None)
    assert vars(node) == {"children": None, "name": "c", "config": None}


@pytest.mark.parametrize("base", ROLE_BASES)
@pytest.mark.parametrize(
    "bad, type_name",
    [(None, "NoneType"), (b"n", "bytes"), (3, "int"), (type("S", (str,), {})("n"), "S")],
)
def test_role_base_refuses_a_name_that_is_not_text(base, bad, type_name):
    cls = type("Chained", (base, Recorder), {})
    node = cls.__new__(cls)
    with pytest.raises(TypeError) as err:
        node.__init__(bad)
    assert str(err.value) == (
        "Argument 'name' has incorrect type (expected str, got %s)" % type_name
    )
    assert vars(node) == {}  # nothing set, the next constructor not called


def test_simple_step_node_keeps_name_and_config():
    assert vars(SimpleStepNode()) == {"name": None, "config": None}
    config = {"x": "1"}
    node = SimpleStepNode("n", config)
    assert node.name == "n" and node.config is config
    assert SimpleStepNode(config=config).config is config
    with pytest.raises(
        TypeError, match=r"^__init__\(\) takes from 1 to 3 positional arguments but 4 were given$"
    ):
        SimpleStepNode("a", None, None)


@pytest.mark.parametrize("base", ROLE_BASES)
def test_constructor_argument_count(base):
    most = 4 if base is ControlNode else 3  # with the instance; a control node takes children
    with pytest.raises(
        TypeError, match=r"^__init__\(\) missing 1 required positional argument: 'name'$"
    ):
        base()
    with pytest.raises(
        TypeError,
        match=rf"^__init__\(\) takes from 2 to {most} positional arguments but 5 were given$",
    ):
        base("a", None, None, None)
    with pytest.raises(
        TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'nope'$"
    ):
        base("a", nope=1)


def test_subclass_init_subclass_chain_works_with_generic():
    T = typing.TypeVar("T")

    class G(SimpleStepNode, typing.Generic[T]):
        def tick(self, node):
            return NS.SUCCESS

    assert G[int] is not None
    assert type(G.__dict__["tick"]).__name__ == "_InstanceTick"
    with pytest.raises(TypeError):
        type("K", (SimpleStepNode,), {}, unknown=1)


# ---------------------------------------------------------------- protocol


def test_step_node_protocol():
    assert issubclass(type(StepNodeProtocol), type(typing.Protocol))
    assert typing.Protocol in StepNodeProtocol.__mro__
    assert "ports" in StepNodeProtocol.__annotations__ and "ports" not in vars(StepNodeProtocol)
    assert StepNodeProtocol.tick(None) is None

    class Duck:
        ports = []

        @staticmethod
        def tick(node):
            return NS.SUCCESS

    class NoTick:
        ports = []

    class NoPorts:
        def tick(self, node):
            return NS.SUCCESS

    assert isinstance(SimpleStepNode(), StepNodeProtocol)
    assert isinstance(ControlNode, StepNodeProtocol)
    assert isinstance(Duck(), StepNodeProtocol)
    assert not isinstance(NoTick(), StepNodeProtocol)
    assert not isinstance(NoPorts(), StepNodeProtocol)
    assert not isinstance(object(), StepNodeProtocol)


# ------------------------------------------------------------ register_node


def test_register_node_calls_the_core_with_name_before_class(monkeypatch):
    calls = []

    def stand_in(*args):
        calls.append(args)
        return "ignored"

    monkeypatch.setattr(sn, "registerNodeType", stand_in)
    fac, cls = object(), type("N", (ControlNode,), {})
    assert register_node(fac, cls, "Name") is None
    assert register_node(factory=fac, node_class=cls, node_name="") is None
    assert calls == [(fac, "Name", cls), (fac, "", cls)]

    with pytest.raises(TypeError) as err:
        register_node(fac, cls, b"Name")
    assert str(err.value) == "Argument 'node_name' has incorrect type (expected str, got bytes)"
    assert len(calls) == 2

    boom = RuntimeError("core says no")

    def failing(*args):
        raise boom

    monkeypatch.setattr(sn, "registerNodeType", failing)
    with pytest.raises(RuntimeError) as err:
        register_node(fac, cls, "Name")
    assert err.value is boom


def test_register_node_with_a_real_factory(factory):
    class Plain(SimpleStepNode):
        pass

    register_node(factory, Plain, "Plain")
    assert build(factory, "<Plain/>").tickOnce() == NS.SUCCESS
    with pytest.raises(  # the core refuses a class without _from_tree
        TypeError,
        match="^cannot register 'NotANode': the node class <class 'object'> has no _from_tree$",
    ):
        register_node(factory, object, "NotANode")


def test_register_node_refuses_a_factory_of_another_type():
    class Plain(SimpleStepNode):
        pass

    for factory, got in ((None, "NoneType"), (object(), "object")):
        text = "Argument 'factory' has incorrect type (expected BehaviorTreeFactory, got %s)" % got
        with pytest.raises(TypeError, match="^%s$" % re.escape(text)):
            register_node(factory, Plain, "Plain")


# ----------------------------------------------- ticks written as instance methods


def test_instance_tick_keeps_state_per_node_of_a_tree(factory):
    factory.registerSimpleAction("Counter", PickledCounter.tick, [])
    tree = build(
        factory,
        '<Sequence><Counter name="a" limit="2" count="{a}"/>'
        '<Counter name="b" limit="9" count="{b}"/></Sequence>',
    )
    assert tree.tickOnce() == NS.SUCCESS
    assert tree.tickOnce() == NS.FAILURE  # a reached its limit of 2, b not ticked
    assert tree.GetAllRootBlackboardData() == {"a": 2, "b": 1}
    assert tree.tickOnce() == NS.FAILURE
    assert tree.GetAllRootBlackboardData() == {"a": 3, "b": 1}

    # A second tree gets new instances.
    other = build(factory, '<Counter name="a" count="{a}"/>')
    other.tickOnce()
    assert other.GetRootBlackboardData("a") == 1
    instance = vars(other.rootNode())["_PickledCounter_instance"]
    assert type(instance) is PickledCounter and instance.name == "a" and instance.count == 1
    assert instance.config == {"count": "{a}"}


def test_instance_tick_descriptor_reads():
    cls_tick = PickledCounter.tick
    assert cls_tick is PickledCounter.tick
    assert cls_tick.__func__ is PickledCounter.__dict__["tick"].__func__
    node = PickledCounter()
    bound = node.tick
    assert bound.__self__ is node and bound.__func__ is cls_tick.__func__

    class FakeNode:
        def setOutput(self, port, value):
            self.written = (port, value)

    fake = FakeNode()
    # Called with an instance and a node, it is the plain function.
    assert cls_tick(node, fake) == NS.SUCCESS and node.count == 1 and fake.written == ("count", 1)
    assert bound(fake) == NS.SUCCESS and node.count == 2
    assert not hasattr(fake, "_PickledCounter_instance")
    with pytest.raises(TypeError):
        cls_tick(node)  # the function itself wants the node
    with pytest.raises(TypeError, match="^PickledCounter: expected a tree node, got NoneType$"):
        cls_tick(None)


def test_subclass_gets_its_own_instances(factory):
    assert PickledSubCounter.tick is not PickledCounter.tick
    assert PickledSubCounter.tick.__func__ is PickledCounter.tick.__func__
    factory.registerSimpleAction("Base", PickledCounter.tick, [])
    factory.registerSimpleAction("Sub", PickledSubCounter.tick, [])
    tree = build(
        factory, '<Sequence><Base count="{a}"/><Sub count="{b}"/><Sub count="{b}"/></Sequence>'
    )
    tree.tickOnce()
    assert tree.GetAllRootBlackboardData() == {"a": 1, "b": 1}


def test_static_ticks_are_left_alone():
    def plain(node):
        return NS.FAILURE

    class Static(SimpleStepNode):
        tick = staticmethod(plain)

    class Callable(SimpleStepNode):
        tick = len  # a builtin does not bind: stays as it is

    assert Static.tick is plain and Static.__dict__["tick"].__func__ is plain
    assert Callable.tick is len


@pytest.mark.parametrize("pickler", [pickle, pytest.importorskip("copy")])
@pytest.mark.parametrize("cls", [case[0] for case in REGISTERED_TICKS], ids=lambda c: c.__name__)
def test_class_ticks_pickle_by_reference(pickler, cls):
    if pickler is pickle:
        again = pickle.loads(pickle.dumps(cls.tick))
    else:
        again = pickler.deepcopy(cls.tick)
    assert again is cls.tick


@pytest.mark.parametrize(
    "cls, owner",
    [
        (PickledCounter, PickledCounter),
        (PickledSubCounter, PickledSubCounter),
        (SimpleStepNode, SimpleStepNode),
        (StepNode, StepNode),
        (HostStep, StepNode),
        (HostControl, ControlNode),
        (StepNodeProtocol, StepNodeProtocol),
    ],
)
def test_class_ticks_pickle_as_their_class_attribute(cls, owner):
    """Stored as getattr(owner, "tick"): no function object in the pickle."""
    data = pickle.dumps(cls.tick)
    assert owner.__name__.encode() in data and b"getattr" in data
    assert pickle.loads(data) is owner.tick


def test_class_ticks_survive_a_spawned_child():
    context = multiprocessing.get_context("spawn")
    registrations = [(("Leaf", cls.tick, []), cls) for cls, _, _ in REGISTERED_TICKS]
    with context.Pool(1) as pool:
        results = pool.starmap(_tick_in_child, registrations)
    for (cls, statuses, data), result in zip(REGISTERED_TICKS, results):
        assert result == (statuses, data, True), cls.__name__


def test_instance_tick_without_node_argument(factory):
    """A tick(self) (as condition nodes have) is called without the node."""

    class Flag(ConditionNode):
        def __init__(self, name, config=None):
            super().__init__(name, config)

        def tick(self):
            return NS.SUCCESS if self.getInput("value") else NS.FAILURE

    factory.registerSimpleAction("Flag", Flag.tick, [])
    tree = build(factory, '<Flag value="{v}"/>')
    tree.SetRootBlackboardData("v", True)
    assert tree.tickOnce() == NS.SUCCESS
    tree.SetRootBlackboardData("v", 0)
    assert tree.tickOnce() == NS.FAILURE
    assert build(factory, '<Flag value="true"/>').tickOnce() == NS.SUCCESS


def test_instance_made_on_first_tick_reports_a_missing_parameter(factory):
    class Needs(SimpleStepNode):
        def __init__(self, name, level):
            self.level = level

        def tick(self, node):
            return NS.SUCCESS

    factory.registerSimpleAction("Needs", Needs.tick, [])
    tree = build(factory, '<Needs name="n1"/>')
    with pytest.raises(
        ValueError,
        match=r"^<Needs> 'n1' \(line 3\): required parameter 'level' of Needs"
        " has no attribute of that name$",
    ):
        tree.tickOnce()
    ok = build(factory, '<Needs level="4"/>')
    assert ok.tickOnce() == NS.SUCCESS
    assert vars(ok.rootNode())["_" + Needs.__qualname__ + "_instance"].level == 4


def test_two_classes_on_one_tree_node_keep_separate_instances(factory):
    class First(SimpleStepNode):
        def tick(self, node):
            self.seen = getattr(self, "seen", 0) + 1
            return Second.tick(node)

    class Second(SimpleStepNode):
        def tick(self, node):
            assert type(self) is Second
            return NS.SUCCESS

    factory.registerSimpleAction("First", First.tick, [])
    tree = build(factory, "<First/>")
    assert tree.tickOnce() == NS.SUCCESS and tree.tickOnce() == NS.SUCCESS
    kinds = sorted(type(v).__name__ for v in vars(tree.rootNode()).values())
    assert kinds == ["First", "Second"]


# ------------------------------------------------------------ building from XML
# Classes shaped like the node library's: constructor parameters from
# attributes, children by parameter or assigned afterwards.


class SeqNode(ControlNode):
    made = []

    def __init__(self, name, children=None, config=None, label="none"):
        super().__init__(name, children, config)
        self.label = label
        self.halted = 0
        SeqNode.made.append(self)

    def tick(self, tree_node):
        self.tree_node = tree_node
        for child in self.children:
            status = child.tick(tree_node)
            if status != NS.SUCCESS:
                return status
        return NS.SUCCESS

    def halt(self):
        self.halted += 1


class IfNode(ControlNode):
    def __init__(self, name, condition, then_node, else_node=None, config=None):
        super().__init__(name, [condition, then_node, else_node], config)
        self.condition, self.then_node, self.else_node = condition, then_node, else_node

    def tick(self, tree_node):
        if self.condition.tick() == NS.SUCCESS:
            return self.then_node.tick()
        return self.else_node.tick() if self.else_node is not None else NS.FAILURE


class WhileNode(ControlNode):
    def __init__(self, name, condition, do_node, config=None):
        super().__init__(name, None, config)
        self.condition, self.do_node = condition, do_node

    def tick(self, tree_node):
        return self.do_node.tick() if self.condition.tick() == NS.SUCCESS else NS.FAILURE


class InvNode(DecoratorNode):
    def tick(self):
        status = self.children[0].tick()
        return {NS.SUCCESS: NS.FAILURE, NS.FAILURE: NS.SUCCESS}.get(status, status)


class Above(ConditionNode):
    made = []

    def __init__(self, name, threshold, config=None):
        if type(config) is not dict and config is not None:
            raise TypeError("config must be a dict")
        super().__init__(name, config)
        self.threshold = threshold
        Above.made.append(self)

    def tick(self):
        return NS.SUCCESS if self.getInput("value") > self.threshold else NS.FAILURE

    @staticmethod
    def providedPorts():
        return [{"name": "value", "type": "any"}]


class Play(StepNode):
    """A leaf that plays a list of statuses, keeping the last one."""

    def __init__(self, name, plan="S", config=None):
        super().__init__(name, config)
        self.plan = [{"S": NS.SUCCESS, "F": NS.FAILURE, "R": NS.RUNNING}[c] for c in plan]
        self.halts = 0

    def tick(self, tree_node):
        return self.plan.pop(0) if len(self.plan) > 1 else self.plan[0]

    def halt(self):
        self.halts += 1


@pytest.fixture
def library(factory):
    for cls in (SeqNode, IfNode, WhileNode, InvNode, Above, Play):
        register_node(factory, cls, cls.__name__)
    SeqNode.made.clear()
    Above.made.clear()
    return factory


def test_library_like_classes_from_xml(library):
    tree = build(
        library,
        """
      <SeqNode name="top" label="7">
        <Above name="check" threshold="2.5" value="{v}"/>
        <IfNode>
          <Above threshold="10" value="3"/>
          <Play plan="F"/>
          <InvNode><Play plan="F"/></InvNode>
        </IfNode>
        <WhileNode><Above threshold="0" value="1"/><Play/></WhileNode>
      </SeqNode>""",
    )
    tree.SetRootBlackboardData("v", 5)
    assert tree.tickOnce() == NS.SUCCESS
    tree.SetRootBlackboardData("v", 2)
    assert tree.tickOnce() == NS.FAILURE

    [top] = SeqNode.made
    assert top.name == "top" and top.label == 7 and type(top.label) is int
    assert [c.name() for c in top.children] == ["check", "IfNode", "WhileNode"]
    assert top.tree_node is tree.rootNode()
    assert vars(tree.rootNode())["_SeqNode_instance"] is top
    check = Above.made[0]
    assert (check.name, check.threshold, check.config) == (
        "check",
        2.5,
        {"threshold": "2.5", "value": "{v}"},
    )
    assert [a.name for a in Above.made] == ["check", "Above", "Above"]
    assert Above.made[1].config is not Above.made[2].config


def test_children_by_parameter_or_assigned(library):
    captured = {}

    class Probe(DecoratorNode):
        def __init__(self, name, config=None):
            super().__init__(name, config)
            captured["during_init"] = hasattr(self, "children")
            captured["node"] = self

        def tick(self):
            return self.children[0].tick()

    register_node(library, Probe, "Probe")
    tree = build(library, '<Probe><Play plan="F"/></Probe>')
    assert captured["during_init"] is False
    assert [c.name() for c in captured["node"].children] == ["Play"]
    assert tree.tickOnce() == NS.FAILURE

    build(library, "<Probe/>")  # no children: nothing assigned
    assert not hasattr(captured["node"], "children")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("3", 3),
        ("-7", -7),
        ("+4", 4),
        ("007", 7),
        ("2.5", 2.5),
        ("-.5", -0.5),
        ("1e3", 1000.0),
        ("true", True),
        ("FALSE", False),
        ("True", True),
        ("abc", "abc"),
        (" 5", " 5"),
        ("1_000", "1_000"),
        ("0x10", "0x10"),
        ("inf", "inf"),
        ("", ""),
        ("12345678901234567890", 12345678901234567890),
    ],
)
def test_constructor_values_are_converted_as_literals(factory, text, expected):
    got = []

    class Takes(SimpleStepNode):
        def __init__(self, operand):
            got.append(operand)

    register_node(factory, Takes, "Takes")
    build(factory, '<Takes operand="%s"/>' % text)
    assert got == [expected] and type(got[0]) is type(expected)


# The end of the error for a blackboard reference given to a constructor parameter.
LITERALS_ONLY = (
    "; constructor parameters take literal values only"
    " (the blackboard is empty while the tree is built)"
)


@pytest.mark.parametrize(
    "body, message",
    [
        (
            '<Above value="1"/>',
            "<Above> 'Above' (line 3): required parameter 'threshold' of Above"
            " has no attribute of that name",
        ),
        (
            '<Above name="a1" threshold="{t}" value="1"/>',
            "<Above> 'a1' (line 3): parameter 'threshold' of Above is given the blackboard"
            ' reference "{t}"' + LITERALS_ONLY,
        ),
        (
            '<Above threshold=" {t} " value="1"/>',
            "<Above> 'Above' (line 3): parameter 'threshold' of Above is given the blackboard"
            ' reference " {t} "' + LITERALS_ONLY,
        ),
        (
            '<Above threshold="{=}" value="1"/>',
            "<Above> 'Above' (line 3): parameter 'threshold' of Above is given the blackboard"
            ' reference "{=}"' + LITERALS_ONLY,
        ),
        (
            '<WhileNode name="w"><Play/></WhileNode>',
            "<WhileNode> 'w' (line 3): parameter 'do_node' of WhileNode needs child 2,"
            " but the element has 1 child",
        ),
        (
            "<IfNode/>",
            "<IfNode> 'IfNode' (line 3): parameter 'condition' of IfNode needs child 1,"
            " but the element has 0 children",
        ),
    ],
)
def test_build_errors_name_element_and_parameter(library, body, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        build(library, body)


class Picky(StepNode):
    """Its constructor checks its argument, as the library's nodes do."""

    raised = []

    def __init__(self, name, size=1, config=None):
        super().__init__(name, config)
        if size == "boom":
            error = KeyboardInterrupt()
        elif type(size) is not int:
            error = TypeError("size must be an int, got " + type(size).__name__)
        elif size < 0:
            error = ValueError("size must not be negative")
        else:
            self.size = size
            return
        Picky.raised.append(error)
        raise error

    def tick(self, node):
        return NS.SUCCESS


class NoChildren(StepNode):
    """Refuses the children assigned after construction."""

    @property
    def children(self):
        return []

    @children.setter
    def children(self, value):
        raise AttributeError("NoChildren takes no children")


class Unreadable(SimpleStepNode):
    __signature__ = "not a signature"  # inspect.signature raises TypeError


@pytest.fixture
def picky(library):
    for cls in (Picky, NoChildren, Unreadable):
        register_node(library, cls, cls.__name__)
    Picky.raised.clear()
    return library


@pytest.mark.parametrize(
    "body, kind, words",
    [
        (
            '<Picky name="p1" size="big"/>',
            TypeError,
            [
                "<Picky> 'p1' (line 3)",
                "constructor of Picky",
                "TypeError: size must be an int, got str",
            ],
        ),
        (
            '<Sequence>\n<AlwaysSuccess/>\n<Picky size="-2"/>\n</Sequence>',
            ValueError,
            ["<Picky> 'Picky' (line 5)", "ValueError: size must not be negative"],
        ),
        (
            '<SeqNode><Play/><NoChildren name="leaf"><Play/></NoChildren></SeqNode>',
            AttributeError,
            ["<NoChildren> 'leaf' (line 3)", "NoChildren takes no children"],
        ),
        # inspect.signature refuses a bad __signature__ with a TypeError before
        # Python 3.12 and a ValueError since, in words of each version's own.
        (
            "<Unreadable/>",
            (TypeError, ValueError),
            ["<Unreadable> 'Unreadable' (line 3)", "constructor parameters of Unreadable"],
        ),
        (
            '<Picky size="%s"/>' % ("9" * 5000),
            ValueError,
            ["<Picky> 'Picky' (line 3)", "parameter 'size' of Picky"],
        ),
    ],
    ids=[
        "type-check",
        "own-value-error",
        "children-setter",
        "unreadable-signature",
        "huge-literal",
    ],
)
def test_errors_raised_while_building_a_class_name_the_element(picky, body, kind, words):
    with pytest.raises(ValueError) as err:
        build(picky, body)
    for word in words:
        assert word in str(err.value)
    original = err.value.__context__
    assert type(original) in (kind if isinstance(kind, tuple) else (kind,))
    assert err.value.__cause__ is None
    if Picky.raised:
        assert original is Picky.raised[0]
    assert build(picky, '<Picky size="2"/>').tickOnce() == NS.SUCCESS


def test_constructor_error_on_first_tick_names_the_element(factory):
    factory.registerSimpleAction("Picky", Picky.tick, [])
    tree = build(factory, '<Picky name="p2" size="x"/>')
    with pytest.raises(ValueError, match=r"<Picky> 'p2' \(line 3\).*size must be an int") as err:
        tree.tickOnce()
    assert err.value.__context__ is Picky.raised[-1]


def test_interrupts_in_a_constructor_are_not_wrapped(picky):
    with pytest.raises(KeyboardInterrupt) as err:
        build(picky, '<Picky size="boom"/>')
    assert err.value is Picky.raised[0]


def test_library_constructor_error_names_the_element(factory):
    from veltrax.nodes.modifier_nodes import RetryNode

    register_node(factory, RetryNode, "RetryNode")
    with pytest.raises(
        ValueError,
        match=r"^<RetryNode> 'r' \(line 3\): the constructor of RetryNode raised TypeError:"
        r" Argument 'max_attempts' has incorrect type \(expected int, got str\)$",
    ) as err:
        build(factory, '<RetryNode name="r" max_attempts="many"><AlwaysSuccess/></RetryNode>')
    assert type(err.value.__context__) is TypeError


def test_halt_is_forwarded_to_the_instance(library):
    tree = build(library, '<SeqNode><Play plan="R"/></SeqNode>')
    assert tree.tickOnce() == NS.RUNNING
    [seq] = SeqNode.made
    tree.reset()
    assert seq.halted == 1
    # The tick callable has halt whether or not the instance does.
    node = tree.rootNode()
    assert InvNode._from_tree(node, []).halt() is None
    tick = Play._from_tree(node, [])
    play = vars(node)["_Play_instance"]
    assert tick.halt() is None and play.halts == 1


def test_from_tree_returns_the_tick_callable(library):
    tree = build(library, '<SeqNode><Above threshold="1" value="5"/></SeqNode>')
    node = tree.rootNode()
    tick = InvNode._from_tree(node, [])
    instance = vars(node)["_InvNode_instance"]
    assert type(instance) is InvNode and instance.name == node.name()
    instance.children = [type("C", (), {"tick": lambda self: NS.FAILURE})()]
    assert tick(node) == NS.SUCCESS  # tick() without the node
    with pytest.raises(
        TypeError,
        match=r"^a node tick takes exactly one argument, the tree node \(0 given\)$",
    ):
        tick()
    with pytest.raises(TypeError, match="^a node tick belongs to one tree and cannot be pickled$"):
        pickle.dumps(tick)
    with pytest.raises(
        TypeError, match=r"^Argument 'children' has incorrect type \(expected list, got tuple\)$"
    ):
        InvNode._from_tree(node, (1, 2))
    with pytest.raises(TypeError, match="^InvNode: expected a tree node, got object$"):
        InvNode._from_tree(object(), [])


def test_constructor_parameters_are_read_once_per_class(library, monkeypatch):
    class Counted(SimpleStepNode):
        def __init__(self, name, size=1):
            self.size = size

    seen = []
    real = inspect.signature

    def spy(obj, *args, **kwargs):
        seen.append(obj)
        return real(obj, *args, **kwargs)

    monkeypatch.setattr(inspect, "signature", spy)
    register_node(library, Counted, "Counted")
    for _ in range(2):
        build(library, '<SeqNode><Counted size="2"/><Counted/><Counted/></SeqNode>')
    assert seen.count(Counted) == 1


def test_class_node_instances_are_collected_with_their_tree(library):
    tree = build(library, '<SeqNode><Above threshold="1" value="{v}"/></SeqNode>')
    tree.SetRootBlackboardData("v", 3)
    tree.tickOnce()
    refs = [weakref.ref(SeqNode.made[0]), weakref.ref(Above.made[0])]
    SeqNode.made.clear()
    Above.made.clear()
    del tree
    gc.collect()
    assert [r() for r in refs] == [None, None]


# ----------------------------------------------------------------- getInput


class Reader(SimpleStepNode):
    ports = [
        {"name": "n", "type": "int"},
        {"name": "s", "type": "string"},
        {"name": "b", "type": "boolean"},
        {"name": "o", "type": "object"},
        {"name": "a", "type": "any", "direction": "input"},
    ]
    last = None

    def tick(self, node):
        Reader.last = self
        return NS.SUCCESS


@pytest.mark.parametrize(
    "port, text, expected",
    [
        ("n", "42", 42),
        ("n", " 7 ", 7),
        ("s", "42", "42"),
        ("s", "true", "true"),
        ("b", "true", True),
        ("b", "0", False),
        ("o", "42", 42),
        ("a", "2.5", 2.5),
        ("u", "42", 42),
        ("u", "TRUE", True),
        ("u", "hello", "hello"),
        ("u", "", ""),
    ],
)
def test_get_input_converts_literals_by_declared_type(factory, port, text, expected):
    factory.registerSimpleAction("Reader", Reader.tick, Reader.ports)
    tree = build(factory, '<Reader %s="%s"/>' % (port, text))
    tree.tickOnce()
    value = Reader.last.getInput(port)
    assert value == expected and type(value) is type(expected)
    assert Reader.last.getInput(port=port) == expected  # and again, from the cache


def test_get_input_reads_references_each_time(factory):
    factory.registerSimpleAction("Reader", Reader.tick, Reader.ports)
    tree = build(factory, '<Reader n="{x}" s="{x}" u="{x}" a=" {y} "/>')
    tree.tickOnce()
    node = Reader.last
    stored = ["42"]
    tree.SetRootBlackboardData("x", stored)
    tree.SetRootBlackboardData("y", "7")
    assert node.getInput("n") is stored and node.getInput("u") is stored
    assert node.getInput("a") == "7"  # the stored object, not converted
    tree.SetRootBlackboardData("x", 5)
    assert node.getInput("s") == 5


def test_get_input_errors_come_from_the_core(factory):
    factory.registerSimpleAction("Reader", Reader.tick, Reader.ports)
    tree = build(factory, '<Reader n="abc" u="{missing}"/>')
    tree.tickOnce()
    for _ in range(2):  # a literal that does not convert is not cached
        with pytest.raises(
            ValueError,
            match="^Reader 'Reader': port 'n' has the value 'abc', which is not an integer$",
        ):
            Reader.last.getInput("n")
    with pytest.raises(
        ValueError, match="^Reader 'Reader': port 'u' refers to the missing entry 'missing'$"
    ):
        Reader.last.getInput("u")
    with pytest.raises(ValueError, match="^Reader 'Reader': port 'absent' is not set$"):
        Reader.last.getInput("absent")
    with pytest.raises(
        TypeError, match=r"^Argument 'port' has incorrect type \(expected str, got int\)$"
    ):
        Reader.last.getInput(1)


def test_get_input_outside_a_tree_reads_config():
    value = object()
    node = Above("check", 1, {"value": value})
    assert node.getInput("value") is value

    def unread(who, port):  # a KeyError shows the repr of its message
        text = f"{who} has no input '{port}': it is not attached to a tree and its config does not hold the port"
        return f"^{re.escape(repr(text))}$"

    with pytest.raises(KeyError, match=unread("node 'check' (Above)", "other")):
        node.getInput("other")
    with pytest.raises(KeyError, match=unread("node 'n' (Above)", "value")):
        Above("n", 1).getInput("value")
    bare = SimpleStepNode.__new__(SimpleStepNode)  # no name, no config at all
    with pytest.raises(KeyError, match=unread("node without name (SimpleStepNode)", "value")):
        bare.getInput("value")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda node: node.getInput(), "missing 1 required positional argument: 'port'"),
        (
            lambda node: node.getInput("value", "other"),
            "takes 2 positional arguments but 3 were given",
        ),
        (lambda node: node.getInput(key="value"), "got an unexpected keyword argument 'key'"),
        (
            lambda node: node.getInput("value", port="value"),
            "got multiple values for argument 'port'",
        ),
        (
            lambda node: SimpleStepNode.getInput(port="value"),
            "missing 1 required positional argument: 'self'",
        ),
    ],
)
def test_get_input_call_errors(call, message):
    node = Above("check", 1, {"value": 5})
    assert node.getInput(port="value") == 5 and SimpleStepNode.getInput(node, "value") == 5
    with pytest.raises(TypeError, match=rf"^getInput\(\) {message}$"):
        call(node)


# --------------------------------------------------------------- signatures


class OwnInit(SimpleStepNode):
    def __init__(self, name, threshold, *, flag=False):
        pass


class Inherits(ControlNode):
    pass


@pytest.mark.parametrize(
    "obj, expected",
    [
        (SimpleStepNode, "(name=None, config=None)"),
        (StepNode, "(name, config=None)"),
        (ConditionNode, "(name, config=None)"),
        (DecoratorNode, "(name, config=None)"),
        (ControlNode, "(name, children=None, config=None)"),
        (Inherits, "(name, children=None, config=None)"),
        (OwnInit, "(name, threshold, *, flag=False)"),
        (SimpleStepNode.tick, "(node)"),
        (StepNode.tick, "(node)"),
        (ConditionNode.tick, "(node)"),
        (DecoratorNode.tick, "(node)"),
        (ControlNode.tick, "(node)"),
        (HostStep.tick, "(node)"),
        (SimpleStepNode.providedPorts, "()"),
        (ConditionNode.providedPorts, "()"),
        (SimpleStepNode._from_tree, "(tree_node, children)"),
        (SimpleStepNode().getInput, "(port)"),
        (SimpleStepNode.getInput, "(self, port)"),
        (StepNode.__init__, "(self, name, config=None)"),
        (register_node, "(factory, node_class, node_name)"),
        (StepNodeProtocol.tick, "(node)"),
        (PickledCounter.tick, "(self, node)"),
        (PickledCounter().tick, "(node)"),
    ],
)
def test_signatures(obj, expected):
    assert str(inspect.signature(obj)) == expected


def _plain_classes():
    import importlib

    names = [
        "veltrax.nodes.step_node",
        "veltrax.nodes.basic_nodes",
        "veltrax.nodes.flow_nodes",
        "veltrax.nodes.modifier_nodes",
        "veltrax.nodes.predicate_nodes",
        "veltrax.engine.serial_engine",
        "veltrax.engine.loop_engine",
    ]
    found = []
    for name in names:
        module = importlib.import_module(name)
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == name and type(value) is type:
                found.append(value)
    return found


@pytest.mark.parametrize("cls", _plain_classes(), ids=lambda c: c.__name__)
def test_class_doc_is_prose_and_signature_still_reads(cls):
    doc = cls.__doc__
    assert doc and not doc.startswith(cls.__name__ + "(") and "\n--\n" not in doc
    text = cls.__text_signature__
    assert text and str(inspect.signature(cls)) == text
    import pydoc

    assert "\n--\n" not in pydoc.plain(pydoc.render_doc(cls))
