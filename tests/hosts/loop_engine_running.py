"""A loop engine's thread still ticking when the main thread returns."""

import time

from veltrax.core import NodeStatus
from veltrax.engine.loop_engine import LoopEngine


def busy(node):
    sum(range(20000))
    return NodeStatus.RUNNING


engine = LoopEngine()
engine.register_action_behavior("Busy", busy, [])
engine.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><Busy/></BehaviorTree></root>'
)
engine.start_tree_thread()
time.sleep(0.1)
print("leaving")
