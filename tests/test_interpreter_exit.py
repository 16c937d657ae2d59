"""Host programs that must end: each runs in a fresh interpreter with threads,
trees or child processes still busy inside our calls when it returns, is
interrupted with Ctrl-C, or forks. Every case is a row of one table: the
script, how it must end (exit code, output) and by when, and that nothing
it started outlives it."""

import os
import signal
import subprocess
import textwrap
import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Callable, Optional

import pytest

from helpers import ANOTHER_PROCESS, HANG, process_ended, run_python, tree_xml, wait_until

TESTS = os.path.dirname(os.path.abspath(__file__))
METHODS = ("fork", "spawn", "forkserver")

# The process engines' tree of one counting leaf.
COUNT = tree_xml('<Count n="{ticks}" every="{every}" pause="{pause}"/>')

# Texts an ordinary exit leaves out of its error output.
UNCLEAN = ("Traceback", "Exception ignored", "Error in finalizer")


@dataclass
class Exit:
    """A host program and how it must end.

    The script may read METHOD (the start method of the run, made the
    default one; None where the case takes none) and FOLDER (a directory of
    its own, also sys.argv[1]); the test directory is on its import path."""

    script: str
    code: int = 0
    stdout: Optional[str] = None  # the whole output
    in_order: Sequence[str] = ()  # output lines, in this order
    once: Sequence[str] = ()  # output lines that appear exactly once
    stderr_ends: Optional[str] = None  # the last line of the error output
    # Texts the error output holds: an error of the host's own, reported as
    # the interpreter reports it (an ordinary exit is then not held to
    # leaving no such report).
    reported: Sequence[str] = ()
    exit_within: Optional[float] = None  # seconds from start to exit
    checks: Sequence[Callable] = ()  # check(done, lines, folder) of the case's own
    methods: Sequence[Optional[str]] = (None,)
    runs: int = 1  # more than one: a slow (stress) case
    timeout: float = 60
    marks: Sequence = ()


def run(case, method, folder):
    """Runs the case's script once; returns the finished process and how
    long it ran. Fails the test when it does not end within its timeout."""
    prelude = textwrap.dedent(f"""\
        import multiprocessing, os, sys
        sys.path.insert(0, {TESTS!r})
        METHOD, FOLDER = {method!r}, sys.argv[1]
        if METHOD is not None:
            multiprocessing.set_start_method(METHOD, force=True)
    """)
    started = time.monotonic()
    try:
        done = run_python(
            "-c", prelude + textwrap.dedent(case.script), str(folder), timeout=case.timeout
        )
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the host never exited: {hung.stdout!r} {hung.stderr!r}")
    done.finished = time.monotonic()
    return done, done.finished - started


def check(case, done, took, folder):
    """The finished run ended as the case says; an ordinary exit (code 0)
    left no traceback, ignored exception or finalizer error behind."""
    report = done.stdout[-2000:] + done.stderr[-3000:]
    assert done.returncode == case.code, report
    if case.stdout is not None:
        assert done.stdout == case.stdout, report
    lines = done.stdout.splitlines()
    at = 0
    for line in case.in_order:
        assert line in lines[at:], f"{line!r} missing (in order) from {lines}"
        at = lines.index(line, at) + 1
    for line in case.once:
        assert lines.count(line) == 1, f"{line!r} not once in {lines}"
    if case.code == 0 and not case.reported:
        for text in UNCLEAN:
            assert text not in done.stderr, report
    for text in case.reported:
        assert text in done.stderr, report
    if case.stderr_ends is not None:
        assert done.stderr.rstrip().splitlines()[-1] == case.stderr_ends, report
    if case.exit_within is not None:
        assert took < case.exit_within, f"the host took {took:.1f} s to exit"
    for own in case.checks:
        own(done, lines, folder)


# ---------------------------------------------------------------- checks of their own


def assert_lines_from(lines, first, expected):
    """The output from the line `first` on is exactly `expected`."""
    assert first in lines, lines
    assert lines[lines.index(first) :] == expected, lines


def assert_output_holds(done, texts):
    for text in texts:
        assert text in done.stdout, f"{text!r} missing from {done.stdout!r}"


def child_pid_lines_end(done, lines, folder):
    """Children whose pids the host printed as "child pid: N" have ended,
    and none hung."""
    assert "child hung" not in lines
    for line in lines:
        if line.startswith("child pid: "):
            pid = int(line.split()[-1])
            wait_until(lambda pid=pid: process_ended(pid), f"child {pid} to end", limit=10)


def copy_refused(done, lines, folder):
    copy = [line for line in lines if line.startswith("copy: ")]
    host = [line for line in lines if line.startswith("host pid: ")]
    assert copy == ["copy: " + ANOTHER_PROCESS.format("WorkerEngine", host[0].split()[-1])], lines


def interrupted_in_time(endless):
    def own(done, lines, folder):
        lines = [
            line for line in lines if line.startswith(("interrupted", "other:", "t:", "leaving"))
        ]
        assert lines[0].startswith("interrupted after "), done.stdout + done.stderr
        # "About half a second" as a deadline that fails (the 2 s tick would
        # only let it through at 1.9 s).
        assert float(lines[0].split()[-1]) < 1.5, lines[0]
        expected = ["other: NodeStatus.SUCCESS"] + ([] if endless else ["t: mine"])
        assert lines[1:] == expected + ["leaving"]

    return own


def host_without_stop(end):
    """The host made two trees (one failed to build) and ended (`end`)
    without stopping them: it printed its children's pids, an ordinary exit
    stops them cleanly, and either way they end with it."""

    def own(done, lines, folder):
        pids = [int(p) for p in done.stdout.split()]
        assert len(pids) == 2, done.stderr
        if end == "exits":
            assert "行为树进程已停止: tree_0" in done.stderr
        # Children of a host that has ended stop as well.
        wait_until(
            lambda: all(process_ended(p) for p in pids),
            "the children of an ended host",
            limit=HANG * 3,
        )

    return own


# How long a host of both process engines may take to exit once it is
# ready, or its children to follow a killed host.
EXIT_DEADLINE = 10.0


def ready_host_ends(end):
    """The host printed "ready" and the time; no child it wrote to FOLDER/pids
    outlives it: an ordinary exit within EXIT_DEADLINE stops them, the
    children of a killed host end within it."""

    def own(done, lines, folder):
        ready = [line.split() for line in lines if line.startswith("ready")]
        assert ready, done.stderr[-3000:]
        children = [int(p) for p in (folder / "pids").read_text().split()]
        assert children
        if end == "exits":
            assert done.finished - float(ready[0][1]) < EXIT_DEADLINE
            assert [p for p in children if not process_ended(p)] == []
        else:
            wait_until(
                lambda: all(process_ended(p) for p in children),
                "the children of a killed host",
                EXIT_DEADLINE,
            )

    return own


# ---------------------------------------------------------------- daemon threads inside our calls

LEAVING = textwrap.dedent("""
    time.sleep(0.05)
    print("leaving")
""")


def daemon_threads(script, runs=10, **more):
    """A host whose daemon threads are inside our calls when the main thread
    returns: it ends with exit code 0 after printing "leaving", every time."""
    return Exit(script, stdout="leaving\n", runs=runs, marks=[pytest.mark.not_sanitized], **more)


CASES = {
    "daemon thread inside tick_once": daemon_threads("""
        import threading, time
        from veltrax.core import NodeStatus
        from veltrax.engine.serial_engine import SerialEngine

        def leaf(node):
            time.sleep(0.0005)
            return NodeStatus.SUCCESS

        engine = SerialEngine()
        engine.register_action_behavior("Leaf", leaf, [])
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>')

        def spin():
            while True:
                engine.tick_once()

        # A second thread inside the engine's own loop, which hands the
        # interpreter over between ticks.
        endless = SerialEngine()
        endless.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysFailure/></BehaviorTree></root>')

        # And one in the blackboard and status operations, whose log line
        # runs Python code (a sink that does nothing, so the output stays short).
        from loguru import logger
        logger.remove()
        logger.add(lambda message: None)
        other = SerialEngine()
        other.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>')

        def spin_blackboard():
            while True:
                other.set_blackboard_data("k", 1)
                other.get_blackboard_data("k")
                other.get_tree_status()

        threading.Thread(target=spin, daemon=True).start()
        threading.Thread(target=endless.tick_until_success, daemon=True).start()
        threading.Thread(target=spin_blackboard, daemon=True).start()
        time.sleep(0.05)
        print("leaving")
    """),
    # The thread is inside a build, in a host constructor that sleeps.
    "daemon thread building trees": daemon_threads("""
        import threading, time
        from veltrax.core import BehaviorTreeFactory
        from veltrax.nodes.step_node import StepNode, register_node

        class Slow(StepNode):
            def __init__(self, name, config=None):
                time.sleep(0.0005)
                super().__init__(name, config)

        factory = BehaviorTreeFactory()
        register_node(factory, Slow, "Slow")
        xml = '<root BTCPP_format="4"><BehaviorTree ID="M"><Slow/></BehaviorTree></root>'

        def spin():
            while True:
                factory.createTreeFromText(xml)

        threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.05)
        print("leaving")
    """),
    # Constructors hand on to a host base that sleeps; ticks call a host
    # predicate that sleeps.
    "daemon thread inside library nodes": daemon_threads("""
        import threading, time
        from veltrax.nodes.predicate_nodes import ConditionNode, CustomConditionNode

        class Sleepy(ConditionNode):
            def __init__(self, name, config=None):
                time.sleep(0.0005)
                super().__init__(name, config)

        class Mine(CustomConditionNode, Sleepy):
            pass

        def holds(value):
            time.sleep(0.0005)
            return True

        def spin():
            while True:
                node = Mine("c", holds, {"value": 1})
                node.tick()

        threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.05)
        print("leaving")
    """),
    # The host thread waits in start/stop (locks, joins) and in the
    # blackboard operations while the ticking thread sleeps in a leaf. Once
    # the engines have been stopped at exit, its starts are refused.
    "daemon thread inside the loop engine's operations": daemon_threads("""
        import threading, time
        from veltrax.core import NodeStatus
        from veltrax.engine.loop_engine import LoopEngine

        def leaf(node):
            time.sleep(0.0005)
            return NodeStatus.RUNNING

        engine = LoopEngine()
        engine.register_action_behavior("Leaf", leaf, [])
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>')

        def spin():
            while True:
                try:
                    engine.start_tree_thread()
                except RuntimeError:  # the interpreter is exiting
                    pass
                engine.set_blackboard_data("k", 1)
                engine.get_blackboard_data("k")
                engine.stop_tree_thread()

        threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.05)
        print("leaving")
    """),
    "task threads of the scheduler tick and wait": daemon_threads(
        """
        from veltrax.core import NodeStatus
        from veltrax.engine.loop_scheduler import LoopScheduler

        def busy(node):
            sum(range(2000))
            return NodeStatus.SUCCESS

        scheduler = LoopScheduler()
        scheduler.factory.registerSimpleAction("Busy", busy, [])
        xml = '<root BTCPP_format="4"><BehaviorTree ID="M"><Busy/></BehaviorTree></root>'
        names = [f"T{i}" for i in range(40)]
        for i, name in enumerate(names):
            scheduler.add_task(name, names[i - 1:i] if i % 3 else [], xml if i % 2 else None)
        print("leaving")
    """,
        runs=5,
    ),
    # Daemon threads that keep calling both process engines: the trees are
    # stopped at exit and the process ends cleanly.
    "daemon threads inside process engine calls": daemon_threads(
        f"""
        import multiprocessing, sys, threading, time
        import process_actions as actions
        from veltrax.engine.process_engine import ProcessEngine
        from veltrax.engine.process_loop_engine import ProcessLoopEngine
        xml = {COUNT!r}
        engine = ProcessEngine()
        engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
        tree = engine.create_tree_from_text(xml)
        loop = ProcessLoopEngine()
        loop.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
        looped = loop.create_tree_from_text(xml)
        loop.start_tree_thread(looped)

        def spin(call):
            while True:
                try:
                    call()
                except (RuntimeError, ValueError):
                    pass

        threading.Thread(target=spin, args=(lambda: engine.tick_once(tree),), daemon=True).start()
        threading.Thread(target=spin, args=(lambda: loop.get_tree(looped),), daemon=True).start()
        time.sleep(0.2)
        print("leaving")
    """,
        runs=2,
        methods=METHODS,
    ),
    "loop engine thread still running": Exit(
        """
        import time
        from loguru import logger
        from veltrax.core import NodeStatus
        from veltrax.engine.loop_engine import LoopEngine

        def busy(node):
            sum(range(20000))
            return NodeStatus.RUNNING

        engine = LoopEngine()
        engine.register_action_behavior("Busy", busy, [])
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><Busy/></BehaviorTree></root>')
        engine.start_tree_thread()
        time.sleep(0.1)
        print("leaving")
    """,
        stdout="leaving\n",
        runs=3,
    ),
}

# Daemon host threads inside the loop engine's operations (waiting for its
# locks, starting, joining, logging, failing) while the main thread returns.
LOOP_ENGINE_PRELUDE = """
    import threading, time
    from veltrax.core import NodeStatus
    from veltrax.engine.loop_engine import LoopEngine

    def make(tick):
        engine = LoopEngine()
        engine.register_action_behavior("Leaf", tick, [])
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>')
        return engine

    def leaf(node):
        time.sleep(0.0005)
        return NodeStatus.RUNNING

    def start(engine):
        try:
            engine.start_tree_thread()
        except RuntimeError:  # already running
            pass

    def forever(body, *args):
        threading.Thread(target=lambda: [body(*args) for _ in iter(int, 1)], daemon=True).start()

    def guarded(engine):
        engine.set_blackboard_data("k", 1)
        engine.get_blackboard_data("k")
        engine.get_all_blackboard_data()
        engine.get_tree_status()
        engine.reset_tree()
        engine.get_tree()
"""

LOOP_ENGINE_CASES = {
    "start and stop": """
        engine = make(leaf)
        def cycle():
            start(engine)
            engine.stop_tree_thread()
        forever(cycle)
        forever(cycle)
    """,
    "guarded calls while ticking": """
        engine = make(leaf)
        engine.start_tree_thread()
        forever(guarded, engine)
        forever(guarded, engine)
    """,
    "start, stop and guarded calls": """
        engine = make(leaf)
        def cycle():
            start(engine)
            guarded(engine)
            engine.stop_tree_thread()
        forever(cycle)
        forever(cycle)
        forever(guarded, engine)
    """,
    "failing ticks and blackboard misses": """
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
    """,
    "a start that failed, its thread kept by the error": """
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
    """,
    "trees loaded from files, and missing files": """
        import os, sys
        engine = make(leaf)
        engine.start_tree_thread()
        folder = sys.argv[1]
        path = os.path.join(folder, "tree.xml")
        with open(path, "w", encoding="utf-8") as file:
            file.write('<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>')
        def load(name):
            try:
                engine.create_tree_from_file(os.path.join(folder, name))
            except FileNotFoundError:
                pass
        forever(load, "tree.xml")
        forever(load, "missing.xml")
        forever(load, "tree.xml")
    """,
    "an endless tick": """
        def endless(node):
            threading.Event().wait()
        engine = make(endless)
        engine.start_tree_thread()
        forever(guarded, engine)
        forever(start, engine)
        forever(engine.stop_tree_thread)
    """,
}

for name, body in LOOP_ENGINE_CASES.items():
    CASES["loop engine: " + name] = daemon_threads(
        textwrap.dedent(LOOP_ENGINE_PRELUDE) + textwrap.dedent(body) + LEAVING, runs=5, timeout=30
    )

# The parent forks while one of its threads is inside a start (holding the
# engine's tree_lock): in the copy a new engine starts and stops, the copied
# engine is refused at once instead of waiting for a lock that no thread of
# the copy will ever release, and a copied SerialEngine works.
CASES["loop engine: a forked copy starts its own engines and refuses the parent's"] = Exit(
    textwrap.dedent(LOOP_ENGINE_PRELUDE)
    + textwrap.dedent("""
        import os, sys, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads

        from veltrax.engine.serial_engine import SerialEngine

        copied = make(leaf)
        serial = SerialEngine()
        serial.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>')
        go, inside, release = threading.Event(), threading.Event(), threading.Event()
        real_start = threading.Thread.start

        def held_start(self):
            inside.set()
            release.wait(10)
            real_start(self)

        starter = threading.Thread(target=lambda: go.wait(10) and copied.start_tree_thread())
        starter.start()
        threading.Thread.start = held_start
        go.set()
        inside.wait(10)
        pid = os.fork()
        if pid == 0:
            threading.Thread.start = real_start
            engine = make(leaf)
            engine.start_tree_thread()
            engine.stop_tree_thread()
            print("copy: own engine running", engine.running)
            # A SerialEngine holds no thread, lock or child: its copy is an
            # ordinary copy.
            print("copy: serial engine", serial.tick_once())
            for call in (copied.get_tree_status, copied.stop_tree_thread):
                try:
                    call()
                    print("copy: served")
                except RuntimeError as error:
                    print("copy:", str(error).replace(str(os.getppid()), "HOST"))
            sys.stdout.flush()
            os._exit(0)
        release.set()
        starter.join(10)
        threading.Thread.start = real_start
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("copy exit:", os.waitstatus_to_exitcode(status))
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("copy hung")
        print("host running", copied.running)
        copied.stop_tree_thread()
    """),
    stdout="copy: own engine running False\ncopy: serial engine NodeStatus.SUCCESS\n"
    + ("copy: " + ANOTHER_PROCESS.format("LoopEngine", "HOST") + "\n") * 2
    + "copy exit: 0\nhost running True\n",
    timeout=30,
    marks=[pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")],
)


# A signal handler stops loop engines while a start of one of them is under
# way on the same thread (starting a thread runs Python code, so a handler
# can run inside it, before the thread starts or after): the start returns,
# both engines read stopped, the interrupted start's thread ends without a
# tick when the handler came first, and both engines start and stop again.
SIGNAL_IN_START = """
    import os, signal, threading, time
    from veltrax.core import NodeStatus
    from veltrax.engine.loop_engine import LoopEngine

    ticks = {"a": 0, "b": 0}

    def make(name):
        def leaf(node):
            ticks[name] += 1
            return NodeStatus.RUNNING

        engine = LoopEngine()
        engine.register_action_behavior("Leaf", leaf, [])
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>')
        return engine

    a, b = make("a"), make("b")
    b.start_tree_thread()
    STOPPED = (a, b) if STOPS_BOTH else (b,)

    def handler(*args):
        for engine in STOPPED:
            engine.stop_tree_thread()
        print("handled")

    signal.signal(signal.SIGUSR1, handler)
    real_start = threading.Thread.start
    started = []

    def start(thread):
        threading.Thread.start = real_start
        started.append(thread)
        if BEFORE:
            os.kill(os.getpid(), signal.SIGUSR1)
        real_start(thread)
        if not BEFORE:
            os.kill(os.getpid(), signal.SIGUSR1)

    threading.Thread.start = start
    a.start_tree_thread()
    print("start returned")
    print("a:", a.running, a.tree_thread is started[0])
    print("b:", b.running, b.tree_thread)
    if a in STOPPED:
        started[0].join(10)
        print("its thread ended:", not started[0].is_alive())
        if BEFORE:
            print("its ticks:", ticks["a"])
    else:
        a.stop_tree_thread()
    for engine, name in ((a, "a"), (b, "b")):
        engine.start_tree_thread()
        before = ticks[name]
        deadline = time.monotonic() + 10
        while ticks[name] == before and time.monotonic() < deadline:
            time.sleep(0.01)
        engine.stop_tree_thread()
        print(name, "ticks again:", ticks[name] > before, engine.running)
"""

for when in ("before", "after"):
    for a_stopped, which in ((True, "it and another engine"), (False, "another engine")):
        CASES[f"loop engine: a signal handler stops {which} {when} a start begins its thread"] = (
            Exit(
                f"STOPS_BOTH, BEFORE = {a_stopped}, {when == 'before'}\n"
                + textwrap.dedent(SIGNAL_IN_START),
                stdout="".join(
                    line + "\n"
                    for line in [
                        "handled",
                        "start returned",
                        "a: False False" if a_stopped else "a: True True",
                        "b: False None",
                        *(["its thread ended: True"] if a_stopped else []),
                        *(["its ticks: 0"] if a_stopped and when == "before" else []),
                        "a ticks again: True False",
                        "b ticks again: True False",
                    ]
                ),
                timeout=30,
            )
        )


# ---------------------------------------------------------------- Ctrl-C and endless loops

# A thread that needs the interpreter many times over (a short sleep each
# time) and then ends the loop. A loop that hands over as a Python loop does
# lets it through in a fraction of a second; one that starves it would need
# minutes and meet the subprocess timeout.
WORKER = """
import threading, time
def worker():
    for _ in range(50):
        time.sleep(0.001)
    stop()
threading.Thread(target=worker, daemon=True).start()
"""


def joined(*parts):
    return "\n".join(textwrap.dedent(p) for p in parts)


CASES.update(
    {
        # A tree of core nodes only that never succeeds: the loop runs until
        # Ctrl-C, and other threads still get their turn meanwhile.
        "Ctrl-C ends an endless engine tick loop": Exit(
            """
        import _thread, threading
        from veltrax.engine.serial_engine import SerialEngine
        engine = SerialEngine()
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysFailure/></BehaviorTree></root>')
        try:
            threading.Timer(0.1, _thread.interrupt_main).start()
            engine.tick_until_success()
        except KeyboardInterrupt:
            print("interrupted")
    """,
            stdout="interrupted\n",
            timeout=120,
        ),
        "Ctrl-C ends an endless re-tick loop": Exit(
            """
        import _thread, threading
        from veltrax.core import BehaviorTreeFactory
        tree = BehaviorTreeFactory().createTreeFromText(
            '<root BTCPP_format="4"><BehaviorTree ID="M">'
            '<Repeat num_cycles="-1"><AlwaysSuccess/></Repeat></BehaviorTree></root>')
        threading.Timer(0.1, _thread.interrupt_main).start()
        try:
            tree.tickOnce()
        except KeyboardInterrupt:
            print("interrupted")
    """,
            stdout="interrupted\n",
            timeout=120,
        ),
        "other threads end an endless re-tick loop": Exit(
            joined(
                """
        from veltrax.core import BehaviorTreeFactory
        tree = BehaviorTreeFactory().createTreeFromText(
            '<root BTCPP_format="4"><BehaviorTree ID="M">'
            '<Repeat num_cycles="{n}"><AlwaysSuccess/></Repeat></BehaviorTree></root>')
        tree.SetRootBlackboardData("n", -1)
        def stop():
            tree.SetRootBlackboardData("n", 0)
    """,
                WORKER,
                "print(tree.tickOnce())",
            ),
            stdout="NodeStatus.SUCCESS\n",
            timeout=120,
        ),
        "other threads end an engine tick loop": Exit(
            joined(
                """
        from veltrax.core import NodeStatus
        from veltrax.engine.serial_engine import SerialEngine
        done = []
        engine = SerialEngine()
        engine.register_action_behavior(
            "Flag", lambda node: NodeStatus.SUCCESS if done else NodeStatus.FAILURE, [])
        engine.create_tree_from_text(
            '<root BTCPP_format="4"><BehaviorTree ID="M"><Flag/></BehaviorTree></root>')
        def stop():
            done.append(True)
    """,
                WORKER,
                "print(engine.tick_until_success() > 0)",
            ),
            stdout="True\n",
            timeout=120,
        ),
    }
)


# ---------------------------------------------------------------- worker engine hosts

WORKER_PRELUDE = """
    import sys, threading, time
    from loguru import logger
    logger.remove()
    logger.add(sys.stdout, format="{message}")
    from veltrax.core import NodeStatus
    from veltrax.engine.worker_engine import WorkerEngine
    XML = '<root BTCPP_format="4"><BehaviorTree ID="M"><Act/></BehaviorTree></root>'

    def say(*parts):
        # One write: the lines of threads and children must not interleave.
        sys.stdout.write(" ".join(map(str, parts)) + "\\n")
        sys.stdout.flush()
"""


def worker_host(*parts):
    return joined(WORKER_PRELUDE, *parts)


# A host's exit is bounded: these runs must end well within EXIT_LIMIT (the
# trees get about a second in all), and the subprocess is given far longer.
EXIT_LIMIT = 8.0

CASES["worker engine: a host that forgets to stop its trees"] = Exit(
    worker_host("""
    engine = WorkerEngine()
    engine.register_action_behavior("Act", lambda node: NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(XML, "a")
    engine.create_tree_from_text("<root", "b")
    print(engine.tick_once("a"))
    try:
        engine.tick_once("b")
    except RuntimeError:
        pass
    print("leaving")
    """),
    timeout=120,
    checks=[
        lambda done, lines, folder: assert_lines_from(
            lines, "leaving", ["leaving", "停止行为树: a", "停止行为树: b", "停止所有行为树"]
        )
    ],
)

# The running command ends with its reply; the tree is stopped at exit.
# (Threads print side by side: their lines may interleave.)
CASES["worker engine: a host thread waits for a long tick"] = Exit(
    worker_host("""
    inside = threading.Event()

    def act(node):
        inside.set()
        time.sleep(0.3)
        return NodeStatus.FAILURE

    engine = WorkerEngine()
    engine.register_action_behavior("Act", act, [])
    engine.create_tree_from_text(XML, "t")

    def host():
        sys.stdout.write(f"reply: {engine.tick_once('t')}\\n")

    threading.Thread(target=host).start()
    inside.wait(10)
    print("leaving", flush=True)
    """),
    timeout=120,
    checks=[
        lambda done, lines, folder: assert_output_holds(
            done, ["leaving", "reply: NodeStatus.FAILURE", "停止行为树: t"]
        )
    ],
)


def daemon_worker_host(busy):
    # (The worker logs while the daemon host prints: lines may interleave.)
    def own(done, lines, folder):
        out = done.stdout
        assert out.index("daemon worker: True") < out.index("leaving")
        assert out.endswith("停止行为树: t\n停止所有行为树\n")

    return Exit(
        worker_host(f"""
    busy = {busy!r}
    """)
        + textwrap.dedent("""
    ready = threading.Event()

    def act(node):
        if busy:
            ready.set()
            time.sleep(0.01)
            return NodeStatus.RUNNING
        return NodeStatus.SUCCESS

    def host():
        engine = WorkerEngine()
        engine.register_action_behavior("Act", act, [])
        engine.create_tree_from_text(XML, "t")
        sys.stdout.write(f"daemon worker: {engine.trees['t']['thread'].daemon}\\n")
        if busy:
            engine.tick_until_success("t")
        else:
            engine.tick_once("t")
            ready.set()
            threading.Event().wait()

    threading.Thread(target=host, daemon=True).start()
    ready.wait(10)
    print("leaving", flush=True)
    """),
        timeout=120,
        checks=[own],
        marks=[pytest.mark.not_sanitized],
    )


CASES["worker engine: workers made by a daemon thread, idle"] = daemon_worker_host(False)
CASES["worker engine: workers made by a daemon thread, busy"] = daemon_worker_host(True)

# A tree whose tick waits in `go` (set by the host when it is done), and a
# caller on a host thread that is inside that tick once `inside` is set.
BUSY_TREE = """
    import os, signal, multiprocessing, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
    inside, go = threading.Event(), threading.Event()

    def busy(node):
        inside.set()
        go.wait(20)
        return NodeStatus.SUCCESS

    engine = WorkerEngine()
    engine.register_action_behavior("Act", busy, [])
    engine.register_action_behavior("Ok", lambda node: NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(XML, "t")
    engine.create_tree_from_text(XML.replace("Act", "Ok"), "other")
    caller = threading.Thread(target=lambda: say("reply:", engine.tick_once("t")))
    caller.start()
    inside.wait(10)

    def finish(child_exit):
        say("child exit:", child_exit)
        go.set()
        caller.join(10)
        say("other:", engine.tick_once("other"))
        say("leaving")

    def join_child(p):
        p.join(10)
        if p.is_alive():
            say("child hung")
            p.kill()
            p.join(10)
        say("child pid:", p.pid)  # (after the child's own lines)
        return p.exitcode
"""


def bounded_worker_host(body, in_order, once=(), code=0, checks=(), methods=(None,), **more):
    """A worker engine host whose exit is bounded and leaves no child."""
    return Exit(
        worker_host(body),
        code=code,
        in_order=in_order,
        once=once,
        exit_within=EXIT_LIMIT,
        checks=[child_pid_lines_end, *checks],
        methods=methods,
        marks=[pytest.mark.not_sanitized],
        **more,
    )


CASES.update(
    {
        "worker engine: a daemon host thread waits for an endless tick_until_success": bounded_worker_host(
            """
        inside = threading.Event()

        def act(node):
            inside.set()
            time.sleep(0.01)
            return NodeStatus.RUNNING

        engine = WorkerEngine()
        engine.register_action_behavior("Act", act, [])
        engine.create_tree_from_text(XML, "t")
        threading.Thread(target=engine.tick_until_success, args=("t",), daemon=True).start()
        inside.wait(10)
        say("leaving")
        """,
            ["leaving", "停止行为树: t", "停止所有行为树"],
        ),
        "worker engine: Ctrl-C abandons an endless tick_until_success": bounded_worker_host(
            """
        import os, signal
        inside = threading.Event()

        def act(node):
            inside.set()
            time.sleep(0.01)
            return NodeStatus.RUNNING

        def interrupt():
            inside.wait(10)
            os.kill(os.getpid(), signal.SIGINT)

        engine = WorkerEngine()
        engine.register_action_behavior("Act", act, [])
        engine.create_tree_from_text(XML, "t")
        threading.Thread(target=interrupt, daemon=True).start()
        say("leaving")
        engine.tick_until_success("t")
        """,
            ["leaving", "停止行为树: t", "停止所有行为树"],
            code=-signal.SIGINT,
            stderr_ends="KeyboardInterrupt",
        ),
        "worker engine: a host thread drives its tree after the main thread has returned": bounded_worker_host(
            """
        engine = WorkerEngine()
        engine.register_action_behavior("Act", lambda node: NodeStatus.SUCCESS, [])
        engine.create_tree_from_text(XML, "t")

        def host():
            threading.main_thread().join()
            for _ in range(3):
                say("reply:", engine.tick_once("t"))
                time.sleep(0.05)
            say("host done")

        threading.Thread(target=host).start()
        say("leaving")
        """,
            ["leaving"]
            + ["reply: NodeStatus.SUCCESS"] * 3
            + ["host done", "停止行为树: t", "停止所有行为树"],
        ),
        "worker engine: engines of a class that cannot be hashed are left running": bounded_worker_host(
            """
        class Engine(WorkerEngine):
            def __eq__(self, other):
                return isinstance(other, Engine)

        engines = [Engine(), Engine()]
        for engine, name in zip(engines, "ab"):
            engine.register_action_behavior("Act", lambda node: NodeStatus.SUCCESS, [])
            engine.create_tree_from_text(XML, name)
            say(engine.tick_once(name))
        say("leaving")
        """,
            ["leaving", "停止行为树: a", "停止所有行为树", "停止行为树: b", "停止所有行为树"],
        ),
        "worker engine: a copy made by os.fork while a tree is in a command exits": bounded_worker_host(
            joined(
                BUSY_TREE,
                """
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # an ordinary exit: the copy leaves the host's trees alone
        say("child pid:", pid)
        deadline = time.monotonic() + 10
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                say("child hung")
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
        else:
            pid = None
        finish("hung" if pid else 0)
        """,
            ),
            [
                "child exit: 0",
                "reply: NodeStatus.SUCCESS",
                "other: NodeStatus.SUCCESS",
                "leaving",
                "停止行为树: t",
                "停止行为树: other",
                "停止所有行为树",
            ],
            ["停止行为树: t", "停止所有行为树"],
        ),
        "worker engine: a child process started while a tree is in a command exits": bounded_worker_host(
            joined(
                BUSY_TREE,
                """
        p = multiprocessing.get_context(METHOD).Process(target=os.write,
                                                        args=(1, b"child says hi\\n"))
        p.start()
        finish(join_child(p))
        """,
            ),
            [
                "child exit: 0",
                "reply: NodeStatus.SUCCESS",
                "other: NodeStatus.SUCCESS",
                "leaving",
                "停止行为树: t",
                "停止行为树: other",
                "停止所有行为树",
            ],
            ["child says hi", "停止行为树: t", "停止所有行为树"],
            methods=METHODS,
        ),
        # Only a forked child holds a copy of the engine.
        "worker engine: a tick's child process uses its copy of the engine": bounded_worker_host(
            """
        import os, multiprocessing, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads

        def use_copy():
            try:
                engine.tick_once("other")
                say("copy: served")
            except RuntimeError as error:
                say("copy:", error)

        def act(node):
            p = multiprocessing.get_context(METHOD).Process(target=use_copy)
            p.start()
            p.join(10)
            if p.is_alive():
                say("child hung")
                p.kill()
                p.join(10)
            say("child pid:", p.pid)  # (after the child's own lines)
            say("child exit:", p.exitcode)
            return NodeStatus.SUCCESS

        engine = WorkerEngine()
        engine.register_action_behavior("Act", act, [])
        engine.register_action_behavior("Ok", lambda node: NodeStatus.SUCCESS, [])
        engine.create_tree_from_text(XML.replace("Act", "Ok"), "other")
        engine.create_tree_from_text(XML, "t")
        say("host pid:", os.getpid())
        say("reply:", engine.tick_once("t"))
        say("other:", engine.tick_once("other"))
        engine.stop_all_trees()
        say("leaving")
        """,
            [
                "child exit: 0",
                "reply: NodeStatus.SUCCESS",
                "other: NodeStatus.SUCCESS",
                "停止所有行为树",
                "leaving",
            ],
            ["停止所有行为树"],
            checks=[copy_refused],
            methods=["fork"],
        ),
    }
)

# Ctrl-C reaches a caller whose tree is in a long tick within about half a
# second; the engine stays usable and the interrupted command's reply never
# answers a later one.
for tick in ("endless", "2 s"):
    CASES["worker engine: Ctrl-C reaches a caller while the tick runs, " + tick] = Exit(
        worker_host(f"""
        endless = {tick == "endless"!r}
        """)
        + textwrap.dedent("""
        import os, signal
        inside = threading.Event()

        def slow(node):
            inside.set()
            until = time.monotonic() + 2.0
            while endless or time.monotonic() < until:
                time.sleep(0.01)
            return NodeStatus.FAILURE

        def interrupt():
            inside.wait(10)
            time.sleep(0.1)
            global sent
            sent = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)

        engine = WorkerEngine()
        engine.register_action_behavior("Act", slow, [])
        engine.register_action_behavior("Ok", lambda node: NodeStatus.SUCCESS, [])
        engine.create_tree_from_text(XML, "t")
        engine.create_tree_from_text(XML.replace("Act", "Ok"), "other")
        threading.Thread(target=interrupt).start()
        try:
            engine.tick_once("t")
        except KeyboardInterrupt:
            say(f"interrupted after {time.monotonic() - sent:.3f}")
        say("other:", engine.tick_once("other"))
        if not endless:
            # Served once the interrupted tick has ended, with its own reply.
            engine.set_blackboard_data("t", "k", "mine")
            say("t:", engine.get_blackboard_data("t", "k"))
            engine.stop_all_trees()
        say("leaving")
        """),
        exit_within=EXIT_LIMIT + 2.0,
        checks=[interrupted_in_time(tick == "endless")],
        marks=[pytest.mark.not_sanitized],
    )


# ---------------------------------------------------------------- process engine hosts

# Hosts that made two trees (one failed to build) and end without stopping
# them: normally, or killed.
ENDS = {"exits": "pass", "killed": "os.kill(os.getpid(), 9)"}

PROCESS_HOST = """
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine
    engine = ProcessEngine()
    engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    tree = engine.create_tree_from_text({xml!r})
    engine.create_tree_from_text("<bad")
    engine.tick_once(tree)
    print(" ".join(str(p.pid) for p in engine.trees.values()), flush=True)
    {end}
"""

PROCESS_LOOP_HOST = """
    import time
    import process_actions as actions
    from veltrax.engine.process_loop_engine import ProcessLoopEngine
    engine = ProcessLoopEngine()
    engine.register_action_behavior("Tally", actions.tally, [{{"name": "n", "type": "int"}}])
    tree = engine.create_tree_from_text({xml!r})
    engine.start_tree_thread(tree)
    engine.create_tree_from_text("<bad")
    engine.get_tree(tree)
    print(" ".join(str(p.pid) for p in engine.tree_process.values()), flush=True)
    {end}
"""

# A tree whose leaf, inside a subtree, counts its ticks and keeps running.
TALLY = (
    '<root BTCPP_format="4" main_tree_to_execute="Main">'
    '<BehaviorTree ID="Main"><Sequence name="Root"><SubTree ID="Work"/></Sequence></BehaviorTree>'
    '<BehaviorTree ID="Work"><Tally n="{@ticks}"/></BehaviorTree></root>'
)

for engine_name, host, xml in [
    ("process engine", PROCESS_HOST, COUNT),
    ("process loop engine", PROCESS_LOOP_HOST, TALLY),
]:
    for end, statement in ENDS.items():
        CASES[f"{engine_name}: a host that never stops its trees, {end}"] = Exit(
            host.format(xml=xml, end=statement),
            code=0 if end == "exits" else -signal.SIGKILL,
            checks=[host_without_stop(end)],
            methods=METHODS,
        )

# A host with both engines: runs a case, writes the pids of every child (and
# of the trees its children made) to PIDS, prints "ready" and the time, then
# ends: it returns, or it is killed.
BOTH_ENGINES_HOST = """
    import os, signal, sys, threading, time
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine

    PIDS = os.path.join(FOLDER, "pids")
    open(PIDS, "w").close()

    def xml(body):
        return '<root BTCPP_format="4"><BehaviorTree ID="Main">' + body + '</BehaviorTree></root>'

    def quietly(call, *args):
        try:
            call(*args)
        except (RuntimeError, ZeroDivisionError):
            pass

    engine, loop = ProcessEngine(), ProcessLoopEngine()
    for e in (engine, loop):
        e.register_action_behavior("Succeed", actions.succeed, [])
        e.register_action_behavior("Forever", actions.forever, [])
        e.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
        e.register_action_behavior("Grow", actions.grow, actions.PORTS_PIDS)
        e.register_action_behavior("Call", actions.call_engine, [])
"""

BOTH_ENGINES_READY = """
    with open(PIDS, "a") as f:
        for p in [*engine.trees.values(), *loop.tree_process.values()]:
            f.write(f"{p.pid}\\n")
    print("ready", time.monotonic(), flush=True)
"""

BOTH_ENGINES_CASES = {
    # A daemon thread of the host inside a command that never ends (it holds
    # the engine's lock), and a loop tree inside a tick that never ends.
    "endless command and tick": """
        tree = engine.create_tree_from_text(xml("<Forever/>"))
        threading.Thread(target=quietly, args=(engine.tick_once, tree), daemon=True).start()
        looped = loop.create_tree_from_text(xml("<Forever/>"))
        loop.start_tree_thread(looped)
        time.sleep(0.5)
    """,
    # A tick_until_success that never succeeds, given up by an interrupt.
    "abandoned command": """
        tree = engine.create_tree_from_text(xml('<Count n="{ticks}" every="1000000000"/>'))
        signal.signal(signal.SIGALRM, lambda *args: 1 / 0)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        quietly(engine.tick_until_success, tree)
    """,
    "stopped child": """
        for e in (engine, loop):
            e.get_tree_status(e.create_tree_from_text(xml("<Succeed/>")))
        for p in [*engine.trees.values(), *loop.tree_process.values()]:
            os.kill(p.pid, signal.SIGSTOP)
    """,
    # Large items left in pipes: a reply nobody reads, a command to a
    # child that has ended.
    "large items": """
        for e in (engine, loop):
            tree = e.create_tree_from_text(xml("<Succeed/>"))
            e.set_blackboard_data(tree, "blob", b"x" * (8 << 20))
            e.command_queues[tree].put({"type": "get_blackboard_data", "params": {"key": "blob"}})
            bad = e.create_tree_from_text("<bad")
            for _ in range(2):
                quietly(e.set_blackboard_data, bad, "blob", b"x" * (8 << 20))
    """,
    # Ticks that make trees of their own inside the children.
    "trees made in children": """
        tree = engine.create_tree_from_text(xml(f'<Grow pids="{PIDS}"/>'))
        engine.tick_once(tree)
        looped = loop.create_tree_from_text(xml(f'<Grow pids="{PIDS}"/>'))
        loop.start_tree_thread(looped)
        deadline = time.monotonic() + 60
        while open(PIDS).read().count("\\n") < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
    """,
    # A tick that calls the host's engine, copied into its forked child.
    "tick calls the host's engine": """
        actions.ENGINE = engine
        tree = engine.create_tree_from_text(xml("<Call/>"), "t")
        quietly(engine.tick_once, tree)
    """,
}

# (case, how the host ends, start methods): whatever its trees do, the host
# exits within a few seconds, cleanly, and no child outlives it; the
# children of a killed host end within about a second, also in the middle
# of a tick.
for case, end, methods in [
    ("endless command and tick", "exits", METHODS),
    ("endless command and tick", "killed", METHODS),
    ("abandoned command", "exits", METHODS),
    ("stopped child", "exits", METHODS),
    ("large items", "exits", METHODS),
    ("trees made in children", "exits", METHODS),
    ("trees made in children", "killed", METHODS),
    ("tick calls the host's engine", "exits", ["fork"]),
]:
    CASES[f"both process engines: {case}, {end}"] = Exit(
        textwrap.dedent(BOTH_ENGINES_HOST)
        + textwrap.dedent(BOTH_ENGINES_CASES[case])
        + textwrap.dedent(BOTH_ENGINES_READY)
        + ("os.kill(os.getpid(), signal.SIGKILL)\n" if end == "killed" else ""),
        code=0 if end == "exits" else -signal.SIGKILL,
        checks=[ready_host_ends(end)],
        methods=methods,
    )


# ---------------------------------------------------------------- every engine kind at exit

# A host that ends without stopping engines of every kind, of subclasses
# that trace their stop operations, with trees busy in commands and ticks
# that never end: at exit each engine is stopped through its own operations
# (the overrides run), in the order the engines were made, and each process
# engine writes its own closing line; the exit stays bounded and leaves no
# child behind.
EVERY_KIND_HOST = """
    import sys, threading, time
    from loguru import logger
    logger.remove()
    logger.add(sys.stdout, format="{message}")
    import process_actions as actions
    from veltrax.core import NodeStatus
    from veltrax.engine.loop_engine import LoopEngine
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine
    from veltrax.engine.worker_engine import WorkerEngine

    def say(*parts):
        sys.stdout.write(" ".join(map(str, parts)) + "\\n")
        sys.stdout.flush()

    def traced(base, *stops):
        namespace = {"__init__": lambda self, name: (base.__init__(self), setattr(self, "name", name))[0]}
        for stop in stops:
            def override(self, *args, stop=stop):
                say(self.name, stop, *args)
                return getattr(base, stop)(self, *args)
            namespace[stop] = override
        return type("Traced" + base.__name__, (base,), namespace)

    def xml(leaf):
        return '<root BTCPP_format="4"><BehaviorTree ID="Main"><' + leaf + '/></BehaviorTree></root>'

    def quietly(call, *args):
        try:
            call(*args)
        except RuntimeError:
            pass

    def busy(engine, tree):
        threading.Thread(target=quietly, args=(engine.tick_once, tree), daemon=True).start()

    inside = threading.Event()

    def endless(node):
        inside.set()
        while True:
            time.sleep(0.01)

    W = traced(WorkerEngine, "stop_all_trees", "stop_tree")("W")
    W.register_action_behavior("Succeed", actions.succeed, [])
    W.register_action_behavior("Forever", endless, [])
    W.create_tree_from_text(xml("Succeed"), "w1")
    W.create_tree_from_text(xml("Forever"), "w2")
    busy(W, "w2")
    P = traced(ProcessEngine, "stop_all_trees", "stop_tree")("P")
    Q = traced(ProcessLoopEngine, "stop_all_trees", "stop_tree")("Q")
    R = traced(ProcessEngine, "stop_all_trees", "stop_tree")("R")
    for engine in (P, Q, R):
        engine.register_action_behavior("Succeed", actions.succeed, [])
        engine.register_action_behavior("Forever", actions.forever, [])
    P.create_tree_from_text(xml("Succeed"), "p1")
    P.get_tree_status("p1")
    P.create_tree_from_text(xml("Forever"), "p2")
    busy(P, "p2")
    L = traced(LoopEngine, "stop_tree_thread")("L")
    L.register_action_behavior("Forever", endless, [])
    L.create_tree_from_text(xml("Forever"))
    L.start_tree_thread()
    Q.create_tree_from_text(xml("Forever"), "q1")
    Q.start_tree_thread("q1")
    R.create_tree_from_text(xml("Succeed"), "r1")
    R.get_tree_status("r1")
    inside.wait(10)
    time.sleep(0.2)
    for engine in (P, Q, R):
        for child in engine.tree_process.values() if engine is Q else engine.trees.values():
            say("child pid:", child.pid)
    say("leaving")
"""

STOP_LINES = (
    "停止行为树",
    "停止所有行为树",
    "行为树进程已停止",
    "所有行为树进程已停止",
    "停止树线程",
)


def every_engine_stopped(done, lines, folder):
    names = {"W", "P", "Q", "R", "L"}
    stops = [
        line
        for line in lines[lines.index("leaving") :]
        if line.split(" ")[0] in names or line.startswith(STOP_LINES)
    ]
    assert stops == [
        "W stop_all_trees",
        "W stop_tree w1",
        "停止行为树: w1",
        "W stop_tree w2",
        "停止行为树: w2",
        "停止所有行为树",
        "P stop_all_trees",
        "P stop_tree p1",
        "行为树进程已停止: p1",
        "P stop_tree p2",
        "行为树进程已停止: p2",
        "所有行为树进程已停止",
        "Q stop_all_trees",
        "Q stop_tree q1",
        "行为树进程已停止: q1",
        "所有行为树进程已停止",
        "R stop_all_trees",
        "R stop_tree r1",
        "行为树进程已停止: r1",
        "所有行为树进程已停止",
        "L stop_tree_thread",
        "停止树线程",
    ], stops


CASES["every engine kind: stopped at exit through its own operations"] = Exit(
    EVERY_KIND_HOST,
    exit_within=EXIT_LIMIT,
    checks=[every_engine_stopped, child_pid_lines_end],
    methods=METHODS,
    marks=[pytest.mark.not_sanitized],
)

# A process engine whose own stop_all_trees fails at exit (or leaves trees
# running): the failure is reported as the interpreter reports an error in
# a finaliser, and the trees are stopped all the same.
CASES["process engine: an override of stop_all_trees fails at exit"] = Exit(
    """
    import sys, threading
    from loguru import logger
    logger.remove()
    logger.add(sys.stdout, format="{message}")
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine

    class Failing(ProcessEngine):
        def stop_all_trees(self):
            raise ValueError("no stop today")

    engine = Failing()
    engine.register_action_behavior("Succeed", actions.succeed, [])
    engine.register_action_behavior("Forever", actions.forever, [])
    for tree_id, leaf in (("idle", "Succeed"), ("busy", "Forever")):
        engine.create_tree_from_text(
            f'<root BTCPP_format="4"><BehaviorTree ID="Main"><{leaf}/></BehaviorTree></root>', tree_id
        )
        engine.get_tree_status(tree_id)  # (its child's log lines are out)

    def busy():
        try:
            engine.tick_once("busy")
        except RuntimeError:  # its child has been ended
            pass

    threading.Thread(target=busy, daemon=True).start()
    for child in engine.trees.values():
        print("child pid:", child.pid, flush=True)
    print("leaving", flush=True)
    """,
    in_order=["leaving", "行为树进程已停止: idle", "行为树进程已停止: busy"],
    reported=[
        "Exception ignored in: 'stopping an engine at interpreter exit'",
        "ValueError: no stop today",
    ],
    exit_within=EXIT_LIMIT,
    checks=[child_pid_lines_end],
    methods=METHODS,
)

# Starts after the engines' stop at exit (a hook of the host's own that
# runs after it, as a daemon thread of the host would): each is refused
# with RuntimeError, and the engines stay stopped, on every interpreter.
LATE_STARTS = """
    import atexit, sys

    def say(*parts):
        sys.stdout.write(" ".join(map(str, parts)) + "\\n")
        sys.stdout.flush()

    def late():
        for name, start in (
            ("LoopEngine", loop.start_tree_thread),
            ("WorkerEngine", lambda: worker.create_tree_from_text(XML, "late")),
            ("ProcessEngine", lambda: process.create_tree_from_text(XML, "late")),
            ("ProcessLoopEngine", lambda: process_loop.create_tree_from_text(XML, "late")),
        ):
            try:
                start()
                say(name, "started")
            except RuntimeError as error:
                say(name, error)
        say("loop:", loop.running, loop.tree_thread)
        say("trees:", worker.get_tree_ids(), process.get_tree_ids(), process_loop.get_tree_ids())

    # Registered before anything of veltrax or multiprocessing is imported:
    # it runs after the engines' stop at exit.
    atexit.register(late)

    from loguru import logger
    logger.remove()
    import process_actions as actions
    from veltrax.engine.loop_engine import LoopEngine
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine
    from veltrax.engine.worker_engine import WorkerEngine

    XML = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Succeed/></BehaviorTree></root>'
    loop, worker, process, process_loop = LoopEngine(), WorkerEngine(), ProcessEngine(), ProcessLoopEngine()
    for engine in (loop, worker, process, process_loop):
        engine.register_action_behavior("Succeed", actions.succeed, [])
    loop.create_tree_from_text(XML)
    loop.start_tree_thread()
    for engine in (worker, process, process_loop):
        engine.create_tree_from_text(XML, "t")
    say("leaving")
"""

LATE_REFUSAL = "解释器正在退出，不能再启动行为树线程或进程: "
CASES["every engine kind: no start once the engines have been stopped at exit"] = Exit(
    LATE_STARTS,
    stdout="leaving\n"
    + "".join(
        f"{name} {LATE_REFUSAL}{name}\n"
        for name in ("LoopEngine", "WorkerEngine", "ProcessEngine", "ProcessLoopEngine")
    )
    + "loop: False None\ntrees: [] [] []\n",
    exit_within=EXIT_LIMIT,
    methods=METHODS,
)


@pytest.mark.parametrize(
    "case, method",
    [
        pytest.param(
            case,
            method,
            id=name if method is None else f"{name}-{method}",
            marks=[*case.marks, *([pytest.mark.slow] if case.runs > 1 else [])],
        )
        for name, case in CASES.items()
        for method in case.methods
    ],
)
def test_host_exits(case, method, tmp_path):
    for _ in range(case.runs):
        done, took = run(case, method, tmp_path)
        check(case, done, took, tmp_path)
