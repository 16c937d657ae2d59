"""Passes from the root within one tickOnce: a re-tick request dies with the
halt of the node that made it, and every finite tree returns. (Endless
loops the document asks for, which answer Ctrl-C and let other threads run,
are host programs of test_interpreter_exit.py.)"""

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from core_trace import LETTERS, doc
from veltrax.core import BehaviorTreeFactory, NodeStatus

# Far more passes than any generated tree needs; reaching it means tickOnce
# would not return.
PASS_LIMIT = 10_000


class Passes:
    """A leaf ticked once per pass from the root (the first child of a
    ReactiveSequence at the root): counts the passes of one tickOnce and
    stops an endless one with an error instead of a hang."""

    def __init__(self):
        self.count = 0

    def __call__(self, node):
        self.count += 1
        if self.count > PASS_LIMIT:
            raise AssertionError(f"tickOnce made more than {PASS_LIMIT} passes")
        return NodeStatus.SUCCESS


def scripted(node):
    """Answers its port `s` (status letters) in turn, starting again at the end."""
    calls = getattr(node, "calls", 0)
    node.calls = calls + 1
    script = node.getInputString("s")
    return LETTERS[script[calls % len(script)]]


def counted_tree(body):
    """(tree, passes): `body` under a root that counts the passes."""
    f = BehaviorTreeFactory()
    passes = Passes()
    f.registerSimpleAction("Pass", passes, [])
    f.registerSimpleAction("Scripted", scripted, [{"name": "s", "type": "str"}])
    tree = f.createTreeFromText(doc(f"<ReactiveSequence><Pass/>{body}</ReactiveSequence>"))
    return tree, passes


def test_a_halted_node_asks_for_no_more_passes():
    # Repeat yields after its first cycle, then Parallel completes and halts
    # it; KeepRunningUntilFailure answers RUNNING. One pass, then return.
    for inner in ("<AlwaysSuccess/>", '<Scripted s="S"/>'):
        tree, passes = counted_tree(
            '<KeepRunningUntilFailure><Parallel success_count="1" failure_count="1">'
            f'<Repeat num_cycles="3">{inner}</Repeat><AlwaysSuccess/>'
            "</Parallel></KeepRunningUntilFailure>"
        )
        for _ in range(3):
            passes.count = 0
            assert tree.tickOnce() is NodeStatus.RUNNING
            assert passes.count == 1


def test_a_yield_still_runs_the_next_pass():
    tree, passes = counted_tree('<Repeat num_cycles="3"><Scripted s="S"/></Repeat>')
    assert tree.tickOnce() is NodeStatus.SUCCESS
    assert passes.count == 3
    # Nested loops finish within one tickOnce: nothing is halted.
    tree, passes = counted_tree(
        '<Repeat num_cycles="2"><Repeat num_cycles="3"><AlwaysSuccess/></Repeat></Repeat>'
    )
    assert tree.tickOnce() is NodeStatus.SUCCESS


def test_a_restarted_child_that_halts_a_yielding_sibling_ends_the_tick():
    # The reactive parent restarts its first child (which asks for a pass)
    # and halts the second, whose passes were asked for earlier in the same
    # tickOnce: passing again would repeat that for ever. The tick ends, and
    # the next one goes on from there.
    tree, passes = counted_tree(
        '<ReactiveFallback><RetryUntilSuccessful num_attempts="2">'
        '<AlwaysFailure/></RetryUntilSuccessful><Repeat num_cycles="2">'
        "<AlwaysSuccess/></Repeat></ReactiveFallback>"
    )
    for _ in range(3):
        passes.count = 0
        assert tree.tickOnce() is NodeStatus.RUNNING
        assert passes.count <= 3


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
def test_finite_trees_always_return_from_tick_once(body):
    tree, passes = counted_tree(body)
    for _ in range(6):
        passes.count = 0
        try:
            tree.tickOnce()
        except (ValueError, RuntimeError):
            break  # a tick error the tree was built to make (a SKIPPED condition and the like)
