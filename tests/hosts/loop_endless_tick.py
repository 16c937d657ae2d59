"""Daemon threads inside the loop engine's operations, an endless tick, when
the main thread returns."""

import threading

from loop_engine_kit import forever, guarded, leave, make, start


def endless(node):
    threading.Event().wait()


engine = make(endless)
engine.start_tree_thread()
forever(guarded, engine)
forever(start, engine)
forever(engine.stop_tree_thread)
leave()
