"""Built-in nodes tick by tick: root statuses and leaf tick/halt sequences.

Each table row is (xml body, leaf scripts, root status per tickOnce, leaf
events per tickOnce). Leaves ``A`` ... ``H`` are scripted class nodes that
record ``NAME`` when ticked and ``h:NAME`` when halted (see core_trace).
"""

import time

import pytest

from core_trace import (
    F,
    I,
    K,
    R,
    S,
    Harness,
    doc,
    guard,
    letters,
    parse_events,
    run_case,
    statuses,
)
from veltrax.core import BehaviorTreeFactory, registerNodeType


def check(body, scripts, expected_statuses, expected_events, extra="", before=None, initial=None):
    want = statuses(expected_statuses)
    got, events, h = run_case(doc(body, extra), scripts, len(want), before, initial)
    assert (letters(got), events) == (letters(want), parse_events(expected_events))
    return h


# ---------------------------------------------------------------------------
# Controls
# ---------------------------------------------------------------------------

SEQ3 = "<Sequence><A/><B/><C/></Sequence>"

CONTROL_CASES = [
    # Sequence
    ("seq_running_resumes_at_child", SEQ3, {"A": "S", "B": "RS", "C": "S"}, "R S", "A B | B C"),
    ("seq_failure_restarts", SEQ3, {"A": "S", "B": "FS", "C": "S"}, "F S", "A B | A B C"),
    ("seq_first_fails", SEQ3, {"A": "F"}, "F", "A"),
    ("seq_all_skipped", "<Sequence><A/><B/></Sequence>", {"A": "K", "B": "K"}, "K K", "A B | A B"),
    ("seq_some_skipped", "<Sequence><A/><B/></Sequence>", {"A": "K", "B": "S"}, "S", "A B"),
    # the skip count survives while the sequence is running
    ("seq_skip_count_kept_while_running", "<Sequence><A/><B/></Sequence>",
     {"A": "K", "B": "RK"}, "R K", "A B | B h:B"),
    ("seq_halts_running_child_on_guard_failure",
     guard("<Sequence><A/><B/></Sequence>"), {"G": "SF", "A": "S", "B": "R"},
     "R F", "G A B | G h:B"),
    ("seq_no_yield", guard(SEQ3), {"G": "S", "A": "S", "B": "S", "C": "S"}, "S", "G A B C"),
    # AsyncSequence
    ("async_seq_plain", "<AsyncSequence><A/><B/></AsyncSequence>", {"A": "S", "B": "S"}, "S", "A B"),
    ("async_seq_yields", guard("<AsyncSequence><A/><B/><C/></AsyncSequence>"),
     {"G": "S", "A": "S", "B": "S", "C": "S"}, "S", "G A G B G C"),
    ("async_seq_no_yield_after_running_child",
     guard("<AsyncSequence><A/><B/></AsyncSequence>"),
     {"G": "S", "A": "RS", "B": "S"}, "R S", "G A | G A B"),
    ("async_seq_no_yield_after_last_child",
     guard("<AsyncSequence><A/></AsyncSequence>"), {"G": "S", "A": "S"}, "S", "G A"),
    ("async_seq_skip_does_not_yield",
     guard("<AsyncSequence><A/><B/></AsyncSequence>"), {"G": "S", "A": "K", "B": "S"}, "S", "G A B"),
    ("async_seq_failure", guard("<AsyncSequence><A/><B/></AsyncSequence>"),
     {"G": "S", "A": "S", "B": "F"}, "F", "G A G B"),
    # Fallback
    ("fb_running_resumes", "<Fallback><A/><B/><C/></Fallback>", {"A": "F", "B": "RS"}, "R S", "A B | B"),
    ("fb_all_fail", "<Fallback><A/><B/></Fallback>", {"A": "F", "B": "F"}, "F", "A B"),
    ("fb_first_succeeds", "<Fallback><A/><B/></Fallback>", {"A": "S"}, "S", "A"),
    ("fb_all_skipped", "<Fallback><A/><B/></Fallback>", {"A": "K", "B": "K"}, "K", "A B"),
    ("fb_skip_and_fail", "<Fallback><A/><B/></Fallback>", {"A": "K", "B": "F"}, "F", "A B"),
    ("fb_no_yield", guard("<Fallback><A/><B/></Fallback>"), {"G": "S", "A": "F", "B": "S"}, "S", "G A B"),
    ("async_fb_yields", guard("<AsyncFallback><A/><B/><C/></AsyncFallback>"),
     {"G": "S", "A": "F", "B": "F", "C": "S"}, "S", "G A G B G C"),
    ("async_fb_success_no_yield", guard("<AsyncFallback><A/><B/></AsyncFallback>"),
     {"G": "S", "A": "S"}, "S", "G A"),
    # SequenceWithMemory
    ("swm_resumes_at_failed_child", "<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>",
     {"A": "S", "B": "FS", "C": "S"}, "F S", "A B | B C"),
    ("swm_yields", guard("<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>"),
     {"G": "S", "A": "S", "B": "S", "C": "S"}, "S", "G A G B G C"),
    ("swm_guard_failure_keeps_position",
     guard("<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>"),
     {"G": "SFSS", "A": "S", "B": "S", "C": "S"}, "F S", "G A G | G B G C"),
    ("swm_halted_child_resumed",
     guard("<SequenceWithMemory><A/><B/></SequenceWithMemory>"),
     {"G": "SSFS", "A": "S", "B": "RS"}, "R F S", "G A G B | G h:B | G B"),
    ("swm_restarts_after_last_child", "<SequenceWithMemory><A/><B/></SequenceWithMemory>",
     {"A": "S", "B": "S"}, "S S", "A B | A B"),
    # ReactiveSequence
    ("rseq_reticks_earlier_children", "<ReactiveSequence><A/><B/><C/></ReactiveSequence>",
     {"A": "S", "B": "RRS", "C": "S"}, "R R S", "A B | A B | A B C"),
    ("rseq_failure_halts_running", "<ReactiveSequence><A/><B/></ReactiveSequence>",
     {"A": "SF", "B": "R"}, "R F", "A B | A h:B"),
    ("rseq_running_child_ticked_before_halting_others",
     "<ReactiveSequence><A/><B/></ReactiveSequence>", {"A": "SR", "B": "R"}, "R R", "A B | A h:B"),
    ("rseq_skipped_child_is_halted", "<ReactiveSequence><A/><B/></ReactiveSequence>",
     {"A": "RK", "B": "S"}, "R S", "A | A h:A B"),
    ("rseq_all_skipped", "<ReactiveSequence><A/><B/></ReactiveSequence>", {"A": "K", "B": "K"}, "K", "A B"),
    ("rseq_skip_and_success", "<ReactiveSequence><A/><B/></ReactiveSequence>",
     {"A": "K", "B": "S"}, "S", "A B"),
    # ReactiveFallback
    ("rfb_reticks", "<ReactiveFallback><A/><B/></ReactiveFallback>", {"A": "FF", "B": "RS"}, "R S", "A B | A B"),
    ("rfb_success_halts_running", "<ReactiveFallback><A/><B/></ReactiveFallback>",
     {"A": "FS", "B": "R"}, "R S", "A B | A h:B"),
    ("rfb_all_fail", "<ReactiveFallback><A/><B/></ReactiveFallback>", {"A": "F", "B": "F"}, "F", "A B"),
    ("rfb_all_skipped", "<ReactiveFallback><A/><B/></ReactiveFallback>", {"A": "K", "B": "K"}, "K", "A B"),
    ("rfb_skipped_child_is_halted", "<ReactiveFallback><A/><B/></ReactiveFallback>",
     {"A": "RK", "B": "F"}, "R F", "A | A h:A B"),
    # Parallel
    ("par_all_succeed", "<Parallel><A/><B/></Parallel>", {"A": "S", "B": "RS"}, "R S", "A B | B"),
    ("par_completed_not_reticked", "<Parallel><A/><B/></Parallel>", {"A": "S", "B": "RRS"},
     "R R S", "A B | B | B"),
    ("par_failure_halts_running", "<Parallel><A/><B/></Parallel>", {"A": "R", "B": "F"}, "F", "A B h:A"),
    ("par_success_count_1", '<Parallel success_count="1"><A/><B/><C/></Parallel>',
     {"A": "R", "B": "S", "C": "S"}, "S", "A B h:A"),
    ("par_failure_count_reached", '<Parallel success_count="1" failure_count="2"><A/><B/><C/></Parallel>',
     {"A": "F", "B": "F", "C": "S"}, "F", "A B"),
    ("par_failure_count_not_reached",
     '<Parallel success_count="2" failure_count="2"><A/><B/><C/></Parallel>',
     {"A": "F", "B": "RS", "C": "S"}, "R S", "A B C | B"),
    ("par_success_out_of_reach", '<Parallel success_count="3" failure_count="3"><A/><B/><C/></Parallel>',
     {"A": "F"}, "F", "A"),
    ("par_negative_success_count", '<Parallel success_count="-2"><A/><B/><C/></Parallel>',
     {"A": "S", "B": "R", "C": "S"}, "S", "A B C h:B"),
    ("par_skipped_count_towards_all", "<Parallel><A/><B/></Parallel>", {"A": "S", "B": "K"}, "S", "A B"),
    ("par_all_skipped_default_counts", "<Parallel><A/><B/></Parallel>", {"A": "K", "B": "K"}, "S", "A B"),
    ("par_all_skipped_fixed_count", '<Parallel success_count="2"><A/><B/></Parallel>',
     {"A": "K", "B": "K"}, "K K", "A B | A B"),
    ("par_skipped_ticked_again", '<Parallel success_count="2"><A/><B/></Parallel>',
     {"A": "KS", "B": "S"}, "R S", "A B | A"),
    ("par_zero_success_count", '<Parallel success_count="0"><A/><B/></Parallel>',
     {"A": "R"}, "S", "A h:A"),
    ("par_halt_clears_bookkeeping", guard("<Parallel><A/><B/></Parallel>"),
     {"G": "SFS", "A": "S", "B": "RS"}, "R F S", "G A B | G h:B | G A B"),
    ("par_halt_depth_first_in_child_order",
     guard("<Parallel><Sequence><C/><A/></Sequence><Inverter><B/></Inverter><D/></Parallel>"),
     {"G": "SF", "C": "S", "A": "R", "B": "R", "D": "S"}, "R F", "G C A B D | G h:A h:B"),
    # ParallelAll
    ("pall_waits_for_all", "<ParallelAll><A/><B/></ParallelAll>", {"A": "S", "B": "RF"}, "R F", "A B | B"),
    ("pall_no_early_exit", "<ParallelAll><A/><B/></ParallelAll>", {"A": "F", "B": "RS"}, "R F", "A B | B"),
    ("pall_max_failures_2", '<ParallelAll max_failures="2"><A/><B/></ParallelAll>',
     {"A": "F", "B": "S"}, "S", "A B"),
    ("pall_all_skipped", "<ParallelAll><A/><B/></ParallelAll>", {"A": "K", "B": "K"}, "K K", "A B | A B"),
    ("pall_skip_and_success", "<ParallelAll><A/><B/></ParallelAll>", {"A": "K", "B": "S"}, "S", "A B"),
    ("pall_zero_max_failures", '<ParallelAll max_failures="0"><A/></ParallelAll>', {"A": "S"}, "F", "A"),
    ("pall_negative_max_failures", '<ParallelAll max_failures="-1"><A/><B/></ParallelAll>',
     {"A": "F", "B": "S"}, "S", "A B"),
    ("pall_negative_max_failures_all_fail", '<ParallelAll max_failures="-1"><A/><B/></ParallelAll>',
     {"A": "F", "B": "F"}, "F", "A B"),
    ("pall_halt_clears_bookkeeping", guard("<ParallelAll><A/><B/></ParallelAll>"),
     {"G": "SFS", "A": "S", "B": "RS"}, "R F S", "G A B | G h:B | G A B"),
    # IfThenElse
    ("ite_then", "<IfThenElse><A/><B/><C/></IfThenElse>", {"A": "S", "B": "S"}, "S", "A B"),
    ("ite_else", "<IfThenElse><A/><B/><C/></IfThenElse>", {"A": "F", "C": "F"}, "F", "A C"),
    ("ite_no_else", "<IfThenElse><A/><B/></IfThenElse>", {"A": "F"}, "F", "A"),
    ("ite_condition_not_reticked", "<IfThenElse><A/><B/><C/></IfThenElse>",
     {"A": "S", "B": "RS"}, "R S", "A B | B"),
    ("ite_condition_running", "<IfThenElse><A/><B/><C/></IfThenElse>", {"A": "RS", "B": "S"}, "R S", "A | A B"),
    ("ite_branch_skipped", "<IfThenElse><A/><B/><C/></IfThenElse>", {"A": "S", "B": "K"}, "K K", "A B | A B"),
    ("ite_halt_clears_branch", guard("<IfThenElse><A/><B/><C/></IfThenElse>"),
     {"G": "SFS", "A": "S", "B": "RS"}, "R F S", "G A B | G h:B | G A B"),
    # WhileDoElse
    ("wde_condition_every_tick", "<WhileDoElse><A/><B/><C/></WhileDoElse>",
     {"A": "SS", "B": "RS"}, "R S", "A B | A B"),
    ("wde_do_to_else", "<WhileDoElse><A/><B/><C/></WhileDoElse>",
     {"A": "SF", "B": "R", "C": "S"}, "R S", "A B | A h:B C"),
    ("wde_else_to_do", "<WhileDoElse><A/><B/><C/></WhileDoElse>",
     {"A": "FS", "B": "S", "C": "R"}, "R S", "A C | A h:C B"),
    ("wde_two_children_false", "<WhileDoElse><A/><B/></WhileDoElse>", {"A": "F"}, "F", "A"),
    ("wde_two_children_stops_running_do", "<WhileDoElse><A/><B/></WhileDoElse>",
     {"A": "SF", "B": "R"}, "R F", "A B | A h:B"),
    ("wde_condition_running", "<WhileDoElse><A/><B/><C/></WhileDoElse>", {"A": "R"}, "R R", "A | A"),
    ("wde_do_skipped", "<WhileDoElse><A/><B/><C/></WhileDoElse>", {"A": "S", "B": "K"}, "K", "A B"),
    # TryCatch
    ("tc_try_succeeds", "<TryCatch><A/><B/><C/></TryCatch>", {"A": "S", "B": "S"}, "S", "A B"),
    ("tc_catch_runs_in_same_tick", "<TryCatch><A/><B/><C/></TryCatch>",
     {"A": "S", "B": "F", "C": "S"}, "F", "A B C"),
    ("tc_catch_running", "<TryCatch><A/><B/><C/></TryCatch>",
     {"A": "S", "B": "F", "C": "RS"}, "R F", "A B C | C"),
    ("tc_catch_fails", "<TryCatch><A/><C/></TryCatch>", {"A": "F", "C": "F"}, "F", "A C"),
    ("tc_catch_skipped", "<TryCatch><A/><C/></TryCatch>", {"A": "F", "C": "K"}, "F", "A C"),
    ("tc_try_running", "<TryCatch><A/><B/><C/></TryCatch>", {"A": "RS", "B": "S"}, "R S", "A | A B"),
    ("tc_all_skipped", "<TryCatch><A/><B/><C/></TryCatch>", {"A": "K", "B": "K"}, "K", "A B"),
    ("tc_catch_on_halt", guard('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'),
     {"G": "SF", "A": "R", "C": "R"}, "R F", "G A | G h:A C h:C"),
    ("tc_catch_on_halt_catch_completes", guard('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'),
     {"G": "SF", "A": "R", "C": "S"}, "R F", "G A | G h:A C"),
    ("tc_no_catch_on_halt", guard("<TryCatch><A/><C/></TryCatch>"),
     {"G": "SF", "A": "R", "C": "S"}, "R F", "G A | G h:A"),
    ("tc_catch_on_halt_in_catch_mode", guard('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'),
     {"G": "SF", "A": "F", "C": "R"}, "R F", "G A C | G h:C"),
    ("tc_catch_on_halt_unreadable_is_false",
     guard('<TryCatch catch_on_halt="{nothing}"><A/><C/></TryCatch>'),
     {"G": "SF", "A": "R", "C": "S"}, "R F", "G A | G h:A"),
]


@pytest.mark.parametrize(
    "body,scripts,want,events", [c[1:] for c in CONTROL_CASES], ids=[c[0] for c in CONTROL_CASES]
)
def test_controls(body, scripts, want, events):
    check(body, scripts, want, events)


# ---------------------------------------------------------------------------
# Decorators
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
    ("keep_running_reticks", "<KeepRunningUntilFailure><A/></KeepRunningUntilFailure>",
     {"A": "SSF"}, "R R F", "A | A | A"),
    # Repeat
    ("repeat_3", '<Repeat num_cycles="3"><A/></Repeat>', {"A": "S"}, "S", "A A A"),
    ("repeat_yields", guard('<Repeat num_cycles="3"><A/></Repeat>'), {"G": "S", "A": "S"},
     "S", "G A G A G A"),
    ("repeat_no_yield_after_running_child", guard('<Repeat num_cycles="3"><A/></Repeat>'),
     {"G": "S", "A": "RSS"}, "R S", "G A | G A A G A"),
    ("repeat_running", '<Repeat num_cycles="3"><A/></Repeat>', {"A": "SRSS"}, "R S", "A A | A A"),
    ("repeat_failure_restarts_count", '<Repeat num_cycles="3"><A/></Repeat>',
     {"A": "SFSSS"}, "F S", "A A | A A A"),
    ("repeat_skip_keeps_count", '<Repeat num_cycles="3"><A/></Repeat>', {"A": "SKSS"}, "K S", "A A | A A"),
    ("repeat_zero", '<Repeat num_cycles="0"><A/></Repeat>', {"A": "S"}, "S", ""),
    ("repeat_negative", '<Repeat num_cycles="-3"><A/></Repeat>', {"A": "S"}, "S", ""),
    ("repeat_forever_until_failure", '<Repeat num_cycles="-1"><A/></Repeat>', {"A": "SSSF"}, "F", "A A A A"),
    ("repeat_count_from_text_entry", '<Repeat num_cycles="{n}"><A/></Repeat>', {"A": "S"}, "S", "A A"),
    # A Repeat that returned SKIPPED stays RUNNING; when its parent resets
    # its children it is halted and its count starts again.
    ("repeat_skipped_then_halted_by_parent",
     '<Sequence><Repeat num_cycles="3"><A/></Repeat><B/></Sequence>',
     {"A": "SKSSS", "B": "FS"}, "F S", "A A B | A A A B"),
    # RetryUntilSuccessful
    ("retry_until_success", '<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>',
     {"A": "FFS"}, "S", "A A A"),
    ("retry_exhausted", '<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>',
     {"A": "F"}, "F", "A A A"),
    ("retry_zero", '<RetryUntilSuccessful num_attempts="0"><A/></RetryUntilSuccessful>', {"A": "S"}, "F", ""),
    ("retry_yields", guard('<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>'),
     {"G": "S", "A": "FFS"}, "S", "G A G A G A"),
    ("retry_running", '<RetryUntilSuccessful num_attempts="3"><A/></RetryUntilSuccessful>',
     {"A": "FRFS"}, "R S", "A A | A A"),
    ("retry_skip_keeps_attempts", '<RetryUntilSuccessful num_attempts="2"><A/></RetryUntilSuccessful>',
     {"A": "FKF"}, "K F", "A A | A"),
    ("retry_forever", '<RetryUntilSuccessful num_attempts="-1"><A/></RetryUntilSuccessful>',
     {"A": "FFFS"}, "S", "A A A A"),
    ("retry_halt_clears_attempts",
     guard('<RetryUntilSuccessful num_attempts="2"><A/></RetryUntilSuccessful>'),
     {"G": "SSFS", "A": "FRFF"}, "R F F", "G A G A | G h:A | G A G A"),
    # RunOnce
    ("runonce_then_skip", "<RunOnce><A/></RunOnce>", {"A": "S"}, "S K K", "A | |"),
    ("runonce_keeps_result", '<RunOnce then_skip="false"><A/></RunOnce>', {"A": "F"}, "F F F", "A | |"),
    ("runonce_running_child", "<RunOnce><A/></RunOnce>", {"A": "RS"}, "R S K", "A | A |"),
    ("runonce_unreadable_then_skip_is_true", '<RunOnce then_skip="{nothing}"><A/></RunOnce>',
     {"A": "S"}, "S K", "A |"),
    ("runonce_halted_child_ticked_again", guard("<RunOnce><A/></RunOnce>"),
     {"G": "SFSS", "A": "RSS"}, "R F S S", "G A | G h:A | G A | G"),
    ("runonce_in_sequence", "<Sequence><RunOnce><A/></RunOnce><B/></Sequence>",
     {"A": "S", "B": "S"}, "S S", "A B | B"),
    # SubTree as a node
    ("subtree_passes_status", '<SubTree ID="Sub"/>', {"A": "RS", "B": "F"}, "R F", "A | A B"),
    ("subtree_passes_skipped", '<SubTree ID="Sub"/>', {"A": "K", "B": "K"}, "K", "A B"),
    ("subtree_halted", guard('<SubTree ID="Sub"/>'), {"G": "SF", "A": "R"}, "R F", "G A | G h:A"),
]

SUB = '<BehaviorTree ID="Sub"><Sequence><A/><B/></Sequence></BehaviorTree>'


@pytest.mark.parametrize(
    "body,scripts,want,events", [c[1:] for c in DECORATOR_CASES], ids=[c[0] for c in DECORATOR_CASES]
)
def test_decorators(body, scripts, want, events):
    check(body, scripts, want, events, extra=SUB, initial={"n": " 2 "})


def test_completed_children_reset_by_decorator_but_not_by_running_sequence():
    h = Harness({"A": "S", "B": "R", "C": "F"})
    h.build(doc("<Sequence><A/><Inverter><C/></Inverter><B/></Sequence>"))
    assert h.tick() == R
    # Sequence keeps its completed children until it completes; the
    # decorator has reset its completed child
    assert h.node("A").status() == S
    assert h.node("C").status() == I
    assert h.node("B").status() == R
    assert h.tree.rootNode().status() == R


def test_skipped_leaf_keeps_its_status():
    h = Harness({"A": "RK", "B": "R"})
    h.build(doc("<Sequence><Step name='A'/><Step name='B'/></Sequence>"))
    assert h.tick() == R
    assert h.node("A").status() == R
    # A returns SKIPPED: nothing is stored for it, the sequence moves on
    assert h.tick() == R
    assert h.events == [["A"], ["A", "B"]]
    assert h.node("A").status() == R
    assert h.node("B").status() == R


def test_simple_action_sees_previous_status_during_its_tick():
    seen = []
    script = iter([R, R, S])

    def tick(node):
        seen.append(node.status())
        return next(script)

    f = BehaviorTreeFactory()
    f.registerSimpleAction("Watch", tick, [])
    tree = f.createTreeFromText(doc("<Sequence><Watch/></Sequence>"))
    assert [tree.tickOnce() for _ in range(3)] == [R, R, S]
    assert seen == [I, R, R]


def test_root_reset_after_completion_only_root_status():
    h = Harness({"A": "S"})
    h.build(doc("<Sequence><A/></Sequence>"))
    assert h.tick() == S
    assert h.tree.rootNode().status() == I
    assert not h.tree.isRunning()


def test_skipped_root_is_returned_and_not_running():
    h = Harness({"A": "K"})
    h.build(doc("<Sequence><A/></Sequence>"))
    assert h.tick() == K
    assert not h.tree.isRunning()
    # a control that ticked a child and returned SKIPPED stays RUNNING
    assert h.tree.rootNode().status() == R


# ---------------------------------------------------------------------------
# Parallel thresholds read on every tick
# ---------------------------------------------------------------------------

def test_parallel_checks_after_child_passed_over():
    # success threshold lowered between ticks: the test after child 0 (already
    # completed, not ticked) ends the node before child 1 is ticked
    got, events, _ = run_case(
        doc('<Parallel success_count="{sc}"><A/><B/></Parallel>'),
        {"A": "S", "B": "R"}, 2, before={1: {"sc": 1}}, initial={"sc": 2},
    )
    assert got == [R, S]
    assert events == parse_events("A B | h:B")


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


def test_switch_halts_remembered_child_before_ticking_new_one():
    got, events, h = run_case(
        doc(SWITCH2 % ("a", "b")), {"A": "R", "B": "S", "C": "S"}, 2,
        before={1: {"v": "b"}}, initial={"v": "a"},
    )
    assert got == [R, S]
    assert events == parse_events("A | h:A B")


def test_switch_keeps_running_child_and_passes_skipped():
    got, events, h = run_case(
        doc(SWITCH2 % ("a", "b")), {"A": "RS", "B": "K", "C": "S"}, 3,
        before={2: {"v": "b"}}, initial={"v": "a"},
    )
    assert got == [R, S, K]
    assert events == parse_events("A | A | B")


@pytest.mark.parametrize("n", [2, 3, 4, 5, 6])
def test_switch_n_default_child(n):
    cases = " ".join('case_%d="c%d"' % (i, i) for i in range(1, n + 1))
    leaves = "".join("<Step name='L%d'/>" % i for i in range(n + 1))
    scripts = {"L%d" % i: "S" for i in range(n + 1)}
    for value, chosen in (("nope", "L%d" % n), ("c%d" % n, "L%d" % (n - 1)), ("c1", "L0")):
        got, events, _ = run_case(
            doc('<Switch%d variable="{v}" %s>%s</Switch%d>' % (n, cases, leaves, n)),
            scripts, 1, initial={"v": value},
        )
        assert (got, events) == ([S], [[chosen]])


# ---------------------------------------------------------------------------
# Time-based nodes (no thresholds: only orderings that hold under load)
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
        {"G": "S", "A": "S"}, 1,
    )
    assert (got, events) == ([S], parse_events("G A G A"))


@pytest.mark.parametrize(
    "msec,first", [("0", S), ("10000", R)]
)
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


def test_timeout_limit_fixed_at_activation():
    h = Harness({"A": "R"})
    h.build(doc('<Timeout msec="{m}"><A/></Timeout>'))
    h.tree.SetRootBlackboardData("m", 10000)
    assert h.tick() == R
    h.tree.SetRootBlackboardData("m", 1)
    time.sleep(0.05)
    assert h.tick() == R
    assert h.events == parse_events("A | A")


# ---------------------------------------------------------------------------
# Python class nodes with children
# ---------------------------------------------------------------------------

class _FirstOf:
    """A class node: ticks every child, reports child 0 once it completes."""

    log = None

    def __init__(self, tree_node, children):
        self.node = tree_node
        self.children = children

    @classmethod
    def _from_tree(cls, tree_node, children):
        return cls(tree_node, children)

    def __call__(self, tree_node):
        assert tree_node is self.node
        results = [c.tick() for c in self.children]
        return results[0] if results[0] in (S, F) else R

    def halt(self):
        self.log("h:" + self.node.name())


def _with_first_of(h):
    _FirstOf.log = h._record
    registerNodeType(h.factory, "FirstOf", _FirstOf)


def test_class_node_completion_halts_running_children():
    h = Harness({"A": "RS", "B": "R"})
    _with_first_of(h)
    h.build(doc("<FirstOf><A/><B/></FirstOf>"))
    assert h.run(2) == [R, S]
    assert h.events == parse_events("A B | A B h:B")


def test_class_node_halt_then_children():
    h = Harness({"G": "SF", "A": "R", "B": "R"})
    _with_first_of(h)
    h.build(doc(guard("<FirstOf><A/><B/></FirstOf>")))
    assert h.run(2) == [R, F]
    # its own halt first, then its running children in order
    assert h.events == parse_events("G A B | G h:FirstOf h:A h:B")


def test_class_node_children_are_tree_nodes_built_first():
    order = []

    class Probe:
        @classmethod
        def _from_tree(cls, tree_node, children):
            order.append((tree_node.name(), [c.name() for c in children]))
            return lambda node: S

    f = BehaviorTreeFactory()
    registerNodeType(f, "Probe", Probe)
    f.createTreeFromText(doc(
        "<Probe name='top'><Probe name='x'/><Inverter><Probe name='y'/></Inverter></Probe>"
    ))
    assert order == [("x", []), ("y", []), ("top", ["x", "Inverter"])]


# ---------------------------------------------------------------------------
# Reset of the tree
# ---------------------------------------------------------------------------

def _ticks(events):
    return [e for e in events if not e.startswith("h:")]


def test_reset_halts_running_and_returns_everything_to_idle():
    h = Harness({"A": "S", "B": "R"})
    h.build(doc("<Sequence><A/><Inverter><B/></Inverter></Sequence>"))
    h.tree.SetRootBlackboardData("kept", 1)
    assert h.tick() == R
    assert h.tree.isRunning()
    h.reset()
    assert "h:B" in h.events[-1] and _ticks(h.events[-1]) == []
    assert not h.tree.isRunning()
    assert h.tree.rootNode().status() == I
    assert h.node("A").status() == I and h.node("B").status() == I
    assert h.tree.GetRootBlackboardData("kept") == 1
    # starts again from the first child
    h.script("B", "S")
    assert h.tick() == F
    assert h.events[-1] == ["A", "B"]


def test_reset_keeps_sequence_with_memory_position():
    h = Harness({"A": "S", "B": "RS", "C": "S"})
    h.build(doc("<SequenceWithMemory><A/><B/><C/></SequenceWithMemory>"))
    assert h.tick() == R
    h.reset()
    assert "h:B" in h.events[-1]
    assert h.tick() == S
    assert h.events[-1] == ["B", "C"]


def test_reset_keeps_run_once_flag():
    h = Harness({"A": "S"})
    h.build(doc("<RunOnce><A/></RunOnce>"))
    assert h.tick() == S
    h.reset()
    assert h.tick() == K
    assert _ticks(sum(h.events, [])) == ["A"]


def test_reset_clears_repeat_count():
    h = Harness({"A": "SRSSS"})
    h.build(doc('<Repeat num_cycles="3"><A/></Repeat>'))
    assert h.tick() == R
    h.reset()
    assert h.tick() == S
    assert h.events[-1] == ["A", "A", "A"]


def test_reset_runs_catch_on_halt():
    h = Harness({"A": "R", "C": "S"})
    h.build(doc('<TryCatch catch_on_halt="true"><A/><C/></TryCatch>'))
    assert h.tick() == R
    h.reset()
    assert h.events[-1][:2] == ["h:A", "C"]
    assert _ticks(h.events[-1]) == ["C"]
    assert h.tree.rootNode().status() == I


def test_reset_of_idle_tree_ticks_nothing():
    h = Harness({"A": "S"})
    h.build(doc('<TryCatch catch_on_halt="true"><A/><B/></TryCatch>'))
    h.reset()
    assert _ticks(h.events[-1]) == []


# ---------------------------------------------------------------------------
# Blackboard leaves
# ---------------------------------------------------------------------------

def test_set_blackboard_text_and_reference():
    f = BehaviorTreeFactory()
    tree = f.createTreeFromText(doc(
        "<Sequence>"
        '<SetBlackboard value="42" output_key="text"/>'
        '<SetBlackboard value="{src}" output_key="same"/>'
        '<SetBlackboard value="v" output_key="{target}"/>'
        '<SetBlackboard value="" output_key="empty"/>'
        "</Sequence>"
    ))
    src = object()
    tree.SetRootBlackboardData("src", src)
    tree.SetRootBlackboardData("target", "named")
    assert tree.tickOnce() == S
    assert tree.GetRootBlackboardData("text") == "42"
    assert type(tree.GetRootBlackboardData("text")) is str
    assert tree.GetRootBlackboardData("same") is src
    assert tree.GetRootBlackboardData("named") == "v"
    assert tree.GetRootBlackboardData("empty") == ""


def test_set_blackboard_braced_equals_is_plain_reference():
    tree = BehaviorTreeFactory().createTreeFromText(doc('<SetBlackboard value="{=}" output_key="out"/>'))
    obj = object()
    tree.SetRootBlackboardData("=", obj)
    tree.SetRootBlackboardData("value", "not this one")
    assert tree.tickOnce() == S
    assert tree.GetRootBlackboardData("out") is obj


def test_unwritten_slots_are_absent():
    f = BehaviorTreeFactory()
    errors = []

    def read(node):
        for key in ("a", "b", "c", "x"):
            try:
                node.getBlackboardData(key)
            except KeyError:
                errors.append(key)
        return S

    f.registerSimpleAction("Read", read, [])
    tree = f.createTreeFromText(doc(
        '<Sequence><Read p="{a}" q="{@b}"/><Repeat num_cycles="{a}"><Read/></Repeat>'
        '<SubTree ID="Sub" x="{c}"/></Sequence>',
        '<BehaviorTree ID="Sub"><Read p="{x}"/></BehaviorTree>',
    ))
    assert tree.GetAllRootBlackboardData() == {}
    with pytest.raises(KeyError):
        tree.GetRootBlackboardData("a")
    tree.SetRootBlackboardData("a", 1)
    assert tree.tickOnce() == S
    # main tree (twice: the Read under Repeat too), then the subtree, where
    # only x is remapped (to the parent's missing c)
    assert errors == ["b", "c", "x", "b", "c", "x", "a", "b", "c", "x"]
    assert tree.GetAllRootBlackboardData() == {"a": 1}


def test_unset_blackboard():
    f = BehaviorTreeFactory()
    tree = f.createTreeFromText(doc(
        '<Sequence><UnsetBlackboard key="gone"/><UnsetBlackboard key="never"/></Sequence>'
    ))
    tree.SetRootBlackboardData("gone", 1)
    tree.SetRootBlackboardData("stays", 2)
    assert tree.tickOnce() == S
    assert tree.GetAllRootBlackboardData() == {"stays": 2}
    with pytest.raises(KeyError):
        tree.GetRootBlackboardData("gone")


def test_unset_blackboard_touches_only_own_blackboard():
    f = BehaviorTreeFactory()
    tree = f.createTreeFromText(doc(
        '<SubTree ID="Sub" x="{x}"/>',
        '<BehaviorTree ID="Sub"><UnsetBlackboard key="x"/></BehaviorTree>',
    ))
    tree.SetRootBlackboardData("x", 1)
    assert tree.tickOnce() == S
    assert tree.GetRootBlackboardData("x") == 1


# ---------------------------------------------------------------------------
# SubTrees and blackboards
# ---------------------------------------------------------------------------

class _Reader:
    """Simple action ``Get``: records getInputObject('v') (or MISSING)."""

    MISSING = "<missing>"

    def __init__(self):
        self.seen = []

    def __call__(self, node):
        try:
            self.seen.append(node.getInputObject("v"))
        except ValueError:
            self.seen.append(self.MISSING)
        return S


def _tree_with_reader(xml):
    f = BehaviorTreeFactory()
    reader = _Reader()
    f.registerSimpleAction("Get", reader, [{"name": "v", "type": "any"}])
    return f.createTreeFromText(xml), reader


M = _Reader.MISSING

SUBTREE_CASES = [
    # (main tree body, other trees, root entries, expected reads, expected root entries after)
    ("isolated_write",
     '<SubTree ID="Sub"/>',
     '<BehaviorTree ID="Sub"><Sequence><SetBlackboard value="1" output_key="x"/><Get v="{x}"/></Sequence></BehaviorTree>',
     {}, ["1"], {}),
    ("isolated_read",
     '<SubTree ID="Sub"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
     {"x": 5}, [M], {"x": 5}),
    ("remap_to_other_key",
     '<SubTree ID="Sub" x="{y}"/>',
     '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SetBlackboard value="7" output_key="x"/></Sequence></BehaviorTree>',
     {"y": 5}, [5], {"y": "7"}),
    ("remap_same_name",
     '<SubTree ID="Sub" x="{=}"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
     {"x": 5}, [5], {"x": 5}),
    ("remap_with_spaces",
     '<SubTree ID="Sub" x=" {y} "/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
     {"y": 5}, [5], {"y": 5}),
    ("literal_text_not_converted",
     '<SubTree ID="Sub" x="42"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
     {"x": 5}, ["42"], {"x": 5}),
    ("bare_equals_is_literal",
     '<SubTree ID="Sub" x="="/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
     {"x": 5}, ["="], {"x": 5}),
    ("literal_with_autoremap",
     '<SubTree ID="Sub" x="lit" _autoremap="true"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
     {"x": 5}, ["lit"], {"x": 5}),
    ("autoremap_reads_and_writes_parent",
     '<SubTree ID="Sub" _autoremap="true"/>',
     '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SetBlackboard value="w" output_key="new"/></Sequence></BehaviorTree>',
     {"x": 5}, [5], {"x": 5, "new": "w"}),
    ("autoremap_skips_underscore_keys",
     '<SubTree ID="Sub" _autoremap="true"/>',
     '<BehaviorTree ID="Sub"><Sequence><Get v="{_x}"/><SetBlackboard value="w" output_key="_y"/></Sequence></BehaviorTree>',
     {"_x": 5}, [M], {"_x": 5}),
    ("explicit_remap_beats_autoremap",
     '<SubTree ID="Sub" _autoremap="true" x="{y}"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>',
     {"x": 5, "y": 6}, [6], {"x": 5, "y": 6}),
    ("at_reaches_root_from_nested",
     '<SubTree ID="Sub"/>',
     '<BehaviorTree ID="Sub"><SubTree ID="Inner"/></BehaviorTree>'
     '<BehaviorTree ID="Inner"><Sequence><Get v="{@x}"/><SetBlackboard value="w" output_key="@z"/></Sequence></BehaviorTree>',
     {"x": 5}, [5], {"x": 5, "z": "w"}),
    ("remap_to_at_key",
     '<SubTree ID="Sub"/>',
     '<BehaviorTree ID="Sub"><SubTree ID="Inner" y="{@x}"/></BehaviorTree>'
     '<BehaviorTree ID="Inner"><Get v="{y}"/></BehaviorTree>',
     {"x": 5}, [5], {"x": 5}),
    ("remap_one_level_at_a_time",
     '<SubTree ID="Sub" x="{x}"/>',
     '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SubTree ID="Inner"/><SubTree ID="Inner" name="i2" x="{x}"/></Sequence></BehaviorTree>'
     '<BehaviorTree ID="Inner"><Get v="{x}"/></BehaviorTree>',
     {"x": 5}, [5, M, 5], {"x": 5}),
    ("two_instances_independent",
     '<Sequence><SubTree ID="Sub" name="one"/><SubTree ID="Sub" name="two"/></Sequence>',
     '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/><SetBlackboard value="set" output_key="x"/></Sequence></BehaviorTree>',
     {}, [M, M], {}),
    ("model_default_literal",
     '<SubTree ID="Sub"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
     '<TreeNodesModel><SubTree ID="Sub"><input_port name="x" default="dflt"/></SubTree></TreeNodesModel>',
     {"x": 5}, ["dflt"], {"x": 5}),
    ("model_default_reference",
     '<SubTree ID="Sub"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
     '<TreeNodesModel><SubTree ID="Sub"><output_port name="x" default="{y}"/></SubTree></TreeNodesModel>',
     {"y": 6}, [6], {"y": 6}),
    ("model_default_overridden",
     '<SubTree ID="Sub" x="given"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
     '<TreeNodesModel><SubTree ID="Sub"><inout_port name="x" default="dflt"/></SubTree></TreeNodesModel>',
     {}, ["given"], {}),
    ("model_required_port_with_autoremap",
     '<SubTree ID="Sub" _autoremap="true"/>',
     '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
     '<TreeNodesModel><SubTree ID="Sub"><input_port name="x"/></SubTree></TreeNodesModel>',
     {"x": 5}, [5], {"x": 5}),
    ("unset_only_own_entry",
     '<SubTree ID="Sub" x="lit"/>',
     '<BehaviorTree ID="Sub"><Sequence><UnsetBlackboard key="x"/><Get v="{x}"/></Sequence></BehaviorTree>',
     {"x": 5}, [M], {"x": 5}),
]


@pytest.mark.parametrize(
    "main,others,initial,reads,after",
    [c[1:] for c in SUBTREE_CASES], ids=[c[0] for c in SUBTREE_CASES],
)
def test_subtree_blackboards(main, others, initial, reads, after):
    tree, reader = _tree_with_reader(doc(main, others))
    for k, v in initial.items():
        tree.SetRootBlackboardData(k, v)
    assert tree.tickOnce() == S
    assert reader.seen == reads
    assert tree.GetAllRootBlackboardData() == after


def test_subtree_reads_stored_object_through_remap():
    tree, reader = _tree_with_reader(doc(
        '<SubTree ID="Sub" x="{y}"/>', '<BehaviorTree ID="Sub"><Get v="{x}"/></BehaviorTree>'
    ))
    obj = object()
    tree.SetRootBlackboardData("y", obj)
    tree.tickOnce()
    assert reader.seen[0] is obj


def test_subtree_literal_set_once():
    tree, reader = _tree_with_reader(doc(
        '<SubTree ID="Sub" x="lit"/>',
        '<BehaviorTree ID="Sub"><Sequence><Get v="{x}"/>'
        '<SetBlackboard value="changed" output_key="x"/></Sequence></BehaviorTree>',
    ))
    tree.tickOnce()
    tree.reset()
    tree.tickOnce()
    assert reader.seen == ["lit", "changed"]


def test_subtree_root_reset_after_completion():
    h = Harness({"A": "S", "B": "S"})
    h.build(doc('<SubTree ID="Sub"/>', SUB))
    assert h.tick() == S
    assert h.events == [["A", "B"]]
    assert h.tree.rootNode().name() == "Sub"
    assert h.tree.rootNode().status() == I


# ---------------------------------------------------------------------------
# Tick errors
# ---------------------------------------------------------------------------

TICK_ERRORS = [
    # (body, root entries, exception, words the message must hold)
    ('<Parallel name="bad_p" success_count="{x}"><A/></Parallel>', {}, ValueError, ["bad_p", "Parallel", "success_count"]),
    ('<Parallel name="bad_p" failure_count="{x}"><A/></Parallel>', {"x": "z"}, ValueError, ["bad_p", "Parallel", "failure_count"]),
    ('<Parallel name="bad_p" success_count="3"><A/><B/></Parallel>', {}, ValueError, ["bad_p", "Parallel"]),
    ('<Parallel name="bad_p" success_count="1" failure_count="3"><A/><B/></Parallel>', {}, ValueError, ["bad_p", "Parallel"]),
    ('<ParallelAll name="bad_p" max_failures="{x}"><A/></ParallelAll>', {}, ValueError, ["bad_p", "ParallelAll", "max_failures"]),
    ('<ParallelAll name="bad_p" max_failures="3"><A/><B/></ParallelAll>', {}, ValueError, ["bad_p", "ParallelAll"]),
    ('<Repeat name="bad_r" num_cycles="{x}"><A/></Repeat>', {}, ValueError, ["bad_r", "Repeat", "num_cycles"]),
    ('<Repeat name="bad_r" num_cycles="{x}"><A/></Repeat>', {"x": "2.5"}, ValueError, ["bad_r", "Repeat", "num_cycles"]),
    ('<Repeat name="bad_r" num_cycles="{x}"><A/></Repeat>', {"x": 2.0}, ValueError, ["bad_r", "Repeat", "num_cycles"]),
    ('<Repeat name="bad_r"><A/></Repeat>', {}, ValueError, ["bad_r", "Repeat", "num_cycles"]),
    ('<RetryUntilSuccessful name="bad_r" num_attempts="{x}"><A/></RetryUntilSuccessful>', {},
     ValueError, ["bad_r", "RetryUntilSuccessful", "num_attempts"]),
    ('<Delay name="bad_d" delay_msec="{x}"><A/></Delay>', {"x": -5}, ValueError, ["bad_d", "Delay", "delay_msec"]),
    ('<Delay name="bad_d"><A/></Delay>', {}, ValueError, ["bad_d", "Delay", "delay_msec"]),
    ('<Timeout name="bad_t" msec="{x}"><A/></Timeout>', {}, ValueError, ["bad_t", "Timeout", "msec"]),
    ('<Sleep name="bad_s" msec="{x}"/>', {"x": "soon"}, ValueError, ["bad_s", "Sleep", "msec"]),
    ('<Sleep name="bad_s"/>', {}, ValueError, ["bad_s", "Sleep", "msec"]),
    ('<SetBlackboard name="bad_b" value="1"/>', {}, ValueError, ["bad_b", "SetBlackboard", "output_key"]),
    ('<SetBlackboard name="bad_b" output_key="k"/>', {}, ValueError, ["bad_b", "SetBlackboard", "value"]),
    ('<SetBlackboard name="bad_b" value="{src}" output_key="k"/>', {}, ValueError, ["bad_b", "SetBlackboard"]),
    ('<SetBlackboard name="bad_b" value="1" output_key="{o}"/>', {}, ValueError, ["bad_b", "SetBlackboard", "output_key"]),
    ('<UnsetBlackboard name="bad_u" key="{k}"/>', {}, ValueError, ["bad_u", "UnsetBlackboard", "key"]),
    ('<UnsetBlackboard name="bad_u"/>', {}, ValueError, ["bad_u", "UnsetBlackboard", "key"]),
    ('<IfThenElse name="bad_i"><A/></IfThenElse>', {}, ValueError, ["bad_i", "IfThenElse"]),
    ('<IfThenElse name="bad_i"><A/><B/><C/><D/></IfThenElse>', {}, ValueError, ["bad_i", "IfThenElse"]),
    ('<WhileDoElse name="bad_w"><A/></WhileDoElse>', {}, ValueError, ["bad_w", "WhileDoElse"]),
    ('<WhileDoElse name="bad_w"><A/><B/><C/><D/></WhileDoElse>', {}, ValueError, ["bad_w", "WhileDoElse"]),
    ('<IfThenElse name="bad_i"><K/><B/></IfThenElse>', {}, RuntimeError, ["bad_i", "IfThenElse"]),
    ('<WhileDoElse name="bad_w"><K/><B/><C/></WhileDoElse>', {}, RuntimeError, ["bad_w", "WhileDoElse"]),
    ('<Switch2 name="bad_sw" variable="x" case_1="a" case_2="b"><A/><B/></Switch2>', {}, ValueError, ["bad_sw", "Switch2"]),
    ('<Switch3 name="bad_sw" variable="x"><A/></Switch3>', {}, ValueError, ["bad_sw", "Switch3"]),
]


@pytest.mark.parametrize(
    "body,initial,exc,words", TICK_ERRORS,
    ids=["%s-%d" % (c[3][1], i) for i, c in enumerate(TICK_ERRORS)],
)
def test_tick_errors(body, initial, exc, words):
    h = Harness({"A": "S", "B": "S", "C": "S", "D": "S", "K": "K"})

    class SkipLeaf:
        @classmethod
        def _from_tree(cls, tree_node, children):
            return lambda node: K

    registerNodeType(h.factory, "K", SkipLeaf)
    tree = h.build(doc(body))  # builds: these show only when ticked
    for k, v in initial.items():
        tree.SetRootBlackboardData(k, v)
    with pytest.raises(exc) as info:
        tree.tickOnce()
    assert type(info.value) is exc
    msg = str(info.value)
    for word in words:
        assert word in msg
    # the caller may reset and tick again
    tree.reset()
    assert tree.rootNode().status() == I


def test_tick_error_leaves_states_and_tree_resumes():
    h = Harness({"A": "S", "B": "S"})
    h.build(doc('<Sequence><A/><Repeat num_cycles="{n}"><B/></Repeat></Sequence>'))
    with pytest.raises(ValueError):
        h.tick()
    # nothing was halted or reset
    assert h.node("A").status() == S
    assert h.tree.rootNode().status() == R
    h.tree.SetRootBlackboardData("n", 1)
    assert h.tick() == S
    assert h.events == [["A"], ["B"]]


def test_condition_skipped_error_halts_nothing():
    h = Harness({"A": "R", "B": "SK", "C": "R"})
    h.build(doc("<Parallel><A/><WhileDoElse><B/><C/></WhileDoElse></Parallel>"))
    assert h.tick() == R
    with pytest.raises(RuntimeError):
        h.tick()
    assert h.events[-1] == ["A", "B"]
    assert h.node("A").status() == R
    assert h.node("C").status() == R


@pytest.mark.parametrize("body", [
    '<Parallel success_count="3"><A/><B/></Parallel>',
    '<ParallelAll max_failures="3"><A/><B/></ParallelAll>',
])
def test_parallel_count_error_before_marking(body):
    h = Harness({"A": "S", "B": "S"})
    h.build(doc(body))
    with pytest.raises(ValueError):
        h.tick()
    assert h.tree.rootNode().status() == I
    assert h.events == [[]]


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
        h.build(doc(guard(
            '<RetryUntilSuccessful num_attempts="{n}"><Fail name="A" n="{n}" shrink="%s"/>'
            "</RetryUntilSuccessful>" % shrink)))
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
    with pytest.raises(ValueError):
        h.tick()
    assert len(calls) == 3 and h.events[-1] == ["G", "G"]


def test_python_exception_passes_through_unchanged():
    boom = KeyError("boom")

    class Boom:
        @classmethod
        def _from_tree(cls, tree_node, children):
            def tick(node):
                raise boom
            return tick

    h = Harness({"A": "S"})
    registerNodeType(h.factory, "Boom", Boom)
    h.build(doc("<Sequence><A/><Boom/></Sequence>"))
    with pytest.raises(KeyError) as info:
        h.tick()
    assert info.value is boom
    assert h.node("A").status() == S
