"""A daemon thread inside library nodes (a constructor handing on to a host
base that sleeps, a tick calling a host predicate that sleeps) when the main
thread returns."""

import threading
import time

from veltrax.nodes.predicate_nodes import ConditionNode, CustomConditionNode


class Sleepy(ConditionNode):
    def __init__(self, name, config=None):
        time.sleep(0.0005)
        super().__init__(name, config)


class Mine(CustomConditionNode, Sleepy):
    pass


def holds(value):
    time.sleep(0.0005)
    return True


def spin():
    while True:
        node = Mine("c", holds, {"value": 1})
        node.tick()


threading.Thread(target=spin, daemon=True).start()
time.sleep(0.05)
print("leaving")
