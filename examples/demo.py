"""A parcel robot run by a SerialEngine.

Registers Python actions (plain tick functions and a node class), loads the
tree in trees/delivery.xml (a Sequence, a SubTree, a Fallback and blackboard
ports), ticks it until it finishes and reads the blackboard at the end.

    make demo    (or, once it has run: .venv/bin/python examples/demo.py)
"""

import os
import sys
from typing import Any, Optional

from loguru import logger

from veltrax.core import NodeStatus, TreeNode
from veltrax.engine.serial_engine import SerialEngine
from veltrax.nodes.step_node import SimpleStepNode

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trees", "delivery.xml")


def check_battery(node: TreeNode) -> NodeStatus:
    """Enough charge for the trip?"""
    level = node.getInputInt("level")
    print(f"    battery at {level}%")
    return NodeStatus.SUCCESS if level >= 20 else NodeStatus.FAILURE


def ring_doorbell(node: TreeNode) -> NodeStatus:
    """Hands the parcel over when somebody answers the door."""
    if node.getInputBool("answered", False):
        node.setOutput("result", "handed over in person")
        return NodeStatus.SUCCESS
    print("    nobody answers the door")
    return NodeStatus.FAILURE


def leave_at_door(node: TreeNode) -> NodeStatus:
    node.setOutput("result", "left at the door of " + node.getInputString("address"))
    return NodeStatus.SUCCESS


class Drive(SimpleStepNode):
    """Drives one block per tick until it has covered `distance` blocks.

    Each Drive element of a tree gets its own instance, so the distance
    covered so far lives here between ticks.
    """

    ports = [
        {"name": "target", "type": "string", "direction": "input", "description": "address"},
        {"name": "distance", "type": "int", "direction": "input", "description": "blocks"},
        {"name": "arrived", "type": "string", "direction": "output", "description": "where"},
    ]

    def __init__(self, name: Optional[str] = None, config: Any = None) -> None:
        super().__init__(name, config)
        self.covered = 0

    def tick(self, node: TreeNode) -> NodeStatus:
        target = node.getInputString("target")
        distance = node.getInputInt("distance")
        self.covered += 1
        print(f"    driving to {target}: block {self.covered} of {distance}")
        if self.covered < distance:
            return NodeStatus.RUNNING
        node.setOutput("arrived", target)
        return NodeStatus.SUCCESS


def main() -> int:
    logger.remove()
    logger.add(sys.stdout, format="  [{level}] {message}", level="INFO")

    engine = SerialEngine()
    engine.register_action_behavior(
        "CheckBattery", check_battery, [{"name": "level", "type": "int"}]
    )
    engine.register_action_behavior(
        "RingDoorbell",
        ring_doorbell,
        [{"name": "answered", "type": "boolean"}, {"name": "result", "type": "string"}],
    )
    engine.register_action_behavior(
        "LeaveAtDoor",
        leave_at_door,
        [{"name": "address", "type": "string"}, {"name": "result", "type": "string"}],
    )
    engine.register_action_class(Drive)

    engine.create_tree_from_file(TREE)
    engine.set_blackboard_data("battery", 76)
    engine.set_blackboard_data("address", "12 Linden Road")
    engine.set_blackboard_data("door_answered", False)
    print("status:", engine.get_tree_status())

    tick = 0
    while True:
        tick += 1
        status = engine.tick_once()
        print(f"tick {tick}: {status.name}")
        if status != NodeStatus.RUNNING or tick == 20:
            break

    board = engine.get_all_blackboard_data()
    print("arrived at:", engine.get_blackboard_data("arrived_at"))
    print("delivery:", board["delivery"])
    return 0 if status == NodeStatus.SUCCESS else 1


if __name__ == "__main__":
    sys.exit(main())
