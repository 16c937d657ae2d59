"""What the hosts with both process engines share: each runs a case, writes
the pids of every child (and of the trees its children made) to the file
"pids" in its folder, prints "ready" and the time, then ends: it returns,
or it is killed."""

import os
import signal
import time

import process_actions as actions
from veltrax.engine.process_engine import ProcessEngine
from veltrax.engine.process_loop_engine import ProcessLoopEngine


def pids_file(folder):
    """The (new, empty) file of the pids."""
    path = os.path.join(folder, "pids")
    open(path, "w").close()
    return path


def xml(body):
    return '<root BTCPP_format="4"><BehaviorTree ID="Main">' + body + "</BehaviorTree></root>"


def quietly(call, *args):
    try:
        call(*args)
    except (RuntimeError, ZeroDivisionError):
        pass


def engines():
    """A process engine and a process loop engine with the actions registered."""
    engine, loop = ProcessEngine(), ProcessLoopEngine()
    for e in (engine, loop):
        e.register_action_behavior("Succeed", actions.succeed, [])
        e.register_action_behavior("Forever", actions.forever, [])
        e.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
        e.register_action_behavior("Grow", actions.grow, actions.PORTS_PIDS)
        e.register_action_behavior("Call", actions.call_engine, [])
    return engine, loop


def ready(engine, loop, pids, end):
    """Writes the children's pids, prints "ready" and the time; then ends as
    `end` says ("exits": returns, "killed": SIGKILL)."""
    with open(pids, "a") as f:
        for p in [*engine.trees.values(), *loop.tree_process.values()]:
            f.write(f"{p.pid}\n")
    print("ready", time.monotonic(), flush=True)
    if end == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
