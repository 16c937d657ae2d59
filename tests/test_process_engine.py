"""ProcessEngine and TreeProcess: trees in child processes, driven by commands
over inter-process queues, under the fork, spawn and forkserver start methods."""

import contextlib
import json
import multiprocessing
import os
import pickle
import re
import select
import signal
import textwrap
import threading
import time

import pytest

import process_actions as actions
from helpers import (
    ANOTHER_PROCESS,
    CHILD_HANG,
    assert_arg_error,
    process_ended,
    run_python,
    tree_xml,
    wait_until,
    within,
)
from veltrax.core import NodeStatus
from veltrax.engine import process_engine
from veltrax.engine.process_engine import ProcessEngine, TreeProcess
from veltrax.engine.process_loop_engine import ProcessLoopEngine
from veltrax.nodes.basic_nodes import CounterNode, SetBlackboardNode

S, F = NodeStatus.SUCCESS, NodeStatus.FAILURE
TESTS = os.path.dirname(os.path.abspath(__file__))

ENDED = "行为树进程已结束: "
BUILD_ERROR = "行为树进程 {} 发生错误: "
COMMAND_ERROR = "处理命令 {} 时发生错误: "

COUNT = tree_xml('<Count n="{ticks}" every="{every}" pause="{pause}"/>')


class StartsWith(str):
    """Equal to every text that begins with it: a reply whose rest is the
    interpreter's own wording of an error, which differs between versions."""

    def __eq__(self, other):
        return isinstance(other, str) and other.startswith(self)

    __hash__ = str.__hash__


# A test that hangs ends the run with every thread's stack after this long
# (the engines wait for their children without a time limit).
WATCHDOG = 240
# The engines fixture makes these.
make_engine = ProcessEngine


def children_of(engine):
    """The engine's map of tree identifiers to child processes."""
    return engine.tree_process if isinstance(engine, ProcessLoopEngine) else engine.trees


def count_engine(make):
    engine = make()
    engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    return engine


def count_tree(engine, tree_id=None, every=2, pause=0):
    tree_id = engine.create_tree_from_text(COUNT, tree_id)
    engine.set_blackboard_data(tree_id, "every", every)
    engine.set_blackboard_data(tree_id, "pause", str(pause))
    return tree_id


def test_every_command_and_reply(method, engines, shared_log):
    engine = engines()
    engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    engine.register_action_behavior("Keep", actions.keep, [])
    engine.register_action_class(actions.Flag)
    engine.register_action_class(SetBlackboardNode)
    engine.register_action_class(CounterNode)
    assert [r[0] for r in engine.action_registrations] == [
        "Count",
        "Keep",
        "Flag",
        "SetBlackboardNode",
        "CounterNode",
    ]
    xml = tree_xml(
        "<Sequence>"
        '<SetBlackboardNode key="a" value="1" blackboard_key="{k}" blackboard_value="{v}"/>'
        '<Flag out="{flag}"/><Keep store="{store}" out="{kept}"/>'
        '<CounterNode max_count="1"/>'
        '<Count n="{ticks}" every="3"/>'
        "</Sequence>"
    )
    tree = engine.create_tree_from_text(xml)
    assert tree == "tree_0" and engine.get_tree_ids() == ["tree_0"]
    assert engine.get_tree_status(tree) == {
        "is_running": False,
        "root_node": "Sequence",
        "node_count": 6,
    }
    assert engine.tick_once(tree) is F
    assert engine.tick_n_times(tree, 2) == [F, S]
    assert engine.tick_n_times(tree, 0) == []
    assert engine.tick_until_success(tree) == 2
    assert engine.tick_until_failure(tree) == 0
    assert engine.get_all_blackboard_data(tree) == {"k": "a", "v": "1", "flag": "flag", "ticks": 7}
    assert engine.reset_tree(tree) is None

    # Values cross the boundary as copies, both ways.
    value = {"list": [1]}
    assert engine.set_blackboard_data(tree, "obj", value) is None
    value["list"].append(2)
    got = engine.get_blackboard_data(tree, "obj")
    assert got == {"list": [1]}
    got["list"].append(3)
    assert engine.get_blackboard_data(tree, "obj") == {"list": [1]}

    # A failing command answers with the child's message and the child goes on.
    missing = str(KeyError("获取黑板数据失败: missing, 错误: " + str(KeyError("missing"))))
    with pytest.raises(
        RuntimeError,
        match=f"^{re.escape(COMMAND_ERROR.format('get_blackboard_data') + missing)}$",
    ):
        engine.get_blackboard_data(tree, "missing")
    with pytest.raises(RuntimeError, match="^未知命令类型: jump$"):
        engine._send_command(tree, "jump")

    # A value that cannot be pickled: refused in the caller, nothing sent ...
    # (the interpreter's own error: its class and words differ between versions)
    with pytest.raises((pickle.PicklingError, AttributeError)):
        engine.set_blackboard_data(tree, "bad", lambda: 0)
    assert "bad" not in engine.get_all_blackboard_data(tree)
    # ... and a payload that cannot be pickled becomes the child's error reply.
    engine.set_blackboard_data(tree, "store", "lock")
    assert engine.tick_once(tree) is F
    with pytest.raises(RuntimeError) as info:
        engine.get_blackboard_data(tree, "kept")
    unpicklable = str(info.value)  # the rest is the interpreter's wording
    assert unpicklable.startswith(COMMAND_ERROR.format("get_blackboard_data"))
    assert "'_thread.lock'" in unpicklable
    assert engine.get_blackboard_data(tree, "k") == "a"
    # A value that cannot be rebuilt on the other side: the child answers with
    # its error and goes on; the caller gets the error of its own side.
    with pytest.raises(
        RuntimeError,
        match="^" + COMMAND_ERROR.format("set_blackboard_data") + "cannot be rebuilt here$",
    ):
        engine.set_blackboard_data(tree, "bad", actions.Unloadable())
    engine.set_blackboard_data(tree, "store", "unloadable")
    assert engine.tick_once(tree) is S
    with pytest.raises(ValueError, match="^cannot be rebuilt here$"):
        engine.get_blackboard_data(tree, "kept")
    assert engine.get_blackboard_data(tree, "k") == "a"

    # A reply that does not answer the waiting command is dropped: one to a
    # command the engine did not send, and one of the same type that no
    # command of the engine asked for (put by a tick of the child's own).
    engine.command_queues[tree].put({"type": "get_tree_status", "params": {}})
    assert engine.get_blackboard_data(tree, "flag") == "flag"
    engine.register_action_behavior("Forge", actions.forge, [])
    forger = engine.create_tree_from_text(tree_xml("<Forge/>"), "forger")
    assert engine.tick_once(forger) is S

    with pytest.raises(RuntimeError, match="^行为树未创建: nope$"):
        engine.tick_once("nope")
    child = engine.trees[tree]
    engine.stop_all_trees()
    assert engine.get_tree_ids() == [] and engine.command_queues == {}
    assert child.exitcode == 0

    lines = shared_log()
    parent = [
        "INFO|初始化并行引擎",
        "INFO|注册动作节点: Count",
        "INFO|初始化行为树进程: tree_0",
        "INFO|从XML文本创建行为树: tree_0",
        "ERROR|行为树未创建: nope",
        "INFO|行为树进程已停止: tree_0",
        "INFO|所有行为树进程已停止",
    ]
    assert [line for line in parent if line not in lines] == []
    child_lines = [
        "INFO|初始化顺序引擎",
        "INFO|行为树进程 tree_0 已创建行为树",
        "ERROR|未知命令类型: jump",
        "ERROR|" + unpicklable,
        "INFO|设置黑板数据: obj",
    ]
    if method == "fork":
        # Only a forked child writes through the host's sinks.
        assert [line for line in child_lines if line not in lines] == []
        assert any(
            line.startswith("ERROR|" + COMMAND_ERROR.format("get_blackboard_data"))
            and "missing" in line
            for line in lines
        )
    else:
        assert [line for line in child_lines if line in lines] == []


def test_failed_build_replies_kept_killed_child_and_reused_identifier(method, engines, shared_log):
    engine = engines()
    engine.register_action_behavior("Succeed", actions.succeed, [])
    good_xml = tree_xml("<Succeed/>")
    assert engine.create_tree_from_text("<root", "bad") == "bad"
    assert engine.create_tree_from_text(good_xml, "good") == "good"
    engine.trees["bad"].join(CHILD_HANG)
    assert engine.trees["bad"].exitcode == 0
    # The failed child's one reply is taken by the wait for "good" and kept.
    assert engine.tick_once("good") is S
    # the parser's own description of the fault, then the line
    with pytest.raises(
        RuntimeError, match="^" + BUILD_ERROR.format("bad") + r"malformed XML: .+ \(line 1\)$"
    ):
        engine.tick_once("bad")
    # That child has ended: no reply can come any more.
    with pytest.raises(RuntimeError, match=f"^{ENDED}bad$"):
        engine.get_tree_status("bad")

    os.kill(engine.trees["good"].pid, signal.SIGKILL)
    engine.trees["good"].join(CHILD_HANG)
    with pytest.raises(RuntimeError, match=f"^{ENDED}good$"):
        engine.tick_once("good")
    engine.stop_tree("bad")
    engine.stop_tree("good")
    assert engine.get_tree_ids() == []

    # An identifier used again belongs to the new child only.
    assert engine.create_tree_from_text(good_xml, "good") == "good"
    assert engine.tick_n_times("good", 2) == [S, S]
    engine.stop_tree("good")
    lines = shared_log()
    assert "ERROR|" + ENDED + "bad" in lines and "INFO|行为树进程已停止: bad" in lines


def test_an_abandoned_wait_never_answers_a_later_command(fork, engines):
    engine = count_engine(engines)
    tree = count_tree(engine, "t", every=2, pause=0.3)

    class Interrupted(Exception):
        pass

    def interrupt(*args):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            engine.tick_once(tree)  # tick 1: FAILURE, answered late
        assert engine.tick_once(tree) is S  # tick 2, not the late answer of tick 1
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            engine.tick_once(tree)  # tick 3: FAILURE, answered after the stop
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    engine.stop_tree(tree)
    tree = count_tree(engine, "t", every=1)
    assert engine.tick_once(tree) is S


def test_one_caller_at_a_time(fork, engines):
    engine = count_engine(engines)
    trees = [count_tree(engine) for _ in range(2)]
    for tree in trees:
        engine.set_blackboard_data(tree, "name", tree)
    seen = {tree: [] for tree in trees}
    errors = []

    def ask(tree):
        try:
            for _ in range(25):
                seen[tree].append(engine.get_blackboard_data(tree, "name"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(tree,)) for tree in trees]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CHILD_HANG)
    assert errors == []
    assert seen == {tree: [tree] * 25 for tree in trees}


def test_tree_process_protocol(method, shared_log):
    commands, results = multiprocessing.Queue(), multiprocessing.Queue()
    registrations = [("Count", actions.count, actions.PORTS_COUNT)]
    child = TreeProcess("p", COUNT, registrations, commands, results)
    assert (
        child.tree_id,
        child.xml_text,
        child.action_registrations,
        child.command_queue,
        child.result_queue,
        child.engine,
        child.running,
    ) == ("p", COUNT, registrations, commands, results, None, True)
    child.start()
    sent = [
        ({"params": {}}, ("error", "p", "未知命令类型: None")),
        ({"type": "tick_n_times"}, ("tick_n_times", "p", [S])),
        ({"type": "tick_n_times", "params": {"n": 0}}, ("tick_n_times", "p", [])),
        ({"type": "tick_once", "params": None}, ("tick_once", "p", S)),
        (
            {"type": "get_blackboard_data", "params": None},
            ("error", "p", StartsWith(COMMAND_ERROR.format("get_blackboard_data"))),
        ),
        (
            {"type": "get_blackboard_data"},
            (
                "error",
                "p",
                COMMAND_ERROR.format("get_blackboard_data")
                + "Argument 'key' has incorrect type (expected str, got NoneType)",
            ),
        ),
        (
            {"type": "set_blackboard_data", "params": {"key": "x", "value": 5, "other": 1}},
            ("set_blackboard_data", "p", None),
        ),
        (
            {"type": "get_all_blackboard_data"},
            ("get_all_blackboard_data", "p", {"x": 5, "ticks": 2}),
        ),
        (
            {"type": "get_tree_status"},
            ("get_tree_status", "p", {"is_running": False, "root_node": "Count", "node_count": 1}),
        ),
        ({"type": "reset_tree"}, ("reset_tree", "p", None)),
        ({"type": "stop"}, ("stop", "p", None)),
        ({"type": "tick_once"}, None),  # behind "stop": never served
    ]
    for command, _ in sent:
        commands.put(command)
    replies = [results.get(timeout=CHILD_HANG) for _ in sent[:-1]]
    assert replies == [reply for _, reply in sent[:-1]]
    child.join(CHILD_HANG)
    assert child.exitcode == 0 and results.empty()
    assert (child.engine, child.running) == (None, True)

    # An item that is neither a map nor the stop marker ends the child.
    commands, results = multiprocessing.Queue(), multiprocessing.Queue()
    child = TreeProcess("q", COUNT, registrations, commands, results)
    child.start()
    commands.put(42)
    commands.put({"type": "tick_once"})
    assert results.get(timeout=CHILD_HANG) == (
        "error",
        "q",
        BUILD_ERROR.format("q") + "Argument 'command' has incorrect type (expected dict, got int)",
    )
    child.join(CHILD_HANG)
    assert child.exitcode == 0 and results.empty()


@pytest.mark.parametrize("argument", ["tree_id", "xml_text", "action_registrations"])
def test_tree_process_arguments(argument):
    args = {
        "tree_id": "t",
        "xml_text": "<root/>",
        "action_registrations": [],
        "command_queue": None,
        "result_queue": None,
    }
    args[argument] = None
    assert_arg_error(
        lambda: TreeProcess(**args),
        argument,
        "list" if argument == "action_registrations" else "str",
        "NoneType",
    )


@pytest.mark.parametrize("kind", ["process", "loop"])
def test_a_registration_that_cannot_reach_a_child(method, kind, engines, shared_log):
    """A child that is not forked receives the registrations pickled: one
    that does not pickle is refused when it is made, naming the action and
    what to register instead, and the engine goes on with the others. A
    forked child copies them, so there a lambda works."""
    engine = engines(ProcessEngine if kind == "process" else ProcessLoopEngine)
    engine.register_action_behavior("Succeed", actions.succeed, [])

    def local(node):
        return S

    for action_id, tick in [("Lambda", lambda node: S), ("Local", local)]:
        if method == "fork":
            engine.register_action_behavior(action_id, tick, [])
            continue
        with pytest.raises(TypeError) as info:
            engine.register_action_behavior(action_id, tick, [])
        message = str(info.value)
        assert message.startswith(
            f"动作节点 {action_id} 不能传给以 {method} 方式启动的子进程，请注册模块级的函数或类: "
        )
        assert "ERROR|" + message in shared_log()
        assert info.value.__context__ is not None
    assert [r[0] for r in engine.action_registrations] == (
        ["Succeed", "Lambda", "Local"] if method == "fork" else ["Succeed"]
    )
    # A class's tick pickles by reference: accepted under every start method.
    engine.register_action_class(actions.Flag)
    body = '<Sequence><Succeed/><Flag out="{flag}"/></Sequence>'
    if method == "fork":
        body = '<Sequence><Succeed/><Flag out="{flag}"/><Lambda/><Local/></Sequence>'
    tree = engine.create_tree_from_text(tree_xml(body))
    assert engine.get_tree_status(tree)["node_count"] == body.count("/>") + 1
    if kind == "process":
        assert engine.tick_once(tree) is S


@pytest.mark.parametrize("later", ["spawn", "forkserver"])
def test_a_registration_kept_for_forked_children_then_another_start_method(
    fork, later, engines, shared_log
):
    """Registered while children were forked, a lambda cannot reach a child
    started another way: each tree is made without it (an error log names it),
    so only a tree that uses it fails."""
    engine = engines()
    engine.register_action_behavior("Lambda", lambda node: S, [])
    engine.register_action_behavior("Succeed", actions.succeed, [])
    multiprocessing.set_start_method(later, force=True)
    tree = engine.create_tree_from_text(tree_xml("<Succeed/>"), "plain")
    assert engine.tick_once(tree) is S
    assert any(
        line.startswith(
            "ERROR|行为树 plain 的子进程不含动作节点 Lambda，"
            f"它不能传给以 {later} 方式启动的子进程，请注册模块级的函数或类: "
        )
        for line in shared_log()
    )
    uses = engine.create_tree_from_text(tree_xml("<Lambda/>"), "uses")
    with pytest.raises(RuntimeError, match="^" + BUILD_ERROR.format("uses")):
        engine.tick_once(uses)
    assert [r[0] for r in engine.action_registrations] == ["Lambda", "Succeed"]


def test_registering_leaves_the_start_method_to_the_host():
    """Which start method a registration is tested for is read without
    choosing one: the host can still set its own afterwards."""
    script = textwrap.dedent(f"""
        import multiprocessing, sys
        sys.path.insert(0, {TESTS!r})
        from loguru import logger
        import process_actions as actions
        from veltrax.engine.process_engine import ProcessEngine
        logger.remove()
        engine = ProcessEngine()
        engine.register_action_behavior("Succeed", actions.succeed, [])
        print(multiprocessing.get_start_method(allow_none=True))
        multiprocessing.set_start_method("spawn")
        try:
            engine.register_action_behavior("Lambda", lambda node: None, [])
        except TypeError:
            print("refused")
    """)
    done = run_python("-c", script, timeout=CHILD_HANG)
    assert done.stdout == "None\nrefused\n", done.stderr


# ---------------------------------------------------------------- the caller's side


def test_new_engine(fork, shared_log):
    engine = ProcessEngine()
    assert list(vars(engine))[:5] == [
        "factory",
        "trees",
        "action_registrations",
        "command_queues",
        "result_queue",
    ]
    assert engine.get_tree_ids() == []
    engine.stop_all_trees()
    assert shared_log() == ["INFO|初始化并行引擎", "INFO|所有行为树进程已停止"]
    assert ProcessEngine.__module__ == TreeProcess.__module__ == "veltrax.engine.process_engine"
    assert issubclass(TreeProcess, multiprocessing.Process)
    assert process_engine.__all__ == ["TreeProcess", "ProcessEngine"]


def test_identifiers(fork, engines, shared_log):
    engine = count_engine(engines)
    assert [count_tree(engine) for _ in range(2)] == ["tree_0", "tree_1"]
    engine.stop_tree("tree_0")
    with pytest.raises(ValueError, match="^行为树ID已存在: tree_1$"):
        engine.create_tree_from_text(COUNT)
    assert "ERROR|行为树ID已存在: tree_1" in shared_log()
    assert count_tree(engine, "") == ""
    assert list(engine.command_queues) == ["tree_1", ""]
    with pytest.raises(RuntimeError, match="^行为树未创建: tree_0$"):
        engine.stop_tree("tree_0")


def test_a_registration_reaches_only_later_trees(fork, engines):
    engine = engines()
    engine.register_action_behavior("Succeed", actions.succeed, [])
    first = engine.create_tree_from_text(tree_xml("<Sequence><Succeed/><Late/></Sequence>"))
    engine.register_action_behavior("Late", actions.succeed, [])
    second = engine.create_tree_from_text(tree_xml("<Sequence><Succeed/><Late/></Sequence>"))
    with pytest.raises(RuntimeError, match="^" + BUILD_ERROR.format(first)):
        engine.tick_once(first)
    assert engine.tick_once(second) is S


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda e: e.tick_once(1), "tree_id", "str", "int"),
        (lambda e: e.tick_n_times("t", True), "n", "int", "bool"),
        (lambda e: e.tick_n_times(None, 1), "tree_id", "str", "NoneType"),
        (lambda e: e.get_blackboard_data("t", 1), "key", "str", "int"),
        (lambda e: e.set_blackboard_data("t", None, 1), "key", "str", "NoneType"),
        (lambda e: e._send_command("t", "tick_once", []), "params", "dict", "list"),
        (lambda e: e._send_command("t", 1), "command_type", "str", "int"),
        (lambda e: e.create_tree_from_text(b"<root/>"), "xml_text", "str", "bytes"),
        (lambda e: e.create_tree_from_text("<root/>", 1), "tree_id", "str", "int"),
        (lambda e: e.create_tree_from_file(None), "file_path", "str", "NoneType"),
        (lambda e: e.register_action_behavior(1, None, []), "action_id", "str", "int"),
        (lambda e: e.register_action_behavior("a", None, ()), "ports_list", "list", "tuple"),
        (lambda e: e.register_action_class(actions.Flag, 1), "action_id", "str", "int"),
        (lambda e: e.stop_tree(None), "tree_id", "str", "NoneType"),
    ],
)
def test_argument_types(fork, call, name, expected, got):
    engine = ProcessEngine()
    assert_arg_error(lambda: call(engine), name, expected, got)
    assert engine.command_queues == {}


def test_registrations(fork, shared_log):
    engine = ProcessEngine()
    engine.register_action_class(actions.Flag)
    engine.register_action_class(actions.Flag, "Other")
    assert engine.action_registrations == [
        ("Flag", actions.Flag.tick, actions.Flag.ports),
        ("Other", actions.Flag.tick, actions.Flag.ports),
    ]

    class NoBase:
        pass

    with pytest.raises(TypeError, match="^节点类 NoBase 必须继承自SimpleStepNode$"):
        engine.register_action_class(NoBase)
    assert "ERROR|节点类 NoBase 必须继承自SimpleStepNode" in shared_log()

    class Tupled(actions.Flag):
        ports = ()

    assert_arg_error(lambda: engine.register_action_class(Tupled), "ports_list", "list", "tuple")
    assert len(engine.action_registrations) == 2


class StandIn(ProcessEngine):
    """Answers every command with the payload it is given."""

    payload = None

    def _send_command(self, tree_id, command_type, params=None):
        self.sent = (tree_id, command_type, params)
        return self.payload


@pytest.mark.parametrize(
    "operation, args, command, params, payload, result",
    [
        ("tick_once", (), "tick_once", None, "any", "any"),
        ("tick_until_failure", (), "tick_until_failure", None, 3, 3),
        ("tick_until_success", (), "tick_until_success", None, None, None),
        ("tick_n_times", (2,), "tick_n_times", {"n": 2}, [S], [S]),
        ("get_tree_status", (), "get_tree_status", None, {}, {}),
        ("get_blackboard_data", ("k",), "get_blackboard_data", {"key": "k"}, 5, 5),
        ("set_blackboard_data", ("k", 1), "set_blackboard_data", {"key": "k", "value": 1}, 5, None),
        ("get_all_blackboard_data", (), "get_all_blackboard_data", None, {"a": 1}, {"a": 1}),
        ("reset_tree", (), "reset_tree", None, "x", None),
    ],
)
def test_command_operations(fork, operation, args, command, params, payload, result):
    engine = StandIn()
    engine.payload = payload
    assert getattr(engine, operation)("t", *args) == result
    assert engine.sent == ("t", command, params)


@pytest.mark.parametrize(
    "operation, args, expected",
    [
        ("tick_until_failure", (), "int"),
        ("tick_until_success", (), "int"),
        ("tick_n_times", (1,), "list"),
        ("get_tree_status", (), "dict"),
        ("get_all_blackboard_data", (), "dict"),
    ],
)
def test_results_are_type_tested(fork, operation, args, expected):
    engine = StandIn()
    engine.payload = "text"
    with pytest.raises(TypeError, match=f"^Expected {expected}, got str$"):
        getattr(engine, operation)("t", *args)


def test_create_tree_from_file(fork, engines, shared_log, tmp_path):
    engine = count_engine(engines)
    path = tmp_path / "tree.xml"
    path.write_text(COUNT, encoding="utf-8")
    assert engine.create_tree_from_file(str(path), "f") == "f"
    with pytest.raises(ValueError, match="^行为树ID已存在: f$"):
        engine.create_tree_from_file(str(path), "f")
    missing = str(tmp_path / "missing.xml")
    with pytest.raises(FileNotFoundError, match="^行为树XML文件不存在: "):
        engine.create_tree_from_file(missing)
    with pytest.raises(IOError, match="^读取行为树XML文件失败: " + str(tmp_path) + ", 错误: "):
        engine.create_tree_from_file(str(tmp_path))
    (tmp_path / "bad.xml").write_bytes(b"\xff\xfe<root/>")
    with pytest.raises(UnicodeDecodeError):
        engine.create_tree_from_file(str(tmp_path / "bad.xml"))
    lines = shared_log()
    assert f"INFO|从文件创建行为树: {path}" in lines
    assert f"ERROR|行为树XML文件不存在: {missing}" in lines
    assert engine.get_tree_ids() == ["f"]

    class Odd(ProcessEngine):
        def create_tree_from_text(self, xml_text, tree_id=None):
            return 5

    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        Odd().create_tree_from_file(str(path))


def test_deleting_the_engine_stops_its_trees(fork, shared_log):
    engine = ProcessEngine()
    engine.register_action_behavior("Succeed", actions.succeed, [])
    child = engine.trees[engine.create_tree_from_text(tree_xml("<Succeed/>"))]
    del engine
    assert child.exitcode == 0
    assert shared_log()[-2:] == ["INFO|行为树进程已停止: tree_0", "INFO|所有行为树进程已停止"]


def test_a_forked_copy_of_the_engine_leaves_its_trees_alone(fork, engines):
    """A process forked from the host holds a copy of its engines: when that
    copy is finalised there, or that process runs its exit hooks, the host's
    trees must go on."""
    engine = count_engine(engines)
    tree = count_tree(engine, every=1)
    pid = os.fork()
    if pid == 0:
        try:
            engine.__del__()
            multiprocessing.util._run_finalizers(0)
        finally:
            os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    assert engine.tick_once(tree) is S
    assert engine.trees[tree].is_alive()


def test_signatures():
    import inspect

    assert str(inspect.signature(TreeProcess)) == (
        "(tree_id, xml_text, action_registrations, command_queue, result_queue)"
    )
    assert str(inspect.signature(TreeProcess.start)) == "(self)"
    assert str(inspect.signature(ProcessEngine)) == "()"
    assert str(inspect.signature(ProcessEngine.create_tree_from_text)) == (
        "(self, xml_text, tree_id=None)"
    )
    assert str(inspect.signature(ProcessEngine._send_command)) == (
        "(self, tree_id, command_type, params=None)"
    )


# ---------------------------------------------------------------- isolation, interrupts, large items

# Both process engines, with the actions of the tests below.
KINDS = ["process", "loop"]
BLOB = 50 << 20
SUCCEED = tree_xml("<Succeed/>")


def kind_engine(make, kind):
    engine = make(ProcessEngine if kind == "process" else ProcessLoopEngine)
    engine.register_action_behavior("Succeed", actions.succeed, [])
    engine.register_action_behavior("Grow", actions.grow, actions.PORTS_PIDS)
    return engine


def send_unanswered(engine, tree, key):
    """Sends get_blackboard_data for `key` without waiting for the reply."""
    engine.command_queues[tree].put({"type": "get_blackboard_data", "params": {"key": key}})


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_a_child_killed_in_the_middle_of_a_large_reply_costs_only_its_tree(method, kind, engines):
    engine = kind_engine(engines, kind)
    big = engine.create_tree_from_text(SUCCEED, "big")
    other = engine.create_tree_from_text(SUCCEED, "other")
    engine.set_blackboard_data(big, "blob", b"x" * BLOB)
    engine.set_blackboard_data(other, "k", 1)
    # Nobody reads the reply: the child blocks in the middle of writing it,
    # and part of it has been read when the child is killed.
    send_unanswered(engine, big, "blob")
    assert select.select([engine.result_queue[big]._reader], [], [], CHILD_HANG)[0]
    assert engine.result_queue[big].empty()
    child = children_of(engine)[big]
    os.kill(child.pid, signal.SIGKILL)
    child.join(CHILD_HANG)
    with pytest.raises(RuntimeError, match=f"^{ENDED}big$"):
        within(
            lambda: engine.get_blackboard_data(big, "k"),
            limit=CHILD_HANG,
            what="a command to the killed tree",
        )
    assert (
        within(
            lambda: engine.get_blackboard_data(other, "k"),
            limit=CHILD_HANG,
            what="a command to another tree",
        )
        == 1
    )
    within(engine.stop_all_trees, limit=CHILD_HANG, what="stop_all_trees")
    assert engine.get_tree_ids() == [] and engine.result_queue == {} and engine.command_queues == {}


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_an_interrupt_while_a_large_item_crosses(method, kind, engines):
    """Ctrl-C at any point of a large reply being read or a large command
    being written: the next command is answered with its own reply, and the
    large value can still be read whole."""
    engine = kind_engine(engines, kind)
    tree = engine.create_tree_from_text(SUCCEED)
    blob = b"x" * BLOB
    engine.set_blackboard_data(tree, "blob", blob)
    engine.set_blackboard_data(tree, "small", 1)

    class Interrupted(Exception):
        pass

    def interrupt(*args):
        raise Interrupted()

    interrupted = 0
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for call in (
            lambda: engine.get_blackboard_data(tree, "blob"),
            lambda: engine.set_blackboard_data(tree, "blob", blob),
        ):
            # Spread over the whole call: pickling, writing, the child's work,
            # reading and unpickling.
            for delay in [0.005 + i * 0.025 for i in range(12)]:
                try:
                    signal.setitimer(signal.ITIMER_REAL, delay)
                    got = call()
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    assert got in (blob, None)
                except Interrupted:
                    interrupted += 1
                assert (
                    within(
                        lambda: engine.get_blackboard_data(tree, "small"),
                        limit=CHILD_HANG,
                        what="the command after an interrupt",
                    )
                    == 1
                )
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert interrupted > 0
    assert (
        within(
            lambda: engine.get_blackboard_data(tree, "blob"),
            limit=CHILD_HANG,
            what="the large reply",
        )
        == blob
    )
    within(lambda: engine.stop_tree(tree), limit=CHILD_HANG, what="stop_tree")


@pytest.mark.parametrize("kind", KINDS)
def test_nothing_large_is_left_in_a_pipe_at_a_stop(method, kind, engines):
    engine = kind_engine(engines, kind)
    # A reply over the pipe's capacity that nobody waits for any more.
    tree = engine.create_tree_from_text(SUCCEED, "t")
    engine.set_blackboard_data(tree, "blob", b"x" * (4 << 20))
    send_unanswered(engine, tree, "blob")
    child = children_of(engine)[tree]
    within(
        lambda: engine.stop_tree(tree),
        limit=CHILD_HANG,
        what="stop_tree after a large reply nobody read",
    )
    assert child.exitcode == 0
    # A large command to a child that has ended.
    bad = engine.create_tree_from_text("<bad", "bad")
    children_of(engine)[bad].join(CHILD_HANG)
    with pytest.raises(RuntimeError, match="^" + BUILD_ERROR.format("bad")):
        engine.set_blackboard_data(bad, "blob", b"x" * (4 << 20))
    with pytest.raises(RuntimeError, match=f"^{ENDED}bad$"):
        within(
            lambda: engine.set_blackboard_data(bad, "blob", b"x" * (4 << 20)),
            limit=CHILD_HANG,
            what="a large command to an ended child",
        )
    within(lambda: engine.stop_tree(bad), limit=CHILD_HANG, what="stop_tree of an ended child")


def wait_for_exit(pid, limit=CHILD_HANG):
    """The status of the forked process `pid`, which must end within `limit` s."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked process did not end")


@pytest.mark.parametrize("kind", KINDS)
def test_an_engine_refuses_use_from_another_process(fork, kind, engines):
    """A forked copy of the host, while a thread of the host is inside a
    command (its lock copied while held), is refused at once."""
    engine = kind_engine(engines, kind)
    engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    tree = count_tree(engine, "t", every=1, pause=1.0)
    if kind == "loop":
        engine.start_tree_thread(tree)
    busy = threading.Thread(target=engine.get_blackboard_data, args=(tree, "every"))
    busy.start()
    time.sleep(0.2)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            engine._send_command(tree, "get_tree_status")
        except RuntimeError as e:
            code = 0 if str(e) == ANOTHER_PROCESS.format(type(engine).__name__, os.getppid()) else 2
        finally:
            os._exit(code)
    assert wait_for_exit(pid) == 0
    busy.join(CHILD_HANG)
    assert engine.get_blackboard_data(tree, "every") == 1


def test_a_tick_that_calls_its_own_engine_in_a_child(fork, engines):
    engine = engines()
    engine.register_action_behavior("Call", actions.call_engine, [])
    engine.register_action_behavior("Succeed", actions.succeed, [])
    actions.ENGINE = engine
    try:
        tree = engine.create_tree_from_text(tree_xml("<Call/>"), "t")
        other = engine.create_tree_from_text(SUCCEED, "other")
        message = COMMAND_ERROR.format("tick_once") + ANOTHER_PROCESS.format(
            "ProcessEngine", os.getpid()
        )
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            within(lambda: engine.tick_once(tree), limit=CHILD_HANG, what="the tick")
        assert engine.tick_once(other) is S
        within(engine.stop_all_trees, limit=CHILD_HANG, what="stop_all_trees")
    finally:
        actions.ENGINE = None


@pytest.mark.parametrize("kind", KINDS)
def test_trees_made_by_a_tick_in_a_child_end_with_it(method, kind, engines, tmp_path):
    engine = kind_engine(engines, kind)
    pids = tmp_path / "pids"
    tree = engine.create_tree_from_text(tree_xml(f'<Grow pids="{pids}"/>'))
    if kind == "process":
        assert engine.tick_once(tree) is S
    else:
        engine.start_tree_thread(tree)
    wait_until(
        lambda: pids.exists() and pids.read_text().endswith("\n"),
        "the tree of the tick",
        CHILD_HANG,
    )
    grandchild = int(pids.read_text())
    within(lambda: engine.stop_tree(tree), limit=CHILD_HANG, what="stop_tree")
    assert process_ended(grandchild)


def signal_set(status, field):
    """The numbers of the signals a /proc status text lists under `field`
    ("SigIgn", "SigBlk"), real-time ones included."""
    line = next(line for line in status.splitlines() if line.startswith(field + ":"))
    return {n + 1 for n in range(64) if int(line.split()[1], 16) >> n & 1}


@pytest.mark.parametrize("kind", KINDS)
def test_a_child_leaves_ctrl_c_to_the_host(method, kind, engines):
    """A child ignores SIGINT and holds none back; the host's handling of it,
    and the signals held back by the thread that started the child, are
    what they were."""
    mine = f"/proc/self/task/{threading.get_native_id()}/status"
    with open(mine) as status:
        held = signal_set(status.read(), "SigBlk")
    handler = signal.getsignal(signal.SIGINT)
    engine = kind_engine(engines, kind)
    tree = engine.create_tree_from_text(SUCCEED)
    engine.get_tree_status(tree)  # the child serves
    with open(f"/proc/{children_of(engine)[tree].pid}/status") as status:
        child = status.read()
    assert signal.SIGINT in signal_set(child, "SigIgn")
    assert signal.SIGINT not in signal_set(child, "SigBlk")
    with open(mine) as status:
        assert signal_set(status.read(), "SigBlk") == held
    assert signal.getsignal(signal.SIGINT) is handler


def test_an_engine_that_cannot_be_hashed(fork, engines):
    class Unhashable(ProcessEngine):
        def __eq__(self, other):
            return False

    engine = engines(Unhashable)
    engine.register_action_behavior("Succeed", actions.succeed, [])
    tree = engine.create_tree_from_text(SUCCEED)
    assert engine.tick_once(tree) is S
    engine.stop_all_trees()
    assert engine.get_tree_ids() == []


# ---------------------------------------------------------------- signal handlers inside a wait

NESTED = "行为树 {} 执行命令 {} 失败: 当前线程正在等待该行为树的回复"


class Hung(Exception):
    pass


@contextlib.contextmanager
def main_thread_bounded(limit=CHILD_HANG):
    """Calls made inside on the main thread (where signal handlers run, so
    no helper thread can bound them) fail the test when they have not
    returned after `limit` seconds."""

    def hung(*args):
        raise Hung()

    previous = signal.signal(signal.SIGALRM, hung)
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        yield
    except Hung:
        pytest.fail(f"a call of the main thread did not return within {limit} s")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@contextlib.contextmanager
def handling(signum, handler):
    previous = signal.signal(signum, handler)
    try:
        yield
    finally:
        signal.signal(signum, previous)


def signalling_engine(make, kind, signum):
    """An engine with the trees "t" and "other" (each holding its own name
    under "k"); a tick of "t" sends `signum` to this process."""
    engine = kind_engine(make, kind)
    engine.register_action_behavior("Signal", actions.signal_host, actions.PORTS_SIGNAL)
    signalling = tree_xml(f'<Signal pid="{os.getpid()}" signal="{int(signum)}"/>')
    for tree in ("t", "other"):
        engine.create_tree_from_text(signalling if tree == "t" else SUCCEED, tree)
        engine.set_blackboard_data(tree, "k", tree)
    return engine


# How the main thread comes to wait on "t" while the child sends the host a
# signal: a tick that sends it, or a command whose value sends it when the
# child unpickles it (then, with "ends", the child ends without a reply).
WAITS = [("process", "tick"), ("process", "value"), ("loop", "value")]


def wait_while_signalled(engine, how, signum):
    """The main thread's call on "t", during which the host gets `signum`."""
    if how == "tick":
        return engine.tick_once("t")
    value = actions.Signalling(os.getpid(), signum, end=how == "ends")
    return engine.set_blackboard_data("t", "v", value)


@pytest.mark.parametrize("kind, how", WAITS)
def test_a_status_handler_inside_a_wait(method, kind, how, engines):
    """A SIGUSR1 handler that reads the trees' status while the main thread
    waits on one of them: the command to that tree is refused at once, the
    other tree answers, and the main thread still gets its own reply."""
    engine = signalling_engine(engines, kind, signal.SIGUSR1)
    seen = []

    def status(*args):
        for tree in ("t", "other"):
            try:
                seen.append(engine.get_blackboard_data(tree, "k"))
            except RuntimeError as error:
                seen.append(str(error))

    with handling(signal.SIGUSR1, status), main_thread_bounded():
        result = wait_while_signalled(engine, how, signal.SIGUSR1)
        assert engine.get_blackboard_data("t", "k") == "t"
    assert result == (S if how == "tick" else None)
    assert seen == [NESTED.format("t", "get_blackboard_data"), "other"]


@pytest.mark.parametrize("kind, how", [*WAITS, ("process", "ends"), ("loop", "ends")])
def test_a_stop_from_a_signal_handler_inside_a_wait(method, kind, how, engines, shared_log):
    """A SIGTERM handler that stops every tree while the main thread waits on
    one of them: the main thread's call ends with its reply, or, when the
    child ended without one, with the engine's own error; the trees are
    stopped and their pipes closed."""
    engine = signalling_engine(engines, kind, signal.SIGTERM)
    children = list(children_of(engine).values())
    queues = [*engine.command_queues.values(), *engine.result_queue.values()]
    with handling(signal.SIGTERM, lambda *args: engine.stop_all_trees()), main_thread_bounded():
        if how == "ends":
            with pytest.raises(RuntimeError, match=f"^{ENDED}t$"):
                wait_while_signalled(engine, how, signal.SIGTERM)
            wait_until(lambda: engine.get_tree_ids() == [], "the handler's stop", CHILD_HANG)
        else:
            result = wait_while_signalled(engine, how, signal.SIGTERM)
            assert result == (S if how == "tick" else None)
    assert engine.get_tree_ids() == [] and engine.command_queues == engine.result_queue == {}
    assert all(not child.is_alive() for child in children)
    assert all(queue._reader.closed and queue._writer.closed for queue in queues)
    lines = shared_log()
    assert lines.count("INFO|行为树进程已停止: t") == 1
    assert lines.count("INFO|所有行为树进程已停止") == 1


# ---------------------------------------------------------------- descriptors


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("kind", KINDS)
def test_the_host_keeps_only_its_own_pipe_ends(method, kind, engines):
    engine = kind_engine(engines, kind)
    engine.get_tree_status(engine.create_tree_from_text(SUCCEED))
    before = open_descriptors()
    trees = [engine.create_tree_from_text(SUCCEED) for _ in range(5)]
    for tree in trees:
        assert engine.get_tree_status(tree)["node_count"] == 1
        commands, replies = engine.command_queues[tree], engine.result_queue[tree]
        assert commands._reader.closed and not commands._writer.closed
        assert replies._writer.closed and not replies._reader.closed
    # Two pipe ends, and what multiprocessing keeps of each child (its
    # sentinel and a pipe end of its own).
    assert open_descriptors() - before <= 4 * len(trees)
    engine.stop_all_trees()
    assert open_descriptors() < before


STARTED = []
START = multiprocessing.Process.start


def raises_before_the_start(child):
    raise OSError(24, "Too many open files")


def raises_after_the_start(child):
    START(child)
    STARTED.append(child.pid)
    raise ValueError("after the start")


def ctrl_c_before_the_start(child):
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(CHILD_HANG)
    START(child)


def ctrl_c_after_the_start(child):
    START(child)
    STARTED.append(child.pid)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(CHILD_HANG)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "start, error",
    [
        (raises_before_the_start, OSError),
        (raises_after_the_start, ValueError),
        (ctrl_c_before_the_start, KeyboardInterrupt),
        (ctrl_c_after_the_start, KeyboardInterrupt),
    ],
    ids=["raises before", "raises after", "Ctrl-C before", "Ctrl-C after"],
)
def test_a_failed_create_leaves_no_descriptor(method, kind, start, error, engines, monkeypatch):
    """Whatever ends a create early, its pipes are closed (their entries
    stay), a child it started is ended, and the engine goes on."""
    engine = kind_engine(engines, kind)
    kept = engine.create_tree_from_text(SUCCEED, "kept")
    engine.get_tree_status(kept)
    before = open_descriptors()
    STARTED.clear()
    monkeypatch.setattr(type(children_of(engine)[kept]), "start", start)
    with main_thread_bounded(), pytest.raises(error):
        engine.create_tree_from_text(SUCCEED, "new")
    monkeypatch.undo()
    assert open_descriptors() == before
    assert engine.get_tree_ids() == ["kept"]
    for queue in (engine.command_queues["new"], engine.result_queue["new"]):
        assert queue._reader.closed and queue._writer.closed
    for pid in STARTED:
        assert process_ended(pid)
    assert engine.create_tree_from_text(SUCCEED, "new") == "new"
    assert engine.get_tree_status("new")["node_count"] == 1
    assert engine.get_tree_status(kept)["node_count"] == 1


def test_a_create_inside_a_create_under_the_same_identifier(method, engines, monkeypatch):
    """Python code that runs inside the start of a child (a signal handler)
    makes a tree under the same identifier: that tree keeps it, and the
    outer create raises the duplicate's error and leaves nothing behind."""
    engine = kind_engine(engines, "process")
    engine.get_tree_status(engine.create_tree_from_text(SUCCEED))
    before = open_descriptors()
    outer = []

    def start(child):
        if not outer:
            outer.append(child)
            engine.create_tree_from_text(SUCCEED, "t")
        START(child)

    monkeypatch.setattr(TreeProcess, "start", start)
    with main_thread_bounded(), pytest.raises(ValueError, match="^行为树ID已存在: t$"):
        engine.create_tree_from_text(SUCCEED, "t")
    monkeypatch.undo()
    assert engine.get_tree_ids() == ["tree_0", "t"]
    assert engine.get_tree_status("t")["node_count"] == 1
    children = sorted(child.pid for child in multiprocessing.active_children())
    assert children == sorted(child.pid for child in engine.trees.values())
    assert open_descriptors() == before + 4


# A host that creates trees at the limit of its open files: every create
# that fails there leaves the count of open files as it was, and stopping a
# tree makes room for a new one.
FD_LIMIT_HOST = """
    import json, multiprocessing, os, resource, sys
    sys.path.insert(0, {tests!r})
    from loguru import logger
    import process_actions as actions
    from veltrax.engine.{module} import {engine}
    logger.remove()
    multiprocessing.set_start_method({method!r}, force=True)

    def count():
        # Without opening one more (there may be no room for it).
        opened = 0
        for fd in range(resource.getrlimit(resource.RLIMIT_NOFILE)[0]):
            try:
                os.fstat(fd)
                opened += 1
            except OSError:
                pass
        return opened

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def limited(room):
        # Exactly `room` more descriptors can be opened: the gaps below the
        # highest open one are filled first.
        fillers = []
        highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
        while True:
            fd = os.dup(0)
            if fd > highest:
                os.close(fd)
                break
            fillers.append(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 1 + room, hard))
        return fillers

    def unlimited(fillers):
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        for fd in fillers:
            os.close(fd)

    engine = {engine}()
    engine.register_action_behavior("Succeed", actions.succeed, [])
    first = engine.create_tree_from_text(actions.SUCCEED_XML, "first")
    engine.get_tree_status(first)
    report = {{"failed": [], "kept": []}}
    # Too little room for a tree: the create fails in its own pipes or in
    # the start of its child.
    for room in range(6):
        fillers = limited(room)
        before = count()
        try:
            engine.create_tree_from_text(actions.SUCCEED_XML, "new")
        except OSError as e:
            report["failed"].append(e.errno)
        report["kept"].append(count() - before)
        unlimited(fillers)
    # Trees made until there is no room left: stopping one makes room for
    # a new one. (Not under forkserver: its fork server ends when a client
    # runs out of descriptors in the middle of a request, and the next start
    # finds it gone.)
    if multiprocessing.get_start_method() == "forkserver":
        print(json.dumps(report))
        sys.exit()
    fillers = limited(40)
    made = []
    try:
        while len(made) < 20:
            made.append(engine.create_tree_from_text(actions.SUCCEED_XML))
    except OSError:
        pass
    report["full"] = 0 < len(made) < 20
    engine.stop_tree(made[0])
    try:
        engine.create_tree_from_text(actions.SUCCEED_XML, "new")
        report["made"] = True
    except OSError:
        report["made"] = False
    unlimited(fillers)
    report["answers"] = engine.get_tree_status("new")["node_count"] if report["made"] else None
    engine.stop_all_trees()
    print(json.dumps(report))
"""


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start_method", ["fork", "spawn", "forkserver"])
def test_creates_at_the_limit_of_open_files(kind, start_method):
    module, name = (
        ("process_engine", "ProcessEngine")
        if kind == "process"
        else ("process_loop_engine", "ProcessLoopEngine")
    )
    script = textwrap.dedent(
        FD_LIMIT_HOST.format(tests=TESTS, module=module, engine=name, method=start_method)
    )
    done = run_python("-c", script, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    expected = {"failed": [24] * 6, "kept": [0] * 6}
    if start_method != "forkserver":
        expected.update(full=True, made=True, answers=1)
    assert report == expected
