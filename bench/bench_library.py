"""Library control nodes against their plain-Python twins.

One tree of node objects: a SequenceNode over RetryNode-wrapped leaves,
and the same shape built from SequenceTwin and RetryTwin. Both are ticked
the same number of times; the figures are ns per tree tick.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from library_twins import RetryTwin, SequenceTwin
from veltrax.core import NodeStatus
from veltrax.nodes.flow_nodes import SequenceNode
from veltrax.nodes.modifier_nodes import RetryNode


class Leaf:
    """A leaf that succeeds at once (the decorators tick it with no argument)."""

    __slots__ = ()

    def tick(self, _SUCCESS=NodeStatus.SUCCESS):
        return _SUCCESS


def build(sequence_cls, retry_cls, leaves):
    wrapped = []
    for i in range(leaves):
        retry = retry_cls(f"retry{i}", 3)
        retry.children = [Leaf()]
        wrapped.append(retry)
    return sequence_cls("root", wrapped)


def ns_per_tick(root, ticks, repeats):
    tick = root.tick
    best = None
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        for _ in range(ticks):
            tick(None)
        elapsed = time.perf_counter_ns() - t0
        best = elapsed if best is None or elapsed < best else best
    return best / ticks


def bench_library(leaves=100, ticks=2000, repeats=5):
    """Ticks a SequenceNode of `leaves` RetryNode-wrapped leaves and the twin
    tree `ticks` times each (best of `repeats`) and returns the figures."""
    library = build(SequenceNode, RetryNode, leaves)
    twin = build(SequenceTwin, RetryTwin, leaves)
    for root in (library, twin):
        if root.tick(None) != NodeStatus.SUCCESS:
            raise RuntimeError("benchmark tree did not succeed")
    library_ns = ns_per_tick(library, ticks, repeats)
    twin_ns = ns_per_tick(twin, ticks, repeats)
    return {
        "leaves": leaves,
        "library_ns_per_tree_tick": library_ns,
        "twin_ns_per_tree_tick": twin_ns,
        "twin_over_library": twin_ns / library_ns if library_ns else None,
    }


if __name__ == "__main__":
    for key, value in bench_library().items():
        print(f"{key}: {value:,.1f}" if isinstance(value, float) else f"{key}: {value}")
