"""Focused cases for the memory, branching, looping and timed built-in nodes:
ports re-read between ticks, memories kept while a node stays active, and
the Switch matching rule. Time-based cases only use orderings that hold
however slow the machine is (a limit of 0, or one far beyond the test)."""

import time

import pytest

from core_trace import F, I, K, R, S, Harness, doc, guard, parse_events, run_case
from veltrax.core import BehaviorTreeFactory


# ---------------------------------------------------------------------------
# Switch
# ---------------------------------------------------------------------------

SWITCH2 = '<Switch2 variable="{v}" case_1="%s" case_2="b"><A/><B/><C/></Switch2>'


@pytest.mark.parametrize(
    "value,case1,chosen",
    [
        ("+1", "1", "C"),            # no leading '+'
        (" 1", "1", "C"),            # no spaces
        ("1", "1x", "C"),
        ("-1.5", "-1.50000001", "A"),
        ("1e-3", "0.001", "A"),
        ("1E2", "100", "A"),
        ("2147483648", "2147483648.0", "A"),  # beyond 32 bits: compared as decimals
        ("-", "-", "A"),             # equal texts always match
        ("nan", "nan", "A"),
        ("inf", "INF", "C"),
        ("0.5", ".5", "C"),          # digits needed before the point
        (2.0, "2", "A"),             # a blackboard value is made text first
        (True, "True", "A"),
        (True, "1", "C"),
    ],
)
def test_switch_matching(value, case1, chosen):
    got, events, _ = run_case(
        doc(SWITCH2 % case1), {"A": "S", "B": "S", "C": "S"}, 1, initial={"v": value}
    )
    assert (got, events) == ([S], [[chosen]])


def test_switch_never_marks_itself():
    # unlike the other controls, a Switch whose child returns SKIPPED keeps
    # the status it had, here IDLE
    h = Harness({"A": "S", "B": "K", "C": "S"})
    h.build(doc(SWITCH2 % "a"))
    h.tree.SetRootBlackboardData("v", "b")
    assert h.tick() == K
    assert h.events == [["B"]]
    assert h.tree.rootNode().status() == I


def test_switch_skipped_child_forgets_remembered_one():
    h = Harness({"A": "R", "B": "K", "C": "S"})
    h.build(doc(SWITCH2 % "a"))
    h.tree.SetRootBlackboardData("v", "a")
    assert h.tick() == R
    h.tree.SetRootBlackboardData("v", "b")
    assert h.tick() == K
    h.tree.SetRootBlackboardData("v", "zzz")
    assert h.tick() == S
    # A is halted once, when B is selected; C completes and resets all
    assert h.events == parse_events("A | h:A B | C")


@pytest.mark.parametrize(
    "body,ok",
    [
        ('<Switch2 variable="x" case_1="a" case_2="b" case_3="c"><A/><B/><C/></Switch2>', False),
        ('<Switch6 variable="x" case_6="f"><A/><B/><C/><D/><E/><F/><G/></Switch6>', True),
        ('<Switch3 variable="x" case_4="d"><A/><B/><C/><D/></Switch3>', False),
    ],
)
def test_switch_case_ports(body, ok):
    h = Harness({k: "S" for k in "ABCDEFG"})
    if ok:
        h.build(doc(body))
        assert h.tick() == S
        assert h.events == [["G"]]
    else:
        with pytest.raises(ValueError, match="case_"):
            h.build(doc(body))


# ---------------------------------------------------------------------------
# IfThenElse / WhileDoElse
# ---------------------------------------------------------------------------

def test_if_then_without_else_leaves_failed_condition_as_it_is():
    h = Harness({"A": "F"})
    h.build(doc("<IfThenElse><A/><B/></IfThenElse>"))
    assert h.tick() == F
    assert h.node("A").status() == F


def test_while_condition_completed_but_not_reset_is_not_restarted():
    # The condition Sleep completes while the do branch keeps running; the
    # WhileDoElse does not reset it, so at the next tick it reports SUCCESS
    # again without reading msec.
    h = Harness({"B": "RS"})
    h.build(doc('<WhileDoElse><Sleep msec="{m}"/><B/></WhileDoElse>'))
    h.tree.SetRootBlackboardData("m", 0)
    assert h.tick() == R
    h.tree.SetRootBlackboardData("m", "unreadable")
    assert h.tick() == S
    assert h.events == parse_events("B | B")


# ---------------------------------------------------------------------------
# Parallel bookkeeping
# ---------------------------------------------------------------------------

def test_parallel_all_halt_clears_completed_set():
    got, events, _ = run_case(
        doc(guard("<ParallelAll><A/><B/></ParallelAll>")),
        {"G": "SFS", "A": "S", "B": "RS"}, 3,
    )
    assert got == [R, F, S]
    assert events == parse_events("G A B | G h:B | G A B")


# ---------------------------------------------------------------------------
# TryCatch and SequenceWithMemory skip counts across ticks
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "body,scripts,want,events",
    [
        # B keeps its RUNNING status when it returns SKIPPED, so the final
        # reset of the children halts it
        ("<TryCatch><A/><B/><C/></TryCatch>", {"A": "K", "B": "RK"}, [R, K], "A B | B h:B"),
        ("<TryCatch><A/><B/><C/></TryCatch>", {"A": "K", "B": "RS"}, [R, S], "A B | B"),
        ("<SequenceWithMemory><A/><B/></SequenceWithMemory>", {"A": "K", "B": "RK"}, [R, K], "A B | B h:B"),
        # the count starts again in a new activation
        ("<SequenceWithMemory><A/><B/></SequenceWithMemory>", {"A": "KS", "B": "FK"}, [F, S], "A B | B"),
    ],
)
def test_skip_count_across_ticks(body, scripts, want, events):
    got, ev, _ = run_case(doc(body), scripts, len(want))
    assert (got, ev) == (want, parse_events(events))


# ---------------------------------------------------------------------------
# Ports read again between ticks
# ---------------------------------------------------------------------------

def test_repeat_reads_num_cycles_every_tick():
    got, events, _ = run_case(
        doc('<Repeat num_cycles="{n}"><A/></Repeat>'), {"A": "RS"}, 2,
        before={1: {"n": 1}}, initial={"n": 3},
    )
    assert (got, events) == ([R, S], parse_events("A | A"))


@pytest.mark.parametrize("new_value,want,calls", [(1, F, 2), ("junk", S, 3)])
def test_retry_reads_num_attempts_again_after_a_failure(new_value, want, calls):
    # The child runs, then fails and changes num_attempts: the new value
    # decides at once whether another attempt is due (an unreadable one
    # keeps the old value); the next attempt follows in the same tick
    # because the child was not IDLE before it failed.
    script = iter([R, F, S])
    seen = []

    def step(node):
        seen.append(1)
        status = next(script)
        if status == F:
            node.setOutput("n", new_value)
        return status

    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", step, [])
    tree = f.createTreeFromText(
        doc('<RetryUntilSuccessful num_attempts="{n}"><Step n="{n}"/></RetryUntilSuccessful>')
    )
    tree.SetRootBlackboardData("n", 3)
    assert tree.tickOnce() == R
    assert tree.tickOnce() == want
    assert len(seen) == calls


def test_run_once_reads_then_skip_every_tick():
    got, events, _ = run_case(
        doc('<RunOnce then_skip="{t}"><A/></RunOnce>'), {"A": "F"}, 3,
        before={2: {"t": True}}, initial={"t": "false"},
    )
    assert (got, events) == ([F, F, K], parse_events("A | |"))


# ---------------------------------------------------------------------------
# Delay, Timeout, Sleep: an activation keeps the value read when it began
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("script,want", [("KS", [K, S, R]), ("RS", [R, S, R])])
def test_delay_keeps_its_activation_until_the_child_completes(script, want):
    # activated with a delay of 0; the later, longer delay applies only to
    # the next activation
    got, events, _ = run_case(
        doc('<Delay delay_msec="{d}"><A/></Delay>'), {"A": script}, 3,
        before={1: {"d": 10000}}, initial={"d": 0},
    )
    assert (got, events) == (want, parse_events("A | A |"))


def test_delay_halt_starts_a_new_activation():
    got, events, _ = run_case(
        doc(guard('<Delay delay_msec="{d}"><A/></Delay>')), {"G": "SFS", "A": "R"}, 3,
        before={2: {"d": 0}}, initial={"d": 10000},
    )
    assert (got, events) == ([R, F, R], parse_events("G | G | G A"))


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


def test_sleep_halted_then_started_again_reads_msec_again():
    got, events, h = run_case(
        doc(guard('<Sleep msec="{m}"/>')), {"G": "SFS"}, 3,
        before={2: {"m": 0}}, initial={"m": 10000},
    )
    assert (got, events) == ([R, F, S], parse_events("G | G | G"))


@pytest.mark.parametrize(
    "attr,ok",
    [("4294967295", True), ("-1", False), ("4294967296", False), (" 7 ", True), ("1.5", False)],
)
def test_time_ports_are_unsigned(attr, ok):
    f = BehaviorTreeFactory()
    for body in ('<Delay delay_msec="%s"><AlwaysSuccess/></Delay>', '<Timeout msec="%s"><AlwaysSuccess/></Timeout>',
                 '<Sleep msec="%s"/>'):
        xml = doc(body % attr)
        if ok:
            f.createTreeFromText(xml)
        else:
            with pytest.raises(ValueError):
                f.createTreeFromText(xml)
