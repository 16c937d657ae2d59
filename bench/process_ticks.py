"""Tick functions for the process engine benchmarks; child processes started
with spawn or forkserver import them from here by name."""

import time

from veltrax.core import NodeStatus

SUCCESS = NodeStatus.SUCCESS


def succeed(node):
    return SUCCESS


def burn(node):
    """About as much pure Python work as its port "loops" says."""
    total = 0
    for i in range(node.getInputInt("loops", 100000)):
        total += i * i
    return SUCCESS


def busy_ms(node):
    """Holds the processor for one millisecond."""
    end = time.perf_counter() + 0.001
    while time.perf_counter() < end:
        pass
    return SUCCESS


def echo(commands, replies):
    """The floor of a round trip: a child that answers every item of
    `commands` on `replies` at once, polling without pauses, until None."""
    while True:
        if commands.empty():
            time.sleep(0)
            continue
        item = commands.get()
        if item is None:
            return
        replies.put(item)


def burn_bare(loops, ticks):
    """The same work as `ticks` ticks of `burn`, without an engine."""
    for _ in range(ticks):
        total = 0
        for i in range(loops):
            total += i * i
