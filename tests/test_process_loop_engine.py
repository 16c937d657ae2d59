"""ProcessLoopEngine and its TreeProcess: trees ticked over and over in child
processes, under the fork, spawn and forkserver start methods."""

import os
import signal
import time

import pytest

import process_actions as actions
from helpers import CHILD_HANG, assert_arg_error, wait_until, within
from veltrax.core import NodeStatus
from veltrax.engine import process_loop_engine
from veltrax.engine.process_loop_engine import ProcessLoopEngine, TreeProcess

R, I = NodeStatus.RUNNING, NodeStatus.IDLE

PORTS = [{"name": "n", "type": "int"}]
# A tree whose leaf, inside a subtree, counts its ticks in the root
# blackboard's "ticks" and keeps running.
TALLY = (
    '<root BTCPP_format="4" main_tree_to_execute="Main">'
    '<BehaviorTree ID="Main"><Sequence name="Root"><SubTree ID="Work"/></Sequence></BehaviorTree>'
    '<BehaviorTree ID="Work"><Tally n="{@ticks}"/></BehaviorTree></root>'
)
PATHS = ["Root::1", "Work::2", "Work/Tally::3"]
ALREADY = "处理命令 start_tree_thread 时发生错误: 树线程已经在运行"


# A test that hangs ends the run with every thread's stack after this long
# (the engines wait for their children without a time limit).
WATCHDOG = 240


def make_engine():
    """The engines fixture makes these: the tally action registered."""
    engine = ProcessLoopEngine()
    engine.register_action_behavior("Tally", actions.tally, PORTS)
    return engine


def ticks(engine, tree):
    return engine.get_blackboard_data(tree, "ticks")


def test_the_loop_ticks_while_commands_are_served(method, engines, shared_log):
    engine = engines()
    tree = engine.create_tree_from_text(TALLY)
    assert engine.get_tree_status(tree) == {
        "is_running": False,
        "root_node": "Root",
        "node_count": 3,
    }
    assert engine.get_tree(tree) == {
        "is_running": False,
        "is_paused": False,
        "current_node": None,
        "node_status": dict.fromkeys(PATHS, I),
        "tree_status": I,
    }
    assert engine.set_blackboard_data(tree, "ticks", 0) is None
    assert ticks(engine, tree) == 0  # nothing ticks before the loop starts

    assert engine.start_tree_thread(tree) is None
    wait_until(lambda: ticks(engine, tree) >= 3, "the loop to tick", CHILD_HANG)
    assert engine.get_tree(tree) == {
        "is_running": True,
        "is_paused": False,
        "current_node": "Work/Tally::3",
        "node_status": dict.fromkeys(PATHS, R),
        "tree_status": R,
    }
    # A write reaches the ticking tree; reads see what its ticks write.
    engine.set_blackboard_data(tree, "ticks", -1000)
    wait_until(lambda: ticks(engine, tree) > -990, "ticks after the write", CHILD_HANG)
    assert ticks(engine, tree) < 0

    # A second start fails in the child; the first loop goes on.
    with pytest.raises(RuntimeError, match=f"^{ALREADY}$"):
        engine.start_tree_thread(tree)
    before = ticks(engine, tree)
    wait_until(lambda: ticks(engine, tree) > before + 2, "ticks after the second start", CHILD_HANG)
    assert engine.reset_tree(tree) is None
    assert engine.get_all_blackboard_data(tree)["ticks"] > before

    # The child's own commands that no operation sends (the reset tree runs
    # again from its next tick on).
    wait_until(
        lambda: engine._send_command(tree, "get_tree")["is_running"],
        "a tick after the reset",
        CHILD_HANG,
    )
    assert engine._send_command(tree, "get_tree") == {
        "is_running": True,
        "root_node": "Root",
        "node_count": 3,
    }
    with pytest.raises(RuntimeError, match="^未知命令类型: tick_once$"):
        engine._send_command(tree, "tick_once")

    child = engine.tree_process[tree]
    engine.stop_tree(tree)
    assert child.exitcode == 0 and engine.get_tree_ids() == []
    with pytest.raises(RuntimeError, match=f"^行为树未创建: {tree}$"):
        engine.get_tree_status(tree)
    with pytest.raises(ValueError, match=f"^Tree {tree} not found$"):
        engine.get_tree(tree)
    lines = shared_log()
    assert "ERROR|行为树未创建: tree_0" in lines
    assert not any("Tree tree_0 not found" in line for line in lines)
    child_lines = [
        "INFO|初始化循环引擎",
        "INFO|行为树进程 tree_0 已创建行为树",
        "INFO|树线程已启动",
        "ERROR|" + ALREADY,
    ]
    if method == "fork":
        assert [line for line in child_lines if line not in lines] == []
        # The child ended at once, its loop thread with it: nothing stopped
        # the thread, and nothing was logged.
        assert not any(line.startswith(("INFO|停止树线程", "INFO|树线程结束")) for line in lines)
    else:
        assert [line for line in child_lines if line in lines] == []


def test_failed_build_and_killed_child(method, engines):
    engine = engines()
    bad = engine.create_tree_from_text("<root/>", "bad")
    good = engine.create_tree_from_text(TALLY, "good")
    with pytest.raises(RuntimeError, match="^行为树进程 bad 发生错误: "):
        engine.get_tree("bad")
    engine.start_tree_thread(good)
    os.kill(engine.tree_process[good].pid, signal.SIGKILL)
    engine.tree_process[good].join(CHILD_HANG)
    with pytest.raises(RuntimeError, match="^行为树进程已结束: good$"):
        engine.get_blackboard_data(good, "ticks")
    engine.stop_all_trees()
    assert engine.get_tree_ids() == [] and bad == "bad"


def test_stop_command_while_ticking(fork, engines, shared_log):
    engine = engines()
    tree = engine.create_tree_from_text(TALLY)
    engine.start_tree_thread(tree)
    assert engine._send_command(tree, "stop") is None
    engine.tree_process[tree].join(CHILD_HANG)
    assert engine.tree_process[tree].exitcode == 0
    assert not any(line.startswith(("INFO|停止树线程", "INFO|树线程结束")) for line in shared_log())
    engine.stop_tree(tree)


def test_stop_while_a_tick_never_ends(method, engines, shared_log):
    """The child ends on the stop marker without waiting for its loop
    thread, which is inside a tick that never ends, and logs nothing."""
    engine = engines()
    engine.register_action_behavior("Forever", actions.forever, [])
    tree = engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="Main"><Forever/></BehaviorTree></root>'
    )
    engine.start_tree_thread(tree)
    time.sleep(0.2)
    child = engine.tree_process[tree]
    within(lambda: engine.stop_tree(tree), limit=10, what="stop_tree during an endless tick")
    assert child.exitcode == 0
    assert not any(line.startswith(("INFO|停止树线程", "INFO|树线程结束")) for line in shared_log())


def test_new_engine(fork, shared_log):
    engine = ProcessLoopEngine()
    assert list(vars(engine))[:4] == [
        "tree_process",
        "action_registrations",
        "command_queues",
        "result_queue",
    ]
    assert not hasattr(engine, "factory")
    assert engine.get_tree_ids() == []
    with pytest.raises(ValueError, match="^Tree x not found$"):
        engine.get_tree("x")
    assert_arg_error(lambda: engine.get_tree(None), "tree_id", "str", "NoneType")
    assert_arg_error(lambda: engine.start_tree_thread(1), "tree_id", "str", "int")
    engine.stop_all_trees()
    assert shared_log() == ["INFO|初始化并行循环引擎", "INFO|所有行为树进程已停止"]
    assert process_loop_engine.__all__ == ["TreeProcess", "ProcessLoopEngine"]
    assert (
        TreeProcess
        is not __import__("veltrax.engine.process_engine", fromlist=["TreeProcess"]).TreeProcess
    )


class StandIn(ProcessLoopEngine):
    payload = None

    def _send_command(self, tree_id, command_type, params=None):
        self.sent = (tree_id, command_type, params)
        return self.payload


@pytest.mark.parametrize(
    "operation, args, command, params, payload, result",
    [
        ("get_tree_status", (), "get_tree_status", None, {}, {}),
        ("get_blackboard_data", ("k",), "get_blackboard_data", {"key": "k"}, 5, 5),
        ("set_blackboard_data", ("k", 1), "set_blackboard_data", {"key": "k", "value": 1}, 5, None),
        ("get_all_blackboard_data", (), "get_all_blackboard_data", None, None, None),
        ("start_tree_thread", (), "start_tree_thread", None, "x", None),
        ("reset_tree", (), "reset_tree", None, "x", None),
    ],
)
def test_command_operations(fork, operation, args, command, params, payload, result):
    engine = StandIn()
    engine.payload = payload
    assert getattr(engine, operation)("t", *args) == result
    assert engine.sent == ("t", command, params)


@pytest.mark.parametrize("operation", ["get_tree_status", "get_all_blackboard_data", "get_tree"])
def test_map_results_are_type_tested(fork, operation):
    engine = StandIn()
    engine.tree_process["t"] = None
    engine.payload = []
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        getattr(engine, operation)("t")
    engine.tree_process.clear()
