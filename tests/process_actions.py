"""Tick functions and a node kind for the process engine tests. Child
processes started with spawn or forkserver import them from here by name,
so this module imports little."""

import atexit
import multiprocessing
import os
import threading
import time

from veltrax.core import NodeStatus
from veltrax.nodes.step_node import SimpleStepNode

PORTS_COUNT = [
    {"name": "n", "type": "int"},
    {"name": "every", "type": "int"},
    {"name": "pause", "type": "string"},
]


def succeed(node):
    return NodeStatus.SUCCESS


def count(node):
    """Counts its ticks in the entry its port "n" names; SUCCESS on every
    `every`-th tick, FAILURE otherwise; sleeps `pause` seconds first."""
    pause = float(node.getInputString("pause", "0"))
    if pause:
        time.sleep(pause)
    n = node.getInputInt("n", 0) + 1
    node.setOutput("n", n)
    return NodeStatus.SUCCESS if n % node.getInputInt("every", 1) == 0 else NodeStatus.FAILURE


def explode():
    raise ValueError("cannot be rebuilt here")


class Unloadable:
    """Pickles, but cannot be unpickled."""

    def __reduce__(self):
        return explode, ()


def keep(node):
    """Stores in its output what its input "store" names: "lock" a lock (which
    cannot be pickled), "unloadable" an Unloadable."""
    what = node.getInputString("store", "")
    if what == "lock":
        node.setOutput("out", threading.Lock())
    elif what == "unloadable":
        node.setOutput("out", Unloadable())
    return NodeStatus.SUCCESS


class Flag(SimpleStepNode):
    """Writes "flag" to its output."""

    ports = [{"name": "out", "type": "any", "direction": "output"}]

    @staticmethod
    def tick(node):
        node.setOutput("out", "flag")
        return NodeStatus.SUCCESS


def tally(node):
    """Counts its ticks in the entry its port "n" names; always RUNNING."""
    n = node.getInputInt("n", 0) + 1
    node.setOutput("n", n)
    return NodeStatus.RUNNING


def forever(node):
    """Never returns: an endless tick."""
    while True:
        time.sleep(0.05)


# The host's engine, as a tick sees it in a child made by fork.
ENGINE = None


def call_engine(node):
    """Sends a command through ENGINE, the copy of the host's engine that a
    forked child holds."""
    ENGINE._send_command("t", "get_tree_status")
    return NodeStatus.SUCCESS


SUCCEED_XML = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Succeed/></BehaviorTree></root>'
PORTS_PIDS = [{"name": "pids", "type": "string"}]
# Engines that ticks made in this process, kept alive here.
MADE = []


def grow(node):
    """Once per process: makes a process engine here, with one tree, and
    appends its child's pid to the file that the input "pids" names."""
    if not MADE:
        from veltrax.engine.process_engine import ProcessEngine

        engine = ProcessEngine()
        engine.register_action_behavior("Succeed", succeed, [])
        tree = engine.create_tree_from_text(SUCCEED_XML)
        MADE.append(engine)
        with open(node.getInputString("pids", ""), "a") as f:
            f.write(f"{engine.trees[tree].pid}\n")
    return NodeStatus.SUCCESS


PORTS_SIGNAL = [{"name": "pid", "type": "int"}, {"name": "signal", "type": "int"}]


def signal_host(node):
    """Sends the signal its port "signal" names to the process its port "pid"
    names: the host, which is waiting for this tick's reply."""
    os.kill(node.getInputInt("pid", 0), node.getInputInt("signal", 0))
    return NodeStatus.SUCCESS


def signal_on_load(pid, signum, end):
    """Sends `signum` to `pid`; then ends this process at once when `end`."""
    os.kill(pid, signum)
    if end:
        os._exit(3)
    return "loaded"


class Signalling:
    """A value that, unpickled in a child (as a command's parameter), sends
    `signum` to the host `pid`, which is waiting for that command's reply;
    with `end`, the child then ends without replying."""

    def __init__(self, pid, signum, end=False):
        self.args = (pid, signum, end)

    def __reduce__(self):
        return signal_on_load, self.args


def forge(node):
    """Puts a reply of the type "tick_once" that no command asked for on the
    tree's reply queue, ahead of the reply to the tick."""
    child = multiprocessing.current_process()
    child.result_queue.put(("tick_once", child.tree_id, "forged"))
    return NodeStatus.SUCCESS


# ---------------------------------------------------------------- what a child leaves behind

PORTS_LEAVE = [
    {"name": "path", "type": "string"},
    {"name": "done", "type": "any", "direction": "output"},
]
# Files left open by this process, never closed: their buffered writes are
# kept only by an ending that finalises them.
LEFT_OPEN = []


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def after_main_thread(path):
    """Waits for the main thread to end, then writes: kept only when the
    process waits for its non-daemon threads."""
    threading.main_thread().join()
    write(path, "thread\n")


def leave_behind(prefix):
    """Leaves behind, under `prefix`: a buffered write in a file left open
    (".buffered"), an exit function (".atexit") and a non-daemon thread that
    writes once the main thread has ended (".thread")."""
    kept = open(prefix + ".buffered", "w")
    kept.write("buffered\n")
    LEFT_OPEN.append(kept)
    atexit.register(write, prefix + ".atexit", "atexit\n")
    threading.Thread(target=after_main_thread, args=(prefix + ".thread",), daemon=False).start()


def leave(node):
    """On its first tick in a process: leave_behind(its input "path"), then
    "done" True in its output. RUNNING."""
    if not LEFT_OPEN:
        leave_behind(node.getInputString("path", ""))
    node.setOutput("done", True)
    return NodeStatus.RUNNING
