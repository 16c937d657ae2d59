"""Helpers and test doubles shared by the test files: tree documents,
scripted children and tick functions, a fake clock, bounded waits and
serial engines with library nodes registered. Fixtures built on them are
in conftest.py; the core's scripted leaves are in core_trace.py."""

import faulthandler
import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import veltrax
from veltrax.core import NodeStatus
from veltrax.engine.serial_engine import SerialEngine
from veltrax.nodes.step_node import register_node

# The error of every engine operation that needs a tree before one exists.
NO_TREE = "行为树未创建，请先创建行为树"
# The error of every operation of an engine used by a process other than the
# one that made it, filled with the engine's class and the owning process.
ANOTHER_PROCESS = "行为树引擎属于另一个进程，不能在本进程中使用: {}，所属进程: {}"

# Upper bound for every wait on another thread: reaching it means a hang.
HANG = 20.0
# Upper bound for every wait on a child process: reaching it means a hang.
CHILD_HANG = 60.0
# How long a loop engine's stop may take at most before a test counts it as
# hanging: its own wait is 1.0 s.
STOP_DEADLINE = 3.0


def wait_until(predicate, what, limit=HANG):
    """Polls `predicate` until it holds; fails the test after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("gave up waiting: " + what)
        time.sleep(0.002)


def within(call, *args, limit=HANG, what=None):
    """Runs `call(*args)` on a daemon thread: its result, or its error raised
    here; fails the test when it has not returned after `limit` seconds."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call(*args)
        except BaseException as error:  # handed to the caller
            outcome["error"] = error

    helper = threading.Thread(target=run, daemon=True)
    helper.start()
    helper.join(limit)
    if helper.is_alive():
        pytest.fail(f"{what or getattr(call, '__name__', call)} did not return within {limit} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def joined(thread, limit=HANG):
    """Waits for `thread` to end; fails the test when it is still alive
    after `limit` seconds."""
    thread.join(limit)
    assert not thread.is_alive(), f"{thread.name} did not end within {limit} s"


def process_ended(pid):
    """Whether no process `pid` runs any more (a zombie nobody has reaped
    counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def watched(seconds):
    """Generator body of a watchdog fixture: a test that hangs ends the run
    with every thread's stack after `seconds` instead of freezing it. Engines
    left as garbage are finalised (and log) before the test begins and
    before it ends, never during a later test."""
    gc.collect()
    faulthandler.dump_traceback_later(seconds, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
    gc.collect()


def arg_error(name, expected, got):
    """The text of the TypeError for the argument `name` of a wrong type."""
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def assert_arg_error(make, name, expected, got):
    """make() raises TypeError with the text arg_error(name, expected, got)."""
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == arg_error(name, expected, got)


def assert_needs_loguru(module):
    """Importing `module` in a fresh interpreter without loguru fails: the
    logger is imported with the module, not on the first log line."""
    script = textwrap.dedent(f"""
        import sys
        sys.modules["loguru"] = None
        try:
            import {module}
        except ImportError:
            print("refused")
    """)
    done = run_python("-c", script, timeout=120)
    assert done.stdout == "refused\n", done.stderr


def tree_xml(body, tree_id="Main"):
    """A document holding one tree, `tree_id`, whose root is `body`."""
    return f'<root BTCPP_format="4"><BehaviorTree ID="{tree_id}">{body}</BehaviorTree></root>'


class Scripted:
    """A scripted child or tick function: answers the given statuses in
    turn, the last one repeating (an empty script answers nothing: ticking
    it raises IndexError). An exception in the script is raised instead of
    answering.

    Serves as a child object (``child.tick(...)``) and as a tick function
    (``scripted(node)``). Records the arguments of every call (`calls`), the
    thread of every call (`threads`) and, given an `engine`, whether the
    engine's tree lock was held by the ticking thread (`lock_held`)."""

    def __init__(self, *answers, engine=None):
        self.answers = list(answers)
        self.engine = engine
        self.calls = []
        self.threads = []
        self.lock_held = []

    def tick(self, *args):
        self.calls.append(args)
        self.threads.append(threading.current_thread())
        if self.engine is not None:
            self.lock_held.append(self.engine.tree_lock._is_owned())
        answer = self.answers[min(len(self.calls), len(self.answers)) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def __call__(self, node):
        return self.tick(node)

    @property
    def ticks(self):
        return len(self.calls)

    count = ticks


class Clock:
    """Stands in for time.time: `now` in seconds, set or moved by the test;
    every read moves it on by `step` and is counted in `reads`."""

    def __init__(self, now=100.0, step=0.0):
        self.now, self.step, self.reads = now, step, 0

    def __call__(self):
        self.reads += 1
        value = self.now
        self.now += self.step
        return value


def registered_engine(classes):
    """A serial engine with `classes` registered under their class names."""
    engine = SerialEngine()
    for cls in classes:
        register_node(engine.factory, cls, cls.__name__)
    return engine


def step_engine(classes):
    """registered_engine(classes) plus an action "Step" answering the status
    named by its port "result" (a literal or a blackboard key, SUCCESS when
    not given); the names of the ticked Steps go to `engine.log`."""
    engine = registered_engine(classes)
    engine.log = []

    def step(node):
        engine.log.append(node.name())
        return getattr(NodeStatus, node.getInputString("result", "SUCCESS"))

    engine.register_action_behavior("Step", step, [])
    return engine


def run_mypy(tmp_path, code):
    """mypy --strict on `code` as host.py; its result."""
    source = tmp_path / "host.py"
    source.write_text(code, encoding="utf-8")
    # Check the veltrax that the tests import (installed or staged).
    env = dict(os.environ)
    package_root = str(pathlib.Path(veltrax.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            source.name,
        ],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def run_python(*args, timeout, env=None):
    """The interpreter running the tests, run with `args` (a script path, or
    "-c" and code) in a process of its own, its output captured as text;
    it fails the test when the run outlasts `timeout` seconds."""
    return subprocess.run(
        [sys.executable, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ) if env is None else env,
    )
