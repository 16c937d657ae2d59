"""Delay, Timeout and Sleep, tick by tick. Time-based cases only use
orderings that hold however slow the machine is (no thresholds: a limit of
0, or one far beyond the test): an activation keeps the value read when it
began."""

import re
import time

import pytest

from core_trace import (
    F,
    Harness,
    K,
    R,
    S,
    check_tick_error,
    doc,
    guard,
    parse_events,
    run_case,
    tick_error_ids,
)
from veltrax.core import BehaviorTreeFactory, registerNodeType

# ---------------------------------------------------------------------------
# Delay
# ---------------------------------------------------------------------------


def test_delay_long_never_ticks_child():
    got, events, _ = run_case(doc('<Delay delay_msec="10000"><A/></Delay>'), {"A": "S"}, 3)
    assert got == [R, R, R]
    assert events == [[], [], []]


def test_delay_zero_ticks_child_at_once():
    got, events, _ = run_case(doc('<Delay delay_msec="0"><A/></Delay>'), {"A": "S"}, 1)
    assert (got, events) == ([S], [["A"]])


def test_delay_elapses_then_restarts():
    h = Harness({"A": "S"})
    h.build(doc('<Delay delay_msec="20"><A/></Delay>'))
    assert h.tick() == R  # the clock is read once per execution
    time.sleep(0.1)
    assert h.tick() == S
    assert h.tick() == R  # deactivated after the child completed
    assert h.events == [[], ["A"], []]


def test_delay_reads_port_every_tick():
    h = Harness({"A": "S"})
    h.build(doc('<Delay delay_msec="{d}"><A/></Delay>'))
    h.tree.SetRootBlackboardData("d", 10000)
    assert h.tick() == R
    h.tree.SetRootBlackboardData("d", "not a number")
    with pytest.raises(ValueError, match="delay_msec"):
        h.tick()


def test_delay_fixed_at_activation_and_cleared_by_halt():
    h = Harness({"G": "SSFS", "A": "R"})
    h.build(doc(guard('<Delay delay_msec="{d}"><A/></Delay>')))
    h.tree.SetRootBlackboardData("d", 0)
    assert h.tick() == R  # activates with d = 0: ticks A
    h.tree.SetRootBlackboardData("d", 10000)
    assert h.tick() == R  # still the same activation
    assert h.tick() == F  # the guard fails: the Delay is halted
    assert h.tick() == R  # a new activation with d = 10000
    assert h.events == parse_events("G A | G A | G h:A | G")


@pytest.mark.parametrize("script,want", [("KS", [K, S, R]), ("RS", [R, S, R])])
def test_delay_keeps_its_activation_until_the_child_completes(script, want):
    # activated with a delay of 0; the later, longer delay applies only to
    # the next activation
    got, events, _ = run_case(
        doc('<Delay delay_msec="{d}"><A/></Delay>'),
        {"A": script},
        3,
        before={1: {"d": 10000}},
        initial={"d": 0},
    )
    assert (got, events) == (want, parse_events("A | A |"))


def test_delay_halt_starts_a_new_activation():
    got, events, _ = run_case(
        doc(guard('<Delay delay_msec="{d}"><A/></Delay>')),
        {"G": "SFS", "A": "R"},
        3,
        before={2: {"d": 0}},
        initial={"d": 10000},
    )
    assert (got, events) == ([R, F, R], parse_events("G | G | G A"))


# ---------------------------------------------------------------------------
# Timeout
# ---------------------------------------------------------------------------


def test_timeout_long_passes_child_statuses():
    got, events, _ = run_case(doc('<Timeout msec="10000"><A/></Timeout>'), {"A": "RRF"}, 3)
    assert got == [R, R, F]
    assert events == parse_events("A | A | A")


def test_timeout_expires_halts_child_without_ticking():
    h = Harness({"A": "R"})
    h.build(doc('<Timeout msec="20"><A/></Timeout>'))
    assert h.tick() == R
    time.sleep(0.1)
    assert h.tick() == F
    assert h.events == parse_events("A | h:A")
    # deactivated: the next tick starts a new activation
    assert h.tick() == R
    assert h.events[-1] == ["A"]


def test_timeout_zero_means_no_limit():
    h = Harness({"A": "RRS"})
    h.build(doc('<Timeout msec="0"><A/></Timeout>'))
    assert h.tick() == R
    time.sleep(0.05)
    assert h.tick() == R
    assert h.tick() == S


def test_timeout_rechecks_clock_after_yield():
    # the guarded Repeat yields between cycles; each re-execution reads the
    # clock again, so a long limit never fires
    got, events, _ = run_case(
        doc(guard('<Timeout msec="10000"><Repeat num_cycles="2"><A/></Repeat></Timeout>')),
        {"G": "S", "A": "S"},
        1,
    )
    assert (got, events) == ([S], parse_events("G A G A"))


def test_timeout_limit_fixed_at_activation():
    h = Harness({"A": "R"})
    h.build(doc('<Timeout msec="{m}"><A/></Timeout>'))
    h.tree.SetRootBlackboardData("m", 10000)
    assert h.tick() == R
    h.tree.SetRootBlackboardData("m", 1)
    time.sleep(0.05)
    assert h.tick() == R
    assert h.events == parse_events("A | A")


def test_timeout_keeps_its_limit_while_active():
    h = Harness({"A": "RKRS"})
    h.build(doc('<Timeout msec="{m}"><A/></Timeout>'))
    h.tree.SetRootBlackboardData("m", 0)
    assert h.tick() == R
    h.tree.SetRootBlackboardData("m", 1)
    time.sleep(0.02)
    # still the activation without a limit; SKIPPED passes through
    assert [h.tick(), h.tick(), h.tick()] == [K, R, S]
    assert h.events == parse_events("A | A | A | A")


# ---------------------------------------------------------------------------
# Sleep
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("msec,first", [("0", S), ("10000", R)])
def test_sleep_immediate_or_running(msec, first):
    f = BehaviorTreeFactory()
    tree = f.createTreeFromText(doc('<Sleep msec="%s"/>' % msec))
    assert tree.tickOnce() == first
    if first == R:
        assert tree.tickOnce() == R


def test_sleep_completes_and_does_not_reread_msec():
    h = Harness({"A": "S"})
    h.build(doc('<Sequence><Sleep msec="{m}"/><A/></Sequence>'))
    h.tree.SetRootBlackboardData("m", 30)
    assert h.tick() == R
    # msec is read only when the Sleep activates
    h.tree.SetRootBlackboardData("m", "unreadable")
    time.sleep(0.1)
    assert h.tick() == S
    assert h.events == [[], ["A"]]


def test_sleep_long_keeps_running():
    h = Harness({"A": "S"})
    h.build(doc('<Sequence><Sleep msec="10000"/><A/></Sequence>'))
    assert [h.tick() for _ in range(3)] == [R, R, R]
    assert h.events == [[], [], []]


class _TickAll:
    """A class node that ticks all its children and stays RUNNING, so the
    core never resets them."""

    @classmethod
    def _from_tree(cls, tree_node, children):
        return lambda node: [c.tick() for c in children] and R


def test_sleep_not_restarted_while_success():
    h = Harness()
    registerNodeType(h.factory, "TickAll", _TickAll)
    h.build(doc('<TickAll><Sleep name="nap" msec="{m}"/></TickAll>'))
    h.tree.SetRootBlackboardData("m", 0)
    assert h.tick() == R
    # stored SUCCESS and not reset: msec is not read again
    h.tree.SetRootBlackboardData("m", "unreadable")
    assert h.tick() == R


def test_sleep_halted_then_started_again_reads_msec_again():
    got, events, h = run_case(
        doc(guard('<Sleep msec="{m}"/>')),
        {"G": "SFS"},
        3,
        before={2: {"m": 0}},
        initial={"m": 10000},
    )
    assert (got, events) == ([R, F, S], parse_events("G | G | G"))


# ---------------------------------------------------------------------------
# Ports
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "attr,ok",
    [("4294967295", True), ("-1", False), ("4294967296", False), (" 7 ", True), ("1.5", False)],
)
def test_time_ports_are_unsigned(attr, ok):
    f = BehaviorTreeFactory()
    for body, kind, port in (
        ('<Delay delay_msec="%s"><AlwaysSuccess/></Delay>', "Delay", "delay_msec"),
        ('<Timeout msec="%s"><AlwaysSuccess/></Timeout>', "Timeout", "msec"),
        ('<Sleep msec="%s"/>', "Sleep", "msec"),
    ):
        xml = doc(body % attr)
        if ok:
            f.createTreeFromText(xml)
        else:
            message = (
                f"<{kind}> (line 1): the port '{port}' has the value '{attr}',"
                " which is not a valid unsigned"
            )
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                f.createTreeFromText(xml)


# ---------------------------------------------------------------------------
# Tick errors
# ---------------------------------------------------------------------------


TICK_ERRORS = [
    (
        '<Delay name="bad_d" delay_msec="{x}"><A/></Delay>',
        {"x": -5},
        ValueError,
        "Delay 'bad_d': port 'delay_msec' refers to the entry 'x' whose value -5 is not a valid unsigned",
    ),
    (
        '<Delay name="bad_d"><A/></Delay>',
        {},
        ValueError,
        "Delay 'bad_d': port 'delay_msec' is not set",
    ),
    (
        '<Timeout name="bad_t" msec="{x}"><A/></Timeout>',
        {},
        ValueError,
        "Timeout 'bad_t': port 'msec' refers to the missing entry 'x'",
    ),
    (
        '<Sleep name="bad_s" msec="{x}"/>',
        {"x": "soon"},
        ValueError,
        "Sleep 'bad_s': port 'msec' refers to the entry 'x' whose value 'soon' is not a valid unsigned",
    ),
    ('<Sleep name="bad_s"/>', {}, ValueError, "Sleep 'bad_s': port 'msec' is not set"),
]


@pytest.mark.parametrize("body,initial,exc,message", TICK_ERRORS, ids=tick_error_ids(TICK_ERRORS))
def test_tick_errors(body, initial, exc, message):
    check_tick_error(body, initial, exc, message)
