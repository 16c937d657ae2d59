"""IfThenElse, WhileDoElse and the Switch nodes, tick by tick, and the
Switch matching rule (see core_trace)."""

import pytest

from core_trace import (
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
)

# ---------------------------------------------------------------------------
# Tick tables
# ---------------------------------------------------------------------------


BRANCHING_CASES = [
    # IfThenElse
    ("ite_then", "<IfThenElse><A/><B/><C/></IfThenElse>", {"A": "S", "B": "S"}, "S", "A B"),
    ("ite_else", "<IfThenElse><A/><B/><C/></IfThenElse>", {"A": "F", "C": "F"}, "F", "A C"),
    ("ite_no_else", "<IfThenElse><A/><B/></IfThenElse>", {"A": "F"}, "F", "A"),
    (
        "ite_condition_not_reticked",
        "<IfThenElse><A/><B/><C/></IfThenElse>",
        {"A": "S", "B": "RS"},
        "R S",
        "A B | B",
    ),
    (
        "ite_condition_running",
        "<IfThenElse><A/><B/><C/></IfThenElse>",
        {"A": "RS", "B": "S"},
        "R S",
        "A | A B",
    ),
    (
        "ite_branch_skipped",
        "<IfThenElse><A/><B/><C/></IfThenElse>",
        {"A": "S", "B": "K"},
        "K K",
        "A B | A B",
    ),
    (
        "ite_halt_clears_branch",
        guard("<IfThenElse><A/><B/><C/></IfThenElse>"),
        {"G": "SFS", "A": "S", "B": "RS"},
        "R F S",
        "G A B | G h:B | G A B",
    ),
    # WhileDoElse
    (
        "wde_condition_every_tick",
        "<WhileDoElse><A/><B/><C/></WhileDoElse>",
        {"A": "SS", "B": "RS"},
        "R S",
        "A B | A B",
    ),
    (
        "wde_do_to_else",
        "<WhileDoElse><A/><B/><C/></WhileDoElse>",
        {"A": "SF", "B": "R", "C": "S"},
        "R S",
        "A B | A h:B C",
    ),
    (
        "wde_else_to_do",
        "<WhileDoElse><A/><B/><C/></WhileDoElse>",
        {"A": "FS", "B": "S", "C": "R"},
        "R S",
        "A C | A h:C B",
    ),
    ("wde_two_children_false", "<WhileDoElse><A/><B/></WhileDoElse>", {"A": "F"}, "F", "A"),
    (
        "wde_two_children_stops_running_do",
        "<WhileDoElse><A/><B/></WhileDoElse>",
        {"A": "SF", "B": "R"},
        "R F",
        "A B | A h:B",
    ),
    (
        "wde_condition_running",
        "<WhileDoElse><A/><B/><C/></WhileDoElse>",
        {"A": "R"},
        "R R",
        "A | A",
    ),
    ("wde_do_skipped", "<WhileDoElse><A/><B/><C/></WhileDoElse>", {"A": "S", "B": "K"}, "K", "A B"),
]


@pytest.mark.parametrize(
    "body,scripts,want,events",
    [c[1:] for c in BRANCHING_CASES],
    ids=[c[0] for c in BRANCHING_CASES],
)
def test_branching(body, scripts, want, events):
    check(body, scripts, want, events)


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
# Switch
# ---------------------------------------------------------------------------


SWITCH2 = '<Switch2 variable="{v}" case_1="%s" case_2="%s"><A/><B/><C/></Switch2>'


SWITCH_CASES = [
    # (value of v or None for no entry, case_1, case_2, selected leaf)
    ("a", "a", "b", "A"),
    ("b", "a", "b", "B"),
    ("z", "a", "b", "C"),
    (None, "a", "b", "C"),
    ("1", "01", "b", "A"),
    ("1", "1.0", "b", "A"),
    (1, "1", "b", "A"),
    ("-0", "0", "b", "A"),
    ("1e2", "100", "b", "A"),
    ("1.00000001", "1", "b", "A"),
    ("1.001", "1", "b", "C"),
    ("abc", "ABC", "b", "C"),
    ("1", "1", "01", "A"),
    ("b", "{nothing}", "b", "B"),
    ("x", "{w}", "b", "A"),
]


@pytest.mark.parametrize("value,case1,case2,chosen", SWITCH_CASES)
def test_switch_selection(value, case1, case2, chosen):
    initial = {"w": "x"}
    if value is not None:
        initial["v"] = value
    got, events, _ = run_case(
        doc(SWITCH2 % (case1, case2)), {"A": "S", "B": "S", "C": "S"}, 1, initial=initial
    )
    assert got == [S]
    assert events == [[chosen]]


@pytest.mark.parametrize(
    "value,case1,chosen",
    [
        ("+1", "1", "C"),  # no leading '+'
        (" 1", "1", "C"),  # no spaces
        ("1", "1x", "C"),
        ("-1.5", "-1.50000001", "A"),
        ("1e-3", "0.001", "A"),
        ("1E2", "100", "A"),
        ("2147483648", "2147483648.0", "A"),  # beyond 32 bits: compared as decimals
        ("-", "-", "A"),  # equal texts always match
        ("nan", "nan", "A"),
        ("inf", "INF", "C"),
        ("0.5", ".5", "C"),  # digits needed before the point
        (2.0, "2", "A"),  # a blackboard value is made text first
        (True, "True", "A"),
        (True, "1", "C"),
    ],
)
def test_switch_matching(value, case1, chosen):
    got, events, _ = run_case(
        doc(SWITCH2 % (case1, "b")), {"A": "S", "B": "S", "C": "S"}, 1, initial={"v": value}
    )
    assert (got, events) == ([S], [[chosen]])


def test_switch_halts_remembered_child_before_ticking_new_one():
    got, events, h = run_case(
        doc(SWITCH2 % ("a", "b")),
        {"A": "R", "B": "S", "C": "S"},
        2,
        before={1: {"v": "b"}},
        initial={"v": "a"},
    )
    assert got == [R, S]
    assert events == parse_events("A | h:A B")


def test_switch_keeps_running_child_and_passes_skipped():
    got, events, h = run_case(
        doc(SWITCH2 % ("a", "b")),
        {"A": "RS", "B": "K", "C": "S"},
        3,
        before={2: {"v": "b"}},
        initial={"v": "a"},
    )
    assert got == [R, S, K]
    assert events == parse_events("A | A | B")


def test_switch_never_marks_itself():
    # unlike the other controls, a Switch whose child returns SKIPPED keeps
    # the status it had, here IDLE
    h = Harness({"A": "S", "B": "K", "C": "S"})
    h.build(doc(SWITCH2 % ("a", "b")))
    h.tree.SetRootBlackboardData("v", "b")
    assert h.tick() == K
    assert h.events == [["B"]]
    assert h.tree.rootNode().status() == I


def test_switch_skipped_child_forgets_remembered_one():
    h = Harness({"A": "R", "B": "K", "C": "S"})
    h.build(doc(SWITCH2 % ("a", "b")))
    h.tree.SetRootBlackboardData("v", "a")
    assert h.tick() == R
    h.tree.SetRootBlackboardData("v", "b")
    assert h.tick() == K
    h.tree.SetRootBlackboardData("v", "zzz")
    assert h.tick() == S
    # A is halted once, when B is selected; C completes and resets all
    assert h.events == parse_events("A | h:A B | C")


@pytest.mark.parametrize("n", [2, 3, 4, 5, 6])
def test_switch_n_default_child(n):
    cases = " ".join('case_%d="c%d"' % (i, i) for i in range(1, n + 1))
    leaves = "".join("<Step name='L%d'/>" % i for i in range(n + 1))
    scripts = {"L%d" % i: "S" for i in range(n + 1)}
    for value, chosen in (("nope", "L%d" % n), ("c%d" % n, "L%d" % (n - 1)), ("c1", "L0")):
        got, events, _ = run_case(
            doc('<Switch%d variable="{v}" %s>%s</Switch%d>' % (n, cases, leaves, n)),
            scripts,
            1,
            initial={"v": value},
        )
        assert (got, events) == ([S], [[chosen]])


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
# Tick errors
# ---------------------------------------------------------------------------


TICK_ERRORS = [
    (
        '<IfThenElse name="bad_i"><A/></IfThenElse>',
        {},
        ValueError,
        "IfThenElse 'bad_i': needs 2 or 3 children, has 1",
    ),
    (
        '<IfThenElse name="bad_i"><A/><B/><C/><D/></IfThenElse>',
        {},
        ValueError,
        "IfThenElse 'bad_i': needs 2 or 3 children, has 4",
    ),
    (
        '<WhileDoElse name="bad_w"><A/></WhileDoElse>',
        {},
        ValueError,
        "WhileDoElse 'bad_w': needs 2 or 3 children, has 1",
    ),
    (
        '<WhileDoElse name="bad_w"><A/><B/><C/><D/></WhileDoElse>',
        {},
        ValueError,
        "WhileDoElse 'bad_w': needs 2 or 3 children, has 4",
    ),
    (
        '<IfThenElse name="bad_i"><K/><B/></IfThenElse>',
        {},
        RuntimeError,
        "IfThenElse 'bad_i': the condition child 'K' returned SKIPPED",
    ),
    (
        '<WhileDoElse name="bad_w"><K/><B/><C/></WhileDoElse>',
        {},
        RuntimeError,
        "WhileDoElse 'bad_w': the condition child 'K' returned SKIPPED",
    ),
    (
        '<Switch2 name="bad_sw" variable="x" case_1="a" case_2="b"><A/><B/></Switch2>',
        {},
        ValueError,
        "Switch2 'bad_sw': needs 3 children (2 cases and a default), has 2",
    ),
    (
        '<Switch3 name="bad_sw" variable="x"><A/></Switch3>',
        {},
        ValueError,
        "Switch3 'bad_sw': needs 4 children (3 cases and a default), has 1",
    ),
]


@pytest.mark.parametrize("body,initial,exc,message", TICK_ERRORS, ids=tick_error_ids(TICK_ERRORS))
def test_tick_errors(body, initial, exc, message):
    check_tick_error(body, initial, exc, message)


def test_condition_skipped_error_halts_nothing():
    h = Harness({"A": "R", "B": "SK", "C": "R"})
    h.build(doc("<Parallel><A/><WhileDoElse><B/><C/></WhileDoElse></Parallel>"))
    assert h.tick() == R
    with pytest.raises(
        RuntimeError, match="^WhileDoElse 'WhileDoElse': the condition child 'B' returned SKIPPED$"
    ):
        h.tick()
    assert h.events[-1] == ["A", "B"]
    assert h.node("A").status() == R
    assert h.node("C").status() == R
