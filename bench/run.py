"""veltrax benchmark suite: side-by-side figures and ratios, and the targets
they are held to.

Run with `make bench`. Every figure is measured in this one run, on this
machine, so that the ratios compare like with like; none is computed from
another. Where a figure is taken several times it is shown as the median
with its spread [lowest - highest]. The worker engine's round trip is
measured in a process pinned to one core, as its heading says. The targets
are listed at the end, each with its ratio and whether it is met.
"""

import math
import os
import statistics
import sys
import time
from itertools import repeat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from veltrax.core import BehaviorTreeFactory, NodeStatus

# Tree sizes in nodes, the root included (a built tree holds at most
# 1,000,000 nodes).
SIZES = (10, 100, 1000, 10_000, 100_000, 1_000_000)
SUCCESS = NodeStatus.SUCCESS


def best_per_call(fn, calls, repeats=7):
    """Best time of `fn()` (which makes `calls` calls) per call, in ns."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return min(times) / calls


def budget(n_nodes, target_node_ticks=2_000_000):
    return max(5, target_node_ticks // n_nodes)


def leaf_xml(nodes, tag="Leaf"):
    """A Sequence over nodes - 1 leaves: `nodes` nodes in all."""
    body = f"<{tag}/>" * (nodes - 1)
    return f'<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>{body}</Sequence></BehaviorTree></root>'


def leaf(node):
    return SUCCESS


def floor_loop(fn, arg, calls, ticks, SUCCESS=SUCCESS):
    """The tightest plain-Python equivalent of ticking a Sequence of `calls`
    leaves `ticks` times: one tick function called over and over, its result
    compared, everything in fast locals, and a loop counter that allocates
    nothing (iterating a range past 256 makes a new int each step)."""

    def run():
        for _ in repeat(None, ticks):
            for _ in repeat(None, calls):
                if fn(arg) is not SUCCESS:
                    break

    return run


def core_python_leaves(n):
    """A Sequence over n - 1 leaves of one simple action, against the floor
    calling the same function n - 1 times per tick."""
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Leaf", leaf, [])
    tree = factory.createTreeFromText(leaf_xml(n))
    ticks = budget(n)
    tick = tree.tickOnce

    def run():
        for _ in range(ticks):
            tick()

    floor_ns = best_per_call(floor_loop(leaf, tree.rootNode(), n - 1, ticks), ticks)
    core_ns = best_per_call(run, ticks)
    return core_ns, floor_ns


def py_trees_leaf():
    """py_trees and a leaf behaviour answering SUCCESS, or None without py_trees."""
    try:
        import py_trees
    except ImportError:
        return None
    Status = py_trees.common.Status

    class Leaf(py_trees.behaviour.Behaviour):
        def update(self):
            return Status.SUCCESS

    return py_trees, Leaf


def py_trees_tick(n):
    found = py_trees_leaf()
    if found is None:
        return None
    py_trees, Leaf = found
    root = py_trees.composites.Sequence(
        "root", memory=False, children=[Leaf(f"l{i}") for i in range(n - 1)]
    )
    root.setup_with_descendants()
    ticks = max(3, budget(n) // 50)

    def run():
        for _ in range(ticks):
            root.tick_once()

    return best_per_call(run, ticks, repeats=3)


def py_trees_build(n):
    found = py_trees_leaf()
    if found is None:
        return None
    py_trees, Leaf = found

    def run():
        py_trees.composites.Sequence(
            "root", memory=False, children=[Leaf(f"l{i}") for i in range(n - 1)]
        )

    return best_per_call(run, n, repeats=3)


def bare_call_ns():
    def f():
        return None

    calls = 2_000_000

    def run():
        for _ in range(calls):
            f()

    def empty():
        for _ in range(calls):
            pass

    return best_per_call(run, calls) - best_per_call(empty, calls)


# Tree shapes made of built-in nodes only, each a Sequence over k copies of
# one unit: (label, unit, nodes per unit).
SHAPES = (
    ("Fallback[AlwaysSuccess]", "<Fallback><AlwaysSuccess/></Fallback>", 2),
    (
        "Fallback[AlwaysFailure, AlwaysSuccess]",
        "<Fallback><AlwaysFailure/><AlwaysSuccess/></Fallback>",
        3,
    ),
    (
        "Sequence[AlwaysSuccess, AlwaysSuccess]",
        "<Sequence><AlwaysSuccess/><AlwaysSuccess/></Sequence>",
        3,
    ),
    (
        "Fallback[Inverter[AlwaysSuccess], ForceSuccess[AlwaysFailure]]",
        "<Fallback><Inverter><AlwaysSuccess/></Inverter><ForceSuccess><AlwaysFailure/></ForceSuccess></Fallback>",
        5,
    ),
)
SHAPE_SIZES = (1000, 100_000, 1_000_000)
SHAPE_PROCESSES = 7  # fresh processes per shape and size

# One measurement in a fresh interpreter: the best of a few runs of the tick
# loop, in ns per node and tick, and the RSS the built tree takes per node,
# right after the build and once malloc_trim(0) has handed back what the build
# freed (nan where the C library has no malloc_trim).
SHAPE_PROBE = r"""
import ctypes, gc, os, sys, time
from veltrax.core import BehaviorTreeFactory
unit, per, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
k = max(1, (n - 1) // per)
nodes = 1 + per * k
xml = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>' + unit * k + '</Sequence></BehaviorTree></root>'
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * page
factory = BehaviorTreeFactory()
gc.collect()
before = rss()
tree = factory.createTreeFromText(xml)
gc.collect()
built = (rss() - before) / nodes
try:
    ctypes.CDLL(None).malloc_trim(0)   # hand back what the build freed
    held = (rss() - before) / nodes
except (OSError, AttributeError):
    held = float("nan")
ticks = max(5, 20_000_000 // nodes)
tick = tree.tickOnce
best = None
for _ in range(5):
    t0 = time.perf_counter_ns()
    for _ in range(ticks):
        tick()
    t = time.perf_counter_ns() - t0
    best = t if best is None else min(best, t)
print(best / ticks / nodes, built, held)
"""


def shape_figures():
    """{(shape label, size): ([ns per node-tick], [built B/node], [held B/node])},
    one entry per fresh process; the processes of all shapes and sizes are
    interleaved so that a busy moment of the machine is spread over them, and
    the i-th entries of one shape's sizes come from one round, close in time."""
    import subprocess

    figures = {(label, n): ([], [], []) for label, _, _ in SHAPES for n in SHAPE_SIZES}
    for _ in range(SHAPE_PROCESSES):
        for label, unit, per in SHAPES:
            for n in SHAPE_SIZES:
                out = subprocess.run(
                    [sys.executable, "-c", SHAPE_PROBE, unit, str(per), str(n)],
                    capture_output=True,
                    text=True,
                    timeout=600,
                    check=True,
                ).stdout.split()
                for column, value in zip(figures[(label, n)], out):
                    column.append(float(value))
    return figures


def core_build_drop(n):
    """createTreeFromText and dropping the tree again, ns per node each (best
    of several rounds; each round builds `reps` trees, then drops them)."""
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Leaf", leaf, [])
    xml = leaf_xml(n)
    reps = max(1, 20_000 // n)
    rounds = 5 if n < 1_000_000 else 3
    build = drop = None
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        trees = [factory.createTreeFromText(xml) for _ in range(reps)]
        t1 = time.perf_counter_ns()
        trees.clear()
        t2 = time.perf_counter_ns()
        build = t1 - t0 if build is None else min(build, t1 - t0)
        drop = t2 - t1 if drop is None else min(drop, t2 - t1)
    return build / (reps * n), drop / (reps * n)


# Run in a fresh interpreter per size, so that memory freed by earlier
# measurements does not hide what a tree takes.
MEMORY_PROBE = r"""
import ctypes, gc, os, sys
from veltrax.core import BehaviorTreeFactory, NodeStatus
n = int(sys.argv[1])
SUCCESS = NodeStatus.SUCCESS
factory = BehaviorTreeFactory()
factory.registerSimpleAction("Leaf", lambda node: SUCCESS, [])
xml = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>' + "<Leaf/>" * (n - 1) + \
      '</Sequence></BehaviorTree></root>'
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * page
gc.collect()
before = rss()
tree = factory.createTreeFromText(xml)
gc.collect()
after = rss()
try:
    ctypes.CDLL(None).malloc_trim(0)   # hand back what the build freed
    held = rss()
except (OSError, AttributeError):
    held = after
print((after - before) / n, (held - before) / n)
"""


def core_memory(n):
    """RSS growth per node for building one tree: as the host sees it right
    after the build, and once freed build-time memory is handed back; None
    where /proc is missing."""
    import subprocess

    if not os.path.exists("/proc/self/statm"):
        return None, None
    try:
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, str(n)],
            capture_output=True,
            text=True,
            timeout=300,
            check=True,
        ).stdout.split()
        return float(out[0]), float(out[1])
    except (subprocess.SubprocessError, ValueError, IndexError):
        return None, None


def core_build_wide(n_attributes):
    """createTreeFromText of one Python leaf carrying n attributes, ns per attribute."""
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Leaf", lambda node: SUCCESS, [{"name": "a0", "type": "str"}])
    attrs = " ".join(f'a{i}="{i}"' for i in range(n_attributes))
    xml = f'<root BTCPP_format="4"><BehaviorTree ID="Main"><Leaf {attrs}/></BehaviorTree></root>'
    return best_per_call(lambda: factory.createTreeFromText(xml), n_attributes, repeats=3)


def row(*cells, first=14):
    print("  ".join([f"{cells[0]:>{first}}"] + [f"{c:>14}" for c in cells[1:]]))


def fmt(x, unit="", digits=1):
    return "n/a" if x is None else f"{x:,.{digits}f}{unit}"


def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else f"{a / b:,.2f}x"


def spread(values, digits=3):
    return f"[{min(values):,.{digits}f}-{max(values):,.{digits}f}]"


# What the figures are held to, each checked where it is measured and listed
# again at the end: (what, measured, limit).
TARGETS = []

# RSS held per node by a tree of 1,000,000 built-in nodes before the node
# storage was laid out in tick order: the layout must not cost memory.
HELD_BYTES_PER_NODE = 255.0


def target(what, measured, limit):
    TARGETS.append((what, measured, limit))


def print_targets():
    print("Targets (measured in this run; met when measured <= limit)")
    for what, measured, limit in TARGETS:
        met = "met" if measured is not None and measured <= limit else "NOT met"
        shown = "n/a" if measured is None else f"{measured:,.2f}"
        print(f"  {met:>7}  {shown:>9} <= {limit:g}  {what}")


def cpus_available():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def section_core():
    print(
        f"machine: {os.cpu_count()} cores, {cpus_available()} available to this run, "
        f"Python {sys.version.split()[0]}"
    )
    bare = bare_call_ns()
    print(f"bare Python function call: {bare:.1f} ns")
    print()
    print(
        "(a, b) Sequence of one simple action's leaves, ns per tree tick; the floor calls the same"
    )
    print("       tick function as often in a plain Python loop and compares its result")
    row("nodes", "veltrax", "floor loop", "veltrax/floor", "py_trees", "py_trees/veltrax")
    for n in SIZES:
        core_ns, floor_ns = core_python_leaves(n)
        pt = py_trees_tick(n) if n <= 1000 else None
        row(
            f"{n:,}",
            fmt(core_ns),
            fmt(floor_ns),
            ratio(core_ns, floor_ns),
            fmt(pt),
            ratio(pt, core_ns),
        )
    print()
    print(
        f"(c) built-in nodes only: a Sequence over k units of each shape, ns per node-tick "
        f"(medians of {SHAPE_PROCESSES} fresh processes, [lowest - highest]);"
    )
    print(
        "    vs 1,000: the ratio to 1,000 nodes within each round of processes (median [lowest - "
        "highest]);"
    )
    print(
        "    RSS per node as built and held (once malloc_trim(0) has handed back what the build freed)"
    )
    figures = shape_figures()
    big = SHAPE_SIZES[-1]
    for letter, (label, _, _) in zip("ABCD", SHAPES):
        print(f"    {letter}  {label}")
        row("nodes", "ns/node-tick", "spread", "vs 1,000", "spread", "built B/node", "held B/node")
        base = figures[(label, 1000)][0]
        for n in SHAPE_SIZES:
            times, built, held = figures[(label, n)]
            ratios = [t / b for t, b in zip(times, base)]
            row(
                f"{n:,}",
                fmt(statistics.median(times), "", 3),
                spread(times),
                f"{statistics.median(ratios):.2f}x",
                spread(ratios, 2),
                fmt(statistics.median(built)),
                fmt(statistics.median(held)),
            )
        ratios = [t / b for t, b in zip(figures[(label, big)][0], base)]
        target(
            f"built-in tick per node, 1M / 1k nodes, {letter} {label}, rounds {spread(ratios, 2)}",
            statistics.median(ratios),
            1.5,
        )
        held = statistics.median(figures[(label, big)][2])
        target(
            f"RSS per node at 1M nodes once freed memory is handed back, {letter} {label} (bytes)",
            None if math.isnan(held) else held,
            HELD_BYTES_PER_NODE,
        )
    print()
    print(
        "(d) createTreeFromText and dropping the tree (Sequence of simple-action leaves), ns per node;"
    )
    print(
        "    RSS growth per node for one tree, right after the build and once freed build memory is handed back"
    )
    row(
        "nodes",
        "build",
        "vs 1,000",
        "drop",
        "vs 1,000",
        "built B/node",
        "held B/node",
        "py_trees build",
    )
    figures = {n: core_build_drop(n) for n in SIZES}
    for n, (b, d) in figures.items():
        rss, held = core_memory(n) if n >= 1000 else (None, None)
        pt = py_trees_build(n) if n <= 10_000 else None
        row(
            f"{n:,}",
            fmt(b),
            ratio(b, figures[1000][0]),
            fmt(d),
            ratio(d, figures[1000][1]),
            fmt(rss),
            fmt(held),
            fmt(pt),
        )
    print()
    print("(e) createTreeFromText of one node with many attributes, ns per attribute")
    row("attributes", "veltrax", "vs 10,000")
    base = None
    for n in (10_000, 40_000, 80_000):
        b = core_build_wide(n)
        base = base or b
        row(f"{n:,}", fmt(b), ratio(b, base))


ONE_LEAF = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Leaf/></BehaviorTree></root>'


def per_call_loop(obj, method, args, calls):
    """A function making `calls` calls of obj.<method>(*args) as a host loop
    writes them (the method looked up on the object at each call)."""
    names = ", ".join(f"a{i}" for i in range(len(args)))
    env = {"obj": obj, "repeat": repeat, **{f"a{i}": a for i, a in enumerate(args)}}
    exec(f"def run():\n    for _ in repeat(None, {calls}):\n        obj.{method}({names})\n", env)
    return env["run"]


def side_by_side(pairs, calls, rounds=11):
    """For each (a, b) pair of per_call_loop functions: ns per call of each,
    measured in alternation over `rounds` rounds, as lists."""
    for a, b in pairs:
        a(), b()  # warm up: caches, specialised call sites
    figures = [([], []) for _ in pairs]
    for _ in range(rounds):
        for (a, b), (fa, fb) in zip(pairs, figures):
            for fn, out in ((a, fa), (b, fb)):
                t0 = time.perf_counter_ns()
                fn()
                out.append((time.perf_counter_ns() - t0) / calls)
    return figures


def print_side_by_side(rows, figures, title_a, title_b, target_limit=None):
    row("", title_a, "spread", title_b, "spread", "ratio", first=28)
    for label, (fa, fb) in zip(rows, figures):
        ma, mb = statistics.median(fa), statistics.median(fb)
        row(label, fmt(ma), spread(fa, 0), fmt(mb), spread(fb, 0), ratio(ma, mb), first=28)
        if target_limit is not None:
            target(f"{label}: {title_a} / {title_b}", ma / mb, target_limit)


def section_engine_overhead():
    """Engine operations on a one-leaf tree against plain-Python twins that
    take the same steps (bench/engine_twins.py). loguru gets one sink that
    discards everything, so both sides pay the same for their log lines."""
    from loguru import logger

    import engine_twins as twins
    from veltrax.engine.loop_engine import LoopEngine
    from veltrax.engine.serial_engine import SerialEngine

    sink = logger.add(lambda message: None, level="DEBUG")
    try:

        def engine_of(cls):
            engine = cls()
            engine.register_action_behavior("Leaf", leaf, [])
            engine.create_tree_from_text(ONE_LEAF)
            engine.set_blackboard_data("k", 1)
            return engine

        serial, loop = engine_of(SerialEngine), engine_of(LoopEngine)
        serial_twin, loop_twin = twins.SerialTwin(serial.tree), twins.LoopTwin(loop.tree)
        tick_twin = twins.TickTwin(serial.tree)
        # Calls per round. set_blackboard_data writes a log line per call, whose
        # cost (the same on both sides) dwarfs the rest and varies: more, shorter
        # rounds for it.
        fast, slow = 200_000, 10_000
        cases = [
            ("serial tick_once", serial, serial_twin, "tick_once", (), fast),
            (
                "serial get_blackboard_data",
                serial,
                serial_twin,
                "get_blackboard_data",
                ("k",),
                fast,
            ),
            (
                "serial set_blackboard_data",
                serial,
                serial_twin,
                "set_blackboard_data",
                ("k", 1),
                slow,
            ),
            ("serial get_tree_status", serial, serial_twin, "get_tree_status", (), fast),
            ("loop get_blackboard_data", loop, loop_twin, "get_blackboard_data", ("k",), fast),
            ("loop set_blackboard_data", loop, loop_twin, "set_blackboard_data", ("k", 1), slow),
            ("loop get_tree_status", loop, loop_twin, "get_tree_status", (), fast),
        ]
        print(
            "Engine operations on a one-leaf tree against plain-Python twins taking the same steps,"
        )
        print(
            "ns per call (median of 11 alternating rounds, 31 for set_blackboard_data, [lowest - highest])"
        )
        figures = []
        for _label, engine, twin, method, args, calls in cases:
            figures += side_by_side(
                [
                    (
                        per_call_loop(engine, method, args, calls),
                        per_call_loop(twin, method, args, calls),
                    )
                ],
                calls,
                rounds=11 if calls == fast else 31,
            )
        print_side_by_side([case[0] for case in cases], figures, "engine", "twin", 1.0)
        print()
        print(
            "SerialEngine.tick_once against the six-line class that checks the tree inline and ticks it,"
        )
        print("and against the tree's own tickOnce")
        figures = side_by_side(
            [
                (
                    per_call_loop(serial, "tick_once", (), fast),
                    per_call_loop(tick_twin, "tick_once", (), fast),
                ),
                (
                    per_call_loop(serial, "tick_once", (), fast),
                    per_call_loop(serial.tree, "tickOnce", (), fast),
                ),
            ],
            fast,
        )
        print_side_by_side(
            ["vs the six-line class", "vs tree.tickOnce"], figures, "tick_once", "other"
        )
    finally:
        logger.remove(sink)
    print()
    print_worker_round_trip()


def worker_round_trip():
    """The worker engine's command round trip (tick_once on a one-leaf tree)
    against its twin and against the bare Condition hand-off, ns per command,
    as side_by_side figures. loguru gets one sink that discards everything."""
    from loguru import logger

    import engine_twins as twins
    from veltrax.engine.worker_engine import WorkerEngine

    sink = logger.add(lambda message: None, level="DEBUG")
    try:
        rounds = 10_000
        worker = WorkerEngine()
        worker.register_action_behavior("Leaf", leaf, [])
        tree_id = worker.create_tree_from_text(ONE_LEAF)
        worker.tick_once(tree_id)
        twin_worker = twins.WorkerTwin()
        twin_factory = BehaviorTreeFactory()
        twin_factory.registerSimpleAction("Leaf", leaf, [])
        twin_worker.create_tree(tree_id, twin_factory.createTreeFromText(ONE_LEAF))
        bare = twins.ConditionHandOff(("tick_once", tree_id, SUCCESS))
        figures = side_by_side(
            [
                (
                    per_call_loop(worker, "tick_once", (tree_id,), rounds),
                    per_call_loop(twin_worker, "tick_once", (tree_id,), rounds),
                ),
                (
                    per_call_loop(worker, "tick_once", (tree_id,), rounds),
                    per_call_loop(bare, "tick_once", (tree_id,), rounds),
                ),
            ],
            rounds,
        )
        bare.stop()
        twin_worker.stop_all_trees()
        worker.stop_all_trees()
        return figures
    finally:
        logger.remove(sink)


WORKER_ROUND_TRIP = "--worker-round-trip"


def print_worker_round_trip():
    """The worker round trip measured in a process of its own pinned to one
    core, where the caller's and the worker's thread take turns on it: on two
    or more cores each side's figure falls into one of two modes (the threads
    on one core or on two), so that a single run could print either verdict."""
    import json
    import subprocess

    if hasattr(os, "sched_setaffinity"):
        core = min(os.sched_getaffinity(0))
        figures = json.loads(
            subprocess.run(
                [sys.executable, os.path.abspath(__file__), WORKER_ROUND_TRIP, str(core)],
                capture_output=True,
                text=True,
                timeout=600,
                check=True,
            ).stdout
        )
        pinning = f"a process of its own pinned to core {core} with os.sched_setaffinity"
    else:
        figures = worker_round_trip()
        pinning = "this process, not pinned (no os.sched_setaffinity here)"
    print("WorkerEngine command round trip (tick_once on a one-leaf tree), ns per command,")
    print(f"measured in {pinning}")
    print_side_by_side(["worker tick_once vs twin"], figures[:1], "engine", "twin", 1.0)
    print_side_by_side(["vs bare Condition hand-off"], figures[1:], "engine", "hand-off")


def section_loop():
    import threading

    from veltrax.engine.loop_engine import LoopEngine

    seq = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Sequence>{}</Sequence></BehaviorTree></root>'
    counter = [0]

    def cheap(node):
        counter[0] += 1
        return SUCCESS

    engine = LoopEngine()
    engine.register_action_behavior("Cheap", cheap, [])
    engine.create_tree_from_text(seq.format("<Cheap/>" * 10))
    engine.start_tree_thread()
    time.sleep(0.2)
    start_count, t0 = counter[0], time.perf_counter()
    time.sleep(2.0)
    cycles = (counter[0] - start_count) / 10
    elapsed = time.perf_counter() - t0
    engine.stop_tree_thread()

    # Its twin: a plain Python thread ticking the same tree with the same pause.
    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("Cheap", cheap, [])
    tree = factory.createTreeFromText(seq.format("<Cheap/>" * 10))
    stop = threading.Event()

    def twin_loop():
        while not stop.is_set():
            tree.tickOnce()
            time.sleep(0.01)

    twin = threading.Thread(target=twin_loop)
    twin.start()
    time.sleep(0.2)
    start_count, t0 = counter[0], time.perf_counter()
    time.sleep(2.0)
    twin_cycles = (counter[0] - start_count) / 10
    twin_elapsed = time.perf_counter() - t0
    stop.set()
    twin.join()
    print("LoopEngine cycle rate, tree of 10 cheap leaves (pause 0.01 s), against a Python thread")
    print("ticking the same tree with the same pause")
    row("engine /s", "Python thread /s", "ratio")
    row(
        fmt(cycles / elapsed),
        fmt(twin_cycles / twin_elapsed),
        ratio(cycles / elapsed, twin_cycles / twin_elapsed),
    )

    def slow(node):
        t_end = time.perf_counter() + 0.001
        while time.perf_counter() < t_end:
            pass
        return SUCCESS

    engine = LoopEngine()
    engine.register_action_behavior("Slow", slow, [])
    engine.create_tree_from_text(seq.format("<Slow/>"))
    engine.set_blackboard_data("k", 1)
    engine.start_tree_thread()
    time.sleep(0.1)
    lat = []
    for _ in range(200):
        t = time.perf_counter_ns()
        engine.get_blackboard_data("k")
        lat.append(time.perf_counter_ns() - t)
        time.sleep(0.003)
    engine.stop_tree_thread()
    tick_lat = []
    tree = engine.tree
    for _ in range(50):
        t = time.perf_counter_ns()
        tree.tickOnce()
        tick_lat.append(time.perf_counter_ns() - t)
    print()
    print("LoopEngine.get_blackboard_data latency while ticks of about 1 ms run")
    row("median us", "max us", "tick median us")
    row(
        fmt(statistics.median(lat) / 1000),
        fmt(max(lat) / 1000),
        fmt(statistics.median(tick_lat) / 1000),
    )


def section_library():
    from bench_library import bench_library

    fig = bench_library()
    print(
        f"Library control nodes composed from objects ({fig['leaves']} RetryNode leaves under a SequenceNode), ns per tree tick"
    )
    row("library", "Python twin", "twin/library")
    row(
        fmt(fig["library_ns_per_tree_tick"]),
        fmt(fig["twin_ns_per_tree_tick"]),
        ratio(fig["twin_ns_per_tree_tick"], fig["library_ns_per_tree_tick"]),
    )


def _p99(lat):
    return sorted(lat)[max(0, int(0.99 * len(lat)) - 1)]


def _timed(call, count):
    """Latencies of `count` calls of `call()`, in ms."""
    lat = []
    for _ in range(count):
        t = time.perf_counter_ns()
        call()
        lat.append((time.perf_counter_ns() - t) / 1e6)
    return lat


def _round_trips(engine, tree, count):
    """Latencies of `count` get_blackboard_data round trips, in ms."""
    return _timed(lambda: engine.get_blackboard_data(tree, "k"), count)


def trip_row(label, lat):
    row(label, f"{statistics.median(lat):.3f}", f"{_p99(lat):.3f}", first=18)


# Round trips per side and command: warm-up, then alternating rounds.
TRIP_WARM_UP, TRIP_ROUNDS, TRIP_CALLS = 200, 5, 400


def section_process():
    import multiprocessing
    import threading

    import process_ticks
    from veltrax.engine.process_engine import ProcessEngine

    method = multiprocessing.get_start_method()
    print(f"ProcessEngine ({cpus_available()} of {os.cpu_count()} cores, start method {method})")
    one = '<root BTCPP_format="4"><BehaviorTree ID="Main"><{}/></BehaviorTree></root>'

    engine = ProcessEngine()
    engine.register_action_behavior("Succeed", process_ticks.succeed, [])
    tree = engine.create_tree_from_text(one.format("Succeed"))
    engine.set_blackboard_data(tree, "k", 1)
    # The floor: the least a round trip to a process that ticks a tree can
    # cost. A child holding the same one-leaf tree answers the same commands
    # over blocking multiprocessing.Pipe ends, one each way as the engine's
    # channel has (a one-way Pipe is an OS pipe, cheaper than the two-way
    # socket pair), calling the core directly.
    command_rx, command_tx = multiprocessing.Pipe(duplex=False)
    reply_rx, reply_tx = multiprocessing.Pipe(duplex=False)
    child = multiprocessing.Process(target=process_ticks.floor_child, args=(command_rx, reply_tx))
    child.start()
    command_rx.close()
    reply_tx.close()

    def floor_call(command):
        send, recv = command_tx.send, reply_rx.recv

        def call():
            send(command)
            return recv()

        return call

    sides = {
        "tick_once": (
            lambda: engine.tick_once(tree),
            floor_call({"type": "tick_once", "params": {}}),
        ),
        "get_blackboard_data": (
            lambda: engine.get_blackboard_data(tree, "k"),
            floor_call({"type": "get_blackboard_data", "params": {"key": "k"}}),
        ),
    }
    figures = {name: ([], []) for name in sides}
    for pair in sides.values():
        for call in pair:
            _timed(call, TRIP_WARM_UP)
    for _ in range(TRIP_ROUNDS):
        for name, pair in sides.items():
            for call, out in zip(pair, figures[name]):
                out += _timed(call, TRIP_CALLS)
    command_tx.send(None)
    child.join()
    command_tx.close()
    reply_rx.close()
    engine.stop_all_trees()
    print(
        f"Round trip of one command to a one-leaf tree's child process, ms ({TRIP_ROUNDS} "
        f"alternating rounds of {TRIP_CALLS} calls a side); the floor:"
    )
    print(
        "a blocking request/reply over multiprocessing.Pipe to a child that holds the same "
        "tree, built with the core, and ticks or reads it at once"
    )
    row("", "engine median", "p99", "floor median", "p99", "engine/floor", first=20)
    for name, (eng, flo) in figures.items():
        med_e, med_f = statistics.median(eng), statistics.median(flo)
        row(
            name,
            f"{med_e:.3f}",
            f"{_p99(eng):.3f}",
            f"{med_f:.3f}",
            f"{_p99(flo):.3f}",
            ratio(med_e, med_f),
            first=20,
        )

    # Scaling: CPU-bound Python ticks, one tree against four trees at once.
    # Calls into one engine are served one at a time, so the four trees run
    # under four engines, each driven from a thread of its own. Meaningless
    # on one CPU: then only a warning.
    if cpus_available() < 2:
        print()
        print(
            f"WARNING: {cpus_available()} CPU available to this run: the scaling of CPU-bound trees "
            "(4 trees / 1 tree) is not measured"
        )
        return
    loops, ticks = 200000, 40
    engines = []
    for _ in range(4):
        e = ProcessEngine()
        e.register_action_behavior("Burn", process_ticks.burn, [{"name": "loops", "type": "int"}])
        t = e.create_tree_from_text(one.format(f'Burn loops="{loops}"'))
        e.tick_once(t)
        engines.append((e, t))

    def work(pair):
        pair[0].tick_n_times(pair[1], ticks)

    t0 = time.perf_counter()
    work(engines[0])
    single = time.perf_counter() - t0
    threads = [threading.Thread(target=work, args=(pair,)) for pair in engines]
    t0 = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    quad = time.perf_counter() - t0
    for e, _ in engines:
        e.stop_all_trees()

    # The machine's own scaling: the same work in bare processes.
    def bare(count):
        procs = [
            multiprocessing.Process(target=process_ticks.burn_bare, args=(loops, ticks))
            for _ in range(count)
        ]
        t0 = time.perf_counter()
        for p in procs:
            p.start()
        for p in procs:
            p.join()
        return time.perf_counter() - t0

    bare_single, bare_quad = bare(1), bare(4)
    print()
    print(f"CPU-bound ticks ({ticks} ticks of {loops} Python loop steps per tree), s")
    row("", "1 tree", "4 trees", "4 / 1")
    row("ProcessEngine", f"{single:.2f}", f"{quad:.2f}", ratio(quad, single))
    row("bare processes", f"{bare_single:.2f}", f"{bare_quad:.2f}", ratio(bare_quad, bare_single))


def section_process_loop():
    import multiprocessing

    import process_ticks
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine

    print(
        f"ProcessLoopEngine ({cpus_available()} of {os.cpu_count()} cores, start method "
        f"{multiprocessing.get_start_method()})"
    )
    one = '<root BTCPP_format="4"><BehaviorTree ID="Main"><{}/></BehaviorTree></root>'
    engine = ProcessEngine()
    engine.register_action_behavior("Succeed", process_ticks.succeed, [])
    tree = engine.create_tree_from_text(one.format("Succeed"))
    engine.set_blackboard_data(tree, "k", 1)
    _round_trips(engine, tree, TRIP_WARM_UP)
    plain = _round_trips(engine, tree, 1000)
    engine.stop_all_trees()

    engine = ProcessLoopEngine()
    engine.register_action_behavior("Busy", process_ticks.busy_ms, [])
    tree = engine.create_tree_from_text(one.format("Busy"))
    engine.set_blackboard_data(tree, "k", 1)
    engine.start_tree_thread(tree)
    _round_trips(engine, tree, TRIP_WARM_UP)
    ticking = _round_trips(engine, tree, 1000)
    engine.stop_all_trees()
    print(
        "get_blackboard_data round trip, ProcessEngine idle and ProcessLoopEngine while the child's"
    )
    print("tree ticks (1 ms ticks), 1000 calls each, ms")
    row("", "median", "p99", first=18)
    trip_row("ProcessEngine", plain)
    trip_row("ProcessLoopEngine", ticking)


def section_worker():
    import threading

    from veltrax.engine.worker_engine import WorkerEngine

    one_leaf = ONE_LEAF

    # Trees whose ticks sleep (releasing the interpreter lock): eight trees,
    # each driven by a host thread of its own, against one.
    pause, ticks = 0.002, 100

    def sleepy(node):
        time.sleep(pause)
        return SUCCESS

    def drive(n_trees):
        engine = WorkerEngine()
        engine.register_action_behavior("Leaf", sleepy, [])
        ids = [engine.create_tree_from_text(one_leaf) for _ in range(n_trees)]
        for i in ids:
            engine.get_tree_status(i)
        hosts = [threading.Thread(target=engine.tick_n_times, args=(i, ticks)) for i in ids]
        t0 = time.perf_counter()
        for host in hosts:
            host.start()
        for host in hosts:
            host.join()
        elapsed = time.perf_counter() - t0
        engine.stop_all_trees()
        return elapsed

    one = min(drive(1) for _ in range(3))
    eight = min(drive(8) for _ in range(3))
    print()
    print(
        f"WorkerEngine, trees whose ticks sleep {pause * 1000:.0f} ms, {ticks} ticks per tree, "
        "one host thread per tree"
    )
    row("1 tree ms", "8 trees ms", "8 trees/1 tree")
    row(fmt(one * 1000), fmt(eight * 1000), ratio(eight, one))


SECTIONS = [
    section_core,
    section_engine_overhead,
    section_loop,
    section_library,
    section_worker,
    section_process,
    section_process_loop,
]


def main():
    # The engines log every milestone; the figures are what this run is for.
    from loguru import logger

    logger.remove()
    if sys.argv[1:2] == [WORKER_ROUND_TRIP]:
        import json

        os.sched_setaffinity(0, {int(sys.argv[2])})
        print(json.dumps(worker_round_trip()))
        return
    for section in SECTIONS:
        section()
        print()
    print_targets()


if __name__ == "__main__":
    main()
