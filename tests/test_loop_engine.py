"""LoopEngine: one tree ticked over and over by a background thread."""

import re
import threading
import time
import types

import pytest
from loguru import logger

from helpers import (
    HANG,
    NO_TREE,
    STOP_DEADLINE,
    Scripted,
    assert_needs_loguru,
    joined,
    tree_xml,
    wait_until,
    within,
)
from veltrax.core import NodeStatus
from veltrax.engine import loop_engine
from veltrax.engine.loop_engine import LoopEngine
from veltrax.nodes.step_node import SimpleStepNode

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING

ALREADY = "树线程已经在运行"
THREAD_BEGIN = "INFO|树线程开始运行"
THREAD_END = "INFO|树线程结束运行"

# The engines fixture makes these.
make_engine = LoopEngine


def stopped(engine):
    """Stops the engine's thread and waits (bounded) until it has ended."""
    thread = engine.tree_thread
    engine.stop_tree_thread()
    joined(thread)


def loaded(engine, tick, action="Tick"):
    engine.register_action_behavior(action, tick, [])
    engine.create_tree_from_text(tree_xml(f"<{action}/>"))
    return engine


# ---------------------------------------------------------------- construction


def test_new_engine(logs):
    before = threading.active_count()
    engine = LoopEngine()
    assert list(vars(engine)) == [
        "factory",
        "tree",
        "tree_thread",
        "running",
        "tree_lock",
        "blackboard_lock",
    ]
    assert engine.tree is None and engine.tree_thread is None and engine.running is False
    rlock = type(threading.RLock())
    assert type(engine.tree_lock) is rlock and type(engine.blackboard_lock) is rlock
    assert engine.tree_lock is not engine.blackboard_lock
    assert isinstance(engine.factory, loop_engine.BehaviorTreeFactory)
    assert logs == ["INFO|初始化循环引擎"]
    assert threading.active_count() == before
    assert loop_engine.__all__ == ["LoopEngine"]


def test_module_cannot_load_without_loguru():
    assert_needs_loguru("veltrax.engine.loop_engine")


# ---------------------------------------------------------------- states


def test_state_table(engines, logs):
    engine = engines()
    # New: start refuses, stop is silent.
    logs.clear()
    with pytest.raises(RuntimeError) as info:
        engine.start_tree_thread()
    assert str(info.value) == NO_TREE and logs == ["ERROR|" + NO_TREE]
    assert engine.running is False and engine.tree_thread is None
    logs.clear()
    assert engine.stop_tree_thread() is None and logs == []

    # Loaded: stop is silent, start runs the thread.
    tick = Scripted(R, engine=engine)
    loaded(engine, tick)
    logs.clear()
    assert engine.stop_tree_thread() is None and logs == []
    assert engine.start_tree_thread() is None
    thread = engine.tree_thread
    assert isinstance(thread, threading.Thread) and thread.daemon
    assert engine.running is True
    wait_until(lambda: tick.count >= 3, "three ticks")
    assert set(tick.threads) == {thread}
    assert all(tick.lock_held)
    assert sorted(logs[:2]) == sorted([THREAD_BEGIN, "INFO|树线程已启动"])

    # Running: a second start refuses and changes nothing.
    logs.clear()
    with pytest.raises(RuntimeError) as info:
        engine.start_tree_thread()
    assert str(info.value) == ALREADY and logs == ["ERROR|" + ALREADY]
    assert engine.tree_thread is thread and thread.is_alive() and engine.running is True
    seen = tick.count
    wait_until(lambda: tick.count > seen, "ticks after a refused start")

    # Running -> Loaded.
    logs.clear()
    assert within(engine.stop_tree_thread, limit=STOP_DEADLINE) is None
    assert engine.running is False and engine.tree_thread is None
    joined(thread)
    assert logs == ["INFO|停止树线程", THREAD_END]
    stopped = tick.count
    time.sleep(0.05)
    assert tick.count == stopped
    logs.clear()
    assert engine.stop_tree_thread() is None and logs == []


def test_start_stop_start_ticks_the_same_tree_on(engines):
    engine = engines()

    def count(node):
        node.setOutput("n", node.getInputInt("n", 0) + 1)
        return NodeStatus.RUNNING

    engine.register_action_behavior("Count", count, [{"name": "n", "type": "int"}])
    tree = engine.create_tree_from_text(tree_xml('<Count n="{n}"/>'))
    engine.set_blackboard_data("n", 0)
    engine.start_tree_thread()
    first = engine.tree_thread
    wait_until(lambda: engine.get_blackboard_data("n") >= 3, "first run")
    stopped(engine)
    reached = engine.get_blackboard_data("n")
    engine.start_tree_thread()
    second = engine.tree_thread
    assert second is not first
    wait_until(lambda: engine.get_blackboard_data("n") >= reached + 3, "second run")
    assert engine.get_tree() is tree


def test_tree_replaced_while_running(engines, logs):
    engine = engines()
    old_tick, new_tick = Scripted(R, engine=engine), Scripted(S, engine=engine)
    loaded(engine, old_tick, "Old")
    old_tree = engine.tree
    engine.register_action_behavior("New", new_tick, [])
    engine.start_tree_thread()
    wait_until(lambda: old_tick.count >= 2, "old tree ticks")
    new_tree = engine.create_tree_from_text(tree_xml("<New/>"))
    ticks_of_old = old_tick.count
    assert new_tree is engine.tree is not old_tree
    wait_until(lambda: new_tick.count >= 3, "new tree ticks")
    assert old_tick.count == ticks_of_old
    assert old_tree.isRunning()  # let go, neither reset nor halted
    assert engine.running is True


def test_rejected_tree_while_running_keeps_the_old_one(engines, logs):
    engine = engines()
    tick = Scripted(R, engine=engine)
    loaded(engine, tick)
    tree = engine.tree
    engine.start_tree_thread()
    logs.clear()
    with pytest.raises(
        ValueError, match=r"^<NoSuchNode> \(line 1\): unknown node kind 'NoSuchNode'$"
    ):
        engine.create_tree_from_text(tree_xml("<NoSuchNode/>"))
    assert logs == ["INFO|从XML文本创建行为树"]
    assert engine.tree is tree
    seen = tick.count
    wait_until(lambda: tick.count > seen + 2, "ticks of the kept tree")


def test_rejected_tree_on_a_new_engine(engines):
    engine = engines()
    # the parser's own description of the fault, then the line
    with pytest.raises(ValueError, match=r"^malformed XML: .+ \(line 1\)$"):
        engine.create_tree_from_text("<root")
    assert engine.tree is None


# ---------------------------------------------------------------- failing ticks


@pytest.fixture
def recorded_sleeps(monkeypatch):
    """Replaces the module's clock with one that records every pause."""
    pauses = []

    def sleep(seconds):
        pauses.append(seconds)
        time.sleep(min(seconds, 0.002))

    monkeypatch.setattr(
        loop_engine, "time", types.SimpleNamespace(sleep=sleep, monotonic=time.monotonic)
    )
    return pauses


def test_a_tick_that_always_fails(engines, logs, recorded_sleeps):
    engine = engines()
    calls = []

    def tick(node):
        calls.append(1)
        if len(calls) % 2 == 0:
            raise ValueError(f"boom {len(calls)}")
        return NodeStatus.RUNNING

    loaded(engine, tick)
    engine.start_tree_thread()
    wait_until(lambda: len(calls) >= 8, "eight ticks")
    # The lock is free between cycles: a host call gets through.
    assert engine.get_tree_status()["root_node"] == "Tick"
    stopped(engine)
    errors = [line for line in logs if line.startswith("ERROR")]
    assert errors[:3] == [
        "ERROR|树线程执行tick操作失败: boom 2",
        "ERROR|树线程执行tick操作失败: boom 4",
        "ERROR|树线程执行tick操作失败: boom 6",
    ]
    # A good tick is followed by the short pause, a failed one by the back-off.
    assert recorded_sleeps[:6] == [0.01, 0.1, 0.01, 0.1, 0.01, 0.1]
    assert logs[-1] == THREAD_END


def test_a_tick_that_raises_every_time_never_ends_the_thread(engines, logs, recorded_sleeps):
    engine = engines()

    def tick(node):
        raise RuntimeError("always")

    loaded(engine, tick)
    engine.start_tree_thread()
    wait_until(lambda: logs.count("ERROR|树线程执行tick操作失败: always") >= 5, "five failures")
    assert engine.tree_thread.is_alive() and engine.running is True
    assert set(recorded_sleeps) == {0.1}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_an_exit_request_from_a_tick_ends_the_thread_and_frees_the_engine(engines, logs):
    engine = engines()
    calls = []

    def tick(node):
        calls.append(1)
        if len(calls) == 1:
            raise SystemExit(3)
        return NodeStatus.RUNNING

    loaded(engine, tick)
    engine.start_tree_thread()
    thread = engine.tree_thread
    joined(thread)
    assert THREAD_END not in logs
    # The engine does not go on claiming a thread that is gone.
    assert engine.running is False and engine.tree_thread is None
    engine.start_tree_thread()
    wait_until(lambda: len(calls) >= 3, "ticks after the restart")


def test_a_thread_that_cannot_be_started_leaves_the_engine_stopped(engines, monkeypatch, logs):
    engine = engines()
    loaded(engine, Scripted(R))

    def refuse(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", refuse)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        engine.start_tree_thread()
    assert engine.running is False and engine.tree_thread is None
    assert "INFO|树线程已启动" not in logs
    monkeypatch.undo()
    tick = Scripted(R)
    loaded(engine, tick, "Other")
    engine.start_tree_thread()
    wait_until(lambda: tick.count >= 1, "a tick after the retry")


# ---------------------------------------------------------------- stopping


def test_stop_before_the_first_test_ticks_nothing(logs):
    begun, cleared = threading.Event(), threading.Event()

    class Gated(LoopEngine):
        """Holds the ticking thread at its first look at the flag until the
        flag has been cleared."""

        @property
        def running(self):
            if (
                threading.current_thread() is self.__dict__.get("tree_thread")
                and not begun.is_set()
            ):
                begun.set()
                cleared.wait(HANG)
            return self.__dict__["running"]

        @running.setter
        def running(self, value):
            self.__dict__["running"] = value
            if value is False and begun.is_set():
                cleared.set()

    engine = Gated()
    tick = Scripted(R)
    loaded(engine, tick)
    try:
        engine.start_tree_thread()
        thread = engine.tree_thread
        assert begun.wait(HANG)
        within(engine.stop_tree_thread, limit=STOP_DEADLINE)
        thread.join(HANG)
    finally:
        cleared.set()
        engine.stop_tree_thread()
    assert not thread.is_alive()
    assert tick.count == 0
    assert [l for l in logs if "树线程" in l and "已启动" not in l] == [
        THREAD_BEGIN,
        "INFO|停止树线程",
        THREAD_END,
    ]


# A tick that holds on until the test lets it go: for ever, or for at most 5 s.
LONG_TICKS = {
    "endless": lambda release: release.wait(),
    "five seconds": lambda release: release.wait(5.0),
}


@pytest.mark.parametrize("hold", LONG_TICKS.values(), ids=LONG_TICKS.keys())
def test_a_tick_that_outlasts_the_stop_wait_and_a_quick_restart(engines, logs, monkeypatch, hold):
    engine = engines()
    entered, release_tick, gate = threading.Event(), threading.Event(), threading.Event()
    first_thread = []

    def tick(node):
        if not first_thread:
            first_thread.append(threading.current_thread())
            entered.set()
            hold(release_tick)
        ticks.append(threading.current_thread())
        return NodeStatus.RUNNING

    ticks = []

    def sleep(seconds):
        # The first thread pauses until the test lets it go on.
        if first_thread and threading.current_thread() is first_thread[0]:
            gate.wait(HANG)
        time.sleep(seconds)

    monkeypatch.setattr(
        loop_engine, "time", types.SimpleNamespace(sleep=sleep, monotonic=time.monotonic)
    )
    loaded(engine, tick)
    try:
        engine.start_tree_thread()
        old = engine.tree_thread
        assert entered.wait(HANG)

        # The tick holds on, and holds tree_lock: stop neither waits for the
        # lock nor for the tick, only its own 1.0 s.
        within(engine.stop_tree_thread, limit=STOP_DEADLINE)
        assert engine.running is False and engine.tree_thread is None
        assert old.is_alive()
        assert THREAD_END not in logs
        assert not lock_is_free(engine.tree_lock, wait=0.05)
    finally:
        release_tick.set()

    # The old tick ends; the old thread pauses; the engine is started again
    # before the old thread looks at the flag.
    wait_until(lambda: len(ticks) == 1, "the long tick to finish")
    engine.start_tree_thread()
    new = engine.tree_thread
    assert new is not old
    gate.set()
    joined(old)
    assert logs.count(THREAD_END) == 1
    # From then on only the new thread ticks: the old one never runs beside it.
    wait_until(lambda: len(ticks) >= 5, "ticks of the new thread")
    assert ticks[0] is old and set(ticks[1:]) == {new}


def test_stop_and_guarded_calls_during_an_endless_tick(engines, logs):
    """Stop returns while a tick never ends, from any thread and as often as
    it is called; start refuses while the tick holds on in the thread that
    stop let go (the engine is stopped, but the tick still holds tree_lock)."""
    engine = engines()
    entered, release_tick = threading.Event(), threading.Event()

    def tick(node):
        entered.set()
        release_tick.wait()
        return NodeStatus.RUNNING

    loaded(engine, tick)
    try:
        engine.start_tree_thread()
        thread = engine.tree_thread
        assert entered.wait(HANG)
        within(engine.stop_tree_thread, limit=STOP_DEADLINE)
        within(engine.stop_tree_thread, limit=STOP_DEADLINE)  # already stopped: at once
        assert logs.count("INFO|停止树线程") == 1
        assert thread.is_alive()
        # A guarded call waits for the tick: it returns once the tick is over.
        reader = threading.Thread(target=engine.get_tree_status, daemon=True)
        reader.start()
        reader.join(0.05)
        assert reader.is_alive()
    finally:
        release_tick.set()
    joined(reader)
    joined(thread)
    assert engine.running is False and engine.tree_thread is None


def test_stop_from_inside_a_tick(engines, logs):
    engine = engines()
    calls = []

    def tick(node):
        calls.append(1)
        engine.stop_tree_thread()
        return NodeStatus.RUNNING

    loaded(engine, tick)
    engine.start_tree_thread()
    wait_until(lambda: engine.running is False, "the thread to stop itself")
    wait_until(lambda: THREAD_END in logs, "the thread to end")
    assert engine.tree_thread is None
    assert len(calls) == 1
    assert not [line for line in logs if line.startswith("ERROR")]


# ---------------------------------------------------------------- guarded access

GUARDED = [
    ("get_tree", ()),
    ("reset_tree", ()),
    ("get_tree_status", ()),
    ("get_blackboard_data", ("k",)),
    ("set_blackboard_data", ("k", 1)),
    ("get_all_blackboard_data", ()),
    ("start_tree_thread", ()),
]


def lock_is_free(lock, wait=HANG):
    got = []

    def take():
        got.append(lock.acquire(timeout=wait))
        if got[-1]:
            lock.release()

    helper = threading.Thread(target=take)
    helper.start()
    joined(helper)
    return got == [True]


@pytest.mark.parametrize("operation, args", GUARDED)
def test_no_tree(engines, logs, operation, args):
    engine = engines()
    held = []
    sink = logger.add(
        lambda m: held.append((engine.tree_lock._is_owned(), engine.blackboard_lock._is_owned()))
    )
    try:
        logs.clear()
        with pytest.raises(RuntimeError) as info:
            getattr(engine, operation)(*args)
    finally:
        logger.remove(sink)
    assert type(info.value) is RuntimeError and str(info.value) == NO_TREE
    assert logs == ["ERROR|" + NO_TREE]
    assert held == [(True, False)]  # checked under tree_lock only
    assert lock_is_free(engine.tree_lock) and lock_is_free(engine.blackboard_lock)


@pytest.mark.parametrize(
    "operation, args, message",
    [
        ("get_blackboard_data", (5,), "Argument 'key' has incorrect type (expected str, got int)"),
        (
            "set_blackboard_data",
            (None, 1),
            "Argument 'key' has incorrect type (expected str, got NoneType)",
        ),
        (
            "create_tree_from_text",
            (None,),
            "Argument 'xml_text' has incorrect type (expected str, got NoneType)",
        ),
        (
            "create_tree_from_file",
            (b"x.xml",),
            "Argument 'file_path' has incorrect type (expected str, got bytes)",
        ),
        (
            "register_action_behavior",
            ("A", None, ()),
            "Argument 'ports_list' has incorrect type (expected list, got tuple)",
        ),
        (
            "register_action_class",
            (SimpleStepNode, 1),
            "Argument 'action_id' has incorrect type (expected str, got int)",
        ),
    ],
)
def test_arguments_are_tested_before_anything_else(engines, logs, operation, args, message):
    engine = engines()
    logs.clear()
    with pytest.raises(TypeError) as info:
        getattr(engine, operation)(*args)
    assert str(info.value) == message
    assert logs == []


class LockProbe:
    """A stand-in tree that records which locks the calling thread holds."""

    def __init__(self, engine, fail=None, get_all=None):
        self.engine, self.fail, self.get_all = engine, fail, get_all
        self.held = []

    def _probe(self, name):
        self.held.append(
            (name, self.engine.tree_lock._is_owned(), self.engine.blackboard_lock._is_owned())
        )
        if self.fail is not None:
            raise self.fail

    def reset(self):
        self._probe("reset")

    def isRunning(self):
        self._probe("isRunning")
        return True

    def rootNode(self):
        self._probe("rootNode")
        return types.SimpleNamespace(name=lambda: "root")

    def nodeCount(self):
        self._probe("nodeCount")
        return 1

    def GetRootBlackboardData(self, key):
        self._probe("get")
        return key.upper()

    def SetRootBlackboardData(self, key, value):
        self._probe("set")

    def GetAllRootBlackboardData(self):
        self._probe("get_all")
        return self.get_all() if self.get_all else {}


@pytest.fixture
def probed(engines, logs):
    """An engine holding a LockProbe, and the lock state at each log line."""
    engine = engines()
    engine.tree = LockProbe(engine)
    at_log = []
    sink = logger.add(
        lambda m: at_log.append(
            (m.record["message"], engine.tree_lock._is_owned(), engine.blackboard_lock._is_owned())
        )
    )
    yield engine, at_log
    logger.remove(sink)
    assert lock_is_free(engine.tree_lock) and lock_is_free(engine.blackboard_lock)


def test_where_each_step_runs_on_success(probed):
    engine, at_log = probed
    probe = engine.tree
    assert engine.get_tree() is probe
    assert engine.reset_tree() is None
    assert engine.get_tree_status() == {"is_running": True, "root_node": "root", "node_count": 1}
    assert engine.get_blackboard_data("k") == "K"
    assert engine.set_blackboard_data("k", None) is None
    assert engine.get_all_blackboard_data() == {}
    assert probe.held == [
        ("reset", True, False),
        ("isRunning", True, False),
        ("rootNode", True, False),
        ("nodeCount", True, False),
        ("get", True, True),
        ("set", True, True),
        ("get_all", True, True),
    ]
    assert at_log == [("行为树已重置", True, False), ("设置黑板数据: k", True, False)]


def test_where_each_step_runs_on_failure(probed, logs):
    engine, at_log = probed
    error = ZeroDivisionError("core says no")
    engine.tree.fail = error

    with pytest.raises(KeyError) as info:
        engine.get_blackboard_data("k")
    assert info.value.args == ("获取黑板数据失败: k, 错误: core says no",)
    assert info.value.__context__ is error and info.value.__cause__ is None

    for operation, args in [
        ("set_blackboard_data", ("k", 1)),
        ("get_all_blackboard_data", ()),
        ("reset_tree", ()),
        ("get_tree_status", ()),
    ]:
        with pytest.raises(ZeroDivisionError) as info:
            getattr(engine, operation)(*args)
        assert info.value is error, operation

    # Error lines are written under tree_lock, after blackboard_lock was let go.
    assert at_log == [
        ("获取黑板数据失败: k, 错误: core says no", True, False),
        ("设置黑板数据失败: k, 错误: core says no", True, False),
        ("获取所有黑板数据失败, 错误: core says no", True, False),
    ]


@pytest.mark.parametrize(
    "result, message",
    [
        (lambda: [1], "Expected dict, got list"),
        (lambda: type("Sub", (dict,), {})(), "Expected dict, got Sub"),
    ],
)
def test_get_all_result_is_tested_under_the_blackboard_lock(probed, result, message):
    engine, at_log = probed
    engine.tree.get_all = result
    with pytest.raises(TypeError) as info:
        engine.get_all_blackboard_data()
    assert str(info.value) == message
    assert at_log == [("获取所有黑板数据失败, 错误: " + message, True, False)]


def test_blackboard_with_a_real_tree(engines, logs):
    engine = engines()
    engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    logs.clear()
    engine.set_blackboard_data("k", None)
    assert engine.get_blackboard_data("k") is None
    assert engine.get_all_blackboard_data() == {"k": None}
    message = "获取黑板数据失败: absent, 错误: " + str(KeyError("absent"))
    with pytest.raises(KeyError, match=f"^{re.escape(repr(message))}$"):  # shown as its repr
        engine.get_blackboard_data("absent")
    assert logs == ["INFO|设置黑板数据: k", "ERROR|" + message]


def test_status_reports_the_tree_not_the_thread(engines):
    engine = engines()
    tick = Scripted(R)
    loaded(engine, tick)
    engine.start_tree_thread()
    wait_until(lambda: tick.count >= 1, "a tick")
    engine.stop_tree_thread()
    status = engine.get_tree_status()
    assert list(status) == ["is_running", "root_node", "node_count"]
    assert status["is_running"] is True and engine.running is False


def test_reset_while_running(engines, logs):
    engine = engines()
    tick = Scripted(R, engine=engine)
    loaded(engine, tick)
    engine.start_tree_thread()
    wait_until(lambda: tick.count >= 2, "ticks")
    logs.clear()
    engine.reset_tree()
    assert logs.count("INFO|行为树已重置") == 1
    seen = tick.count
    wait_until(lambda: tick.count > seen + 1, "ticks after the reset")
    assert engine.running is True and engine.tree_thread.is_alive()


def test_create_tree_from_file(engines, logs, tmp_path):
    engine = engines()
    path = tmp_path / "tree.xml"
    path.write_text(tree_xml("<AlwaysSuccess/>").replace("><", ">\r\n<"), encoding="utf-8")
    logs.clear()
    tree = engine.create_tree_from_file(str(path))
    assert tree is engine.get_tree()
    assert logs == ["INFO|从文件创建行为树: " + str(path), "INFO|从XML文本创建行为树"]
    missing = str(tmp_path / "missing.xml")
    with pytest.raises(FileNotFoundError, match=f"^行为树XML文件不存在: {re.escape(missing)}$"):
        engine.create_tree_from_file(missing)
    with pytest.raises(
        IOError, match=f"^读取行为树XML文件失败: {re.escape(str(tmp_path))}, 错误: "
    ) as info:
        engine.create_tree_from_file(str(tmp_path))
    assert type(info.value) is OSError and isinstance(info.value.__context__, IsADirectoryError)
    assert engine.tree is tree


def test_create_returns_the_tree_it_built(engines):
    engine = engines()
    other = engine.create_tree_from_text(tree_xml('<AlwaysSuccess name="other"/>'))

    class HookedLock:
        """Lets another caller store its tree right after the lock is released."""

        def __init__(self, inner):
            self.inner = inner

        def acquire(self, *args):
            return self.inner.acquire(*args)

        def release(self):
            self.inner.release()
            engine.tree = other

    engine.tree_lock = HookedLock(threading.RLock())
    mine = engine.create_tree_from_text(tree_xml('<AlwaysSuccess name="mine"/>'))
    assert mine.rootNode().name() == "mine"


def test_registration_takes_no_lock(engines):
    engine = engines()
    engine.tree_lock.acquire()
    try:
        done = []

        class Node(SimpleStepNode):
            pass

        def register():
            engine.register_action_behavior("A", lambda n: S, [])
            engine.register_action_class(Node)
            done.append(True)

        helper = threading.Thread(target=register)
        helper.start()
        helper.join(HANG)
        assert done == [True]
    finally:
        engine.tree_lock.release()


# ---------------------------------------------------------------- re-entrancy


def test_a_tick_may_call_the_engines_guarded_operations(engines, logs):
    engine = engines()
    results = []

    def tick(node):
        engine.set_blackboard_data("seen", len(results))
        results.append(
            (
                engine.get_blackboard_data("seen"),
                engine.get_all_blackboard_data()["seen"],
                engine.get_tree_status()["root_node"],
                engine.get_tree() is engine.tree,
            )
        )
        return NodeStatus.RUNNING

    loaded(engine, tick)
    engine.start_tree_thread()
    wait_until(lambda: len(results) >= 3, "re-entrant ticks")
    engine.stop_tree_thread()
    assert results[:3] == [(0, 0, "Tick", True), (1, 1, "Tick", True), (2, 2, "Tick", True)]
    assert not [line for line in logs if line.startswith("ERROR")]


# ---------------------------------------------------------------- many threads at once


@pytest.mark.slow
def test_host_threads_against_the_ticking_thread(engines):
    engine = engines()
    overlaps, ticks = [], []

    def tick(node):
        # A host call inside its blackboard step would hold blackboard_lock.
        if engine.blackboard_lock.acquire(blocking=False):
            engine.blackboard_lock.release()
        else:
            overlaps.append("blackboard")
        if not engine.tree_lock._is_owned():
            overlaps.append("tree_lock")
        node.setOutput("ticks", node.getInputInt("ticks", 0) + 1)
        ticks.append(1)
        return NodeStatus.RUNNING

    engine.register_action_behavior("Busy", tick, [{"name": "ticks", "type": "int"}])
    engine.create_tree_from_text(tree_xml('<Busy ticks="{ticks}"/>'))
    engine.start_tree_thread()

    n_threads, n_rounds = 8, 1000
    failures = []

    def host(i):
        key = f"host{i}"
        try:
            for j in range(n_rounds):
                engine.set_blackboard_data(key, j)
                if engine.get_blackboard_data(key) != j:
                    failures.append((key, j))
                status = engine.get_tree_status()
                if status["root_node"] != "Busy":
                    failures.append(status)
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    hosts = [threading.Thread(target=host, args=(i,)) for i in range(n_threads)]
    for thread in hosts:
        thread.start()
    for thread in hosts:
        thread.join(HANG)
    assert not [thread for thread in hosts if thread.is_alive()], "host threads deadlocked"
    wait_until(lambda: len(ticks) >= 20, "ticks")
    stopped(engine)
    assert failures == []
    assert overlaps == []
    data = engine.get_all_blackboard_data()
    assert {f"host{i}": data[f"host{i}"] for i in range(n_threads)} == {
        f"host{i}": n_rounds - 1 for i in range(n_threads)
    }
    assert data["ticks"] == len(ticks)


@pytest.mark.slow
def test_stop_racing_start_never_meets_an_unstarted_thread(engines):
    engine = engines()
    engine.register_action_behavior("Leaf", lambda node: R, [])
    engine.create_tree_from_text(tree_xml("<Leaf/>"))
    errors = []
    starts_done = threading.Event()

    def call(operation):
        try:
            operation()
        except RuntimeError as error:
            if str(error) != ALREADY:
                errors.append(error)
        except Exception as error:  # anything else is the fault
            errors.append(error)

    def starter():
        for _ in range(20000):
            call(engine.start_tree_thread)
        starts_done.set()

    def stopper():
        for _ in range(10**7):
            if starts_done.is_set():
                break
            call(engine.stop_tree_thread)

    workers = [threading.Thread(target=starter), threading.Thread(target=stopper)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(HANG * 3)
    assert not any(worker.is_alive() for worker in workers)
    assert errors == []
    # Stopped, or running with a live thread that a stop can join.
    thread = engine.tree_thread
    assert engine.running is (thread is not None)
    if thread is not None:
        assert thread.is_alive()
    engine.stop_tree_thread()
    assert engine.running is False and engine.tree_thread is None
    if thread is not None:
        joined(thread)


def test_log_records_name_this_module_and_the_operation(engines):
    records = []
    sink = logger.add(
        lambda m: records.append((m.record["name"], m.record["function"], m.record["message"])),
        filter="veltrax",
        format="{message}",
    )
    try:
        engine = engines()
        engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
        engine.start_tree_thread()
        stopped(engine)
        logger.disable("veltrax")
        try:
            engine.start_tree_thread()
            stopped(engine)
        finally:
            logger.enable("veltrax")
    finally:
        logger.remove(sink)
    name = "veltrax.engine.loop_engine"
    assert sorted(records) == sorted(
        [
            (name, "__init__", "初始化循环引擎"),
            (name, "create_tree_from_text", "从XML文本创建行为树"),
            (name, "_tree_thread_func", "树线程开始运行"),
            (name, "start_tree_thread", "树线程已启动"),
            (name, "stop_tree_thread", "停止树线程"),
            (name, "_tree_thread_func", "树线程结束运行"),
        ]
    )
