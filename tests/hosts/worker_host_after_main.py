"""A host thread drives its tree after the main thread has returned."""

import threading
import time

from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML, say

engine = WorkerEngine()
engine.register_action_behavior("Act", lambda node: NodeStatus.SUCCESS, [])
engine.create_tree_from_text(XML, "t")


def host():
    threading.main_thread().join()
    for _ in range(3):
        say("reply:", engine.tick_once("t"))
        time.sleep(0.05)
    say("host done")


threading.Thread(target=host).start()
say("leaving")
