"""Tick functions and the round-trip floor's child for the process engine
benchmarks; child processes started with spawn or forkserver import them from
here by name."""

import time

from veltrax.core import BehaviorTreeFactory, NodeStatus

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


ONE_SUCCEED = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Succeed/></BehaviorTree></root>'


def floor_child(commands, replies):
    """The floor of a round trip to a tree's process: a child holding the
    engine's one-leaf tree, built with the core directly, that answers each
    command read from the blocking pipe end `commands` at once on the pipe
    end `replies`, until None. Commands and replies have the engine's
    shapes: {"type": ..., "params": {...}} in, (type, tree id, payload) out."""
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Succeed", succeed, [])
    tree = factory.createTreeFromText(ONE_SUCCEED)
    tree.SetRootBlackboardData("k", 1)
    recv, send = commands.recv, replies.send
    tick, read = tree.tickOnce, tree.GetRootBlackboardData
    while True:
        command = recv()
        if command is None:
            return
        kind = command["type"]
        if kind == "tick_once":
            send((kind, "floor", tick()))
        else:
            send((kind, "floor", read(command["params"]["key"])))


def burn_bare(loops, ticks):
    """The same work as `ticks` ticks of `burn`, without an engine."""
    for _ in range(ticks):
        total = 0
        for i in range(loops):
            total += i * i
