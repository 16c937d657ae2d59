"""SerialEngine: one tree ticked in the caller's thread."""

import inspect
import os
import pathlib
import re

import pytest

from helpers import NO_TREE, Scripted, arg_error, assert_needs_loguru, tree_xml
from veltrax.core import NodeStatus
from veltrax.engine import serial_engine
from veltrax.engine.serial_engine import SerialEngine
from veltrax.nodes.step_node import (
    ConditionNode,
    ControlNode,
    DecoratorNode,
    SimpleStepNode,
    StepNode,
    register_node,
)

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING

ALWAYS_SUCCESS = tree_xml("<AlwaysSuccess/>")


@pytest.fixture
def engine():
    return SerialEngine()


def scripted_engine(statuses):
    engine = SerialEngine()
    script = Scripted(*statuses)
    engine.register_action_behavior("Scripted", script, [])
    engine.create_tree_from_text(tree_xml("<Scripted/>"))
    return engine, script


class RecordingFactory:
    """Stands in for the core factory and records registrations."""

    def __init__(self):
        self.calls = []

    def registerSimpleAction(self, *args):
        self.calls.append(args)
        return "ignored"


# ---------------------------------------------------------------- construction


def test_new_engine_has_its_own_factory_and_no_tree(logs):
    a, b = SerialEngine(), SerialEngine()
    assert list(vars(a)) == ["factory", "tree"]
    assert a.tree is None
    assert isinstance(a.factory, serial_engine.BehaviorTreeFactory)
    assert a.factory is not b.factory
    assert logs == ["INFO|初始化顺序引擎"] * 2


def test_module_surface():
    assert serial_engine.__all__ == ["SerialEngine"]
    assert SerialEngine.__module__ == "veltrax.engine.serial_engine"
    assert SerialEngine.__bases__ == (object,)
    assert str(inspect.signature(SerialEngine)) == "()"
    assert str(inspect.signature(SerialEngine.register_action_class)) == (
        "(self, action_class, action_id=None)"
    )
    assert str(inspect.signature(SerialEngine().tick_n_times)) == "(n)"


def test_module_cannot_load_without_loguru():
    assert_needs_loguru("veltrax.engine.serial_engine")


# ---------------------------------------------------------------- no tree yet

NEEDS_TREE = [
    ("get_tree", ()),
    ("reset_tree", ()),
    ("get_tree_status", ()),
    ("tick_once", ()),
    ("tick_until_failure", ()),
    ("tick_until_success", ()),
    ("tick_n_times", (1,)),
    ("get_blackboard_data", ("k",)),
    ("set_blackboard_data", ("k", 1)),
    ("get_all_blackboard_data", ()),
]


@pytest.mark.parametrize("operation, args", NEEDS_TREE)
def test_operations_without_a_tree_log_and_raise_runtime_error(engine, logs, operation, args):
    logs.clear()
    with pytest.raises(RuntimeError) as info:
        getattr(engine, operation)(*args)
    assert type(info.value) is RuntimeError
    assert str(info.value) == NO_TREE
    assert logs == ["ERROR|" + NO_TREE]


class FalsyTree:
    """A tree object whose truth value is False: it still counts as a tree."""

    def __bool__(self):
        return False

    def tickOnce(self):
        return NodeStatus.SUCCESS


def test_only_none_counts_as_no_tree(engine):
    engine.tree = FalsyTree()
    assert engine.tick_once() == S


# ---------------------------------------------------------------- argument checks


class Plain:
    pass


BAD_ARGUMENTS = [
    ("tick_n_times", ("3",), arg_error("n", "int", "str")),
    ("tick_n_times", (True,), arg_error("n", "int", "bool")),
    ("tick_n_times", (None,), arg_error("n", "int", "NoneType")),
    ("get_blackboard_data", (5,), arg_error("key", "str", "int")),
    ("get_blackboard_data", (None,), arg_error("key", "str", "NoneType")),
    ("set_blackboard_data", (None, 1), arg_error("key", "str", "NoneType")),
    ("create_tree_from_text", (None,), arg_error("xml_text", "str", "NoneType")),
    ("create_tree_from_text", (b"<root/>",), arg_error("xml_text", "str", "bytes")),
    ("create_tree_from_file", (None,), arg_error("file_path", "str", "NoneType")),
    ("create_tree_from_file", (pathlib.Path("/tmp"),), arg_error("file_path", "str", "PosixPath")),
    ("register_action_behavior", (None, print, []), arg_error("action_id", "str", "NoneType")),
    ("register_action_behavior", ("A", print, ()), arg_error("ports_list", "list", "tuple")),
    ("register_action_behavior", ("A", print, None), arg_error("ports_list", "list", "NoneType")),
    # The identifier is tested before the class, even when the class is wrong too.
    ("register_action_class", (Plain, 5), arg_error("action_id", "str", "int")),
]


@pytest.mark.parametrize("operation, args, message", BAD_ARGUMENTS)
def test_arguments_are_tested_first_without_a_log(engine, logs, operation, args, message):
    engine.factory = RecordingFactory()
    logs.clear()
    with pytest.raises(TypeError) as info:
        getattr(engine, operation)(*args)
    assert str(info.value) == message
    assert logs == []
    assert engine.factory.calls == []


def test_arguments_by_keyword(engine):
    engine.create_tree_from_text(xml_text=ALWAYS_SUCCESS)
    engine.set_blackboard_data(key="k", value=None)
    assert engine.get_blackboard_data(key="k") is None
    assert engine.tick_n_times(n=2) == [S, S]


# ---------------------------------------------------------------- ticking


@pytest.mark.parametrize(
    "statuses, operation, result",
    [
        ([R, R, S], "tick_until_success", 2),
        ([S], "tick_until_success", 0),
        ([F, R, F, S], "tick_until_success", 3),
        ([R, S, F], "tick_until_failure", 2),
        ([F], "tick_until_failure", 0),
        ([S, S, R, F], "tick_until_failure", 3),
    ],
)
def test_tick_loops_count_the_ticks_before_the_awaited_status(statuses, operation, result):
    engine, script = scripted_engine(statuses)
    assert getattr(engine, operation)() == result
    assert script.ticks == len(statuses)


def test_tick_n_times_returns_each_status_in_order():
    engine, script = scripted_engine([R, F, S])
    assert engine.tick_n_times(3) == [R, F, S]
    assert script.ticks == 3


@pytest.mark.parametrize("n", [0, -2])
def test_tick_n_times_without_ticks(n):
    engine, script = scripted_engine([])
    assert engine.tick_n_times(n) == []
    assert script.ticks == 0


def test_tick_once_returns_the_core_status():
    engine, script = scripted_engine([R])
    assert engine.tick_once() is R
    assert engine.get_tree_status()["is_running"] is True


@pytest.mark.parametrize(
    "operation, args",
    [
        ("tick_once", ()),
        ("tick_until_success", ()),
        ("tick_until_failure", ()),
        ("tick_n_times", (5,)),
    ],
)
def test_an_error_of_a_tick_passes_unchanged(logs, operation, args):
    error = LookupError("tick broke")
    calls = []

    def tick(node):
        calls.append(1)
        if len(calls) == 3 or operation == "tick_once":
            raise error
        return R

    engine = SerialEngine()
    engine.register_action_behavior("Breaks", tick, [])
    engine.create_tree_from_text(tree_xml("<Breaks/>"))
    logs.clear()
    with pytest.raises(LookupError) as info:
        getattr(engine, operation)(*args)
    assert info.value is error
    assert logs == []


# ---------------------------------------------------------------- subclasses


class CountingEngine(SerialEngine):
    """Overrides tick_once; the tick loops must use the override."""

    def __init__(self, statuses):
        super().__init__()
        self.statuses = list(statuses)
        self.ticks = 0
        self.tree = object()  # any object but None passes the existence check

    def tick_once(self):
        self.ticks += 1
        return self.statuses.pop(0)


def test_tick_loops_go_through_the_engines_own_tick_once():
    engine = CountingEngine([R, F, S, R, F, R, S])
    assert engine.tick_until_success() == 2
    assert engine.tick_until_failure() == 1
    assert engine.tick_n_times(2) == [R, S]
    assert engine.ticks == 7


def test_operations_go_through_the_engines_own_existence_check():
    class Strict(SerialEngine):
        def _check_tree_exists(self):
            raise RuntimeError("custom check")

    engine = Strict()
    engine.create_tree_from_text(ALWAYS_SUCCESS)
    for operation, args in NEEDS_TREE:
        with pytest.raises(RuntimeError, match="custom check"):
            getattr(engine, operation)(*args)


def test_operations_use_an_existence_check_set_on_the_instance():
    engine = SerialEngine()
    engine.create_tree_from_text(ALWAYS_SUCCESS)
    calls = []

    def check():
        calls.append(1)
        raise RuntimeError("instance check")

    engine._check_tree_exists = check
    for operation, args in NEEDS_TREE:
        with pytest.raises(RuntimeError, match="instance check"):
            getattr(engine, operation)(*args)
    assert len(calls) == len(NEEDS_TREE)


def test_operations_read_the_tree_through_a_property_of_a_subclass():
    reads = []

    class Derived(SerialEngine):
        @property
        def tree(self):
            reads.append(1)
            return self._inner

        @tree.setter
        def tree(self, value):
            self._inner = value

    engine = Derived()
    engine.create_tree_from_text(ALWAYS_SUCCESS)
    engine.set_blackboard_data("k", 5)
    assert engine.get_blackboard_data("k") == 5
    assert engine.get_tree_status() == {
        "is_running": False,
        "root_node": "AlwaysSuccess",
        "node_count": 1,
    }
    reads.clear()
    assert engine.tick_once() == S
    assert len(reads) == 2  # once by the existence check, once for the tick


@pytest.mark.parametrize(
    "operation, args",
    [
        ("tick_once", ()),
        ("get_tree_status", ()),
        ("get_blackboard_data", ("k",)),
        ("set_blackboard_data", ("k", 1)),
    ],
)
def test_a_missing_tree_is_logged_by_the_existence_check(operation, args):
    from loguru import logger

    records = []
    sink = logger.add(
        lambda m: records.append((m.record["function"], m.record["message"])),
        filter="veltrax",
        format="{message}",
    )
    try:
        engine = SerialEngine()
        records.clear()
        with pytest.raises(RuntimeError, match="行为树未创建"):
            getattr(engine, operation)(*args)
    finally:
        logger.remove(sink)
    assert records == [("_check_tree_exists", "行为树未创建，请先创建行为树")]


@pytest.mark.parametrize(
    "operation, args, kwargs, message",
    [
        ("tick_once", (1,), {}, "tick_once() takes 1 positional argument but 2 were given"),
        (
            "get_tree_status",
            (),
            {"x": 1},
            "get_tree_status() got an unexpected keyword argument 'x'",
        ),
        (
            "get_blackboard_data",
            (),
            {},
            "get_blackboard_data() missing 1 required positional argument: 'key'",
        ),
        (
            "set_blackboard_data",
            ("k",),
            {},
            "set_blackboard_data() missing 1 required positional argument: 'value'",
        ),
        (
            "set_blackboard_data",
            ("k", 1),
            {"key": "k"},
            "set_blackboard_data() got multiple values for argument 'key'",
        ),
    ],
)
def test_wrong_argument_counts_are_refused_as_for_every_method(
    engine, operation, args, kwargs, message
):
    with pytest.raises(TypeError) as info:
        getattr(engine, operation)(*args, **kwargs)
    assert str(info.value) == message


def test_register_action_class_goes_through_the_engines_own_register_action_behavior(logs):
    received = []

    class Recording(SerialEngine):
        def register_action_behavior(self, action_id, tick_functor, ports_list):
            received.append((action_id, tick_functor, ports_list))

    class Hello(SimpleStepNode):
        ports = [{"name": "who", "type": "string"}]

        @staticmethod
        def tick(node):
            return NodeStatus.SUCCESS

    engine = Recording()
    logs.clear()
    assert engine.register_action_class(Hello) is None
    assert received == [("Hello", Hello.tick, Hello.ports)]
    assert received[0][2] is Hello.ports
    assert logs == []  # the override wrote no line, and the class registration writes none


def test_create_tree_from_file_goes_through_the_engines_own_create_tree_from_text(tmp_path):
    texts = []

    class Recording(SerialEngine):
        def create_tree_from_text(self, xml_text):
            texts.append(xml_text)
            return "made"

    path = tmp_path / "tree.xml"
    path.write_text(ALWAYS_SUCCESS, encoding="utf-8")
    engine = Recording()
    assert engine.create_tree_from_file(str(path)) == "made"
    assert texts == [ALWAYS_SUCCESS]


# ---------------------------------------------------------------- loading from text


def test_create_tree_from_text_stores_and_returns_the_tree(engine, logs):
    logs.clear()
    tree = engine.create_tree_from_text(ALWAYS_SUCCESS)
    assert tree is engine.tree is engine.get_tree()
    assert logs == ["INFO|从XML文本创建行为树"]


def test_rejected_text_keeps_the_previous_tree(logs):
    engine, script = scripted_engine([S, S])
    previous = engine.tree
    logs.clear()
    with pytest.raises(
        ValueError, match=r"^<NoSuchNode> \(line 1\): unknown node kind 'NoSuchNode'$"
    ):
        engine.create_tree_from_text(tree_xml("<NoSuchNode/>"))
    assert logs == ["INFO|从XML文本创建行为树"]
    assert engine.tree is previous
    assert engine.tick_once() == S


def test_rejected_text_on_a_new_engine_leaves_no_tree(engine):
    # the parser's own description of the fault, then the line
    with pytest.raises(ValueError, match=r"^malformed XML: .+ \(line 1\)$"):
        engine.create_tree_from_text("<not a tree")
    assert engine.tree is None


def test_a_second_load_replaces_the_first_tree():
    engine, first = scripted_engine([R, R])
    second = Scripted(F, F)
    engine.register_action_behavior("Second", second, [])
    old = engine.tree
    new = engine.create_tree_from_text(tree_xml("<Second/>"))
    assert new is not old and engine.get_tree() is new
    assert engine.tick_n_times(2) == [F, F]
    assert (first.ticks, second.ticks) == (0, 2)


# ---------------------------------------------------------------- loading from a file


def write(tmp_path, data, name="tree.xml"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def test_file_with_a_valid_tree(engine, logs, tmp_path):
    path = write(tmp_path, ALWAYS_SUCCESS.encode())
    logs.clear()
    tree = engine.create_tree_from_file(path)
    assert tree is engine.get_tree()
    assert logs == ["INFO|从文件创建行为树: " + path, "INFO|从XML文本创建行为树"]
    assert engine.tick_once() == S


@pytest.mark.parametrize(
    "path", ["/no/such/dir/tree.xml", "", "bad\0path", "/no/such/{x}\udcff.xml"]
)
def test_missing_file(engine, logs, path):
    engine.create_tree_from_text(ALWAYS_SUCCESS)
    tree = engine.tree
    logs.clear()
    with pytest.raises(FileNotFoundError) as info:
        engine.create_tree_from_file(path)
    message = "行为树XML文件不存在: " + path
    assert type(info.value) is FileNotFoundError
    assert str(info.value) == message
    assert logs == ["ERROR|" + message]
    assert engine.tree is tree


def test_directory_gives_a_mapped_io_error(engine, logs, tmp_path):
    path = str(tmp_path)
    with pytest.raises(IOError) as info:
        engine.create_tree_from_file(path)
    error = info.value
    assert type(error) is OSError
    assert isinstance(error.__context__, IsADirectoryError)
    assert error.__cause__ is None and not error.__suppress_context__
    message = "读取行为树XML文件失败: " + path + ", 错误: " + str(error.__context__)
    assert str(error) == message
    assert logs[-1] == "ERROR|" + message
    assert engine.tree is None


def test_file_that_vanishes_after_the_existence_test(engine, logs, tmp_path, monkeypatch):
    path = str(tmp_path / "gone.xml")
    monkeypatch.setattr(os.path, "exists", lambda p: True)
    with pytest.raises(IOError) as info:
        engine.create_tree_from_file(path)
    assert type(info.value) is OSError
    assert type(info.value.__context__) is FileNotFoundError
    assert str(info.value).startswith("读取行为树XML文件失败: " + path + ", 错误: [Errno 2]")
    assert [line.split("|")[0] for line in logs[-1:]] == ["ERROR"]


def test_os_error_while_loading_the_text_is_mapped_too(tmp_path, logs):
    class Broken(SerialEngine):
        def create_tree_from_text(self, xml_text):
            raise PermissionError("no access")

    path = write(tmp_path, ALWAYS_SUCCESS.encode())
    with pytest.raises(IOError) as info:
        Broken().create_tree_from_file(path)
    assert str(info.value) == "读取行为树XML文件失败: " + path + ", 错误: no access"
    assert isinstance(info.value.__context__, PermissionError)


def test_file_that_is_not_utf8(engine, logs, tmp_path):
    path = write(tmp_path, b'<root BTCPP_format="4">\xff\xfe</root>')
    logs.clear()
    with pytest.raises(UnicodeDecodeError):
        engine.create_tree_from_file(path)
    assert logs == []
    assert engine.tree is None


def test_file_that_does_not_parse(engine, logs, tmp_path):
    path = write(tmp_path, tree_xml("<Unknown/>").encode())
    logs.clear()
    with pytest.raises(ValueError, match=r"^<Unknown> \(line 1\): unknown node kind 'Unknown'$"):
        engine.create_tree_from_file(path)
    assert logs == ["INFO|从文件创建行为树: " + path, "INFO|从XML文本创建行为树"]
    assert engine.tree is None


@pytest.mark.parametrize(
    "data, expected_text",
    [
        # Text mode: CR LF and lone CR reach the core as LF.
        (ALWAYS_SUCCESS.replace("><", ">\r\n<").encode(), ALWAYS_SUCCESS.replace("><", ">\n<")),
        (ALWAYS_SUCCESS.replace("><", ">\r<").encode(), ALWAYS_SUCCESS.replace("><", ">\n<")),
        # A byte-order mark is handed on as it is; the core accepts it.
        (b"\xef\xbb\xbf" + ALWAYS_SUCCESS.encode(), "\ufeff" + ALWAYS_SUCCESS),
        # Non-ASCII text survives the round trip.
        (
            tree_xml('<AlwaysSuccess name="成功"/>').encode(),
            tree_xml('<AlwaysSuccess name="成功"/>'),
        ),
    ],
    ids=["crlf", "cr", "bom", "utf8"],
)
def test_file_text_as_read(tmp_path, data, expected_text):
    texts = []

    class Recording(SerialEngine):
        def create_tree_from_text(self, xml_text):
            texts.append(xml_text)
            return super().create_tree_from_text(xml_text)

    engine = Recording()
    engine.create_tree_from_file(write(tmp_path, data))
    assert texts == [expected_text]
    assert engine.tick_once() == S


def test_path_with_braces_is_logged_as_it_is(engine, logs, tmp_path):
    path = write(tmp_path, ALWAYS_SUCCESS.encode(), name="{tree}.xml")
    logs.clear()
    engine.create_tree_from_file(path)
    assert logs[0] == "INFO|从文件创建行为树: " + path


# ---------------------------------------------------------------- reset and status


def test_reset_tree(logs):
    engine, _ = scripted_engine([R])
    engine.tick_once()
    logs.clear()
    assert engine.reset_tree() is None
    assert logs == ["INFO|行为树已重置"]
    assert engine.get_tree_status()["is_running"] is False


def test_tree_status_record():
    engine = SerialEngine()
    engine.create_tree_from_text(
        tree_xml('<Sequence name="top"><AlwaysSuccess/><AlwaysSuccess/></Sequence>')
    )
    first = engine.get_tree_status()
    assert list(first.items()) == [("is_running", False), ("root_node", "top"), ("node_count", 3)]
    first["node_count"] = 99
    second = engine.get_tree_status()
    assert second is not first and second["node_count"] == 3


class FailingStatusTree:
    def isRunning(self):
        return True

    def rootNode(self):
        raise OSError("core gone")


def test_tree_status_error_passes_unchanged(engine, logs):
    engine.tree = FailingStatusTree()
    logs.clear()
    with pytest.raises(OSError, match="core gone"):
        engine.get_tree_status()
    assert logs == []


# ---------------------------------------------------------------- root blackboard


class StandInTree:
    """A tree whose blackboard calls do what the test asks."""

    def __init__(self, get=None, set=None, get_all=None):
        self._get, self._set, self._get_all = get, set, get_all

    def GetRootBlackboardData(self, key):
        return self._get(key)

    def SetRootBlackboardData(self, key, value):
        return self._set(key, value)

    def GetAllRootBlackboardData(self):
        return self._get_all()


def test_blackboard_round_trip(engine, logs):
    engine.create_tree_from_text(ALWAYS_SUCCESS)
    value = object()
    logs.clear()
    assert engine.set_blackboard_data("k", value) is None
    assert engine.get_blackboard_data("k") is value
    engine.set_blackboard_data("n", None)
    assert engine.get_blackboard_data("n") is None
    assert engine.get_all_blackboard_data() == {"k": value, "n": None}
    assert logs == ["INFO|设置黑板数据: k", "INFO|设置黑板数据: n"]


def test_failed_read_becomes_a_key_error_with_context(engine, logs):
    engine.create_tree_from_text(ALWAYS_SUCCESS)
    logs.clear()
    with pytest.raises(KeyError) as info:
        engine.get_blackboard_data("missing {key}")
    error = info.value
    assert type(error) is KeyError
    message = error.args[0]
    assert message == "获取黑板数据失败: missing {key}, 错误: " + str(error.__context__)
    assert isinstance(error.__context__, Exception) and error.__context__ is not error
    assert error.__cause__ is None and not error.__suppress_context__
    assert logs == ["ERROR|" + message]


def test_any_ordinary_read_error_is_mapped(engine, logs):
    def get(key):
        raise ZeroDivisionError("boom")

    engine.tree = StandInTree(get=get)
    with pytest.raises(KeyError) as info:
        engine.get_blackboard_data("k")
    assert info.value.args == ("获取黑板数据失败: k, 错误: boom",)
    assert type(info.value.__context__) is ZeroDivisionError


def test_interruption_during_a_read_is_not_mapped(engine, logs):
    def get(key):
        raise KeyboardInterrupt

    engine.tree = StandInTree(get=get)
    logs.clear()
    with pytest.raises(KeyboardInterrupt):
        engine.get_blackboard_data("k")
    assert logs == []


def test_set_logs_only_after_the_write(engine, logs):
    seen = []
    engine.tree = StandInTree(set=lambda k, v: seen.append((k, v, list(logs))))
    logs.clear()
    engine.set_blackboard_data("k", 7)
    assert seen == [("k", 7, [])]
    assert logs == ["INFO|设置黑板数据: k"]


def test_failed_write_reraises_the_core_error_itself(engine, logs):
    error = ValueError("read only")

    def set_(key, value):
        raise error

    engine.tree = StandInTree(set=set_)
    logs.clear()
    with pytest.raises(ValueError) as info:
        engine.set_blackboard_data("k", 1)
    assert info.value is error
    assert logs == ["ERROR|设置黑板数据失败: k, 错误: read only"]


# A type whose name is longer in bytes than in characters and one whose name
# is over 200 characters.
WIDE = type("a" + "é" * 150, (), {})
LONG = type("é" * 250, (), {})


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "result, message",
    [
        ([1, 2], "Expected dict, got list"),
        (DictSubclass(), "Expected dict, got DictSubclass"),
        ("text", "Expected dict, got str"),
        (WIDE(), "Expected dict, got " + WIDE.__name__),
        (LONG(), "Expected dict, got " + "é" * 200),
    ],
)
def test_get_all_with_a_wrong_result(engine, logs, result, message):
    engine.tree = StandInTree(get_all=lambda: result)
    logs.clear()
    with pytest.raises(TypeError) as info:
        engine.get_all_blackboard_data()
    assert str(info.value) == message
    assert logs == ["ERROR|获取所有黑板数据失败, 错误: " + message]


def test_get_all_hands_back_the_core_result_itself(engine, logs):
    mapping = {"a": 1}
    engine.tree = StandInTree(get_all=lambda: mapping)
    assert engine.get_all_blackboard_data() is mapping
    engine.tree = StandInTree(get_all=lambda: None)
    logs.clear()
    assert engine.get_all_blackboard_data() is None
    assert logs == []


def test_get_all_error_is_reraised(engine, logs):
    error = RuntimeError("core failed")

    def get_all():
        raise error

    engine.tree = StandInTree(get_all=get_all)
    with pytest.raises(RuntimeError) as info:
        engine.get_all_blackboard_data()
    assert info.value is error
    assert logs[-1] == "ERROR|获取所有黑板数据失败, 错误: core failed"


# ---------------------------------------------------------------- registration


class Hello(SimpleStepNode):
    ports = [{"name": "who", "type": "string", "direction": "input", "description": "who"}]

    @staticmethod
    def tick(node):
        node.setOutput("greeting", "hello " + node.getInputString("who", "world"))
        return NodeStatus.SUCCESS


class Bare(SimpleStepNode):
    pass


class NoneTuplePorts(SimpleStepNode):
    ports = None


class TuplePorts(SimpleStepNode):
    ports = ({"name": "x", "type": "int"},)


@pytest.mark.parametrize(
    "cls, action_id, expected_id, tick, ports",
    [
        (Hello, None, "Hello", Hello.tick, Hello.ports),
        (Hello, "Greeter", "Greeter", Hello.tick, Hello.ports),
        (Hello, "", "", Hello.tick, Hello.ports),
        (Bare, None, "Bare", SimpleStepNode.tick, SimpleStepNode.ports),
        (SimpleStepNode, None, "SimpleStepNode", SimpleStepNode.tick, SimpleStepNode.ports),
        (ControlNode, None, "ControlNode", ControlNode.tick, SimpleStepNode.ports),
    ],
)
def test_register_action_class_hands_on_the_class_attributes(
    engine, logs, cls, action_id, expected_id, tick, ports
):
    engine.factory = RecordingFactory()
    logs.clear()
    assert engine.register_action_class(cls, action_id) is None
    assert len(engine.factory.calls) == 1
    got_id, got_tick, got_ports = engine.factory.calls[0]
    assert got_id == expected_id
    assert got_tick is tick
    assert got_ports is ports  # the list itself, never a copy
    assert logs == ["INFO|注册动作节点: " + expected_id]


def test_class_without_ports_attribute_gets_a_new_empty_list(engine):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "ports":
                raise AttributeError(name)
            return super().__getattribute__(name)

    class NoPorts(SimpleStepNode, metaclass=Meta):
        pass

    engine.factory = RecordingFactory()
    engine.register_action_class(NoPorts)
    ports = engine.factory.calls[0][2]
    assert ports == [] and ports is not SimpleStepNode.ports


def test_class_whose_ports_cannot_be_read_fails_unchanged(engine):
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "ports":
                raise LookupError("ports unavailable")
            return super().__getattribute__(name)

    class Broken(SimpleStepNode, metaclass=Meta):
        pass

    engine.factory = RecordingFactory()
    with pytest.raises(LookupError, match="^ports unavailable$"):
        engine.register_action_class(Broken)
    assert engine.factory.calls == []


@pytest.mark.parametrize("cls, got", [(NoneTuplePorts, "NoneType"), (TuplePorts, "tuple")])
def test_class_with_ports_that_are_not_a_list(engine, logs, cls, got):
    engine.factory = RecordingFactory()
    logs.clear()
    with pytest.raises(TypeError) as info:
        engine.register_action_class(cls)
    assert str(info.value) == arg_error("ports_list", "list", got)
    assert logs == [] and engine.factory.calls == []


def test_class_not_derived_from_simple_step_node(engine, logs):
    engine.factory = RecordingFactory()
    logs.clear()
    with pytest.raises(TypeError) as info:
        engine.register_action_class(Plain, "Whatever")
    message = "节点类 Plain 必须继承自SimpleStepNode"
    assert str(info.value) == message
    assert logs == ["ERROR|" + message]
    assert engine.factory.calls == []


@pytest.mark.parametrize("value", [5, "Hello", Hello()])
def test_value_that_is_not_a_class(engine, logs, value):
    logs.clear()
    with pytest.raises(TypeError) as info:
        engine.register_action_class(value)
    assert "必须继承自SimpleStepNode" not in str(info.value)
    assert logs == []


def test_register_action_behavior_passes_everything_unchanged(engine, logs):
    engine.factory = RecordingFactory()
    ports = [{"name": "x", "type": "int"}]
    logs.clear()
    assert engine.register_action_behavior("A", None, ports) is None
    assert engine.factory.calls == [("A", None, ports)]
    assert engine.factory.calls[0][2] is ports
    assert logs == ["INFO|注册动作节点: A"]


def test_core_refusal_of_a_registration_passes_after_the_info_line(engine, logs):
    logs.clear()
    with pytest.raises(
        ValueError,
        match="^cannot register the simple action: 'Sequence' is the name of a built-in node$",
    ):
        engine.register_action_behavior("Sequence", Hello.tick, [])
    assert logs == ["INFO|注册动作节点: Sequence"]


def test_registered_class_runs_in_a_tree(engine):
    engine.register_action_class(Hello)
    engine.create_tree_from_text(tree_xml('<Hello who="{user}" greeting="{out}"/>'))
    engine.set_blackboard_data("user", "Ada")
    assert engine.tick_once() == S
    assert engine.get_blackboard_data("out") == "hello Ada"


class Counter(SimpleStepNode):
    """An instance tick: each node of a tree keeps its own count."""

    ports = [{"name": "count", "type": "int", "direction": "output"}]

    def __init__(self):
        self.count = 0

    def tick(self, node):
        self.count += 1
        node.setOutput("count", self.count)
        return NodeStatus.SUCCESS


def test_instance_tick_keeps_state_per_node(engine):
    engine.register_action_class(Counter)
    engine.create_tree_from_text(
        tree_xml(
            '<Sequence><Counter name="a" count="{a}"/><Counter name="b" count="{b}"/>'
            '<Counter name="c" count="{c}"/></Sequence>'
        )
    )
    assert engine.tick_n_times(3) == [S, S, S]
    assert [engine.get_blackboard_data(k) for k in "abc"] == [3, 3, 3]
    # A second tree of the same factory starts from fresh instances.
    engine.create_tree_from_text(tree_xml('<Counter count="{a}"/>'))
    engine.tick_once()
    assert engine.get_blackboard_data("a") == 1


def test_register_node_with_classes_of_every_role():
    class AllOf(ControlNode):
        def tick(self, tree_node):
            for child in self.children:
                status = child.tick(tree_node)
                if status != NodeStatus.SUCCESS:
                    return status
            return NodeStatus.SUCCESS

    class Negate(DecoratorNode):
        def tick(self):
            status = self.children[0].tick()
            if status == NodeStatus.SUCCESS:
                return NodeStatus.FAILURE
            if status == NodeStatus.FAILURE:
                return NodeStatus.SUCCESS
            return status

    class IsPositive(ConditionNode):
        def tick(self):
            return NodeStatus.SUCCESS if self.getInput("value") > 0 else NodeStatus.FAILURE

    class Mark(StepNode):
        def tick(self, tree_node):
            tree_node.setOutput("done", True)
            return NodeStatus.SUCCESS

    engine = SerialEngine()
    for cls in (AllOf, Negate, IsPositive, Mark):
        register_node(engine.factory, cls, cls.__name__)
    engine.create_tree_from_text(
        tree_xml(
            '<AllOf><IsPositive value="{x}"/><Negate><IsPositive value="{y}"/></Negate>'
            '<Mark done="{done}"/></AllOf>'
        )
    )
    engine.set_blackboard_data("x", 1)
    engine.set_blackboard_data("y", 5)
    assert engine.tick_once() == F
    engine.set_blackboard_data("y", -5)
    assert engine.tick_once() == S
    assert engine.get_blackboard_data("done") is True
    engine.set_blackboard_data("x", 0)
    assert engine.tick_once() == F


def _argument_calls():
    from collections import OrderedDict

    from veltrax.core import BehaviorTreeFactory
    from veltrax.nodes.predicate_nodes import IsTrueNode
    from veltrax.nodes.step_node import register_node

    return OrderedDict, [
        ("xml_text", lambda v: BehaviorTreeFactory().createTreeFromText(v)),
        ("xml_text", lambda v: SerialEngine().create_tree_from_text(v)),
        ("node_name", lambda v: register_node(BehaviorTreeFactory(), object, v)),
        ("name", lambda v: IsTrueNode(v)),
    ]


@pytest.mark.parametrize("case", range(4))
def test_argument_type_messages_are_one_form_in_every_module(case):
    ordered_dict, calls = _argument_calls()
    name, call = calls[case]
    for value, got in [
        (ordered_dict(), "collections.OrderedDict"),
        (WIDE(), WIDE.__name__),
        (LONG(), "é" * 200),
    ]:
        with pytest.raises(TypeError) as info:
            call(value)
        assert str(info.value) == arg_error(name, "str", got)


def test_log_records_name_this_module_and_the_operation():
    from loguru import logger

    records = []
    sink = logger.add(
        lambda m: records.append(
            (m.record["name"], m.record["function"], m.record["level"].name, m.record["message"])
        ),
        filter="veltrax",
        format="{message}",
    )
    try:
        engine = SerialEngine()
        engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
        message = "获取黑板数据失败: missing, 错误: 'missing'"
        with pytest.raises(KeyError, match=f"^{re.escape(repr(message))}$"):  # shown as its repr
            engine.get_blackboard_data("missing")
        logger.disable("veltrax")
        try:
            engine.reset_tree()
        finally:
            logger.enable("veltrax")
    finally:
        logger.remove(sink)
    name = "veltrax.engine.serial_engine"
    assert records == [
        (name, "__init__", "INFO", "初始化顺序引擎"),
        (name, "create_tree_from_text", "INFO", "从XML文本创建行为树"),
        (name, "get_blackboard_data", "ERROR", "获取黑板数据失败: missing, 错误: 'missing'"),
    ]
