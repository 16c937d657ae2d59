"""Ctrl-C abandons an endless tick_until_success of the main thread."""

import os
import signal
import threading
import time

from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML, say

inside = threading.Event()


def act(node):
    inside.set()
    time.sleep(0.01)
    return NodeStatus.RUNNING


def interrupt():
    inside.wait(10)
    os.kill(os.getpid(), signal.SIGINT)


engine = WorkerEngine()
engine.register_action_behavior("Act", act, [])
engine.create_tree_from_text(XML, "t")
threading.Thread(target=interrupt, daemon=True).start()
say("leaving")
engine.tick_until_success("t")
