"""Daemon threads inside the loop engine's operations, a start that failed, its
thread kept by the error, when the main thread returns."""

import threading

from loop_engine_kit import forever, guarded, leaf, leave, make

ticking = make(leaf)
ticking.start_tree_thread()
engine = make(leaf)
start_thread = threading.Thread.start


def refuse(self):
    raise RuntimeError("can't start new thread")


threading.Thread.start = refuse
try:
    engine.start_tree_thread()
except RuntimeError as error:
    kept = error
threading.Thread.start = start_thread
forever(guarded, ticking)
leave()
