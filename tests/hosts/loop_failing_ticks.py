"""Daemon threads inside the loop engine's operations, failing ticks and
blackboard misses, when the main thread returns."""

from loop_engine_kit import forever, leave, make


def fail(node):
    raise ValueError("no")


engine = make(fail)
engine.start_tree_thread()


def miss():
    try:
        engine.get_blackboard_data("absent")
    except KeyError:
        pass


forever(miss)
forever(miss)
leave()
