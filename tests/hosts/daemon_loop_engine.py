"""A daemon thread inside the loop engine's start, stop and blackboard
operations while the ticking thread sleeps in a leaf, when the main thread
returns."""

import threading
import time

from veltrax.core import NodeStatus
from veltrax.engine.loop_engine import LoopEngine


def leaf(node):
    time.sleep(0.0005)
    return NodeStatus.RUNNING


engine = LoopEngine()
engine.register_action_behavior("Leaf", leaf, [])
engine.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>'
)


def spin():
    while True:
        try:
            engine.start_tree_thread()
        except RuntimeError:  # the interpreter is exiting
            pass
        engine.set_blackboard_data("k", 1)
        engine.get_blackboard_data("k")
        engine.stop_tree_thread()


threading.Thread(target=spin, daemon=True).start()
time.sleep(0.05)
print("leaving")
