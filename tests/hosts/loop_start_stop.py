"""Daemon threads inside the loop engine's operations, start and stop, when the
main thread returns."""

from loop_engine_kit import forever, leaf, leave, make, start

engine = make(leaf)


def cycle():
    start(engine)
    engine.stop_tree_thread()


forever(cycle)
forever(cycle)
leave()
