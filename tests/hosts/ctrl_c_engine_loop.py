"""Ctrl-C ends an engine's tick loop over a tree that never succeeds."""

import _thread
import threading

from veltrax.engine.serial_engine import SerialEngine

engine = SerialEngine()
engine.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysFailure/></BehaviorTree></root>'
)
try:
    threading.Timer(0.1, _thread.interrupt_main).start()
    engine.tick_until_success()
except KeyboardInterrupt:
    print("interrupted")
