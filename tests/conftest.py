"""Fixtures shared by the test files (their doubles are in helpers.py)."""

import os
import time

import pytest
from loguru import logger

from core_trace import ok
from helpers import Clock
from veltrax.core import BehaviorTreeFactory

# Set by `make asan`: the modules carry the address and undefined-behaviour
# sanitizers. Tests marked not_sanitized skip themselves there: memory growth
# and stack depth are not the program's own under the sanitizers, and a thread
# ended by the interpreter at exit unwinds in a way the address sanitizer
# cannot follow (it reports its own stack bookkeeping as an overflow).
SANITIZED = os.environ.get("VELTRAX_SANITIZED") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_sanitized: measures memory growth, uses a small thread stack or ends threads "
        "inside our calls at interpreter exit; skipped under `make asan`")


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
    sink = logger.add(lambda m: lines.append(f"{m.record['level'].name}|{m.record['message']}"),
                      level="DEBUG", format="{message}")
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
