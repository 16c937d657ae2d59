"""What the worker engine hosts share: veltrax's log lines go to stdout
(message only) once this module is imported, a tree of one leaf "Act", and
a print for threads and children."""

import sys
import threading

from loguru import logger

from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine

logger.remove()
logger.add(sys.stdout, format="{message}")

XML = '<root BTCPP_format="4"><BehaviorTree ID="M"><Act/></BehaviorTree></root>'


def say(*parts):
    # One write: the lines of threads and children must not interleave.
    sys.stdout.write(" ".join(map(str, parts)) + "\n")
    sys.stdout.flush()


def busy_tree():
    """An engine with a tree "t" whose tick waits (for `finish`), a caller
    on a host thread that is inside that tick once this returns, and a tree
    "other" that succeeds. Returns the engine and finish(child_exit): prints
    the child's exit, lets the tick end, and shows that both trees answer."""
    inside, go = threading.Event(), threading.Event()

    def busy(node):
        inside.set()
        go.wait(20)
        return NodeStatus.SUCCESS

    engine = WorkerEngine()
    engine.register_action_behavior("Act", busy, [])
    engine.register_action_behavior("Ok", lambda node: NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(XML, "t")
    engine.create_tree_from_text(XML.replace("Act", "Ok"), "other")
    caller = threading.Thread(target=lambda: say("reply:", engine.tick_once("t")))
    caller.start()
    inside.wait(10)

    def finish(child_exit):
        say("child exit:", child_exit)
        go.set()
        caller.join(10)
        say("other:", engine.tick_once("other"))
        say("leaving")

    return engine, finish


def join_child(p):
    """Joins the child process `p` (killing it after 10 s as hung), prints
    its pid; its exit code."""
    p.join(10)
    if p.is_alive():
        say("child hung")
        p.kill()
        p.join(10)
    say("child pid:", p.pid)  # (after the child's own lines)
    return p.exitcode
