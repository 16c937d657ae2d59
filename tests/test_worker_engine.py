"""WorkerEngine: many trees, each built and served by a worker thread of its own."""

import gc
import inspect
import itertools
import re
import signal
import sys
import textwrap
import threading
import time

import pytest
from loguru import logger

from helpers import (
    HANG,
    Scripted,
    arg_error,
    assert_needs_loguru,
    run_mypy,
    tree_xml,
    wait_until,
    within,
)
from veltrax.core import NodeStatus
from veltrax.engine import worker_engine
from veltrax.engine.serial_engine import SerialEngine
from veltrax.engine.worker_engine import WorkerEngine
from veltrax.nodes.step_node import SimpleStepNode

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING

ENDED = "行为树线程已结束"


# A test that hangs ends the run with every thread's stack after this long.
WATCHDOG = 120
# The engines fixture makes these.
make_engine = WorkerEngine


def failed(tree_id, command, message):
    """The caller's error text for a command that failed."""
    return f"行为树 {tree_id} 执行命令 {command} 失败: {message}"


def with_tree(engine, tick, tree_id=None, action="Act", body=None):
    """Registers `tick` as `action`, creates a tree of that one action and
    waits until it is built (its first command has been served)."""
    engine.register_action_behavior(action, tick, [])
    tree_id = engine.create_tree_from_text(tree_xml(body or f"<{action}/>"), tree_id)
    within(engine.get_tree_status, tree_id)
    return tree_id


@pytest.fixture
def gated_build(monkeypatch):
    """Worker builds wait at `entered` until `release` is set."""
    entered, release = threading.Event(), threading.Event()

    class GatedSerialEngine(SerialEngine):
        def create_tree_from_text(self, xml_text):
            entered.set()
            release.wait(HANG)
            return super().create_tree_from_text(xml_text)

    monkeypatch.setattr(worker_engine, "SerialEngine", GatedSerialEngine)
    yield entered, release
    release.set()


# ---------------------------------------------------------------- construction


def test_new_engine(logs):
    before = threading.active_count()
    engine = WorkerEngine()
    assert list(vars(engine)) == ["factory", "trees", "action_registrations"]
    assert isinstance(engine.factory, worker_engine.BehaviorTreeFactory)
    assert engine.trees == {} and engine.action_registrations == []
    assert engine.get_tree_ids() == []
    assert logs == ["INFO|初始化线程引擎"]
    assert threading.active_count() == before
    logs.clear()
    engine.stop_all_trees()
    assert logs == ["INFO|停止所有行为树"]
    assert worker_engine.__all__ == ["WorkerEngine"]
    assert WorkerEngine.__bases__ == (object,)
    operations = [name for name, value in vars(WorkerEngine).items() if callable(value)]
    assert operations == [
        "__init__",
        "register_action_behavior",
        "register_action_class",
        "_run_tree",
        "_process_command",
        "create_tree_from_text",
        "create_tree_from_file",
        "_check_tree_exists",
        "get_tree_ids",
        "_send_command",
        "tick_once",
        "tick_until_failure",
        "tick_until_success",
        "tick_n_times",
        "get_tree_status",
        "get_blackboard_data",
        "set_blackboard_data",
        "get_all_blackboard_data",
        "reset_tree",
        "stop_tree",
        "stop_all_trees",
        "__del__",
    ]
    assert str(inspect.signature(WorkerEngine._send_command)) == (
        "(self, tree_id, command_type, params=None)"
    )
    for name in ("CreateAgentOllama", "GetStreamResponse", "engine", "xml_text"):
        assert not hasattr(worker_engine, name)


def test_module_cannot_load_without_loguru():
    assert_needs_loguru("veltrax.engine.worker_engine")


def test_record_and_worker_thread(engines, logs):
    engine = engines()
    tree_id = with_tree(engine, Scripted(S))
    record = engine.trees[tree_id]
    assert list(record)[:4] == ["cond", "command", "result", "thread"]
    assert isinstance(record["cond"], threading.Condition)
    assert type(record["cond"]._lock) is type(threading.RLock())
    assert record["command"] == [None] and record["result"] == [None]
    thread = record["thread"]
    assert isinstance(thread, threading.Thread) and thread.is_alive()
    # Created from the main thread: not a daemon, so it keeps the host alive.
    assert thread.daemon is False
    assert "INFO|创建行为树: tree_0" in logs


# ---------------------------------------------------------------- registration


def test_register_action_behavior_keeps_the_callers_objects(engines, logs):
    engine = engines()
    tick, ports = Scripted(S), [{"name": "x", "type": "int"}]
    assert engine.register_action_behavior("A", tick, ports) is None
    (registration,) = engine.action_registrations
    assert registration == ("A", tick, ports) and registration[2] is ports
    assert logs[-1] == "INFO|注册动作节点: A"


def test_register_action_class(engines, logs):
    engine = engines()

    class Plain(SimpleStepNode):
        pass

    class Own(SimpleStepNode):
        ports = [{"name": "p", "type": "string"}]

        @staticmethod
        def tick(node):
            return F

    engine.register_action_class(Plain)
    engine.register_action_class(Own, "Other")
    engine.register_action_class(Own)
    plain, other, own = engine.action_registrations
    assert plain == ("Plain", SimpleStepNode.tick, SimpleStepNode.ports)
    assert plain[2] is SimpleStepNode.ports
    assert other == ("Other", Own.tick, Own.ports) and own[0] == "Own"
    assert other[1] is own[1]
    assert logs[-3:] == [
        "INFO|注册动作节点: Plain",
        "INFO|注册动作节点: Other",
        "INFO|注册动作节点: Own",
    ]


class NotANode:
    pass


class BadPorts(SimpleStepNode):
    ports = ({"name": "p"},)


@pytest.mark.parametrize(
    "call, error, message, logged",
    [
        (
            lambda e: e.register_action_class(NotANode),
            TypeError,
            "节点类 NotANode 必须继承自SimpleStepNode",
            True,
        ),
        (lambda e: e.register_action_class(5), TypeError, None, False),
        (
            lambda e: e.register_action_class(BadPorts),
            TypeError,
            arg_error("ports_list", "list", "tuple"),
            False,
        ),
        (
            lambda e: e.register_action_class(SimpleStepNode, 1),
            TypeError,
            arg_error("action_id", "str", "int"),
            False,
        ),
        (
            lambda e: e.register_action_behavior("A", None, None),
            TypeError,
            arg_error("ports_list", "list", "NoneType"),
            False,
        ),
        (
            lambda e: e.register_action_behavior(b"A", None, []),
            TypeError,
            arg_error("action_id", "str", "bytes"),
            False,
        ),
    ],
)
def test_refused_registrations(engines, logs, call, error, message, logged):
    engine = engines()
    logs.clear()
    with pytest.raises(error) as info:
        call(engine)
    if message is not None:
        assert str(info.value) == message
    assert logs == (["ERROR|" + message] if logged else [])
    assert engine.action_registrations == []


class BrokenIterable:
    def __iter__(self):
        raise ZeroDivisionError("no values")


@pytest.mark.parametrize(
    "make_entry, message",
    [
        (lambda: 5, "cannot unpack non-iterable int object"),
        (lambda: ("A", Scripted(S)), "not enough values to unpack (expected 3, got 2)"),
        (lambda: ("A", Scripted(S), [], "extra"), "too many values to unpack (expected 3)"),
        # Unpacking stops at a fourth value, as `a, b, c = entry` does.
        (itertools.count, "too many values to unpack (expected 3)"),
        (BrokenIterable, "no values"),
        # Any iterable of three values is a registration.
        (lambda: iter(["Act", Scripted(S), []]), None),
    ],
)
def test_registration_entries_are_unpacked_like_three_names(engines, logs, make_entry, message):
    engine = engines()
    engine.action_registrations.append(make_entry())
    body = "<Act/>" if message is None else "<AlwaysSuccess/>"
    tree_id = engine.create_tree_from_text(tree_xml(body), "t")
    if message is None:
        assert within(engine.tick_once, tree_id) == S
        return
    wait_until(lambda: not engine.trees[tree_id]["thread"].is_alive(), "the worker to end")
    assert f"ERROR|行为树线程 t 发生错误: {message}" in logs


def test_registrations_reach_only_trees_created_afterwards(engines):
    engine = engines()
    replayed = []
    sink = logger.add(
        lambda m: replayed.append((m.record["thread"].name, m.record["message"])),
        filter=lambda r: r["message"].startswith("注册动作节点"),
    )
    try:
        early = with_tree(engine, Scripted(S), action="Early")
        engine.register_action_behavior("Late", Scripted(R), [])
        late = engine.create_tree_from_text(tree_xml("<Sequence><Early/><Late/></Sequence>"))
        assert within(engine.tick_once, late) == R
    finally:
        logger.remove(sink)
    early_worker = engine.trees[early]["thread"].name
    late_worker = engine.trees[late]["thread"].name
    assert [m for t, m in replayed if t == early_worker] == ["注册动作节点: Early"]
    assert [m for t, m in replayed if t == late_worker] == [
        "注册动作节点: Early",
        "注册动作节点: Late",
    ]
    assert within(engine.tick_once, early) == S


def test_the_replay_walks_the_engines_own_list(engines, monkeypatch, logs):
    engine = engines()
    engine.register_action_behavior("A", Scripted(S), [])

    class Growing(SerialEngine):
        """Appends a registration to the worker engine during the replay."""

        def register_action_behavior(self, action_id, tick_functor, ports_list):
            if action_id == "A":
                engine.register_action_behavior("B", Scripted(F), [])
            return super().register_action_behavior(action_id, tick_functor, ports_list)

    monkeypatch.setattr(worker_engine, "SerialEngine", Growing)
    tree_id = engine.create_tree_from_text(tree_xml("<Sequence><A/><B/></Sequence>"))
    assert within(engine.tick_once, tree_id) == F


# ---------------------------------------------------------------- creating trees


def test_default_identifiers_and_duplicates(engines, logs):
    engine = engines()
    xml = tree_xml("<AlwaysSuccess/>")
    assert engine.create_tree_from_text(xml) == "tree_0"
    assert engine.create_tree_from_text(xml) == "tree_1"
    assert engine.create_tree_from_text(xml, "") == ""
    assert engine.get_tree_ids() == ["tree_0", "tree_1", ""]
    within(engine.stop_tree, "tree_0")
    assert engine.get_tree_ids() == ["tree_1", ""]
    logs.clear()
    # Two trees held: the default is tree_2, free again.
    assert engine.create_tree_from_text(xml) == "tree_2"
    within(engine.stop_tree, "")
    logs.clear()
    before = dict(engine.trees)
    with pytest.raises(ValueError) as info:
        engine.create_tree_from_text(xml)
    assert str(info.value) == "行为树ID tree_2 已存在"
    assert logs == ["ERROR|行为树ID tree_2 已存在"]
    assert engine.trees == before
    with pytest.raises(ValueError, match="^行为树ID tree_1 已存在$"):
        engine.create_tree_from_text(xml, "tree_1")


def test_create_tree_from_file(engines, logs, tmp_path):
    engine = engines()
    path = tmp_path / "tree.xml"
    path.write_text(tree_xml('<AlwaysFailure name="从文件"/>'), encoding="utf-8")
    logs.clear()
    tree_id = engine.create_tree_from_file(str(path), "f")
    assert tree_id == "f"
    assert within(engine.get_tree_status, "f")["root_node"] == "从文件"
    assert "INFO|创建行为树: f" in logs and not any("从文件创建" in line for line in logs)

    logs.clear()
    with pytest.raises(FileNotFoundError):
        engine.create_tree_from_file(str(tmp_path / "missing.xml"))
    bad = tmp_path / "bad.xml"
    bad.write_bytes(b"<root \xff>")
    with pytest.raises(UnicodeDecodeError):
        engine.create_tree_from_file(str(bad))
    with pytest.raises(IsADirectoryError):
        engine.create_tree_from_file(str(tmp_path))
    assert logs == [] and engine.get_tree_ids() == ["f"]


@pytest.mark.parametrize(
    "returned, message",
    [
        (5, "Expected unicode, got int"),
        (b"t", "Expected unicode, got bytes"),
        (None, None),
    ],
)
def test_create_tree_from_file_tests_the_identifier_it_gets(tmp_path, returned, message):
    calls = []

    class Engine(WorkerEngine):
        def create_tree_from_text(self, xml_text, tree_id=None):
            calls.append((xml_text, tree_id))
            return returned

    path = tmp_path / "t.xml"
    path.write_text("<x/>", encoding="utf-8")
    engine = Engine()
    if message is None:
        assert engine.create_tree_from_file(str(path)) is None
    else:
        with pytest.raises(TypeError) as info:
            engine.create_tree_from_file(str(path), "id")
        assert str(info.value) == message
    assert calls[0][0] == "<x/>"


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize(
    "operation, args, name, expected, got",
    [
        ("create_tree_from_text", (None,), "xml_text", "str", "NoneType"),
        ("create_tree_from_text", ("<x/>", 1), "tree_id", "str", "int"),
        ("create_tree_from_file", (1,), "file_path", "str", "int"),
        ("create_tree_from_file", ("x", b"t"), "tree_id", "str", "bytes"),
        ("tick_once", (None,), "tree_id", "str", "NoneType"),
        ("tick_n_times", ("t", True), "n", "int", "bool"),
        ("tick_n_times", ("t", 1.0), "n", "int", "float"),
        ("get_blackboard_data", ("t", 5), "key", "str", "int"),
        ("set_blackboard_data", ("t", None, 1), "key", "str", "NoneType"),
        ("get_tree_status", (["t"],), "tree_id", "str", "list"),
        ("_send_command", ("t", 5), "command_type", "str", "int"),
        ("_send_command", ("t", "tick_once", []), "params", "dict", "list"),
        ("_check_tree_exists", (None,), "tree_id", "str", "NoneType"),
        ("stop_tree", (0,), "tree_id", "str", "int"),
        ("_process_command", (None, [], "t", []), "command", "dict", "list"),
        ("_process_command", (None, {}, None, []), "tree_id", "str", "NoneType"),
        ("_process_command", (None, {}, "t", (None,)), "result", "list", "tuple"),
        ("_run_tree", (None, "<x/>"), "tree_id", "str", "NoneType"),
    ],
)
def test_arguments_are_tested_before_anything_else(
    engines, logs, operation, args, name, expected, got
):
    engine = engines()
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "t")
    within(engine.get_tree_status, "t")
    logs.clear()
    with pytest.raises(TypeError) as info:
        getattr(engine, operation)(*args)
    assert str(info.value) == arg_error(name, expected, got)
    assert logs == []
    assert engine.trees["t"]["command"] == [None]


@pytest.mark.parametrize(
    "operation, args",
    [
        ("tick_once", ()),
        ("tick_n_times", (2,)),
        ("get_tree_status", ()),
        ("get_blackboard_data", ("k",)),
        ("set_blackboard_data", ("k", 1)),
        ("get_all_blackboard_data", ()),
        ("reset_tree", ()),
        ("stop_tree", ()),
        ("_send_command", ("tick_once",)),
    ],
)
def test_identifier_not_held(engines, logs, operation, args):
    engine = engines()
    logs.clear()
    with pytest.raises(ValueError) as info:
        getattr(engine, operation)("nope", *args)
    assert str(info.value) == "行为树ID nope 不存在"
    assert logs == ["ERROR|行为树ID nope 不存在"]


# ---------------------------------------------------------------- commands


class Recording(WorkerEngine):
    """Records what the public operations send and answers `answers[type]`."""

    def __init__(self, answers=None):
        super().__init__()
        self.sent = []
        self.answers = answers or {}

    def _send_command(self, tree_id, command_type, params=None):
        self.sent.append((tree_id, command_type, params))
        return self.answers.get(command_type)


def test_what_each_operation_sends():
    engine = Recording({"tick_once": "anything", "get_blackboard_data": ["v"]})
    value = object()
    assert engine.tick_once("t") == "anything"
    assert engine.tick_until_failure("t") is None
    assert engine.tick_until_success("t") is None
    assert engine.tick_n_times("t", 3) is None
    assert engine.get_tree_status("t") is None
    assert engine.get_blackboard_data("t", "k") == ["v"]
    assert engine.set_blackboard_data("t", "k", value) is None
    assert engine.get_all_blackboard_data("t") is None
    assert engine.reset_tree("t") is None
    assert engine.sent == [
        ("t", "tick_once", None),
        ("t", "tick_until_failure", None),
        ("t", "tick_until_success", None),
        ("t", "tick_n_times", {"n": 3}),
        ("t", "get_status", None),
        ("t", "get_blackboard_data", {"key": "k"}),
        ("t", "set_blackboard_data", {"key": "k", "value": value}),
        ("t", "get_all_blackboard_data", None),
        ("t", "reset", None),
    ]
    assert engine.sent[6][2]["value"] is value


@pytest.mark.parametrize(
    "operation, args, command, payload, message",
    [
        ("tick_until_failure", (), "tick_until_failure", "3", "Expected int, got str"),
        ("tick_until_success", (), "tick_until_success", True, "Expected int, got bool"),
        ("tick_n_times", (1,), "tick_n_times", (S,), "Expected list, got tuple"),
        ("get_tree_status", (), "get_status", [], "Expected dict, got list"),
        ("get_all_blackboard_data", (), "get_all_blackboard_data", 1, "Expected dict, got int"),
    ],
)
def test_declared_results_are_tested(operation, args, command, payload, message):
    engine = Recording({command: payload})
    with pytest.raises(TypeError) as info:
        getattr(engine, operation)("t", *args)
    assert str(info.value) == message
    # Operations without a declared kind hand back whatever came.
    engine.answers = {"tick_once": "x", "set_blackboard_data": 1, "reset": 2}
    assert engine.tick_once("t") == "x"
    assert engine.set_blackboard_data("t", "k", 0) is None and engine.reset_tree("t") is None


def test_commands_on_a_real_tree(engines, logs):
    engine = engines()
    answers = iter([R, R, F, R, S])

    def step(node):
        return next(answers)

    tree_id = with_tree(engine, step, "main", action="Step")
    logs.clear()
    assert within(engine.tick_once, tree_id) == R
    assert within(engine.tick_until_failure, tree_id) == 1
    assert within(engine.tick_until_success, tree_id) == 1
    assert within(engine.tick_n_times, tree_id, 0) == []
    assert within(engine.tick_n_times, tree_id, -4) == []
    status = within(engine.get_tree_status, tree_id)
    assert list(status) == ["is_running", "root_node", "node_count"]
    assert status == {"is_running": False, "root_node": "Step", "node_count": 1}
    value = object()
    assert within(engine.set_blackboard_data, tree_id, "k", value) is None
    assert within(engine.get_blackboard_data, tree_id, "k") is value
    assert within(engine.get_all_blackboard_data, tree_id) == {"k": value}
    assert within(engine.reset_tree, tree_id) is None
    assert logs == ["INFO|设置黑板数据: k", "INFO|行为树已重置"]


def test_tick_n_times_on_a_real_tree(engines):
    engine = engines()
    answers = iter([R, F, S])
    tree_id = with_tree(engine, lambda node: next(answers))
    assert within(engine.tick_n_times, tree_id, 3) == [R, F, S]


def test_the_worker_runs_every_command(engines):
    engine = engines()
    tick = Scripted(S)
    tree_id = with_tree(engine, tick)
    within(engine.tick_n_times, tree_id, 2)
    within(engine.tick_once, tree_id)
    assert set(tick.threads) == {engine.trees[tree_id]["thread"]}


def test_a_failed_read_is_logged_three_times_and_the_worker_goes_on(engines, logs):
    engine = engines()
    tree_id = with_tree(engine, Scripted(S), "t")
    logs.clear()
    with pytest.raises(RuntimeError) as info:
        within(engine.get_blackboard_data, tree_id, "absent")
    serial = logs[0][len("ERROR|") :]
    assert serial.startswith("获取黑板数据失败: absent, 错误: ")
    dispatcher = "处理命令 get_blackboard_data 时发生错误: " + str(KeyError(serial))
    caller = failed("t", "get_blackboard_data", dispatcher)
    assert logs == ["ERROR|" + serial, "ERROR|" + dispatcher, "ERROR|" + caller]
    assert str(info.value) == caller and type(info.value) is RuntimeError
    assert within(engine.tick_once, tree_id) == S


@pytest.mark.parametrize(
    "command, expected",
    [
        ({"type": "bogus"}, "未知命令类型: bogus"),
        ({}, "未知命令类型: None"),
        ({"type": 7, "params": {}}, "未知命令类型: 7"),
        ({"type": "tick_n_times", "params": None}, None),
    ],
)
def test_the_dispatcher_answers_every_command(engines, logs, command, expected):
    engine = engines()
    tree_id = with_tree(engine, Scripted(S))
    result, serial = [None], SerialEngine()
    logs.clear()
    assert engine._process_command(serial, command, tree_id, result) is None
    kind, reply_id, message = result[0]
    assert kind == "error" and reply_id == tree_id
    if expected is None:
        assert message.startswith("处理命令 tick_n_times 时发生错误: ")
    else:
        assert message == expected
    assert logs == ["ERROR|" + message]


def test_the_dispatcher_reads_defaults_and_the_callers_own_map(engines):
    engine = engines()
    tree_id = with_tree(engine, Scripted(R))
    seen = []

    class Serial:
        def tick_n_times(self, n):
            seen.append(n)
            return ["ran"]

        def set_blackboard_data(self, key, value):
            seen.append((key, value))
            return "dropped by the caller"

    result = [None]
    engine._process_command(Serial(), {"type": "tick_n_times"}, tree_id, result)
    assert result == [("tick_n_times", tree_id, ["ran"])]
    engine._process_command(
        Serial(), {"type": "set_blackboard_data", "params": {}}, tree_id, result
    )
    assert seen == [1, (None, None)]
    assert result == [("set_blackboard_data", tree_id, "dropped by the caller")]


def test_unknown_command_through_the_hand_off(engines, logs):
    engine = engines()
    tree_id = with_tree(engine, Scripted(S), "t")
    logs.clear()
    with pytest.raises(RuntimeError) as info:
        within(engine._send_command, tree_id, "bogus", {"a": 1})
    assert str(info.value) == failed("t", "bogus", "未知命令类型: bogus")
    assert logs == ["ERROR|未知命令类型: bogus", "ERROR|" + str(info.value)]
    assert within(engine._send_command, tree_id, "tick_once") == S


def test_a_failing_tick_is_reported_and_the_worker_goes_on(engines, logs):
    engine = engines()
    tick = Scripted(ZeroDivisionError("boom"))
    tree_id = with_tree(engine, tick, "t")
    logs.clear()
    with pytest.raises(RuntimeError) as info:
        within(engine.tick_once, tree_id)
    inner = "处理命令 tick_once 时发生错误: boom"
    assert str(info.value) == failed("t", "tick_once", inner)
    assert logs == ["ERROR|" + inner, "ERROR|" + str(info.value)]
    tick.answers = [F]
    assert within(engine.tick_once, tree_id) == F


def test_params_reach_the_dispatcher_unchanged(engines):
    seen = []

    class Engine(WorkerEngine):
        def _process_command(self, engine, command, tree_id, result):
            seen.append(command)
            return super()._process_command(engine, command, tree_id, result)

    engine = engines(Engine)
    tree_id = with_tree(engine, Scripted(S))
    params = {"key": "k"}
    read = "获取黑板数据失败: k, 错误: " + str(KeyError("k"))
    dispatcher = "处理命令 get_blackboard_data 时发生错误: " + str(KeyError(read))
    with pytest.raises(
        RuntimeError, match=f"^{re.escape(failed(tree_id, 'get_blackboard_data', dispatcher))}$"
    ):
        within(engine._send_command, tree_id, "get_blackboard_data", params)
    within(engine._send_command, tree_id, "tick_once", {})
    assert seen[-2]["params"] is params
    assert seen[-1] == {"type": "tick_once", "params": {}}


# ---------------------------------------------------------------- ended workers


@pytest.mark.parametrize("sent_before_the_failure", [False, True])
def test_a_tree_that_fails_to_build(engines, logs, gated_build, sent_before_the_failure):
    entered, release = gated_build
    engine = engines()
    logs.clear()
    tree_id = engine.create_tree_from_text("<root", "bad")
    assert tree_id == "bad" and "INFO|创建行为树: bad" in logs
    assert entered.wait(HANG)
    if sent_before_the_failure:
        errors = []
        caller = threading.Thread(target=lambda: errors.append(_raised(engine.tick_once, "bad")))
        caller.start()
        wait_until(lambda: engine.trees["bad"]["command"] != [None], "the pending command")
        release.set()
        caller.join(HANG)
        first = errors[0]
    else:
        release.set()
        wait_until(lambda: not engine.trees["bad"]["thread"].is_alive(), "the worker to end")
        first = _raised(engine.tick_once, "bad")
    worker = [line for line in logs if line.startswith("ERROR|行为树线程 bad 发生错误: ")]
    assert len(worker) == 1
    assert str(first) == failed("bad", "tick_once", worker[0][len("ERROR|") :])
    # Later commands learn that no worker serves the tree any more.
    for operation, args, command in [
        ("get_tree_status", (), "get_status"),
        ("tick_n_times", (2,), "tick_n_times"),
    ]:
        logs.clear()
        with pytest.raises(RuntimeError) as info:
            within(getattr(engine, operation), "bad", *args)
        assert str(info.value) == failed("bad", command, ENDED)
        assert logs == ["ERROR|" + str(info.value)]
    assert engine.get_tree_ids() == ["bad"]
    logs.clear()
    within(engine.stop_tree, "bad")
    assert logs == ["INFO|停止行为树: bad"] and engine.get_tree_ids() == []


def _raised(fn, *args):
    try:
        fn(*args)
    except Exception as error:
        return error
    return None


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_tick_that_asks_to_exit_ends_the_worker(engines, logs):
    engine = engines()
    tree_id = with_tree(engine, Scripted(SystemExit(2)), "t")
    with pytest.raises(RuntimeError) as info:
        within(engine.tick_once, tree_id)
    assert str(info.value) == failed("t", "tick_once", ENDED)
    with pytest.raises(RuntimeError) as info:
        within(engine.reset_tree, tree_id)
    assert str(info.value) == failed("t", "reset", ENDED)
    assert engine.trees[tree_id]["command"] == [None]
    within(engine.stop_tree, tree_id)
    assert engine.trees == {}


def test_stop_while_a_command_is_pending(engines, logs, gated_build):
    entered, release = gated_build
    engine = engines()
    tick = Scripted(S)
    engine.register_action_behavior("Act", tick, [])
    engine.create_tree_from_text(tree_xml("<Act/>"), "t")
    assert entered.wait(HANG)
    errors = []
    caller = threading.Thread(target=lambda: errors.append(_raised(engine.tick_once, "t")))
    caller.start()
    wait_until(lambda: engine.trees["t"]["command"] != [None], "the pending command")
    stopper = threading.Thread(target=engine.stop_tree, args=("t",))
    stopper.start()
    wait_until(lambda: engine.trees["t"]["command"] == [False], "the stop marker")
    # stop_tree waits for the worker, which is still building.
    assert stopper.is_alive()
    release.set()
    stopper.join(HANG)
    caller.join(HANG)
    assert not stopper.is_alive() and not caller.is_alive()
    assert str(errors[0]) == failed("t", "tick_once", ENDED)
    assert tick.count == 0
    assert engine.trees == {} and "INFO|停止行为树: t" in logs


def test_a_command_sent_while_the_tree_stops(engines, logs, gated_build):
    entered, release = gated_build
    engine = engines()
    tick = Scripted(S)
    engine.register_action_behavior("Act", tick, [])
    engine.create_tree_from_text(tree_xml("<Act/>"), "t")
    assert entered.wait(HANG)
    stopper = threading.Thread(target=engine.stop_tree, args=("t",))
    stopper.start()
    wait_until(lambda: engine.trees["t"]["command"] == [False], "the stop marker")
    # The command cannot take the stop marker's place: the worker ends anyway.
    with pytest.raises(RuntimeError) as info:
        within(engine.get_tree_status, "t")
    assert str(info.value) == failed("t", "get_status", ENDED)
    assert engine.trees["t"]["command"] == [False]
    release.set()
    stopper.join(HANG)
    assert not stopper.is_alive() and engine.trees == {} and tick.count == 0


def test_stop_tree_twice_and_stop_during_a_command(engines, logs):
    engine = engines()
    inside, go = threading.Event(), threading.Event()

    def slow(node):
        inside.set()
        go.wait(HANG)
        return S

    tree_id = with_tree(engine, slow, "t")
    caller = threading.Thread(target=engine.tick_once, args=(tree_id,))
    caller.start()
    assert inside.wait(HANG)
    stopper = threading.Thread(target=engine.stop_tree, args=(tree_id,))
    stopper.start()
    time.sleep(0.05)
    assert stopper.is_alive()  # the running command is not interrupted
    go.set()
    stopper.join(HANG)
    caller.join(HANG)
    assert not stopper.is_alive() and not caller.is_alive()
    logs.clear()
    with pytest.raises(ValueError, match="^行为树ID t 不存在$"):
        engine.stop_tree(tree_id)
    assert logs == ["ERROR|行为树ID t 不存在"]


def test_a_tick_cannot_command_its_own_tree(engines, logs):
    engine = engines()
    seen = []

    def tick(node):
        for call in (lambda: engine.tick_once("self"), lambda: engine.get_tree_status("other")):
            try:
                seen.append(call())
            except RuntimeError as error:
                seen.append(str(error))
        return S

    within(engine.create_tree_from_text, tree_xml("<AlwaysSuccess/>"), "other")
    tree_id = with_tree(engine, tick, "self")
    assert within(engine.tick_once, tree_id) == S
    assert seen[0] == failed("self", "tick_once", "不能在行为树自己的线程中向它发送命令")
    assert seen[1]["root_node"] == "AlwaysSuccess"
    assert "ERROR|" + seen[0] in logs


def test_a_command_from_inside_a_callers_own_wait(engines, logs):
    """A log sink that calls the engine while a caller of the same tree logs
    its failure (the caller still holds the tree): refused at once."""
    engine = engines()
    tree_id = with_tree(engine, Scripted(ValueError("boom")), "t")
    seen = []

    def sink(message):
        if message.record["message"].startswith("行为树 t 执行命令 tick_once"):
            try:
                seen.append(engine.get_tree_status("t"))
            except RuntimeError as error:
                seen.append(str(error))

    handler = logger.add(sink)
    try:
        with pytest.raises(
            RuntimeError,
            match=f"^{failed('t', 'tick_once', '处理命令 tick_once 时发生错误: boom')}$",
        ):
            within(engine.tick_once, tree_id)
    finally:
        logger.remove(handler)
    assert seen == [failed("t", "get_status", "当前线程正在等待该行为树的回复")]
    assert within(engine.get_tree_status, tree_id)["root_node"] == "Act"


def test_a_tick_may_stop_its_own_tree(engines, logs):
    engine = engines()

    def tick(node):
        engine.stop_tree("self")
        return F

    tree_id = with_tree(engine, tick, "self")
    thread = engine.trees[tree_id]["thread"]
    assert within(engine.tick_once, tree_id) == F
    thread.join(HANG)
    assert not thread.is_alive()
    assert engine.trees == {} and "INFO|停止行为树: self" in logs


@pytest.mark.parametrize("failure_at", ["start", "construction"])
def test_a_worker_that_never_started(engines, logs, monkeypatch, failure_at):
    engine = engines()

    def refuse(*args, **kwargs):
        raise RuntimeError("can't start new thread")

    if failure_at == "start":
        monkeypatch.setattr(threading.Thread, "start", refuse)
    else:
        monkeypatch.setattr(worker_engine.threading, "Thread", refuse)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"), "t")
    monkeypatch.undo()
    assert engine.get_tree_ids() == ["t"]
    assert not any(line.startswith("INFO|创建行为树") for line in logs)
    with pytest.raises(RuntimeError) as info:
        within(engine.tick_once, "t")
    assert str(info.value) == failed("t", "tick_once", ENDED)
    logs.clear()
    within(engine.stop_tree, "t")
    assert logs == ["INFO|停止行为树: t"] and engine.trees == {}


def test_finalisers(logs):
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        engine = WorkerEngine()
        within(engine.stop_all_trees)
        logs.clear()
        del engine
        gc.collect()
        assert logs == ["INFO|停止所有行为树"]

        # An engine left by its host with a tree whose worker has ended: the
        # last worker lets the engine go, so its finaliser runs on that
        # worker and must not wait for itself.
        engine = WorkerEngine()
        engine.create_tree_from_text("<root", "bad")
        thread = engine.trees["bad"]["thread"]
        logs.clear()
        del engine
        thread.join(HANG)
        wait_until(lambda: "INFO|停止所有行为树" in logs, "the finaliser")
        assert logs[-2:] == ["INFO|停止行为树: bad", "INFO|停止所有行为树"]
    finally:
        sys.unraisablehook = old_hook
    assert unraisable == []


# ---------------------------------------------------------------- several threads


def test_trees_run_side_by_side(engines):
    """Each tree's tick waits at one barrier for the ticks of all the others:
    it passes only when every tree is inside a tick at the same time."""
    engine = engines()
    n_trees, rounds = 4, 3
    barrier = threading.Barrier(n_trees, timeout=HANG)
    seen = []

    def tick(node):
        barrier.wait()
        seen.append(threading.current_thread())
        return R

    engine.register_action_behavior("Meet", tick, [])
    ids = [engine.create_tree_from_text(tree_xml("<Meet/>")) for _ in range(n_trees)]
    results = {}
    hosts = [
        threading.Thread(target=lambda i=i: results.setdefault(i, engine.tick_n_times(i, rounds)))
        for i in ids
    ]
    for host in hosts:
        host.start()
    for host in hosts:
        host.join(HANG)
    assert results == {i: [R] * rounds for i in ids}
    assert len(set(seen)) == n_trees


@pytest.mark.slow
def test_overlapping_callers_of_one_tree(engines):
    engine = engines()

    def count(node):
        node.setOutput("ticks", node.getInputInt("ticks", 0) + 1)
        return R

    engine.register_action_behavior("Count", count, [{"name": "ticks", "type": "int"}])
    tree_id = engine.create_tree_from_text(tree_xml('<Count ticks="{ticks}"/>'))
    within(engine.set_blackboard_data, tree_id, "ticks", 0)
    n_hosts, rounds = 6, 150
    wrong = []

    def host(i):
        key = f"host{i}"
        for j in range(rounds):
            engine.set_blackboard_data(tree_id, key, (i, j))
            got = engine.get_blackboard_data(tree_id, key)
            if got != (i, j):
                wrong.append((key, j, got))
            statuses = engine.tick_n_times(tree_id, 2)
            if statuses != [R, R]:
                wrong.append(statuses)

    hosts = [threading.Thread(target=host, args=(i,)) for i in range(n_hosts)]
    for thread in hosts:
        thread.start()
    for thread in hosts:
        thread.join(HANG * 3)
    assert not any(thread.is_alive() for thread in hosts)
    assert wrong == []
    assert within(engine.get_blackboard_data, tree_id, "ticks") == n_hosts * rounds * 2


@pytest.mark.slow
def test_trees_come_and_go_while_others_serve(engines):
    """Host threads drive their own trees while the main thread keeps
    creating and stopping others, bad ones among them."""
    engine = engines()

    def count(node):
        node.setOutput("n", node.getInputInt("n", 0) + 1)
        return R

    engine.register_action_behavior("Count", count, [{"name": "n", "type": "int"}])
    xml = tree_xml('<Count n="{n}"/>')
    served = [engine.create_tree_from_text(xml, f"served{i}") for i in range(6)]
    wrong, rounds = [], 300

    def host(tree_id):
        try:
            for j in range(rounds):
                if engine.tick_once(tree_id) != R:
                    wrong.append((tree_id, j))
            if engine.get_blackboard_data(tree_id, "n") != rounds:
                wrong.append((tree_id, "count"))
        except Exception as error:  # reported below
            wrong.append(error)

    hosts = [threading.Thread(target=host, args=(i,)) for i in served]
    for thread in hosts:
        thread.start()
    churned = 0
    while any(thread.is_alive() for thread in hosts) and churned < 400:
        name = f"churn{churned}"
        engine.create_tree_from_text(xml if churned % 3 else "<root", name)
        if churned % 2:
            try:
                engine.tick_once(name)
            except RuntimeError:
                pass
        engine.stop_tree(name)
        churned += 1
    for thread in hosts:
        thread.join(HANG * 3)
    assert not any(thread.is_alive() for thread in hosts)
    assert wrong == []
    assert engine.get_tree_ids() == served


@pytest.mark.skipif(
    threading.current_thread() is not threading.main_thread(),
    reason="needs the main thread for Ctrl-C",
)
@pytest.mark.parametrize("while_", ["the command runs", "the command waits"])
def test_an_interrupted_wait_leaves_no_reply_behind(engines, gated_build, while_):
    entered, release = gated_build
    engine = engines()
    inside, go = threading.Event(), threading.Event()
    ticks = []

    def tick(node):
        ticks.append(1)
        inside.set()
        go.wait(HANG)
        return R

    engine.register_action_behavior("Block", tick, [])
    tree_id = engine.create_tree_from_text(tree_xml("<Block/>"))
    assert entered.wait(HANG)
    if while_ == "the command runs":
        release.set()
        ready = inside
    else:
        ready = threading.Event()
        threading.Thread(
            target=lambda: (
                wait_until(lambda: engine.trees[tree_id]["command"] != [None], "command"),
                ready.set(),
            )
        ).start()

    interrupted = threading.Event()

    def on_interrupt(signum, frame):
        interrupted.set()
        raise KeyboardInterrupt

    def interrupt():
        if ready.wait(HANG):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            # The tick ends only once the caller has given up its wait.
            interrupted.wait(HANG)
            go.set()

    previous = signal.signal(signal.SIGINT, on_interrupt)
    try:
        threading.Thread(target=interrupt).start()
        with pytest.raises(KeyboardInterrupt):
            engine.tick_once(tree_id)
    finally:
        signal.signal(signal.SIGINT, previous)
    release.set()
    go.set()
    within(engine.set_blackboard_data, tree_id, "k", "mine")
    assert within(engine.get_blackboard_data, tree_id, "k") == "mine"
    assert ticks == ([1] if while_ == "the command runs" else [])
    assert engine.trees[tree_id]["result"] == [None]


def test_an_engine_class_that_cannot_be_hashed(engines):
    class Engine(WorkerEngine):
        def __eq__(self, other):
            return isinstance(other, Engine)

    assert Engine.__hash__ is None
    first, second = engines(Engine), engines(Engine)
    for engine in (first, second):
        tree_id = with_tree(engine, Scripted(S), "t")
        assert within(engine.tick_once, tree_id) == S
    within(first.stop_tree, "t")
    assert first.trees == {} and list(second.trees) == ["t"]


# ---------------------------------------------------------------- stubs


def test_the_stub_knows_every_key_of_a_tree_record(tmp_path):
    """A host reading the record's keys type-checks under mypy --strict."""
    pytest.importorskip("mypy")
    done = run_mypy(
        tmp_path,
        textwrap.dedent("""\
        import threading
        from typing import Optional

        from veltrax.engine.worker_engine import WorkerEngine

        engine = WorkerEngine()
        record = engine.trees["t"]
        ended: bool = record["ended"]
        caller_lock: threading.RLock = record["caller_lock"]
        with record["cond"], caller_lock:
            pass
        thread: Optional[threading.Thread] = record["thread"]
        """),
    )
    assert done.returncode == 0, done.stdout + done.stderr
