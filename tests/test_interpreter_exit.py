"""Host programs that must end: each runs in a fresh interpreter with threads,
trees or child processes still busy inside our calls when it returns, is
interrupted with Ctrl-C, or forks. The programs are the files in hosts/;
every case is a row of one table: the program and its arguments, how it
must end (exit code, output) and by when, and that nothing it started
outlives it."""

import os
import signal
import subprocess
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Callable, Optional

import pytest

from helpers import ANOTHER_PROCESS, HANG, process_ended, run_python, wait_until

TESTS = os.path.dirname(os.path.abspath(__file__))
HOSTS = os.path.join(TESTS, "hosts")
METHODS = ("fork", "spawn", "forkserver")

# Texts an ordinary exit leaves out of its error output.
UNCLEAN = ("Traceback", "Exception ignored", "Error in finalizer")


@dataclass
class Exit:
    """A host program and how it must end.

    The program is hosts/<host>.py, run with a directory of its own, the
    start method of the run ("default" where the case takes none) and
    `args` on its command line (hosts/hosting.py reads them); the test
    directory and hosts/ are on its import path."""

    host: str
    args: Sequence[str] = ()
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
    """Runs the case's host once; returns the finished process and how
    long it ran. Fails the test when it does not end within its timeout."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
    program = os.path.join(HOSTS, case.host + ".py")
    started = time.monotonic()
    try:
        done = run_python(
            program,
            str(folder),
            method or "default",
            *case.args,
            timeout=case.timeout,
            env=env,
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


STOP_LINES = (
    "停止行为树",
    "停止所有行为树",
    "行为树进程已停止",
    "所有行为树进程已停止",
    "停止树线程",
)


# ---------------------------------------------------------------- how the hosts must end


def daemon_threads(host, runs=10, **more):
    """A host whose daemon threads are inside our calls when the main thread
    returns: it ends with exit code 0 after printing "leaving", every time."""
    return Exit(host, stdout="leaving\n", runs=runs, marks=[pytest.mark.not_sanitized], **more)


# A worker engine host's exit is bounded: these runs must end well within
# EXIT_LIMIT (the trees get about a second in all), and the subprocess is
# given far longer.
EXIT_LIMIT = 8.0


def bounded_worker_host(host, in_order, once=(), code=0, checks=(), methods=(None,), **more):
    """A worker engine host whose exit is bounded and leaves no child."""
    return Exit(
        host,
        code=code,
        in_order=in_order,
        once=once,
        exit_within=EXIT_LIMIT,
        checks=[child_pid_lines_end, *checks],
        methods=methods,
        marks=[pytest.mark.not_sanitized],
        **more,
    )


def daemon_worker_host(busy):
    """Worker engines made by a daemon host thread: the worker thread is a
    daemon, and the tree is stopped at exit."""

    # (The worker logs while the daemon host prints: lines may interleave.)
    def own(done, lines, folder):
        out = done.stdout
        assert out.index("daemon worker: True") < out.index("leaving")
        assert out.endswith("停止行为树: t\n停止所有行为树\n")

    return Exit(
        "worker_daemon_host",
        ["busy" if busy else "idle"],
        timeout=120,
        checks=[own],
        marks=[pytest.mark.not_sanitized],
    )


def signal_in_start(stops_both, when):
    """A signal handler stops loop engines while a start of one of them is
    under way on the same thread (starting a thread runs Python code, so a
    handler can run inside it, before the thread starts or after): the
    start returns, both engines read stopped, the interrupted start's
    thread ends without a tick when the handler came first, and both
    engines start and stop again."""
    lines = [
        "handled",
        "start returned",
        "a: False False" if stops_both else "a: True True",
        "b: False None",
        *(["its thread ended: True"] if stops_both else []),
        *(["its ticks: 0"] if stops_both and when == "before" else []),
        "a ticks again: True False",
        "b ticks again: True False",
    ]
    return Exit(
        "loop_signal_in_start",
        ["both" if stops_both else "other", when],
        stdout="".join(line + "\n" for line in lines),
        timeout=30,
    )


def worker_in_order(*trees):
    """The lines that stopping a busy tree's engine at exit prints after
    the host's own: the child's end, both trees' replies, then the stops."""
    return [
        "child exit: 0",
        "reply: NodeStatus.SUCCESS",
        "other: NodeStatus.SUCCESS",
        "leaving",
        *(f"停止行为树: {tree}" for tree in trees),
        "停止所有行为树",
    ]


REFUSED = "status: 行为树 t 执行命令 get_blackboard_data 失败: 当前线程正在等待该行为树的回复"

# What a child leaves behind when it ends, by start method: what a plain child
# of multiprocessing leaves. Every child runs the code after its run() and
# waits for its non-daemon threads; a fork or forkserver child then ends with
# os._exit (after its exit functions since 3.13), a spawned one finalises its
# interpreter (exit functions run, open files are flushed).
ENGINE_MODULES = ("process_engine", "process_loop_engine")
FORKED_EXIT = "after thread atexit" if sys.version_info >= (3, 13) else "after thread"
LEFT_BEHIND = {
    "fork": FORKED_EXIT,
    "spawn": "after thread atexit buffered",
    "forkserver": FORKED_EXIT,
}

LATE_REFUSAL = "解释器正在退出，不能再启动行为树线程或进程: "

# The hosts with both process engines, by case: the host file, and the start
# methods with each way it ends. Whatever its trees do, the host exits
# within a few seconds, cleanly, and no child outlives it; the children of
# a killed host end within about a second, also in the middle of a tick.
BOTH_ENGINES = [
    ("endless command and tick", "both_endless", "exits", METHODS),
    ("endless command and tick", "both_endless", "killed", METHODS),
    ("abandoned command", "both_abandoned", "exits", METHODS),
    ("stopped child", "both_stopped_child", "exits", METHODS),
    ("large items", "both_large_items", "exits", METHODS),
    ("trees made in children", "both_trees_in_children", "exits", METHODS),
    ("trees made in children", "both_trees_in_children", "killed", METHODS),
    ("tick calls the host's engine", "both_tick_calls_engine", "exits", ["fork"]),
]

LOOP_ENGINE_HOSTS = {
    "start and stop": "loop_start_stop",
    "guarded calls while ticking": "loop_guarded_calls",
    "start, stop and guarded calls": "loop_start_stop_guarded",
    "failing ticks and blackboard misses": "loop_failing_ticks",
    "a start that failed, its thread kept by the error": "loop_failed_start",
    "trees loaded from files, and missing files": "loop_tree_files",
    "an endless tick": "loop_endless_tick",
}

# ---------------------------------------------------------------- the table

CASES = {
    # ------------------------------------------------ daemon threads inside our calls
    "daemon thread inside tick_once": daemon_threads("daemon_tick_once"),
    "daemon thread building trees": daemon_threads("daemon_building_trees"),
    "daemon thread inside library nodes": daemon_threads("daemon_library_nodes"),
    # Once the engines have been stopped at exit, the thread's starts are
    # refused.
    "daemon thread inside the loop engine's operations": daemon_threads("daemon_loop_engine"),
    "task threads of the scheduler tick and wait": daemon_threads("scheduler_tasks", runs=5),
    # The trees are stopped at exit and the process ends cleanly.
    "daemon threads inside process engine calls": daemon_threads(
        "daemon_process_engines", runs=2, methods=METHODS
    ),
    "loop engine thread still running": Exit("loop_engine_running", stdout="leaving\n", runs=3),
    # Daemon host threads inside the loop engine's operations (waiting for
    # its locks, starting, joining, logging, failing).
    **{
        "loop engine: " + name: daemon_threads(host, runs=5, timeout=30)
        for name, host in LOOP_ENGINE_HOSTS.items()
    },
    # In the forked copy a new engine starts and stops, the copied engine is
    # refused at once instead of waiting for a lock that no thread of the
    # copy will ever release, and a copied SerialEngine works.
    "loop engine: a forked copy starts its own engines and refuses the parent's": Exit(
        "loop_forked_copy",
        stdout="copy: own engine running False\ncopy: serial engine NodeStatus.SUCCESS\n"
        + ("copy: " + ANOTHER_PROCESS.format("LoopEngine", "HOST") + "\n") * 2
        + "copy exit: 0\nhost running True\n",
        timeout=30,
        marks=[pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")],
    ),
    **{
        f"loop engine: a signal handler stops {which} {when} a start begins its thread": (
            signal_in_start(stops_both, when)
        )
        for when in ("before", "after")
        for stops_both, which in ((True, "it and another engine"), (False, "another engine"))
    },
    # ------------------------------------------------ Ctrl-C and endless loops
    # A tree of core nodes only that never succeeds, or a call of many long
    # passes: the loop runs until Ctrl-C, and other threads still get their
    # turn meanwhile.
    "Ctrl-C ends an endless engine tick loop": Exit(
        "ctrl_c_engine_loop", stdout="interrupted\n", timeout=120
    ),
    "Ctrl-C ends an endless re-tick loop": Exit(
        "ctrl_c_retick_loop", stdout="interrupted\n", timeout=120
    ),
    "other threads end an endless re-tick loop": Exit(
        "threads_end_retick_loop", stdout="NodeStatus.SUCCESS\n", timeout=120
    ),
    "other threads end an engine tick loop": Exit(
        "threads_end_engine_loop", stdout="True\n", timeout=120
    ),
    # ------------------------------------------------ worker engine hosts
    "worker engine: a host that forgets to stop its trees": Exit(
        "worker_forgets_stop",
        timeout=120,
        checks=[
            lambda done, lines, folder: assert_lines_from(
                lines, "leaving", ["leaving", "停止行为树: a", "停止行为树: b", "停止所有行为树"]
            )
        ],
    ),
    # The running command ends with its reply; the tree is stopped at exit.
    # (Threads print side by side: their lines may interleave.)
    "worker engine: a host thread waits for a long tick": Exit(
        "worker_long_tick",
        timeout=120,
        checks=[
            lambda done, lines, folder: assert_output_holds(
                done, ["leaving", "reply: NodeStatus.FAILURE", "停止行为树: t"]
            )
        ],
    ),
    "worker engine: workers made by a daemon thread, idle": daemon_worker_host(False),
    "worker engine: workers made by a daemon thread, busy": daemon_worker_host(True),
    "worker engine: a daemon host thread waits for an endless tick_until_success": (
        bounded_worker_host(
            "worker_daemon_tick_until_success", ["leaving", "停止行为树: t", "停止所有行为树"]
        )
    ),
    "worker engine: Ctrl-C abandons an endless tick_until_success": bounded_worker_host(
        "worker_ctrl_c_tick_until_success",
        ["leaving", "停止行为树: t", "停止所有行为树"],
        code=-signal.SIGINT,
        stderr_ends="KeyboardInterrupt",
    ),
    "worker engine: a host thread drives its tree after the main thread has returned": (
        bounded_worker_host(
            "worker_host_after_main",
            ["leaving"]
            + ["reply: NodeStatus.SUCCESS"] * 3
            + ["host done", "停止行为树: t", "停止所有行为树"],
        )
    ),
    "worker engine: engines of a class that cannot be hashed are left running": (
        bounded_worker_host(
            "worker_unhashable",
            ["leaving", "停止行为树: a", "停止所有行为树", "停止行为树: b", "停止所有行为树"],
        )
    ),
    "worker engine: a copy made by os.fork while a tree is in a command exits": (
        bounded_worker_host(
            "worker_fork_copy",
            worker_in_order("t", "other"),
            ["停止行为树: t", "停止所有行为树"],
        )
    ),
    "worker engine: a child process started while a tree is in a command exits": (
        bounded_worker_host(
            "worker_child_process",
            worker_in_order("t", "other"),
            ["child says hi", "停止行为树: t", "停止所有行为树"],
            methods=METHODS,
        )
    ),
    # Only a forked child holds a copy of the engine.
    "worker engine: a tick's child process uses its copy of the engine": bounded_worker_host(
        "worker_tick_child_copy",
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
    # Ctrl-C reaches a caller whose tree is in a long tick within about half a
    # second; the engine stays usable and the interrupted command's reply
    # never answers a later one.
    **{
        "worker engine: Ctrl-C reaches a caller while the tick runs, " + tick: Exit(
            "worker_ctrl_c_tick",
            ["endless" if tick == "endless" else "2s"],
            exit_within=EXIT_LIMIT + 2.0,
            checks=[interrupted_in_time(tick == "endless")],
            marks=[pytest.mark.not_sanitized],
        )
        for tick in ("endless", "2 s")
    },
    # ------------------------------------------------ process engine hosts
    # Hosts that made two trees (one failed to build) and end without
    # stopping them: normally, or killed.
    **{
        f"{engine_name}: a host that never stops its trees, {end}": Exit(
            host,
            [end],
            code=0 if end == "exits" else -signal.SIGKILL,
            checks=[host_without_stop(end)],
            methods=METHODS,
        )
        for engine_name, host in [
            ("process engine", "process_engine_unstopped"),
            ("process loop engine", "process_loop_engine_unstopped"),
        ]
        for end in ("exits", "killed")
    },
    **{
        f"both process engines: {case}, {end}": Exit(
            host,
            [end],
            code=0 if end == "exits" else -signal.SIGKILL,
            checks=[ready_host_ends(end)],
            methods=methods,
        )
        for case, host, end, methods in BOTH_ENGINES
    },
    # A signal handler commands the trees inside a wait: its command to the
    # tree waited on is refused, other trees answer, and the main thread gets
    # its replies; or the handler stops the engine waited on, and the
    # interrupted call still ends with its reply. Either way the host ends
    # cleanly.
    "process engines: a status handler inside a wait": Exit(
        "process_signalled",
        ["SIGUSR1", "status"],
        in_order=[
            REFUSED,
            "status: ProcessLoopEngine",
            "tick: NodeStatus.SUCCESS",
            "status: ProcessEngine",
            REFUSED,
            "set: None",
            "leaving",
        ],
        checks=[child_pid_lines_end],
        methods=METHODS,
    ),
    "process engines: a stop from a SIGTERM handler inside a wait": Exit(
        "process_signalled",
        ["SIGTERM", "stop"],
        in_order=["stopped", "tick: NodeStatus.SUCCESS", "stopped", "set: None", "leaving"],
        checks=[child_pid_lines_end],
        methods=METHODS,
    ),
    # ------------------------------------------------ a child's end and Ctrl-C
    # A plain child leaves behind what process_actions.leave_behind leaves,
    # and writes once that is done. A tree of each process engine does the
    # same: a first tick (a loop tree's while its thread goes on ticking)
    # leaves those things behind, and a TreeProcess subclass writes once the
    # base's run() has returned.
    **{
        f"process engines: a child ends as a plain child ends, {method}": Exit(
            "child_end",
            stdout=f"plain: {left}\n"
            + "".join(
                f"{name}: {left.replace('after ', '')}\n{name} run: after\n"
                for name in ENGINE_MODULES
            ),
            methods=[method],
        )
        for method, left in LEFT_BEHIND.items()
    },
    # A host in a process group of its own (as a terminal's foreground job)
    # sends SIGINT to the whole group, catches KeyboardInterrupt and carries
    # on: every tree still answers, the ticking one and the untouched ones.
    # With fork and spawn also while the new children are still starting.
    **{
        f"process engines: Ctrl-C reaches the host only, {method}": Exit(
            "interrupt_group",
            stdout="\n".join(
                [
                    *(["interrupted while the children start"] if method != "forkserver" else []),
                    "NodeStatus.SUCCESS 1 True 1",
                    "interrupted while the children serve",
                    "NodeStatus.SUCCESS 1 True 1",
                ]
            )
            + "\nstopped\n",
            methods=[method],
        )
        for method in METHODS
    },
    # ------------------------------------------------ every engine kind at exit
    # Each engine is stopped through its own operations (the overrides run),
    # in the order the engines were made, and each process engine writes its
    # own closing line; the exit stays bounded and leaves no child behind.
    "every engine kind: stopped at exit through its own operations": Exit(
        "every_kind",
        exit_within=EXIT_LIMIT,
        checks=[every_engine_stopped, child_pid_lines_end],
        methods=METHODS,
        marks=[pytest.mark.not_sanitized],
    ),
    # A process engine whose own stop_all_trees fails at exit: the failure is
    # reported as the interpreter reports an error in a finaliser, and the
    # trees are stopped all the same.
    "process engine: an override of stop_all_trees fails at exit": Exit(
        "failing_stop_override",
        in_order=["leaving", "行为树进程已停止: idle", "行为树进程已停止: busy"],
        reported=[
            "Exception ignored in: 'stopping an engine at interpreter exit'",
            "ValueError: no stop today",
        ],
        exit_within=EXIT_LIMIT,
        checks=[child_pid_lines_end],
        methods=METHODS,
    ),
    # Starts after the engines' stop at exit are refused with RuntimeError,
    # and the engines stay stopped, on every interpreter.
    "every engine kind: no start once the engines have been stopped at exit": Exit(
        "late_starts",
        stdout="leaving\n"
        + "".join(
            f"{name} {LATE_REFUSAL}{name}\n"
            for name in ("LoopEngine", "WorkerEngine", "ProcessEngine", "ProcessLoopEngine")
        )
        + "loop: False None\ntrees: [] [] []\n",
        exit_within=EXIT_LIMIT,
        methods=METHODS,
    ),
}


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
