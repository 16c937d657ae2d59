"""The decorators that do not measure time: Inverter, ForceSuccess,
ForceFailure, KeepRunningUntilFailure, Repeat, RetryUntilSuccessful and
RunOnce, tick by tick (see core_trace)."""

import pytest

from core_trace import (
    SUB,
    F,
    Harness,
    I,
    K,
    R,
    S,
    check,
    check_tick_error,
    doc,
    guard,
    parse_events,
    run_case,
    tick_error_ids,
    ticks_only,
)
from veltrax.core import BehaviorTreeFactory

# ---------------------------------------------------------------------------
# Tick tables
# ---------------------------------------------------------------------------


SIMPLE_DECORATORS = {
    # child: S F R K
    "Inverter": "F S R K",
    "ForceSuccess": "S S R K",
    "ForceFailure": "F F R K",
    "KeepRunningUntilFailure": "R F R R",
}


@pytest.mark.parametrize("kind", sorted(SIMPLE_DECORATORS))
@pytest.mark.parametrize("child", ["S", "F", "R", "K"])
def test_simple_decorator_table(kind, child):
    want = SIMPLE_DECORATORS[kind].split()["SFRK".index(child)]
    h = check("<%s><A/></%s>" % (kind, kind), {"A": child}, want, "A")
    # a completed child of a decorator is always IDLE afterwards; a skipped
    # leaf keeps the status it had
    assert h.node("A").status() == (R if child == "R" else I)


DECORATOR_CASES = [
    (
        "keep_running_reticks",
        "<KeepRunningUntilFailure><A/></KeepRunningUntilFailure>",
        {"A": "SSF"},
        "R R F",
        "A | A | A",
    ),
    # Repeat
    ("repeat_3", '<Repeat num_cycles="3"><A/></Repeat>', {"A": "S"}, "S", "A A A"),
    (
        "repeat_yields",
        guard('<Repeat num_cycles="3"><A/></Repeat>'),
        {"G": "S", "A": "S"},
        "S",
        "G A G A G A",
    ),
    (
        "repeat_no_yield_after_running_child",
        guard('<Repeat num_cycles="3"><A/></Repeat>'),
        {"G": "S", "A": "RSS"},
        "R S",
        "G A | G A A G A",
    ),
    ("repeat_running", '<Repeat num_cycles="3"><A/></Repeat>', {"A": "SRSS"}, "R S", "A A | A A"),
    (
        "repeat_failure_restarts_count",
        '<Repeat num_cycles="3"><A/></Repeat>',
        {"A": "SFSSS"},
        "F S",
        "A A | A A A",
    ),
    (
        "repeat_skip_keeps_count",
        '<Repeat num_cycles="3"><A/></Repeat>',
        {"A": "SKSS"},
        "K S",
        "A A | A A",
    ),
    ("repeat_zero", '<Repeat num_cycles="0"><A/></Repeat>', {"A": "S"}, "S", ""),
    ("repeat_negative", '<Repeat num_cycles="-3"><A/></Repeat>', {"A": "S"}, "S", ""),
    (
        "repeat_forever_until_failure",
        '<Repeat num_cycles="-1"><A/></Repeat>',
        {"A": "SSSF"},
        "F",
        "A A A A",
    ),
    (
        "repeat_count_from_text_entry",
        '<Repeat num_cycles="{n}"><A/></Repeat>',
        {"A": "S"},
        "S",
        "A A",
    ),
    # A Repeat that returned SKIPPED stays RUNNING; when its parent resets
    # its children it is halted and its count starts again.
    (
        "repeat_skipped_then_halted_by_parent",
        '<Sequence><Repeat num_cycles="3"><A/></Repeat><B/></Sequence>',
        {"A": "SKSSS", "B": "FS"},
        "F S",
        "A A B | A A A B",
    ),
    # A child that answers SKIPPED keeps its stored status: when it was
    # RUNNING, the loop halts it (a leaf's halt is called, a decorator's
    # count starts again).
    (
        "repeat_halts_running_child_that_skips",
        '<Repeat num_cycles="2"><A/></Repeat>',
        {"A": "RK"},
        "R K",
        "A | A h:A",
    ),
    (
        "repeat_halts_decorator_child_that_skips",
        '<Repeat num_cycles="1"><RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>'
        "</Repeat>",
        {"A": "FKFKFK"},
        "K K K",
        "A A | A A | A A",
    ),
    # RetryUntilSuccessful
    (
        "retry_until_success",
        '<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>',
        {"A": "FFS"},
        "S",
        "A A A",
    ),
    (
        "retry_exhausted",
        '<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>',
        {"A": "F"},
        "F",
        "A A A",
    ),
    (
        "retry_zero",
        '<RetryUntilSuccessful num_attempts="0"><A/></RetryUntilSuccessful>',
        {"A": "S"},
        "F",
        "",
    ),
    (
        "retry_yields",
        guard('<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>'),
        {"G": "S", "A": "FFS"},
        "S",
        "G A G A G A",
    ),
    (
        "retry_running",
        '<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>',
        {"A": "FRFS"},
        "R S",
        "A A | A A",
    ),
    (
        "retry_skip_keeps_attempts",
        '<RetryUntilSuccessful num_attempts="2"><A/></RetryUntilSuccessful>',
        {"A": "FKF"},
        "K F",
        "A A | A",
    ),
    (
        "retry_forever",
        '<RetryUntilSuccessful num_attempts="-1"><A/></RetryUntilSuccessful>',
        {"A": "FFFS"},
        "S",
        "A A A A",
    ),
    (
        "retry_halt_clears_attempts",
        guard('<RetryUntilSuccessful num_attempts="2"><A/></RetryUntilSuccessful>'),
        {"G": "SSFS", "A": "FRFF"},
        "R F F",
        "G A G A | G h:A | G A G A",
    ),
    (
        "retry_halts_running_child_that_skips",
        '<RetryUntilSuccessful num_attempts="2"><A/></RetryUntilSuccessful>',
        {"A": "RK"},
        "R K",
        "A | A h:A",
    ),
    (
        "retry_halts_decorator_child_that_skips",
        '<RetryUntilSuccessful num_attempts="1"><Repeat num_cycles="3"><A/></Repeat>'
        "</RetryUntilSuccessful>",
        {"A": "SKSKSK"},
        "K K K",
        "A A | A A | A A",
    ),
    # RunOnce
    ("runonce_then_skip", "<RunOnce><A/></RunOnce>", {"A": "S"}, "S K K", "A | |"),
    (
        "runonce_keeps_result",
        '<RunOnce then_skip="false"><A/></RunOnce>',
        {"A": "F"},
        "F F F",
        "A | |",
    ),
    ("runonce_running_child", "<RunOnce><A/></RunOnce>", {"A": "RS"}, "R S K", "A | A |"),
    (
        "runonce_unreadable_then_skip_is_true",
        '<RunOnce then_skip="{nothing}"><A/></RunOnce>',
        {"A": "S"},
        "S K",
        "A |",
    ),
    (
        "runonce_halted_child_ticked_again",
        guard("<RunOnce><A/></RunOnce>"),
        {"G": "SFSS", "A": "RSS"},
        "R F S S",
        "G A | G h:A | G A | G",
    ),
    (
        "runonce_in_sequence",
        "<Sequence><RunOnce><A/></RunOnce><B/></Sequence>",
        {"A": "S", "B": "S"},
        "S S",
        "A B | B",
    ),
]


@pytest.mark.parametrize(
    "body,scripts,want,events",
    [c[1:] for c in DECORATOR_CASES],
    ids=[c[0] for c in DECORATOR_CASES],
)
def test_decorators(body, scripts, want, events):
    check(body, scripts, want, events, extra=SUB, initial={"n": " 2 "})


# ---------------------------------------------------------------------------
# Ports read again between ticks
# ---------------------------------------------------------------------------


def test_repeat_reads_num_cycles_every_tick():
    got, events, _ = run_case(
        doc('<Repeat num_cycles="{n}"><A/></Repeat>'),
        {"A": "RS"},
        2,
        before={1: {"n": 1}},
        initial={"n": 3},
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


def test_retry_rereads_attempts_after_each_failure():
    calls = []

    def fail(node):
        calls.append(1)
        if len(calls) == 2:
            node.setOutput("n", node.getInputObject("shrink"))
        return R if len(calls) == 1 else F

    def run(shrink):
        calls.clear()
        h = Harness({"G": "S"})
        h.factory.registerSimpleAction("Fail", fail, [])
        h.build(
            doc(
                guard(
                    '<RetryUntilSuccessful num_attempts="{n}"><Fail name="A" n="{n}" shrink="%s"/>'
                    "</RetryUntilSuccessful>" % shrink
                )
            )
        )
        h.tree.SetRootBlackboardData("n", 5)
        assert h.tick() == R
        return h

    # the re-read lowers N to 2 inside the tick: no yield after the second
    # failure, so the guard is not ticked again
    h = run("2")
    assert h.tick() == F
    assert len(calls) == 3 and h.events[-1] == ["G"]
    # an unreadable re-read keeps N = 5: the retry yields, and the next
    # execution's first read fails
    h = run("junk")
    with pytest.raises(
        ValueError,
        match="^RetryUntilSuccessful 'RetryUntilSuccessful': port 'num_attempts' refers to the"
        " entry 'n' whose value 'junk' is not a valid int$",
    ):
        h.tick()
    assert len(calls) == 3 and h.events[-1] == ["G", "G"]


def test_run_once_reads_then_skip_every_tick():
    got, events, _ = run_case(
        doc('<RunOnce then_skip="{t}"><A/></RunOnce>'),
        {"A": "F"},
        3,
        before={2: {"t": True}},
        initial={"t": "false"},
    )
    assert (got, events) == ([F, F, K], parse_events("A | |"))


# ---------------------------------------------------------------------------
# Reset of the tree
# ---------------------------------------------------------------------------


def test_reset_keeps_run_once_flag():
    h = Harness({"A": "S"})
    h.build(doc("<RunOnce><A/></RunOnce>"))
    assert h.tick() == S
    h.reset()
    assert h.tick() == K
    assert ticks_only(sum(h.events, [])) == ["A"]


def test_reset_clears_repeat_count():
    h = Harness({"A": "SRSSS"})
    h.build(doc('<Repeat num_cycles="3"><A/></Repeat>'))
    assert h.tick() == R
    h.reset()
    assert h.tick() == S
    assert h.events[-1] == ["A", "A", "A"]


# ---------------------------------------------------------------------------
# Tick errors
# ---------------------------------------------------------------------------


TICK_ERRORS = [
    (
        '<Repeat name="bad_r" num_cycles="{x}"><A/></Repeat>',
        {},
        ValueError,
        "Repeat 'bad_r': port 'num_cycles' refers to the missing entry 'x'",
    ),
    (
        '<Repeat name="bad_r" num_cycles="{x}"><A/></Repeat>',
        {"x": "2.5"},
        ValueError,
        "Repeat 'bad_r': port 'num_cycles' refers to the entry 'x' whose value '2.5' is not a valid int",
    ),
    (
        '<Repeat name="bad_r" num_cycles="{x}"><A/></Repeat>',
        {"x": 2.0},
        ValueError,
        "Repeat 'bad_r': port 'num_cycles' refers to the entry 'x' whose value 2.0 is not a valid int",
    ),
    (
        '<Repeat name="bad_r"><A/></Repeat>',
        {},
        ValueError,
        "Repeat 'bad_r': port 'num_cycles' is not set",
    ),
    (
        '<RetryUntilSuccessful name="bad_r" num_attempts="{x}"><A/></RetryUntilSuccessful>',
        {},
        ValueError,
        "RetryUntilSuccessful 'bad_r': port 'num_attempts' refers to the missing entry 'x'",
    ),
]


@pytest.mark.parametrize("body,initial,exc,message", TICK_ERRORS, ids=tick_error_ids(TICK_ERRORS))
def test_tick_errors(body, initial, exc, message):
    check_tick_error(body, initial, exc, message)
