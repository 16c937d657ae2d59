"""A daemon host thread waits for an endless tick_until_success."""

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


engine = WorkerEngine()
engine.register_action_behavior("Act", act, [])
engine.create_tree_from_text(XML, "t")
threading.Thread(target=engine.tick_until_success, args=("t",), daemon=True).start()
inside.wait(10)
say("leaving")
