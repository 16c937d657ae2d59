"""Other threads end an engine's tick loop."""

from threads_kit import stop_after_turns
from veltrax.core import NodeStatus
from veltrax.engine.serial_engine import SerialEngine

done = []
engine = SerialEngine()
engine.register_action_behavior(
    "Flag", lambda node: NodeStatus.SUCCESS if done else NodeStatus.FAILURE, []
)
engine.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><Flag/></BehaviorTree></root>'
)


def stop():
    done.append(True)


stop_after_turns(stop)
print(engine.tick_until_success() > 0)
