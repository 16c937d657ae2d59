"""Daemon threads inside the loop engine's operations, start, stop and guarded
calls, when the main thread returns."""

from loop_engine_kit import forever, guarded, leaf, leave, make, start

engine = make(leaf)


def cycle():
    start(engine)
    guarded(engine)
    engine.stop_tree_thread()


forever(cycle)
forever(cycle)
forever(guarded, engine)
leave()
