"""Runs a tree made of library nodes under the serial engine.

The utility nodes are registered as actions by class; the control,
decorator and condition nodes are registered as node classes, so each
element of the tree gets an instance of its own built from its attributes.
"""

import os
import sys
import time

from loguru import logger

from veltrax.core import NodeStatus
from veltrax.engine.serial_engine import SerialEngine
from veltrax.nodes import basic_nodes, flow_nodes, modifier_nodes, predicate_nodes
from veltrax.nodes.step_node import register_node

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trees", "library_demo.xml")


def main() -> int:
    logger.remove()
    logger.add(sys.stderr, level="INFO", format="{level: <7} | {message}")

    engine = SerialEngine()
    for cls in (
        basic_nodes.LogNode,
        basic_nodes.SetBlackboardNode,
        basic_nodes.GetBlackboardNode,
        basic_nodes.CounterNode,
        basic_nodes.TimerNode,
    ):
        engine.register_action_class(cls)
    for node_class in (
        flow_nodes.SequenceNode,
        flow_nodes.IfThenElseNode,
        modifier_nodes.RetryNode,
        modifier_nodes.InverterNode,
        predicate_nodes.IsGreaterThanNode,
        predicate_nodes.IsTrueNode,
    ):
        register_node(engine.factory, node_class, node_class.__name__)

    engine.create_tree_from_file(TREE)
    engine.set_blackboard_data("battery", 64)
    engine.set_blackboard_data("obstacle", False)

    status = NodeStatus.RUNNING
    for tick in range(1, 200):
        status = engine.tick_once()
        print(f"tick {tick}: {status.name}")
        if status != NodeStatus.RUNNING:
            break
        time.sleep(0.01)

    print(
        "blackboard:",
        {key: engine.get_blackboard_data(key) for key in ("last_key", "target", "arrived_at")},
    )
    return 0 if status == NodeStatus.SUCCESS else 1


if __name__ == "__main__":
    sys.exit(main())
