"""Daemon threads inside the loop engine's operations, guarded calls while
ticking, when the main thread returns."""

from loop_engine_kit import forever, guarded, leaf, leave, make

engine = make(leaf)
engine.start_tree_thread()
forever(guarded, engine)
forever(guarded, engine)
leave()
