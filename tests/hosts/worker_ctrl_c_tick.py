"""Ctrl-C reaches a caller whose tree is in a long tick: argv says whether
the tick is "endless" or lasts 2 s. The engine stays usable and the
interrupted command's reply never answers a later one."""

import os
import signal
import threading
import time

import hosting
from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML, say

FOLDER, METHOD, ARGS = hosting.setup()
endless = ARGS[0] == "endless"
inside = threading.Event()


def slow(node):
    inside.set()
    until = time.monotonic() + 2.0
    while endless or time.monotonic() < until:
        time.sleep(0.01)
    return NodeStatus.FAILURE


def interrupt():
    inside.wait(10)
    time.sleep(0.1)
    global sent
    sent = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)


engine = WorkerEngine()
engine.register_action_behavior("Act", slow, [])
engine.register_action_behavior("Ok", lambda node: NodeStatus.SUCCESS, [])
engine.create_tree_from_text(XML, "t")
engine.create_tree_from_text(XML.replace("Act", "Ok"), "other")
threading.Thread(target=interrupt).start()
try:
    engine.tick_once("t")
except KeyboardInterrupt:
    say(f"interrupted after {time.monotonic() - sent:.3f}")
say("other:", engine.tick_once("other"))
if not endless:
    # Served once the interrupted tick has ended, with its own reply.
    engine.set_blackboard_data("t", "k", "mine")
    say("t:", engine.get_blackboard_data("t", "k"))
    engine.stop_all_trees()
say("leaving")
