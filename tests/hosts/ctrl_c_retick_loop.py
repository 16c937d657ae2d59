"""Ctrl-C ends a tick of many long passes that never ends."""

import _thread
import threading

from veltrax.core import BehaviorTreeFactory

tree = BehaviorTreeFactory().createTreeFromText(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><Repeat num_cycles="-1"><Sequence>'
    + "<Inverter><AlwaysFailure/></Inverter>" * 50000
    + "</Sequence></Repeat></BehaviorTree></root>"
)
threading.Timer(0.1, _thread.interrupt_main).start()
try:
    tree.tickOnce()
except KeyboardInterrupt:
    print("interrupted")
