"""A thermostat run by a LoopEngine.

The engine's background thread ticks the tree over and over; meanwhile the
main thread writes temperature readings into the blackboard and reads back
what the tree decided. Finishes in well under a second.

    .venv/bin/python examples/loop_demo.py    (after make demo)
"""

import sys
import time

from loguru import logger

from veltrax.core import NodeStatus, TreeNode
from veltrax.engine.loop_engine import LoopEngine

THERMOSTAT = """
<root BTCPP_format="4">
  <BehaviorTree ID="Thermostat">
    <Sequence>
      <ReadSensor reading="{temperature}" handled="{handled}"/>
      <Fallback>
        <TooCold reading="{temperature}" limit="19" heater="{heater}"/>
        <SetHeater state="off" heater="{heater}"/>
      </Fallback>
    </Sequence>
  </BehaviorTree>
</root>
"""


def read_sensor(node: TreeNode) -> NodeStatus:
    """Marks the current reading as handled by this tick."""
    node.setOutput("handled", node.getInputObject("reading"))
    return NodeStatus.SUCCESS


def too_cold(node: TreeNode) -> NodeStatus:
    if node.getInputInt("reading") >= node.getInputInt("limit"):
        return NodeStatus.FAILURE
    node.setOutput("heater", "on")
    return NodeStatus.SUCCESS


def set_heater(node: TreeNode) -> NodeStatus:
    node.setOutput("heater", node.getInputString("state"))
    return NodeStatus.SUCCESS


def main() -> int:
    logger.remove()
    logger.add(sys.stdout, format="  [{level}] {message}", level="INFO")

    engine = LoopEngine()
    engine.register_action_behavior(
        "ReadSensor",
        read_sensor,
        [{"name": "reading", "type": "any"}, {"name": "handled", "type": "any"}],
    )
    engine.register_action_behavior(
        "TooCold",
        too_cold,
        [
            {"name": "reading", "type": "int"},
            {"name": "limit", "type": "int"},
            {"name": "heater", "type": "string"},
        ],
    )
    engine.register_action_behavior(
        "SetHeater",
        set_heater,
        [{"name": "state", "type": "string"}, {"name": "heater", "type": "string"}],
    )
    engine.create_tree_from_text(THERMOSTAT)
    engine.set_blackboard_data("temperature", 21)
    engine.set_blackboard_data("handled", None)
    engine.start_tree_thread()

    try:
        for reading in (21, 17, 15, 19, 23):
            engine.set_blackboard_data("temperature", reading)
            # Wait for a tick that has seen this reading (a few cycles at most).
            deadline = time.monotonic() + 5.0
            while engine.get_blackboard_data("handled") != reading:
                if time.monotonic() > deadline:
                    print("the tree did not react")
                    return 1
                time.sleep(0.005)
            heater = engine.get_blackboard_data("heater")
            print(f"temperature {reading:>2} -> heater {heater}")
    finally:
        engine.stop_tree_thread()

    print("blackboard:", engine.get_all_blackboard_data())
    return 0


if __name__ == "__main__":
    sys.exit(main())
