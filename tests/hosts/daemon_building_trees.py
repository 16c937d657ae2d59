"""A daemon thread inside a build, in a host constructor that sleeps, when the
main thread returns."""

import threading
import time

from veltrax.core import BehaviorTreeFactory
from veltrax.nodes.step_node import StepNode, register_node


class Slow(StepNode):
    def __init__(self, name, config=None):
        time.sleep(0.0005)
        super().__init__(name, config)


factory = BehaviorTreeFactory()
register_node(factory, Slow, "Slow")
xml = '<root BTCPP_format="4"><BehaviorTree ID="M"><Slow/></BehaviorTree></root>'


def spin():
    while True:
        factory.createTreeFromText(xml)


threading.Thread(target=spin, daemon=True).start()
time.sleep(0.05)
print("leaving")
