"""Sequence, Fallback and their reactive, asynchronous and with-memory forms,
tick by tick: root statuses and leaf tick/halt sequences (see core_trace)."""

import random

import pytest

from core_trace import LETTERS, SEQ3, F, Harness, K, R, S, check, doc, guard, parse_events, run_case

# ---------------------------------------------------------------------------
# Tick tables
# ---------------------------------------------------------------------------


SEQUENCE_CASES = [
    # Sequence
    ("seq_running_resumes_at_child", SEQ3, {"A": "S", "B": "RS", "C": "S"}, "R S", "A B | B C"),
    ("seq_failure_restarts", SEQ3, {"A": "S", "B": "FS", "C": "S"}, "F S", "A B | A B C"),
    ("seq_first_fails", SEQ3, {"A": "F"}, "F", "A"),
    ("seq_all_skipped", "<Sequence><A/><B/></Sequence>", {"A": "K", "B": "K"}, "K K", "A B | A B"),
    ("seq_some_skipped", "<Sequence><A/><B/></Sequence>", {"A": "K", "B": "S"}, "S", "A B"),
    # the skip count survives while the sequence is running
    (
        "seq_skip_count_kept_while_running",
        "<Sequence><A/><B/></Sequence>",
        {"A": "K", "B": "RK"},
        "R K",
        "A B | B h:B",
    ),
    (
        "seq_halts_running_child_on_guard_failure",
        guard("<Sequence><A/><B/></Sequence>"),
        {"G": "SF", "A": "S", "B": "R"},
        "R F",
        "G A B | G h:B",
    ),
    ("seq_no_yield", guard(SEQ3), {"G": "S", "A": "S", "B": "S", "C": "S"}, "S", "G A B C"),
    # AsyncSequence
    (
        "async_seq_plain",
        "<AsyncSequence><A/><B/></AsyncSequence>",
        {"A": "S", "B": "S"},
        "S",
        "A B",
    ),
    (
        "async_seq_yields",
        guard("<AsyncSequence><A/><B/><C/></AsyncSequence>"),
        {"G": "S", "A": "S", "B": "S", "C": "S"},
        "S",
        "G A G B G C",
    ),
    (
        "async_seq_no_yield_after_running_child",
        guard("<AsyncSequence><A/><B/></AsyncSequence>"),
        {"G": "S", "A": "RS", "B": "S"},
        "R S",
        "G A | G A B",
    ),
    (
        "async_seq_no_yield_after_last_child",
        guard("<AsyncSequence><A/></AsyncSequence>"),
        {"G": "S", "A": "S"},
        "S",
        "G A",
    ),
    (
        "async_seq_skip_does_not_yield",
        guard("<AsyncSequence><A/><B/></AsyncSequence>"),
        {"G": "S", "A": "K", "B": "S"},
        "S",
        "G A B",
    ),
    (
        "async_seq_failure",
        guard("<AsyncSequence><A/><B/></AsyncSequence>"),
        {"G": "S", "A": "S", "B": "F"},
        "F",
        "G A G B",
    ),
    # Fallback
    (
        "fb_running_resumes",
        "<Fallback><A/><B/><C/></Fallback>",
        {"A": "F", "B": "RS"},
        "R S",
        "A B | B",
    ),
    ("fb_all_fail", "<Fallback><A/><B/></Fallback>", {"A": "F", "B": "F"}, "F", "A B"),
    ("fb_first_succeeds", "<Fallback><A/><B/></Fallback>", {"A": "S"}, "S", "A"),
    ("fb_all_skipped", "<Fallback><A/><B/></Fallback>", {"A": "K", "B": "K"}, "K", "A B"),
    ("fb_skip_and_fail", "<Fallback><A/><B/></Fallback>", {"A": "K", "B": "F"}, "F", "A B"),
    (
        "fb_no_yield",
        guard("<Fallback><A/><B/></Fallback>"),
        {"G": "S", "A": "F", "B": "S"},
        "S",
        "G A B",
    ),
    (
        "async_fb_yields",
        guard("<AsyncFallback><A/><B/><C/></AsyncFallback>"),
        {"G": "S", "A": "F", "B": "F", "C": "S"},
        "S",
        "G A G B G C",
    ),
    (
        "async_fb_success_no_yield",
        guard("<AsyncFallback><A/><B/></AsyncFallback>"),
        {"G": "S", "A": "S"},
        "S",
        "G A",
    ),
    # SequenceWithMemory
    (
        "swm_resumes_at_failed_child",
        "<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>",
        {"A": "S", "B": "FS", "C": "S"},
        "F S",
        "A B | B C",
    ),
    (
        "swm_yields",
        guard("<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>"),
        {"G": "S", "A": "S", "B": "S", "C": "S"},
        "S",
        "G A G B G C",
    ),
    (
        "swm_guard_failure_keeps_position",
        guard("<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>"),
        {"G": "SFSS", "A": "S", "B": "S", "C": "S"},
        "F S",
        "G A G | G B G C",
    ),
    (
        "swm_halted_child_resumed",
        guard("<SequenceWithMemory><A/><B/></SequenceWithMemory>"),
        {"G": "SSFS", "A": "S", "B": "RS"},
        "R F S",
        "G A G B | G h:B | G B",
    ),
    (
        "swm_restarts_after_last_child",
        "<SequenceWithMemory><A/><B/></SequenceWithMemory>",
        {"A": "S", "B": "S"},
        "S S",
        "A B | A B",
    ),
    # ReactiveSequence
    (
        "rseq_reticks_earlier_children",
        "<ReactiveSequence><A/><B/><C/></ReactiveSequence>",
        {"A": "S", "B": "RRS", "C": "S"},
        "R R S",
        "A B | A B | A B C",
    ),
    (
        "rseq_failure_halts_running",
        "<ReactiveSequence><A/><B/></ReactiveSequence>",
        {"A": "SF", "B": "R"},
        "R F",
        "A B | A h:B",
    ),
    (
        "rseq_running_child_ticked_before_halting_others",
        "<ReactiveSequence><A/><B/></ReactiveSequence>",
        {"A": "SR", "B": "R"},
        "R R",
        "A B | A h:B",
    ),
    (
        "rseq_skipped_child_is_halted",
        "<ReactiveSequence><A/><B/></ReactiveSequence>",
        {"A": "RK", "B": "S"},
        "R S",
        "A | A h:A B",
    ),
    (
        "rseq_all_skipped",
        "<ReactiveSequence><A/><B/></ReactiveSequence>",
        {"A": "K", "B": "K"},
        "K",
        "A B",
    ),
    (
        "rseq_skip_and_success",
        "<ReactiveSequence><A/><B/></ReactiveSequence>",
        {"A": "K", "B": "S"},
        "S",
        "A B",
    ),
    # ReactiveFallback
    (
        "rfb_reticks",
        "<ReactiveFallback><A/><B/></ReactiveFallback>",
        {"A": "FF", "B": "RS"},
        "R S",
        "A B | A B",
    ),
    (
        "rfb_success_halts_running",
        "<ReactiveFallback><A/><B/></ReactiveFallback>",
        {"A": "FS", "B": "R"},
        "R S",
        "A B | A h:B",
    ),
    (
        "rfb_all_fail",
        "<ReactiveFallback><A/><B/></ReactiveFallback>",
        {"A": "F", "B": "F"},
        "F",
        "A B",
    ),
    (
        "rfb_all_skipped",
        "<ReactiveFallback><A/><B/></ReactiveFallback>",
        {"A": "K", "B": "K"},
        "K",
        "A B",
    ),
    (
        "rfb_skipped_child_is_halted",
        "<ReactiveFallback><A/><B/></ReactiveFallback>",
        {"A": "RK", "B": "F"},
        "R F",
        "A | A h:A B",
    ),
]


@pytest.mark.parametrize(
    "body,scripts,want,events", [c[1:] for c in SEQUENCE_CASES], ids=[c[0] for c in SEQUENCE_CASES]
)
def test_sequences(body, scripts, want, events):
    check(body, scripts, want, events)


# ---------------------------------------------------------------------------
# Skip counts and memory across ticks
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "body,scripts,want,events",
    [
        (
            "<SequenceWithMemory><A/><B/></SequenceWithMemory>",
            {"A": "K", "B": "RK"},
            [R, K],
            "A B | B h:B",
        ),
        # the count starts again in a new activation
        (
            "<SequenceWithMemory><A/><B/></SequenceWithMemory>",
            {"A": "KS", "B": "FK"},
            [F, S],
            "A B | B",
        ),
    ],
)
def test_skip_count_across_ticks(body, scripts, want, events):
    got, ev, _ = run_case(doc(body), scripts, len(want))
    assert (got, ev) == (want, parse_events(events))


def test_reset_keeps_sequence_with_memory_position():
    h = Harness({"A": "S", "B": "RS", "C": "S"})
    h.build(doc("<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>"))
    assert h.tick() == R
    h.reset()
    assert "h:B" in h.events[-1]
    assert h.tick() == S
    assert h.events[-1] == ["B", "C"]


# ---------------------------------------------------------------------------
# Nesting
# ---------------------------------------------------------------------------


def _random_body(rng, leaves, depth, top=True):
    """A random nest of the Sequence and Fallback families over scripted leaves (a control on top)."""
    if depth == 0 or (not top and leaves and rng.random() < 0.3):
        if leaves and rng.random() < 0.85:
            return "<%s/>" % leaves.pop()
        return rng.choice(["<AlwaysSuccess/>", "<AlwaysFailure/>"])
    kind = rng.choice(
        ["Sequence", "Fallback", "Sequence", "Fallback", "AsyncSequence", "AsyncFallback"]
    )
    kids = "".join(_random_body(rng, leaves, depth - 1, False) for _ in range(rng.randint(1, 3)))
    return "<%s>%s</%s>" % (kind, kids, kind)


@pytest.mark.parametrize("seed", range(60))
def test_nested_sequences_and_fallbacks_tick_alike_at_every_depth(seed):
    """A Sequence or Fallback runs the same whether it is the root or the child of another one
    (``<Sequence>X</Sequence>`` and ``<Fallback>X</Fallback>`` behave as X): the same results, the
    same exceptions, the same leaf ticks and halts and the same stored statuses, tick after tick."""
    rng = random.Random(seed)
    body = _random_body(rng, list("ABCDEFGH"), 3)
    scripts = {c: "".join(rng.choice("SSFFRRKX") for _ in range(6)) for c in "ABCDEFGH"}

    class Raising(Harness):
        def script(self, name, script):
            self.scripts[name] = [ValueError(name) if c == "X" else LETTERS[c] for c in script]
            self.positions[name] = 0

        def _next(self, name):
            result = super()._next(name)
            if isinstance(result, Exception):
                raise result
            return result

    def trace(xml):
        h = Raising(scripts)
        h.build(xml)
        out = []
        for _ in range(10):
            try:
                out.append(h.tick().name)
            except ValueError as e:
                out.append("raised %s" % e)
            out.append({name: nodes[0].status().name for name, nodes in sorted(h.nodes.items())})
        h.reset()
        out.append({name: nodes[0].status().name for name, nodes in sorted(h.nodes.items())})
        return out, h.events

    bare = trace(doc(body))
    assert trace(doc("<Sequence>%s</Sequence>" % body)) == bare, body
    assert trace(doc("<Fallback>%s</Fallback>" % body)) == bare, body


@pytest.mark.parametrize(
    "root, first, inner, want",
    [
        ("Sequence", "SUCCESS", "<Fallback><AlwaysFailure/><AlwaysSuccess/></Fallback>", "SUCCESS"),
        ("Fallback", "FAILURE", "<Sequence><AlwaysSuccess/><AlwaysFailure/></Sequence>", "FAILURE"),
    ],
)
def test_constant_children_are_idle_after_their_parent_ticks(root, first, inner, want):
    # The first leaf ticks a constant leaf of the inner node by hand (so its
    # status is no longer IDLE); the inner node's tick still leaves both its
    # children IDLE, as the last leaf sees.
    from veltrax.core import BehaviorTreeFactory, NodeStatus

    seen = []

    def by_hand(node):
        tree.nodes()[3].tick()
        return getattr(NodeStatus, first)

    def look(node):
        seen.append([n.status().name for n in tree.nodes()[2:5]])
        return NodeStatus.SUCCESS

    factory = BehaviorTreeFactory()
    factory.registerSimpleAction("ByHand", by_hand, [])
    factory.registerSimpleAction("Look", look, [])
    tree = factory.createTreeFromText(doc(f"<{root}><ByHand/>{inner}<Look/></{root}>"))
    for _ in range(2):
        assert tree.tickOnce() == NodeStatus.SUCCESS
    assert seen == [[want, "IDLE", "IDLE"]] * 2
    assert [n.status().name for n in tree.nodes()] == ["IDLE"] * 6
