"""A host thread waits for a long tick when the main thread returns."""

import sys
import threading
import time

from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML

inside = threading.Event()


def act(node):
    inside.set()
    time.sleep(0.3)
    return NodeStatus.FAILURE


engine = WorkerEngine()
engine.register_action_behavior("Act", act, [])
engine.create_tree_from_text(XML, "t")


def host():
    sys.stdout.write(f"reply: {engine.tick_once('t')}\n")


threading.Thread(target=host).start()
inside.wait(10)
print("leaving", flush=True)
