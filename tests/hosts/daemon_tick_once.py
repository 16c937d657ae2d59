"""Daemon threads inside tick_once, the serial engine's own loop and its
blackboard and status operations when the main thread returns."""

import threading
import time

from loguru import logger

from veltrax.core import NodeStatus
from veltrax.engine.serial_engine import SerialEngine


def leaf(node):
    time.sleep(0.0005)
    return NodeStatus.SUCCESS


engine = SerialEngine()
engine.register_action_behavior("Leaf", leaf, [])
engine.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>'
)


def spin():
    while True:
        engine.tick_once()


# A second thread inside the engine's own loop, which hands the
# interpreter over between ticks.
endless = SerialEngine()
endless.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysFailure/></BehaviorTree></root>'
)

# And one in the blackboard and status operations, whose log line
# runs Python code (a sink that does nothing, so the output stays short).
logger.remove()
logger.add(lambda message: None)
other = SerialEngine()
other.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>'
)


def spin_blackboard():
    while True:
        other.set_blackboard_data("k", 1)
        other.get_blackboard_data("k")
        other.get_tree_status()


threading.Thread(target=spin, daemon=True).start()
threading.Thread(target=endless.tick_until_success, daemon=True).start()
threading.Thread(target=spin_blackboard, daemon=True).start()
time.sleep(0.05)
print("leaving")
