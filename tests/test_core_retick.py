"""Passes from the root within one tickOnce. A yield stays asked for,
whatever happens to its node later in the pass; a call returns RUNNING at
once after a pass that only repeats an earlier one, and after 10,000 passes
otherwise; the next call goes on from the tree's state. (Ctrl-C and other
threads during a long call are host programs of test_interpreter_exit.py.)"""

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from core_trace import LETTERS, PASS_LIMIT, Harness, Passes, check_passes, counted, doc
from veltrax.core import BehaviorTreeFactory, NodeStatus

# Yields once, then its Parallel completes and halts it; the root answers
# RUNNING.
HARDENING = (
    '<KeepRunningUntilFailure><Parallel success_count="1"><Repeat num_cycles="3">%s</Repeat>'
    "<AlwaysSuccess/></Parallel></KeepRunningUntilFailure>"
)
# Two finite yielders that restart each other.
REACTIVE_PAIR = (
    '<ReactiveSequence><Repeat num_cycles="2"><AlwaysSuccess/></Repeat>'
    '<Repeat num_cycles="2">%s</Repeat></ReactiveSequence>'
)


def parallel_over(yielder):
    """A Parallel that completes in the pass where `yielder` yields, and a
    leaf after it."""
    return (
        '<Sequence><Parallel success_count="1">%s<AlwaysSuccess/></Parallel><A/></Sequence>'
        % yielder
    )


def times(event, n):
    return " ".join([event] * n)


PASS_CASES = [
    # (id, body, scripts, statuses, events, passes of each call)
    ("repeat_yields", '<Repeat num_cycles="3"><A/></Repeat>', {"A": "S"}, "S", "A A A", [3]),
    (
        "nested_repeats",
        '<Repeat num_cycles="2"><Repeat num_cycles="3"><AlwaysSuccess/></Repeat></Repeat>',
        {},
        "S",
        "",
        [5],
    ),
    # A node that yielded and is halted in the same pass (its Parallel
    # completed) still has the call pass again.
    (
        "parallel_completes_over_repeat",
        parallel_over('<Repeat num_cycles="2"><AlwaysSuccess/></Repeat>'),
        {"A": "RS"},
        "S S",
        "A A | A",
        [2, 1],
    ),
    (
        "parallel_completes_over_async_sequence",
        parallel_over("<AsyncSequence><AlwaysSuccess/><AlwaysSuccess/></AsyncSequence>"),
        {"A": "RS"},
        "S S",
        "A A | A",
        [2, 1],
    ),
    (
        "parallel_completes_over_retry",
        parallel_over(
            '<RetryUntilSuccessful num_attempts="2"><AlwaysFailure/></RetryUntilSuccessful>'
        ),
        {"A": "RS"},
        "S S",
        "A A | A",
        [2, 1],
    ),
    # A reactive parent restarting an earlier child that yields does not end
    # the call: the second SequenceWithMemory keeps its position when halted,
    # and the passes carry it to its end.
    (
        "reactive_sequence_over_sequences_with_memory",
        "<ReactiveSequence><SequenceWithMemory><AlwaysSuccess/><AlwaysSuccess/>"
        "</SequenceWithMemory><SequenceWithMemory><A/><B/></SequenceWithMemory>"
        "</ReactiveSequence>",
        {"A": "S", "B": "S"},
        "S S",
        "A B | A B",
        [4, 4],
    ),
    # Trees that come back to the state of an earlier pass without ticking a
    # Python node: RUNNING after that pass. A call compares only its own
    # passes: each of the pair's calls, starting where the last one stopped,
    # passes three times.
    ("hardening_tree", HARDENING % "<AlwaysSuccess/>", {}, "R R", "|", [2, 2]),
    ("reactive_pair", REACTIVE_PAIR % "<AlwaysSuccess/>", {}, "R R R", "||", [3, 3, 3]),
    (
        "reactive_fallback_pair",
        '<ReactiveFallback><RetryUntilSuccessful num_attempts="2"><AlwaysFailure/>'
        '</RetryUntilSuccessful><Repeat num_cycles="2"><AlwaysSuccess/></Repeat>'
        "</ReactiveFallback>",
        {},
        "R R R",
        "||",
        [3, 3, 3],
    ),
    # A pass that ticked a Python node may be the one repeated ...
    (
        "repeat_of_a_pass_that_ticked_python",
        "<Sequence><A/>%s</Sequence>" % (HARDENING % "<AlwaysSuccess/>"),
        {"A": "S"},
        "R R",
        "A |",
        [2, 2],
    ),
    # ... but a pass never repeats one from before a Python tick: 10,000
    # passes, as for counts of -1 around a child that completes at once.
    (
        "hardening_tree_over_python_leaf",
        HARDENING % "<A/>",
        {"A": "S"},
        "R",
        times("A", 10_000),
        [10_000],
    ),
    (
        "reactive_pair_over_python_leaf",
        REACTIVE_PAIR % "<A/>",
        {"A": "S"},
        "R",
        times("A", 5_000),
        [10_000],
    ),
    (
        "repeat_forever",
        '<Repeat num_cycles="-1"><AlwaysSuccess/></Repeat>',
        {},
        "R R",
        "|",
        [10_000, 10_000],
    ),
    (
        "retry_forever",
        '<RetryUntilSuccessful num_attempts="-1"><AlwaysFailure/></RetryUntilSuccessful>',
        {},
        "R",
        "",
        [10_000],
    ),
    (
        "repeat_forever_over_python_leaf",
        '<Repeat num_cycles="-1"><A/></Repeat>',
        {"A": "S"},
        "R",
        times("A", 10_000),
        [10_000],
    ),
]


@pytest.mark.parametrize(
    "body,scripts,want,events,passes", [c[1:] for c in PASS_CASES], ids=[c[0] for c in PASS_CASES]
)
def test_passes(body, scripts, want, events, passes):
    check_passes(body, scripts, want, events, passes)


def test_a_call_that_stops_keeps_its_counts():
    # The first call stops after 10,000 cycles, and the count stays: with
    # num_cycles raised to 10,003, three more cycles complete the Repeat.
    check_passes(
        '<Repeat num_cycles="{n}"><AlwaysSuccess/></Repeat>',
        {},
        "R S",
        "|",
        [10_000, 3],
        before={0: {"n": -1}, 1: {"n": 10_003}},
    )


class Writer(Passes):
    """Counts the passes and, on each, stores ``value(count)`` in the entry
    ``w`` (through the tree, as a thread between passes might)."""

    def __init__(self, tree, value):
        super().__init__()
        self.tree = tree
        self.value = value

    def __str__(self):
        key = super().__str__()
        self.tree.SetRootBlackboardData("w", self.value(self.count))
        return key


@pytest.mark.parametrize(
    "value,passes",
    [(lambda n: "same", 2), (lambda n: n, PASS_LIMIT)],
    ids=["same_object", "new_object"],
)
def test_blackboards_are_part_of_a_repeated_pass(value, passes):
    # Storing the object an entry already holds changes nothing; storing
    # another one makes every pass new.
    tree = Harness().build(doc(counted(HARDENING % "<AlwaysSuccess/>")))
    writer = Writer(tree, value)
    tree.SetRootBlackboardData("passes", writer)
    tree.SetRootBlackboardData("w", "same")
    assert tree.tickOnce() is NodeStatus.RUNNING
    assert writer.count == passes


def scripted(node):
    """Answers its port `s` (status letters) in turn, starting again at the end."""
    calls = getattr(node, "calls", 0)
    node.calls = calls + 1
    script = node.getInputString("s")
    return LETTERS[script[calls % len(script)]]


# ------------------------------------------------------ random finite trees

LEAVES = st.one_of(
    st.sampled_from(["<AlwaysSuccess/>", "<AlwaysFailure/>"]),
    st.text(alphabet="SFRK", min_size=1, max_size=4).map(lambda s: f'<Scripted s="{s}"/>'),
)
COUNTS = st.integers(min_value=0, max_value=3)


def _element(tag, kids, **attrs):
    a = "".join(f' {k}="{v}"' for k, v in attrs.items())
    return f"<{tag}{a}>{''.join(kids)}</{tag}>"


def _grow(children):
    some = st.lists(children, min_size=1, max_size=3)
    two_or_three = st.lists(children, min_size=2, max_size=3)
    controls = st.tuples(
        st.sampled_from(
            [
                "Sequence",
                "Fallback",
                "SequenceWithMemory",
                "AsyncSequence",
                "AsyncFallback",
                "ReactiveSequence",
                "ReactiveFallback",
            ]
        ),
        some,
    ).map(lambda t: _element(t[0], t[1]))
    branching = st.tuples(
        st.sampled_from(["IfThenElse", "WhileDoElse", "TryCatch"]), two_or_three
    ).map(lambda t: _element(t[0], t[1]))
    parallel = some.flatmap(
        lambda kids: st.tuples(
            st.just(kids),
            st.sampled_from([-1] + list(range(1, len(kids) + 1))),
            st.sampled_from([-1] + list(range(1, len(kids) + 1))),
        )
    ).map(lambda t: _element("Parallel", t[0], success_count=t[1], failure_count=t[2]))
    parallel_all = some.flatmap(
        lambda kids: st.tuples(
            st.just(kids),
            st.integers(min_value=0, max_value=len(kids)),
        )
    ).map(lambda t: _element("ParallelAll", t[0], max_failures=t[1]))
    plain = st.tuples(
        st.sampled_from(
            ["Inverter", "ForceSuccess", "ForceFailure", "KeepRunningUntilFailure", "RunOnce"]
        ),
        children,
    ).map(lambda t: _element(t[0], [t[1]]))
    counting = st.tuples(
        st.sampled_from([("Repeat", "num_cycles"), ("RetryUntilSuccessful", "num_attempts")]),
        COUNTS,
        children,
    ).map(lambda t: _element(t[0][0], [t[2]], **{t[0][1]: t[1]}))
    return st.one_of(controls, branching, parallel, parallel_all, plain, counting)


TREES = st.recursive(LEAVES, _grow, max_leaves=12)


@pytest.mark.slow
@settings(
    max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow]
)
@given(TREES)
# Shapes where a node yields and is halted later in the same pass while the
# root stays RUNNING.
@example(
    '<KeepRunningUntilFailure><Parallel success_count="1" failure_count="1">'
    '<Repeat num_cycles="3"><AlwaysSuccess/></Repeat><AlwaysSuccess/>'
    "</Parallel></KeepRunningUntilFailure>"
)
@example(
    '<KeepRunningUntilFailure><Parallel success_count="-1" failure_count="1">'
    '<RetryUntilSuccessful num_attempts="2"><AlwaysFailure/></RetryUntilSuccessful>'
    "<AlwaysFailure/></Parallel></KeepRunningUntilFailure>"
)
@example(
    '<ReactiveSequence><Parallel success_count="1" failure_count="1">'
    "<AsyncSequence><AlwaysSuccess/><AlwaysSuccess/></AsyncSequence><AlwaysSuccess/>"
    '</Parallel><Scripted s="R"/></ReactiveSequence>'
)
# Shapes where a reactive parent restarts an earlier child that asks for
# passes, and halts the later child whose passes it had asked for.
@example(
    '<ReactiveFallback><RetryUntilSuccessful num_attempts="2"><AlwaysFailure/>'
    '</RetryUntilSuccessful><Repeat num_cycles="2"><AlwaysSuccess/></Repeat></ReactiveFallback>'
)
@example(
    '<ReactiveSequence><Repeat num_cycles="2"><AlwaysSuccess/></Repeat>'
    '<Repeat num_cycles="2"><AlwaysSuccess/></Repeat></ReactiveSequence>'
)
def test_every_tree_returns_from_tick_once(body):
    f = BehaviorTreeFactory()
    f.registerSimpleAction("Scripted", scripted, [{"name": "s", "type": "str"}])
    tree = f.createTreeFromText(doc(counted(body)))
    passes = Passes()  # raises beyond PASS_LIMIT passes in one call
    tree.SetRootBlackboardData("passes", passes)
    for _ in range(6):
        passes.count = 0
        try:
            tree.tickOnce()
        except (ValueError, RuntimeError):
            break  # a tick error the tree was built to make (a SKIPPED condition and the like)
