"""Fixtures and helpers shared by the process engine tests."""

import multiprocessing
import threading

import pytest
from loguru import logger

import helpers
from helpers import watched

METHODS = ["fork", "spawn", "forkserver"]

# Upper bound of every wait on a child process: reaching it means a hang.
HANG = 60.0


@pytest.fixture(autouse=True)
def watchdog():
    """Ends the test run with a traceback of every thread when one test
    hangs (the engines wait for their children without a time limit)."""
    yield from watched(240)


@pytest.fixture(params=METHODS)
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


def wait_until(predicate, what, limit=HANG):
    """helpers.wait_until with the longer bound of child processes."""
    helpers.wait_until(predicate, what, limit)


def within(limit, what, call):
    """Returns call()'s result, or raises its error; fails the test when it
    has not returned after `limit` seconds (it runs on a daemon thread)."""
    done = {}

    def run():
        try:
            done["result"] = call()
        except BaseException as e:  # noqa: B036 - handed to the caller
            done["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    if thread.is_alive():
        pytest.fail(f"{what} did not return within {limit} s")
    if "error" in done:
        raise done["error"]
    return done.get("result")


def ended(pid):
    """The process has ended (gone, or a zombie nobody has reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True
