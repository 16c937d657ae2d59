"""Scripted leaves for driving core trees tick by tick.

A scripted leaf returns the next status of its script on every tick and
records what happened to it. Two flavours:

* kinds ``A`` ... ``H`` are node classes (registered with ``registerNodeType``)
  whose tick callable has a ``halt`` attribute, so halts show up as events;
* kind ``Step`` is a simple action (``registerSimpleAction``); halting it only
  resets it, so its halts are seen only through ``status()``.

Scripts are strings of status letters: ``S`` SUCCESS, ``F`` FAILURE,
``R`` RUNNING, ``K`` SKIPPED (spaces are ignored). When a script runs out its
last letter repeats. A leaf is scripted by its instance name.

Events are kept per call of ``tick()`` / ``reset()``: a leaf name stands for
a tick of that leaf and ``h:NAME`` for a halt of it. ``parse_events`` turns
the compact text form ``"A B | B h:A"`` (ticks separated by ``|``) into the
same shape.

``check_passes`` also counts the passes from the root that each call makes,
through a blackboard value (``Passes``) that a built-in node reads once per
pass: no Python node is ticked for the count.
"""

import re
import textwrap

import pytest

from veltrax.core import BehaviorTreeFactory, NodeStatus, registerNodeType

LETTERS = {
    "S": NodeStatus.SUCCESS,
    "F": NodeStatus.FAILURE,
    "R": NodeStatus.RUNNING,
    "K": NodeStatus.SKIPPED,
    "I": NodeStatus.IDLE,
}
NAMES = {v: k for k, v in LETTERS.items()}
S, F, R, K, I = (LETTERS[c] for c in "SFRKI")

# Every node kind the core registers in a new factory.
BUILTIN_KINDS = [
    "Sequence",
    "AsyncSequence",
    "Fallback",
    "AsyncFallback",
    "SequenceWithMemory",
    "ReactiveSequence",
    "ReactiveFallback",
    "Parallel",
    "ParallelAll",
    "IfThenElse",
    "WhileDoElse",
    "Switch2",
    "Switch3",
    "Switch4",
    "Switch5",
    "Switch6",
    "TryCatch",
    "Inverter",
    "ForceSuccess",
    "ForceFailure",
    "KeepRunningUntilFailure",
    "Repeat",
    "RetryUntilSuccessful",
    "RunOnce",
    "Delay",
    "Timeout",
    "SubTree",
    "AlwaysSuccess",
    "AlwaysFailure",
    "Sleep",
    "SetBlackboard",
    "UnsetBlackboard",
]

LEAF_KINDS = "ABCDEFGH"


# Bodies and trees several tables share.
SEQ3 = "<Sequence><A/><B/><C/></Sequence>"
SUB = '<BehaviorTree ID="Sub"><Sequence><A/><B/></Sequence></BehaviorTree>'


def ok(node):
    """A tick function answering SUCCESS."""
    return S


def statuses(text):
    """``"R R S"`` -> [RUNNING, RUNNING, SUCCESS]."""
    return [LETTERS[c] for c in text.split()]


def letters(seq):
    return " ".join(NAMES[s] for s in seq)


def parse_events(text):
    """``"A B | B h:A"`` -> [["A", "B"], ["B", "h:A"]]."""
    return [part.split() for part in text.split("|")]


def ticks_only(events):
    """The ticks among ``events``, without the halts."""
    return [e for e in events if not e.startswith("h:")]


def doc(body, extra="", main="Main"):
    """A one-tree document around ``body`` (plus extra trees or a model)."""
    return (
        '<root BTCPP_format="4" main_tree_to_execute="%s">'
        '<BehaviorTree ID="%s">%s</BehaviorTree>%s</root>' % (main, main, body, extra)
    )


def tree_of(factory, body, extra=""):
    """The tree ``factory`` builds from ``doc(body, extra)``."""
    return factory.createTreeFromText(doc(body, extra))


def guard(inner, g="G"):
    """``inner`` under a ReactiveSequence whose first child is leaf ``g``:
    the guard is ticked again on every re-execution from the root."""
    return "<ReactiveSequence><%s/>%s</ReactiveSequence>" % (g, inner)


def text(xml):
    """Dedent a triple-quoted document so that its first line is line 1."""
    return textwrap.dedent(xml).lstrip("\n")


class _LeafTick:
    """The tick callable of one scripted class leaf."""

    def __init__(self, harness, tree_node):
        self.harness = harness
        self.name = tree_node.name()

    def __call__(self, tree_node):
        return self.harness._next(self.name)

    def halt(self):
        self.harness._record("h:" + self.name)


class Harness:
    """A factory with scripted leaves, and the events they record."""

    def __init__(self, scripts=None, factory=None):
        self.factory = factory if factory is not None else BehaviorTreeFactory()
        self.scripts = {}
        self.positions = {}
        self.events = []
        self.nodes = {}
        self.tree = None
        for name, script in (scripts or {}).items():
            self.script(name, script)
        harness = self

        class ScriptedLeaf:
            @classmethod
            def _from_tree(cls, tree_node, children):
                harness.nodes.setdefault(tree_node.name(), []).append(tree_node)
                return _LeafTick(harness, tree_node)

        for kind in LEAF_KINDS:
            registerNodeType(self.factory, kind, ScriptedLeaf)

        def step(tree_node):
            harness.nodes.setdefault(tree_node.name(), [])
            if tree_node not in harness.nodes[tree_node.name()]:
                harness.nodes[tree_node.name()].append(tree_node)
            return harness._next(tree_node.name())

        self.factory.registerSimpleAction("Step", step, [])

    def script(self, name, script):
        script = script.replace(" ", "")
        assert script, "empty script for %s" % name
        self.scripts[name] = [LETTERS[c] for c in script]
        self.positions[name] = 0

    def _record(self, event):
        if not self.events:
            self.events.append([])
        self.events[-1].append(event)

    def _next(self, name):
        self._record(name)
        script = self.scripts.get(name)
        if script is None:
            raise AssertionError("leaf %r has no script" % name)
        pos = self.positions[name]
        self.positions[name] = pos + 1
        return script[min(pos, len(script) - 1)]

    def build(self, xml):
        self.tree = self.factory.createTreeFromText(xml)
        return self.tree

    def tick(self):
        self.events.append([])
        return self.tree.tickOnce()

    def reset(self):
        self.events.append([])
        self.tree.reset()

    def node(self, name):
        """The single TreeNode of the leaf called ``name``."""
        found = self.nodes[name]
        assert len(found) == 1, "%d leaves named %r" % (len(found), name)
        return found[0]

    def run(self, n_ticks, before=None):
        """Tick ``n_ticks`` times; ``before`` maps a tick index to root
        blackboard entries set just before that tick."""
        result = []
        for i in range(n_ticks):
            for key, value in ((before or {}).get(i) or {}).items():
                self.tree.SetRootBlackboardData(key, value)
            result.append(self.tick())
        return result


def run_case(xml, scripts, n_ticks, before=None, initial=None):
    """Build ``xml`` with scripted leaves, set ``initial`` root entries and
    tick it; returns (statuses, events, harness)."""
    h = Harness(scripts)
    tree = h.build(xml)
    for key, value in (initial or {}).items():
        tree.SetRootBlackboardData(key, value)
    got = h.run(n_ticks, before)
    return got, h.events, h


def check(body, scripts, expected_statuses, expected_events, extra="", before=None, initial=None):
    """One tick-table row: ``body`` (in a document with ``extra``) ticked
    once per letter of ``expected_statuses`` gives those statuses and the
    leaf events ``expected_events`` (compact form); returns the harness."""
    want = statuses(expected_statuses)
    got, events, h = run_case(doc(body, extra), scripts, len(want), before, initial)
    assert (letters(got), events) == (letters(want), parse_events(expected_events))
    return h


# Passes one tickOnce makes at most.
PASS_LIMIT = 10_000


class Passes:
    """A root blackboard value counting the passes of one tickOnce: a tree
    made by ``counted`` reads it as text once per pass. A pass beyond
    ``PASS_LIMIT`` raises AssertionError out of the tickOnce, so that a call
    that would not return fails instead."""

    def __init__(self):
        self.count = 0

    def __str__(self):
        self.count += 1
        if self.count > PASS_LIMIT:
            raise AssertionError("tickOnce made more than %d passes" % PASS_LIMIT)
        return "no entry of this name"


def counted(body):
    """``body`` under a ReactiveSequence whose first child, ticked on every
    pass from the root, reads the entry ``passes`` (as the key of an entry to
    remove: there is none). ``body``'s results pass through unchanged, but
    for SKIPPED, which becomes SUCCESS."""
    return '<ReactiveSequence><UnsetBlackboard key="{passes}"/>%s</ReactiveSequence>' % body


def check_passes(body, scripts, expected_statuses, expected_events, expected_passes, before=None):
    """``check`` for ``counted(body)``: ticked once per letter of
    ``expected_statuses``, it gives those statuses, the leaf events
    ``expected_events`` and, call by call, the passes ``expected_passes``;
    ``before`` maps a call's index to root entries set just before it.
    Returns the harness."""
    h = Harness(scripts)
    tree = h.build(doc(counted(body)))
    passes = Passes()
    tree.SetRootBlackboardData("passes", passes)
    got, made = [], []
    for i in range(len(statuses(expected_statuses))):
        for key, value in ((before or {}).get(i) or {}).items():
            tree.SetRootBlackboardData(key, value)
        passes.count = 0
        got.append(h.tick())
        made.append(passes.count)
    want = (letters(statuses(expected_statuses)), parse_events(expected_events), expected_passes)
    assert (letters(got), h.events, made) == want
    return h


class _SkipLeaf:
    @classmethod
    def _from_tree(cls, tree_node, children):
        return lambda node: NodeStatus.SKIPPED


def check_tick_error(body, initial, exc, message):
    """``body`` builds (with leaves A ... D answering SUCCESS and K answering
    SKIPPED) but its first tick, after the root entries ``initial`` are set,
    raises exactly ``exc`` with exactly ``message``; the caller may reset the
    tree and tick again."""
    h = Harness({"A": "S", "B": "S", "C": "S", "D": "S", "K": "K"})
    registerNodeType(h.factory, "K", _SkipLeaf)
    tree = h.build(doc(body))  # builds: these show only when ticked
    for k, v in initial.items():
        tree.SetRootBlackboardData(k, v)
    with pytest.raises(exc) as info:
        tree.tickOnce()
    assert type(info.value) is exc
    assert str(info.value) == message
    tree.reset()
    assert tree.rootNode().status() == NodeStatus.IDLE


def tick_error_ids(table):
    """Test ids for a table of check_tick_error rows: the node type of the
    row's body and its place in the table."""
    return ["%s-%d" % (re.match(r"<(\w+)", row[0]).group(1), i) for i, row in enumerate(table)]
