"""Fixtures shared by the test files (their doubles are in helpers.py)."""

import time

import pytest
from loguru import logger

from core_trace import ok
from helpers import Clock
from veltrax.core import BehaviorTreeFactory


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
