"""Process classes for the tests of how a child ends: a subclass of each
process engine's TreeProcess whose run() goes on after the base's, and a
plain child of multiprocessing to compare with. They live apart from
process_actions, whose files the children leave open: a process object's
class is kept until late in a spawned child's exit, and with it its module."""

import multiprocessing

import process_actions as actions
from veltrax.engine import process_engine, process_loop_engine


def after_run(base):
    """A subclass of the process class `base` whose run() writes ".after"
    under the path its tree identifier names, once the base's run() has
    returned."""

    class AfterRun(base):
        def run(self):
            super().run()
            actions.write(self.tree_id + ".after", "after\n")

    # Reached by this module's name for it (pickled by reference).
    AfterRun.__qualname__ = AfterRun.__name__ = base.__module__.rpartition(".")[2] + "_after_run"
    return AfterRun


process_engine_after_run = after_run(process_engine.TreeProcess)
process_loop_engine_after_run = after_run(process_loop_engine.TreeProcess)


class PlainChild(multiprocessing.Process):
    """A plain child of multiprocessing that leaves behind under `prefix` what
    a tree's first leave() tick leaves, and writes ".after" after it."""

    def __init__(self, prefix):
        super().__init__()
        self.prefix = prefix

    def run(self):
        actions.leave_behind(self.prefix)
        actions.write(self.prefix + ".after", "after\n")
