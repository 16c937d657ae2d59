"""Loop engines and daemon host threads inside their operations (waiting
for their locks, starting, joining, logging, failing)."""

import threading
import time

from veltrax.core import NodeStatus
from veltrax.engine.loop_engine import LoopEngine


def make(tick):
    """A loop engine whose tree is one leaf "Leaf" ticked by `tick`."""
    engine = LoopEngine()
    engine.register_action_behavior("Leaf", tick, [])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>'
    )
    return engine


def leaf(node):
    time.sleep(0.0005)
    return NodeStatus.RUNNING


def start(engine):
    try:
        engine.start_tree_thread()
    except RuntimeError:  # already running
        pass


def forever(body, *args):
    """Calls body(*args) over and over on a daemon thread."""
    threading.Thread(target=lambda: [body(*args) for _ in iter(int, 1)], daemon=True).start()


def guarded(engine):
    engine.set_blackboard_data("k", 1)
    engine.get_blackboard_data("k")
    engine.get_all_blackboard_data()
    engine.get_tree_status()
    engine.reset_tree()
    engine.get_tree()


def leave():
    """What the main thread does last: lets the threads run, then returns."""
    time.sleep(0.05)
    print("leaving")
