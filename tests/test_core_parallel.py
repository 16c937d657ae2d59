"""Parallel and ParallelAll, tick by tick: thresholds, bookkeeping of
completed children, halts and the errors of bad counts (see core_trace)."""

import pytest

from core_trace import (
    F,
    Harness,
    I,
    R,
    S,
    check,
    check_tick_error,
    doc,
    guard,
    parse_events,
    run_case,
    tick_error_ids,
)

# ---------------------------------------------------------------------------
# Tick tables
# ---------------------------------------------------------------------------


PARALLEL_CASES = [
    # Parallel
    ("par_all_succeed", "<Parallel><A/><B/></Parallel>", {"A": "S", "B": "RS"}, "R S", "A B | B"),
    (
        "par_completed_not_reticked",
        "<Parallel><A/><B/></Parallel>",
        {"A": "S", "B": "RRS"},
        "R R S",
        "A B | B | B",
    ),
    (
        "par_failure_halts_running",
        "<Parallel><A/><B/></Parallel>",
        {"A": "R", "B": "F"},
        "F",
        "A B h:A",
    ),
    (
        "par_success_count_1",
        '<Parallel success_count="1"><A/><B/><C/></Parallel>',
        {"A": "R", "B": "S", "C": "S"},
        "S",
        "A B h:A",
    ),
    (
        "par_failure_count_reached",
        '<Parallel success_count="1" failure_count="2"><A/><B/><C/></Parallel>',
        {"A": "F", "B": "F", "C": "S"},
        "F",
        "A B",
    ),
    (
        "par_failure_count_not_reached",
        '<Parallel success_count="2" failure_count="2"><A/><B/><C/></Parallel>',
        {"A": "F", "B": "RS", "C": "S"},
        "R S",
        "A B C | B",
    ),
    (
        "par_success_out_of_reach",
        '<Parallel success_count="3" failure_count="3"><A/><B/><C/></Parallel>',
        {"A": "F"},
        "F",
        "A",
    ),
    (
        "par_negative_success_count",
        '<Parallel success_count="-2"><A/><B/><C/></Parallel>',
        {"A": "S", "B": "R", "C": "S"},
        "S",
        "A B C h:B",
    ),
    (
        "par_skipped_count_towards_all",
        "<Parallel><A/><B/></Parallel>",
        {"A": "S", "B": "K"},
        "S",
        "A B",
    ),
    (
        "par_all_skipped_default_counts",
        "<Parallel><A/><B/></Parallel>",
        {"A": "K", "B": "K"},
        "S",
        "A B",
    ),
    (
        "par_all_skipped_fixed_count",
        '<Parallel success_count="2"><A/><B/></Parallel>',
        {"A": "K", "B": "K"},
        "K K",
        "A B | A B",
    ),
    (
        "par_skipped_ticked_again",
        '<Parallel success_count="2"><A/><B/></Parallel>',
        {"A": "KS", "B": "S"},
        "R S",
        "A B | A",
    ),
    (
        "par_zero_success_count",
        '<Parallel success_count="0"><A/><B/></Parallel>',
        {"A": "R"},
        "S",
        "A h:A",
    ),
    (
        "par_halt_clears_bookkeeping",
        guard("<Parallel><A/><B/></Parallel>"),
        {"G": "SFS", "A": "S", "B": "RS"},
        "R F S",
        "G A B | G h:B | G A B",
    ),
    (
        "par_halt_depth_first_in_child_order",
        guard("<Parallel><Sequence><C/><A/></Sequence><Inverter><B/></Inverter><D/></Parallel>"),
        {"G": "SF", "C": "S", "A": "R", "B": "R", "D": "S"},
        "R F",
        "G C A B D | G h:A h:B",
    ),
    # ParallelAll
    (
        "pall_waits_for_all",
        "<ParallelAll><A/><B/></ParallelAll>",
        {"A": "S", "B": "RF"},
        "R F",
        "A B | B",
    ),
    (
        "pall_no_early_exit",
        "<ParallelAll><A/><B/></ParallelAll>",
        {"A": "F", "B": "RS"},
        "R F",
        "A B | B",
    ),
    (
        "pall_max_failures_2",
        '<ParallelAll max_failures="2"><A/><B/></ParallelAll>',
        {"A": "F", "B": "S"},
        "S",
        "A B",
    ),
    (
        "pall_all_skipped",
        "<ParallelAll><A/><B/></ParallelAll>",
        {"A": "K", "B": "K"},
        "K K",
        "A B | A B",
    ),
    (
        "pall_skip_and_success",
        "<ParallelAll><A/><B/></ParallelAll>",
        {"A": "K", "B": "S"},
        "S",
        "A B",
    ),
    (
        "pall_zero_max_failures",
        '<ParallelAll max_failures="0"><A/></ParallelAll>',
        {"A": "S"},
        "F",
        "A",
    ),
    (
        "pall_negative_max_failures",
        '<ParallelAll max_failures="-1"><A/><B/></ParallelAll>',
        {"A": "F", "B": "S"},
        "S",
        "A B",
    ),
    (
        "pall_negative_max_failures_all_fail",
        '<ParallelAll max_failures="-1"><A/><B/></ParallelAll>',
        {"A": "F", "B": "F"},
        "F",
        "A B",
    ),
    (
        "pall_halt_clears_bookkeeping",
        guard("<ParallelAll><A/><B/></ParallelAll>"),
        {"G": "SFS", "A": "S", "B": "RS"},
        "R F S",
        "G A B | G h:B | G A B",
    ),
]


@pytest.mark.parametrize(
    "body,scripts,want,events", [c[1:] for c in PARALLEL_CASES], ids=[c[0] for c in PARALLEL_CASES]
)
def test_parallels(body, scripts, want, events):
    check(body, scripts, want, events)


# ---------------------------------------------------------------------------
# Thresholds read on every tick
# ---------------------------------------------------------------------------


def test_parallel_checks_after_child_passed_over():
    # success threshold lowered between ticks: the test after child 0 (already
    # completed, not ticked) ends the node before child 1 is ticked
    got, events, _ = run_case(
        doc('<Parallel success_count="{sc}"><A/><B/></Parallel>'),
        {"A": "S", "B": "R"},
        2,
        before={1: {"sc": 1}},
        initial={"sc": 2},
    )
    assert got == [R, S]
    assert events == parse_events("A B | h:B")


# ---------------------------------------------------------------------------
# Bookkeeping
# ---------------------------------------------------------------------------


def test_parallel_all_halt_clears_completed_set():
    got, events, _ = run_case(
        doc(guard("<ParallelAll><A/><B/></ParallelAll>")),
        {"G": "SFS", "A": "S", "B": "RS"},
        3,
    )
    assert got == [R, F, S]
    assert events == parse_events("G A B | G h:B | G A B")


# ---------------------------------------------------------------------------
# Tick errors
# ---------------------------------------------------------------------------


TICK_ERRORS = [
    # (body, root entries, exception, words the message must hold)
    (
        '<Parallel name="bad_p" success_count="{x}"><A/></Parallel>',
        {},
        ValueError,
        "Parallel 'bad_p': port 'success_count' refers to the missing entry 'x'",
    ),
    (
        '<Parallel name="bad_p" failure_count="{x}"><A/></Parallel>',
        {"x": "z"},
        ValueError,
        "Parallel 'bad_p': port 'failure_count' refers to the entry 'x' whose value 'z' is not a valid int",
    ),
    (
        '<Parallel name="bad_p" success_count="3"><A/><B/></Parallel>',
        {},
        ValueError,
        "Parallel 'bad_p': success_count needs 3 successes but the node has only 2 children",
    ),
    (
        '<Parallel name="bad_p" success_count="1" failure_count="3"><A/><B/></Parallel>',
        {},
        ValueError,
        "Parallel 'bad_p': failure_count needs 3 failures but the node has only 2 children",
    ),
    (
        '<ParallelAll name="bad_p" max_failures="{x}"><A/></ParallelAll>',
        {},
        ValueError,
        "ParallelAll 'bad_p': port 'max_failures' refers to the missing entry 'x'",
    ),
    (
        '<ParallelAll name="bad_p" max_failures="3"><A/><B/></ParallelAll>',
        {},
        ValueError,
        "ParallelAll 'bad_p': max_failures allows 3 failures but the node has only 2 children",
    ),
]


@pytest.mark.parametrize("body,initial,exc,message", TICK_ERRORS, ids=tick_error_ids(TICK_ERRORS))
def test_tick_errors(body, initial, exc, message):
    check_tick_error(body, initial, exc, message)


@pytest.mark.parametrize(
    "body, message",
    [
        (
            '<Parallel success_count="3"><A/><B/></Parallel>',
            "Parallel 'Parallel': success_count needs 3 successes but the node has only 2 children",
        ),
        (
            '<ParallelAll max_failures="3"><A/><B/></ParallelAll>',
            "ParallelAll 'ParallelAll': max_failures allows 3 failures"
            " but the node has only 2 children",
        ),
    ],
)
def test_parallel_count_error_before_marking(body, message):
    h = Harness({"A": "S", "B": "S"})
    h.build(doc(body))
    with pytest.raises(ValueError, match=f"^{message}$"):
        h.tick()
    assert h.tree.rootNode().status() == I
    assert h.events == [[]]
