"""Fixtures shared by the test files (their doubles are in helpers.py).

Stress tests (many threads or processes at once, repeated runs, fuzzing,
long loops) are marked slow. They run by default, as in CI; for a quick
local run leave them out with `pytest -m "not slow"`, or from the Makefile
`make dev-test T='-m "not slow"'`."""

import multiprocessing
import os
import time

import pytest
from loguru import logger

from core_trace import ok
from helpers import CHILD_HANG, STOP_DEADLINE, Clock, joined, watched, within
from veltrax.core import BehaviorTreeFactory
from veltrax.engine.loop_engine import LoopEngine
from veltrax.engine.process_engine import ProcessEngine
from veltrax.engine.process_loop_engine import ProcessLoopEngine
from veltrax.engine.worker_engine import WorkerEngine

# Set by `make asan`: the modules carry the address and undefined-behaviour
# sanitizers. Tests marked not_sanitized skip themselves there: memory growth
# and stack depth are not the program's own under the sanitizers, and a thread
# ended by the interpreter at exit unwinds in a way the address sanitizer
# cannot follow (it reports its own stack bookkeeping as an overflow).
SANITIZED = os.environ.get("VELTRAX_SANITIZED") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "not_sanitized: measures memory growth, uses a small thread stack or ends threads "
        "inside our calls at interpreter exit; skipped under `make asan`",
    )


def pytest_collection_modifyitems(config, items):
    if SANITIZED:
        skip = pytest.mark.skip(reason="not measurable under the sanitizers")
        for item in items:
            if item.get_closest_marker("not_sanitized"):
                item.add_marker(skip)


@pytest.fixture
def logs():
    """Every log line written while the test runs, as "LEVEL|message"."""
    lines = []
    sink = logger.add(
        lambda m: lines.append(f"{m.record['level'].name}|{m.record['message']}"),
        level="DEBUG",
        format="{message}",
    )
    yield lines
    logger.remove(sink)


@pytest.fixture
def factory():
    """A core factory with the simple action "Step" answering SUCCESS."""
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", ok, [])
    return f


@pytest.fixture
def clock(monkeypatch):
    """A Clock standing in for time.time for the test."""
    fake = Clock()
    monkeypatch.setattr(time, "time", fake)
    return fake


@pytest.fixture(autouse=True)
def watchdog(request):
    """In a module that sets WATCHDOG (seconds), a test that hangs ends the
    run with every thread's stack instead of freezing it (see watched)."""
    seconds = getattr(request.module, "WATCHDOG", None)
    if seconds is None:
        yield
    else:
        yield from watched(seconds)


def stop_engine(engine):
    """Stops whatever an engine made by a test still runs."""
    if isinstance(engine, LoopEngine):
        thread = engine.tree_thread
        within(engine.stop_tree_thread, limit=STOP_DEADLINE)
        if thread is not None:
            joined(thread)
    elif isinstance(engine, WorkerEngine):
        for tree_id in list(engine.trees):
            within(engine.stop_tree, tree_id)
    elif isinstance(engine, (ProcessEngine, ProcessLoopEngine)):
        children = engine.tree_process if isinstance(engine, ProcessLoopEngine) else engine.trees
        for child in list(children.values()):
            if child.is_alive():
                child.kill()
            child.join(CHILD_HANG)
        engine.stop_all_trees()
    else:
        raise TypeError(f"no way to stop a {type(engine).__name__}")


@pytest.fixture
def engines(request):
    """Makes engines, with the module's make_engine() or the class given,
    and stops what is left of their threads, trees and child processes when
    the test ends."""
    made = []

    def make(cls=None):
        engine = request.module.make_engine() if cls is None else cls()
        made.append(engine)
        return engine

    yield make
    for engine in made:
        stop_engine(engine)


@pytest.fixture(params=["fork", "spawn", "forkserver"])
def method(request):
    """Makes each start method the host's default for the test."""
    before = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method(request.param, force=True)
    yield request.param
    multiprocessing.set_start_method(before, force=True)


@pytest.fixture
def fork():
    """The fork start method, for tests that do not depend on it."""
    before = multiprocessing.get_start_method(allow_none=True)
    multiprocessing.set_start_method("fork", force=True)
    yield "fork"
    multiprocessing.set_start_method(before, force=True)


@pytest.fixture
def shared_log(tmp_path):
    """Log lines as "LEVEL|message", from this process and from children
    that inherit its sinks (fork only): a file sink survives the fork."""
    path = tmp_path / "log.txt"
    sink = logger.add(str(path), level="DEBUG", format="{level}|{message}")

    def lines():
        return path.read_text(encoding="utf-8").splitlines() if path.exists() else []

    yield lines
    logger.remove(sink)
