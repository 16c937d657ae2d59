"""Worker engines made by a daemon host thread, which is inside a call or
waits when the main thread returns: argv says whether the tree is "busy"
(an endless tick_until_success) or "idle"."""

import sys
import threading
import time

import hosting
from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML

FOLDER, METHOD, ARGS = hosting.setup()
busy = ARGS[0] == "busy"
ready = threading.Event()


def act(node):
    if busy:
        ready.set()
        time.sleep(0.01)
        return NodeStatus.RUNNING
    return NodeStatus.SUCCESS


def host():
    engine = WorkerEngine()
    engine.register_action_behavior("Act", act, [])
    engine.create_tree_from_text(XML, "t")
    sys.stdout.write(f"daemon worker: {engine.trees['t']['thread'].daemon}\n")
    if busy:
        engine.tick_until_success("t")
    else:
        engine.tick_once("t")
        ready.set()
        threading.Event().wait()


threading.Thread(target=host, daemon=True).start()
ready.wait(10)
print("leaving", flush=True)
