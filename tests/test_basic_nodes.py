"""Utility nodes: SleepNode, LogNode, SetBlackboardNode, GetBlackboardNode,
ConditionNode (the flag node), CounterNode, TimerNode, ticked in real trees."""

import inspect
import pickle
import time

import pytest

from helpers import tree_xml
from veltrax.core import NodeStatus
from veltrax.engine.serial_engine import SerialEngine
from veltrax.nodes import basic_nodes, step_node
from veltrax.nodes.basic_nodes import (
    ConditionNode,
    CounterNode,
    GetBlackboardNode,
    LogNode,
    SetBlackboardNode,
    SleepNode,
    TimerNode,
)
from veltrax.nodes.step_node import SimpleStepNode, register_node

S, F, R = NodeStatus.SUCCESS, NodeStatus.FAILURE, NodeStatus.RUNNING
ALL = (
    SleepNode,
    LogNode,
    SetBlackboardNode,
    GetBlackboardNode,
    ConditionNode,
    CounterNode,
    TimerNode,
)


def engine_with(xml, *blackboard):
    """A serial engine with every utility node registered by class, holding
    the tree `xml` and the root-blackboard entries given as (key, value)."""
    engine = SerialEngine()
    for cls in ALL:
        engine.register_action_class(cls)
    engine.create_tree_from_text(tree_xml(xml))
    for key, value in blackboard:
        engine.set_blackboard_data(key, value)
    return engine


@pytest.fixture
def build(logs):
    """engine_with, then the log emptied of the engine's own lines."""

    def make(xml, *blackboard):
        engine = engine_with(xml, *blackboard)
        logs.clear()
        return engine

    return make


# ---------------------------------------------------------------- classes


def test_classes_derive_from_simple_step_node_directly():
    assert basic_nodes.SimpleStepNode is SimpleStepNode
    assert basic_nodes.NodeStatus is NodeStatus
    assert basic_nodes.ConditionNode is not step_node.ConditionNode
    for cls in ALL:
        assert cls.__bases__ == (SimpleStepNode,)
        assert cls.providedPorts() is cls.ports is not SimpleStepNode.ports


PORTS = {
    SleepNode: [("milliseconds", "int", "input", "休眠的毫秒数")],
    LogNode: [
        ("message", "string", None, "要记录的日志消息"),
        ("level", "string", None, "日志级别，可选值: debug, info, warning, error"),
    ],
    SetBlackboardNode: [("key", "string", None, "数据键名"), ("value", "string", None, "数据值")],
    GetBlackboardNode: [("key", "string", None, "数据键名")],
    ConditionNode: [("condition", "boolean", None, "条件表达式")],
    CounterNode: [
        ("max_count", "int", None, "计数器的最大值"),
        ("reset", "boolean", None, "是否重置计数器"),
    ],
    TimerNode: [
        ("milliseconds", "int", None, "定时毫秒数"),
        ("reset", "boolean", None, "是否重置定时器"),
    ],
}


@pytest.mark.parametrize("cls", ALL)
def test_ports_lists(cls):
    expected = []
    for name, type_, direction, description in PORTS[cls]:
        port = {"name": name, "type": type_}
        if direction:
            port["direction"] = direction
        port["description"] = description
        expected.append(port)
    assert cls.ports == expected
    assert [list(port) for port in cls.ports] == [list(port) for port in expected]  # key order


def test_tick_forms_and_constructors():
    assert str(inspect.signature(SleepNode.__dict__["tick"].__func__)) == "(node)"
    for cls in ALL[1:]:
        assert str(inspect.signature(cls().tick)) == "(node)"
    assert str(inspect.signature(CounterNode)) == "()"
    assert str(inspect.signature(TimerNode)) == "()"
    assert vars(CounterNode())["_count"] == 0
    timer = TimerNode()
    assert (timer._start_time, timer._is_running) == (0, False)
    with pytest.raises(
        TypeError, match=r"^__init__\(\) takes 1 positional argument but 2 were given$"
    ):
        CounterNode(1)
    with pytest.raises(
        TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'name'$"
    ):
        TimerNode(name="t")


@pytest.mark.parametrize("cls", ALL)
def test_ticks_pickle_by_reference(cls):
    # Registrations cross into spawned child processes by pickling.
    assert pickle.loads(pickle.dumps(cls.tick)) is cls.tick


# ---------------------------------------------------------------- blackboard nodes


def test_set_blackboard_writes_both_outputs_and_no_entry_named_by_the_key(build, logs):
    engine = build(
        '<SetBlackboardNode key="a" value="1" blackboard_key="{k}" blackboard_value="{v}"/>'
    )
    assert engine.tick_once() is S
    assert engine.get_all_blackboard_data() == {"k": "a", "v": "1"}
    assert logs == ["DEBUG|设置黑板数据: a = 1"]


def test_set_blackboard_reads_key_and_value_through_ports():
    engine = engine_with(
        '<SetBlackboardNode key="{src}" value="" blackboard_key="{k}" blackboard_value="{v}"/>',
        ("src", 42),
    )
    assert engine.tick_once() is S
    assert (engine.get_blackboard_data("k"), engine.get_blackboard_data("v")) == ("42", "")


@pytest.mark.parametrize("attributes", ['key="" value="x"', 'value="x"'])
def test_set_blackboard_with_an_empty_key_writes_nothing(build, logs, attributes):
    engine = build(
        f'<SetBlackboardNode {attributes} blackboard_key="{{k}}" blackboard_value="{{v}}"/>'
    )
    assert engine.tick_once() is F
    assert engine.get_all_blackboard_data() == {}
    assert logs == ["WARNING|设置黑板数据失败: 键名为空"]


def test_get_blackboard_copies_the_object_itself(build, logs):
    stored = {"pose": [1, 2]}
    engine = build('<GetBlackboardNode key="x" value="{out}"/>', ("x", stored))
    assert engine.tick_once() is S
    assert engine.get_blackboard_data("out") is stored
    assert logs == ["DEBUG|获取黑板数据: x = {'pose': [1, 2]}"]


@pytest.mark.parametrize(
    "xml",
    [
        '<GetBlackboardNode key="missing" value="{out}"/>',  # no such entry
        '<GetBlackboardNode key="missing"/>',
    ],
)
def test_get_blackboard_failed_read_is_logged_and_fails(build, logs, xml):
    engine = build(xml)
    assert engine.tick_once() is F
    assert engine.get_all_blackboard_data() == {}
    (line,) = logs
    assert line.startswith("ERROR|获取黑板数据失败: missing, 错误: ")
    assert len(line) > len("ERROR|获取黑板数据失败: missing, 错误: ")


def test_get_blackboard_output_that_maps_nowhere_fails_with_a_log(build, logs):
    engine = build('<GetBlackboardNode key="x"/>', ("x", 1))
    assert engine.tick_once() is F
    (line,) = logs
    assert line.startswith("ERROR|获取黑板数据失败: x, 错误: ")


def test_get_blackboard_with_an_empty_key(build, logs):
    engine = build('<GetBlackboardNode value="{out}"/>')
    assert engine.tick_once() is F
    assert logs == ["WARNING|获取黑板数据失败: 键名为空"]


def test_get_blackboard_catches_only_ordinary_errors():
    class Node:
        def getInputString(self, port, default):
            return "k"

        def getBlackboardData(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        GetBlackboardNode().tick(Node())


# A str that no UTF-8 encoder takes: a file name decoded with surrogateescape.
UNENCODABLE = "/tmp/\udcff.txt"


@pytest.mark.parametrize(
    "xml, result, line",
    [
        ('<GetBlackboardNode key="x" value="{out}"/>', S, f"DEBUG|获取黑板数据: x = {UNENCODABLE}"),
        (
            '<SetBlackboardNode key="k" value="{x}" blackboard_key="{k}" blackboard_value="{out}"/>',
            S,
            f"DEBUG|设置黑板数据: k = {UNENCODABLE}",
        ),
        (
            '<SetBlackboardNode key="{x}" value="v" blackboard_key="{out}" blackboard_value="{v}"/>',
            S,
            f"DEBUG|设置黑板数据: {UNENCODABLE} = v",
        ),
        ('<LogNode message="{x}" level="warning"/>', S, f"WARNING|{UNENCODABLE}"),
        # The key names no entry: the read fails and the log names the key.
        (
            '<GetBlackboardNode key="{x}" value="{out}"/>',
            F,
            f"ERROR|获取黑板数据失败: {UNENCODABLE}, 错误: ",
        ),
    ],
)
def test_any_str_is_logged_as_it_is(build, logs, xml, result, line):
    engine = build(xml, ("x", UNENCODABLE))
    assert engine.tick_once() is result
    (logged,) = logs
    assert logged == line if result is S else logged.startswith(line)
    if result is S and "{out}" in xml:
        assert engine.get_blackboard_data("out") == UNENCODABLE


# ---------------------------------------------------------------- log node


@pytest.mark.parametrize(
    "attributes, line",
    [
        ("", "INFO|默认日志消息"),
        ('message="m" level="ERROR"', "ERROR|m"),
        ('message="m" level="Warning"', "WARNING|m"),
        ('message="m" level="debug"', "DEBUG|m"),
        ('message="m" level="verbose"', "INFO|m"),
        ('message="{msg}"', "INFO|keep {braces} and {} as they are"),
    ],
)
def test_log_node(build, logs, attributes, line):
    engine = build(f"<LogNode {attributes}/>", ("msg", "keep {braces} and {} as they are"))
    assert engine.tick_once() is S
    assert logs == [line]


# ---------------------------------------------------------------- condition flag


@pytest.mark.parametrize(
    "attributes, blackboard, result, line",
    [
        ("", None, F, "DEBUG|条件节点: 条件为假"),
        ('condition="true"', None, S, "DEBUG|条件节点: 条件为真"),
        ('condition="FALSE"', None, F, "DEBUG|条件节点: 条件为假"),
        ('condition="{flag}"', True, S, "DEBUG|条件节点: 条件为真"),
        ('condition="{flag}"', 0, F, "DEBUG|条件节点: 条件为假"),
    ],
)
def test_condition_node(build, logs, attributes, blackboard, result, line):
    entries = [("flag", blackboard)] if blackboard is not None else []
    engine = build(f"<ConditionNode {attributes}/>", *entries)
    assert engine.tick_once() is result
    assert logs == [line]


# ---------------------------------------------------------------- sleep


@pytest.fixture
def sleeps(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


@pytest.mark.parametrize("milliseconds, seconds", [("1500", 1.5), ("0", 0.0), ("{ms}", 0.25)])
def test_sleep_node(build, logs, sleeps, milliseconds, seconds):
    engine = build(f'<SleepNode milliseconds="{milliseconds}"/>', ("ms", 250))
    assert engine.tick_once() is S
    assert sleeps == [seconds] and type(sleeps[0]) is float
    shown = {"{ms}": "250"}.get(milliseconds, milliseconds)
    assert logs == [f"DEBUG|休眠节点执行，休眠时间: {shown}毫秒"]


def test_sleep_node_without_its_port_raises_from_the_tick(sleeps):
    engine = engine_with("<SleepNode/>")
    with pytest.raises(ValueError, match="^SleepNode 'SleepNode': port 'milliseconds' is not set$"):
        engine.tick_once()
    assert sleeps == []


def test_sleep_node_negative_time_is_the_sleep_error():
    engine = engine_with('<SleepNode milliseconds="-5"/>')
    with pytest.raises(ValueError):
        engine.tick_once()


# ---------------------------------------------------------------- counter


def counter_lines(logs):
    return [line.split("|", 1)[1] for line in logs if "计数器节点" in line]


def test_counter_with_its_defaults(build, logs):
    engine = build("<CounterNode/>")
    assert engine.tick_n_times(6) == [R, R, R, R, S, R]
    assert counter_lines(logs) == [f"计数器节点: 当前计数 = {n}/5" for n in (1, 2, 3, 4, 5, 1)]


@pytest.mark.parametrize("limit", ["1", "0", "-3"])
def test_counter_small_limits_succeed_every_tick(limit):
    assert engine_with(f'<CounterNode max_count="{limit}"/>').tick_n_times(3) == [S, S, S]


def test_counter_reset_and_changed_limit(build, logs):
    engine = build('<CounterNode max_count="{max}" reset="{reset}"/>', ("max", 5), ("reset", False))
    # (root entries set before the ticks, results of the ticks)
    steps = [
        ({}, [R, R]),
        ({"reset": True}, [S, S]),
        ({"reset": False}, [R]),
        ({"max": 2}, [S]),  # the new limit applies at once
    ]
    for entries, results in steps:
        for key, value in entries.items():
            engine.set_blackboard_data(key, value)
        assert engine.tick_n_times(len(results)) == results
    assert counter_lines(logs) == [
        "计数器节点: 当前计数 = 1/5",
        "计数器节点: 当前计数 = 2/5",
        "计数器节点: 重置计数器",
        "计数器节点: 重置计数器",
        "计数器节点: 当前计数 = 1/5",
        "计数器节点: 当前计数 = 2/2",
    ]


def test_two_counters_in_one_tree_count_separately(build, logs):
    # Parallel ticks both counters on every tick; one shared count would
    # show 1/2 then 2/3 on the first tick.
    engine = build(
        '<Parallel success_count="2">'
        '<CounterNode max_count="2"/><CounterNode max_count="3"/>'
        "</Parallel>"
    )
    assert engine.tick_n_times(3) == [R, R, S]
    assert counter_lines(logs) == [
        "计数器节点: 当前计数 = 1/2",
        "计数器节点: 当前计数 = 1/3",
        "计数器节点: 当前计数 = 2/2",
        "计数器节点: 当前计数 = 2/3",
        "计数器节点: 当前计数 = 3/3",
    ]


def test_counter_registered_as_a_node_class():
    engine = SerialEngine()
    register_node(engine.factory, CounterNode, "Count")
    engine.create_tree_from_text(tree_xml('<Count max_count="2"/>'))
    assert engine.tick_n_times(3) == [R, S, R]


# ---------------------------------------------------------------- timer


def timer_lines(logs):
    return [line.split("|", 1)[1] for line in logs if "定时器节点" in line]


def test_timer_edges(build, logs, clock):
    engine = build('<TimerNode milliseconds="1000"/>')
    steps = [(1000.0, R), (1000.25, R), (1001.0, S), (1001.0, R), (1001.5, R), (1002.5, S)]
    for now, expected in steps:
        clock.now = now
        assert engine.tick_once() is expected
    assert timer_lines(logs) == [
        "定时器节点: 开始计时，目标时间 = 1000毫秒",
        "定时器节点: 已计时 250/1000毫秒",
        "定时器节点: 时间到，已计时 1000毫秒",  # elapsed equal to the target succeeds
        "定时器节点: 开始计时，目标时间 = 1000毫秒",
        "定时器节点: 已计时 500/1000毫秒",
        "定时器节点: 时间到，已计时 1500毫秒",
    ]


def test_timer_with_zero_milliseconds(clock):
    engine = engine_with('<TimerNode milliseconds="0"/>')
    assert engine.tick_n_times(4) == [R, S, R, S]


def test_timer_default_target_and_clock_set_back(build, logs, clock):
    engine = build("<TimerNode/>")
    # (seconds the clock moves before the tick, result); the last tick comes
    # 5 s after the start: the default target of 5000 ms
    for shift, result in [(0.0, R), (-0.5, R), (5.5, S)]:
        clock.now += shift
        assert engine.tick_once() is result
    assert timer_lines(logs)[1:] == [
        "定时器节点: 已计时 -500/5000毫秒",
        "定时器节点: 时间到，已计时 5000毫秒",
    ]


def test_timer_reset_on_every_tick_never_succeeds(clock):
    engine = engine_with('<TimerNode milliseconds="10" reset="true"/>')
    results = []
    for _ in range(4):
        clock.now += 1.0
        results.append(engine.tick_once())
    assert results == [R, R, R, R]


def test_timer_truncates_elapsed_milliseconds(build, logs, clock):
    engine = build('<TimerNode milliseconds="1000"/>')
    engine.tick_once()
    clock.now += 0.0129
    engine.tick_once()
    assert timer_lines(logs)[-1] == "定时器节点: 已计时 12/1000毫秒"
