"""TryCatch, tick by tick: the try children, the catch child, catch on halt
and skip counts (see core_trace)."""

import pytest

from core_trace import Harness, I, K, R, S, check, doc, guard, parse_events, run_case, ticks_only

# ---------------------------------------------------------------------------
# Tick table
# ---------------------------------------------------------------------------


TRY_CATCH_CASES = [
    # TryCatch
    ("tc_try_succeeds", "<TryCatch><A/><B/><C/></TryCatch>", {"A": "S", "B": "S"}, "S", "A B"),
    (
        "tc_catch_runs_in_same_tick",
        "<TryCatch><A/><B/><C/></TryCatch>",
        {"A": "S", "B": "F", "C": "S"},
        "F",
        "A B C",
    ),
    (
        "tc_catch_running",
        "<TryCatch><A/><B/><C/></TryCatch>",
        {"A": "S", "B": "F", "C": "RS"},
        "R F",
        "A B C | C",
    ),
    ("tc_catch_fails", "<TryCatch><A/><C/></TryCatch>", {"A": "F", "C": "F"}, "F", "A C"),
    ("tc_catch_skipped", "<TryCatch><A/><C/></TryCatch>", {"A": "F", "C": "K"}, "F", "A C"),
    (
        "tc_try_running",
        "<TryCatch><A/><B/><C/></TryCatch>",
        {"A": "RS", "B": "S"},
        "R S",
        "A | A B",
    ),
    ("tc_all_skipped", "<TryCatch><A/><B/><C/></TryCatch>", {"A": "K", "B": "K"}, "K", "A B"),
    (
        "tc_catch_on_halt",
        guard('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'),
        {"G": "SF", "A": "R", "C": "R"},
        "R F",
        "G A | G h:A C h:C",
    ),
    (
        "tc_catch_on_halt_catch_completes",
        guard('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'),
        {"G": "SF", "A": "R", "C": "S"},
        "R F",
        "G A | G h:A C",
    ),
    (
        "tc_no_catch_on_halt",
        guard("<TryCatch><A/><C/></TryCatch>"),
        {"G": "SF", "A": "R", "C": "S"},
        "R F",
        "G A | G h:A",
    ),
    (
        "tc_catch_on_halt_in_catch_mode",
        guard('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'),
        {"G": "SF", "A": "F", "C": "R"},
        "R F",
        "G A C | G h:C",
    ),
    (
        "tc_catch_on_halt_unreadable_is_false",
        guard('<TryCatch catch_on_halt="{nothing}"><A/><C/></TryCatch>'),
        {"G": "SF", "A": "R", "C": "S"},
        "R F",
        "G A | G h:A",
    ),
]


@pytest.mark.parametrize(
    "body,scripts,want,events",
    [c[1:] for c in TRY_CATCH_CASES],
    ids=[c[0] for c in TRY_CATCH_CASES],
)
def test_try_catch(body, scripts, want, events):
    check(body, scripts, want, events)


# ---------------------------------------------------------------------------
# Skip counts across ticks
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "body,scripts,want,events",
    [
        # B keeps its RUNNING status when it returns SKIPPED, so the final
        # reset of the children halts it
        ("<TryCatch><A/><B/><C/></TryCatch>", {"A": "K", "B": "RK"}, [R, K], "A B | B h:B"),
        ("<TryCatch><A/><B/><C/></TryCatch>", {"A": "K", "B": "RS"}, [R, S], "A B | B"),
    ],
)
def test_skip_count_across_ticks(body, scripts, want, events):
    got, ev, _ = run_case(doc(body), scripts, len(want))
    assert (got, ev) == (want, parse_events(events))


# ---------------------------------------------------------------------------
# Reset of the tree
# ---------------------------------------------------------------------------


def test_reset_runs_catch_on_halt():
    h = Harness({"A": "R", "C": "S"})
    h.build(doc('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'))
    assert h.tick() == R
    h.reset()
    assert h.events[-1][:2] == ["h:A", "C"]
    assert ticks_only(h.events[-1]) == ["C"]
    assert h.tree.rootNode().status() == I


def test_reset_of_idle_tree_ticks_nothing():
    h = Harness({"A": "S"})
    h.build(doc('<TryCatch catch_on_halt="true"><A/><B/></TryCatch>'))
    h.reset()
    assert ticks_only(h.events[-1]) == []
