"""Mutated documents fed to createTreeFromText.

A build may only raise ValueError; a tree that builds is ticked a few times
and may only raise the tick errors (ValueError, RuntimeError, TypeError).
Each batch runs in a child process so that a crash or a hang is reported
with the document that caused it instead of taking the test run down.
"""

import copy
import json
import os
import random
import sys
import xml.etree.ElementTree as ET

import pytest

from core_trace import BUILTIN_KINDS
from helpers import run_python

OTHER_TAGS = [
    "Script",
    "ScriptCondition",
    "Precondition",
    "LoopInt",
    "WasEntryUpdated",
    "include",
    "Action",
    "Condition",
    "Control",
    "Decorator",
    "BehaviorTree",
    "TreeNodesModel",
    "root",
    "Root",
    "input_port",
    "output_port",
    "SequenceStar",
    "Foo",
    "Step",
    "Act",
    "Put",
]
TAGS = BUILTIN_KINDS + OTHER_TAGS
ATTR_NAMES = [
    "name",
    "ID",
    "num_cycles",
    "num_attempts",
    "msec",
    "delay_msec",
    "success_count",
    "failure_count",
    "max_failures",
    "then_skip",
    "catch_on_halt",
    "variable",
    "case_1",
    "case_2",
    "case_3",
    "value",
    "output_key",
    "key",
    "_autoremap",
    "_skipIf",
    "_post",
    "_description",
    "x",
    "y",
    "out",
    "main_tree_to_execute",
    "BTCPP_format",
    "default",
    "foo.bar",
    "ü",
]
ATTR_VALUES = [
    "",
    "0",
    "1",
    "2",
    "3",
    "-1",
    "-2",
    "7",
    "true",
    "false",
    "TRUE",
    "4",
    "4294967296",
    "{x}",
    "{y}",
    "{=}",
    "=",
    "{@x}",
    "{@a@b}",
    " {y} ",
    "{}",
    "{",
    "abc",
    "Main",
    "Sub",
    "Other",
    "Sequence",
    "Root",
    "\x01",
    "a\x7fb",
    "中文",
    "&amp;",
    "1.5",
    "+2",
    "99999999999",
]
CHARS = list("<>/=\"'{}@&;!?- \t\n") + ["\x00", "\x01", "\x7f", "é", "中", "a", "Z", "0", "9"]

SEEDS = [
    """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <Sequence name="top">
      <SetBlackboard value="2" output_key="x"/>
      <Repeat num_cycles="2"><Step/></Repeat>
      <Fallback><AlwaysFailure/><Inverter><AlwaysFailure/></Inverter></Fallback>
      <SubTree ID="Sub" x="{x}" y="lit"/>
      <RetryUntilSuccessful num_attempts="3"><Step/></RetryUntilSuccessful>
    </Sequence>
  </BehaviorTree>
  <BehaviorTree ID="Sub">
    <ReactiveSequence><Step/><Put out="{y}"/><Delay delay_msec="0"><AlwaysSuccess/></Delay></ReactiveSequence>
  </BehaviorTree>
  <TreeNodesModel><SubTree ID="Sub"><input_port name="x" default="1"/></SubTree></TreeNodesModel>
</root>""",
    """<root BTCPP_format="4">
  <BehaviorTree ID="Main">
    <Parallel success_count="-1" failure_count="1">
      <Act><Step/><AlwaysSuccess/></Act>
      <IfThenElse><Step/><AlwaysSuccess/><AlwaysFailure/></IfThenElse>
      <WhileDoElse><Step/><Sleep msec="0"/><AlwaysFailure/></WhileDoElse>
      <Timeout msec="10000"><KeepRunningUntilFailure><Step/></KeepRunningUntilFailure></Timeout>
    </Parallel>
  </BehaviorTree>
</root>""",
    """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <TryCatch catch_on_halt="true">
      <SequenceWithMemory><Step/><AsyncSequence><Step/><AlwaysSuccess/></AsyncSequence></SequenceWithMemory>
      <Switch2 variable="{x}" case_1="1" case_2="2"><Step/><AlwaysSuccess/><AlwaysFailure/></Switch2>
      <AsyncFallback><AlwaysFailure/><Step/></AsyncFallback>
    </TryCatch>
  </BehaviorTree>
  <BehaviorTree ID="Other"><ParallelAll max_failures="1"><Step/><Step/></ParallelAll></BehaviorTree>
</root>""",
    """<root BTCPP_format="4" main_tree_to_execute="Main">
  <BehaviorTree ID="Main">
    <ReactiveFallback>
      <Action ID="Step" name="first"/>
      <Decorator ID="RunOnce" then_skip="false"><Condition ID="AlwaysFailure"/></Decorator>
      <SubTree ID="Sub" _autoremap="true"/>
      <Control ID="Sequence"><UnsetBlackboard key="x"/><ForceFailure><Step/></ForceFailure></Control>
    </ReactiveFallback>
  </BehaviorTree>
  <BehaviorTree ID="Sub"><Sequence><SubTree ID="Leaf" v="{@x}"/><ForceSuccess><Step/></ForceSuccess></Sequence></BehaviorTree>
  <BehaviorTree ID="Leaf"><Switch3 variable="{v}" case_1="a" case_2="b" case_3="c"><Step/><Step/><Step/><Step/></Switch3></BehaviorTree>
</root>""",
]


def _factory():
    from veltrax.core import BehaviorTreeFactory, NodeStatus, registerNodeType

    statuses = [NodeStatus.SUCCESS, NodeStatus.RUNNING, NodeStatus.FAILURE, NodeStatus.SKIPPED]
    counter = [0]

    def step(node):
        counter[0] += 1
        return statuses[counter[0] % len(statuses)]

    def put(node):
        node.setOutput("out", counter[0])
        return NodeStatus.SUCCESS

    class Act:
        @classmethod
        def _from_tree(cls, tree_node, children):
            def tick(node):
                results = [c.tick() for c in children]
                return (
                    results[0]
                    if results and results[0] != NodeStatus.RUNNING
                    else NodeStatus.SUCCESS
                )

            return tick

    f = BehaviorTreeFactory()
    f.registerSimpleAction("Step", step, [{"name": "x", "type": "int"}])
    f.registerSimpleAction("Put", put, [{"name": "out", "type": "any", "direction": "output"}])
    registerNodeType(f, "Act", Act)
    return f


# ---------------------------------------------------------------------------
# Mutations
# ---------------------------------------------------------------------------


def _elements(root):
    return list(root.iter())


def _parent_map(root):
    return {child: parent for parent in root.iter() for child in parent}


def _structural(rng, text):
    root = ET.fromstring(text)
    for _ in range(rng.randint(1, 4)):
        elems = _elements(root)
        parents = _parent_map(root)
        el = rng.choice(elems)
        op = rng.randrange(9)
        parent = parents.get(el)
        if op == 0 and parent is not None:  # duplicate
            idx = list(parent).index(el)
            parent.insert(idx + rng.randint(0, 1), copy.deepcopy(el))
        elif op == 1 and parent is not None:  # remove
            parent.remove(el)
        elif op == 2 and el.attrib:  # remove an attribute
            del el.attrib[rng.choice(sorted(el.attrib))]
        elif op == 3:  # add or set an attribute
            el.set(rng.choice(ATTR_NAMES), rng.choice(ATTR_VALUES))
        elif op == 4 and el.attrib:  # random value for an existing attribute
            el.set(rng.choice(sorted(el.attrib)), rng.choice(ATTR_VALUES))
        elif op == 5:  # random tag
            el.tag = rng.choice(TAGS)
        elif op == 6 and parent is not None:  # wrap in a random node
            idx = list(parent).index(el)
            parent.remove(el)
            wrapper = ET.Element(rng.choice(TAGS))
            wrapper.append(el)
            parent.insert(idx, wrapper)
        elif op == 7 and parent is not None and len(el):  # replace by a child
            idx = list(parent).index(el)
            parent.remove(el)
            parent.insert(idx, el[rng.randrange(len(el))])
        elif op == 8 and parent is not None:  # move under another element
            target = rng.choice(elems)
            if target not in el.iter() and target is not parent:
                parent.remove(el)
                target.append(el)
    return ET.tostring(root, encoding="unicode")


def _textual(rng, text):
    for _ in range(rng.randint(1, 3)):
        if not text:
            break
        op = rng.randrange(5)
        i = rng.randrange(len(text))
        if op == 0:  # flip characters
            for _ in range(rng.randint(1, 4)):
                i = rng.randrange(len(text))
                text = text[:i] + rng.choice(CHARS) + text[i + 1 :]
        elif op == 1:  # truncate
            text = text[:i]
        elif op == 2:  # delete a slice
            text = text[:i] + text[i + rng.randint(1, 20) :]
        elif op == 3:  # duplicate a slice
            j = min(len(text), i + rng.randint(1, 60))
            text = text[:j] + text[i:j] + text[j:]
        else:  # insert a random fragment
            frag = rng.choice(
                [
                    "<%s/>" % rng.choice(TAGS),
                    "<%s>" % rng.choice(TAGS),
                    "</%s>" % rng.choice(TAGS),
                    ' %s="%s"' % (rng.choice(ATTR_NAMES), rng.choice(ATTR_VALUES)),
                    "<!-- x -->",
                    "<![CDATA[x]]>",
                    "&#0;",
                    "&#x7f;",
                    "&bogus;",
                ]
            )
            text = text[:i] + frag + text[i:]
    return text


def _deep(rng, text):
    depth = rng.choice([2, 50, 255, 256, 257, 300, 2000])
    leaf = "<AlwaysSuccess/>"
    if leaf not in text:
        return text
    kind = rng.choice(["Inverter", "ForceSuccess", "Sequence", "Bogus"])
    return text.replace(leaf, "<%s>" % kind * depth + leaf + "</%s>" % kind * depth, 1)


def mutate(rng):
    text = rng.choice(SEEDS)
    r = rng.random()
    if r < 0.45:
        text = _structural(rng, text)
    elif r < 0.75:
        text = _textual(rng, text)
    elif r < 0.9:
        text = _textual(rng, _structural(rng, text))
    else:
        text = _deep(rng, _structural(rng, text) if rng.random() < 0.5 else text)
    return text


# ---------------------------------------------------------------------------
# Ticking only trees that cannot loop without end
# ---------------------------------------------------------------------------

LOOPS = {"Repeat": "num_cycles", "RetryUntilSuccessful": "num_attempts"}


def safe_to_tick(text):
    """Repeat and RetryUntilSuccessful loop inside one tickOnce while their
    child completes at once: tick only documents whose loops are small
    literals (so no -1, no huge count and no blackboard value)."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return False
    loops = 0
    for el in root.iter():
        kind = el.tag
        if kind in ("Action", "Condition", "Control", "Decorator"):
            kind = el.get("ID", "")
        if kind in LOOPS or any(k in el.attrib for k in LOOPS.values()):
            loops += 1
            for port in LOOPS.values():
                value = el.get(port)
                if value is not None and value.strip() not in ("0", "1", "2", "3"):
                    return False
    return loops <= 4


def fuzz_batch(seed, count, progress_path):
    from veltrax.core import NodeStatus  # noqa: F401 - the module must import

    rng = random.Random(seed)
    factory = _factory()
    stats = {"built": 0, "refused": 0, "ticked": 0, "tick_errors": 0}
    failures = []
    with open(progress_path, "w") as progress:
        for _ in range(count):
            text = mutate(rng)
            progress.seek(0)
            progress.write(json.dumps(text))
            progress.truncate()
            progress.flush()
            try:
                tree = factory.createTreeFromText(text)
            except ValueError:
                stats["refused"] += 1
                continue
            except BaseException as e:
                failures.append({"stage": "build", "error": repr(e), "xml": text})
                continue
            stats["built"] += 1
            tree.nodeCount()
            tree.rootNode().name()
            if not safe_to_tick(text):
                continue
            stats["ticked"] += 1
            try:
                for _ in range(3):
                    tree.tickOnce()
            except (ValueError, RuntimeError, TypeError):
                stats["tick_errors"] += 1
            except BaseException as e:
                failures.append({"stage": "tick", "error": repr(e), "xml": text})
            try:
                tree.reset()
                tree.GetAllRootBlackboardData()
                tree.tickOnce()
            except (ValueError, RuntimeError, TypeError):
                pass
            except BaseException as e:
                failures.append({"stage": "reset", "error": repr(e), "xml": text})
            if len(failures) >= 5:
                break
    return {"stats": stats, "failures": failures}


def _run_child(tmp_path, args, timeout=120):
    progress = tmp_path / "current.json"
    proc = run_python(
        os.path.abspath(__file__), *[str(a) for a in args], str(progress), timeout=timeout
    )
    if proc.returncode != 0:
        last = progress.read_text() if progress.exists() else "?"
        pytest.fail(
            "child died (exit %d) on document %s\nstderr:\n%s"
            % (proc.returncode, last[:3000], proc.stderr[-3000:])
        )
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.slow
@pytest.mark.parametrize("seed", [11, 23])
def test_fuzzed_documents(tmp_path, seed):
    result = _run_child(tmp_path, ["batch", seed, 5000])
    assert result["failures"] == [], json.dumps(result["failures"], indent=1, ensure_ascii=False)[
        :6000
    ]
    stats = result["stats"]
    # the mutations must exercise both sides
    assert stats["built"] > 100 and stats["refused"] > 100 and stats["ticked"] > 50, stats


def test_seed_documents_build_and_tick():
    factory = _factory()
    for text in SEEDS:
        tree = factory.createTreeFromText(text)
        assert safe_to_tick(text)
        for _ in range(3):
            tree.tickOnce()


# ---------------------------------------------------------------------------
# Very deep documents: a ValueError or a tree, never a crash
# ---------------------------------------------------------------------------


def deep_case(which):
    from veltrax.core import BehaviorTreeFactory

    f = BehaviorTreeFactory()
    if which == "nested_nodes":
        n = 200000
        text = (
            '<root><BehaviorTree ID="M">'
            + "<Inverter>" * n
            + "<AlwaysSuccess/>"
            + "</Inverter>" * n
            + "</BehaviorTree></root>"
        )
    elif which == "nested_other_elements":
        n = 200000
        text = (
            "<root><Other>" + "<x>" * n + "</x>" * n + '</Other><BehaviorTree ID="M">'
            "<AlwaysSuccess/></BehaviorTree></root>"
        )
    elif which == "nested_in_model":
        n = 200000
        text = (
            '<root main_tree_to_execute="M"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree>'
            "<TreeNodesModel>" + "<Action>" * n + "</Action>" * n + "</TreeNodesModel></root>"
        )
    else:  # a long chain of subtrees, each well within the depth limit
        n = 20000
        trees = "".join(
            '<BehaviorTree ID="T%d"><Inverter><SubTree ID="T%d"/></Inverter></BehaviorTree>'
            % (i, i + 1)
            for i in range(n)
        )
        text = (
            '<root main_tree_to_execute="T0">'
            + trees
            + '<BehaviorTree ID="T%d"><AlwaysSuccess/></BehaviorTree></root>' % n
        )
    try:
        tree = f.createTreeFromText(text)
    except ValueError:
        return {"result": "refused"}
    try:
        status = tree.tickOnce()
    except (ValueError, RuntimeError) as e:
        return {"result": "tick error", "error": str(e)[:200]}
    return {"result": "built", "status": status.name}


@pytest.mark.parametrize(
    "which", ["nested_nodes", "nested_other_elements", "nested_in_model", "subtree_chain"]
)
def test_deep_documents(tmp_path, which):
    result = _run_child(tmp_path, ["deep", which])
    if which == "nested_nodes":
        assert result["result"] == "refused"
    elif which == "subtree_chain":
        assert result["result"] in ("refused", "tick error") or result == {
            "result": "built",
            "status": "SUCCESS",
        }
    else:
        assert result == {"result": "built", "status": "SUCCESS"}


# ---------------------------------------------------------------------------
# Misuse from inside ticks and builds: an exception or a result, never a crash
# ---------------------------------------------------------------------------


def _outcome(call):
    try:
        value = call()
    except Exception as e:
        return "raised " + type(e).__name__
    return getattr(value, "name", repr(value))


def misuse_case(which):
    from veltrax.core import BehaviorTreeFactory, NodeStatus, registerNodeType

    S = NodeStatus.SUCCESS
    f = BehaviorTreeFactory()
    holder = {}

    def wrap(body, extra=""):
        return (
            '<root BTCPP_format="4" main_tree_to_execute="M"><BehaviorTree ID="M">%s</BehaviorTree>%s</root>'
            % (body, extra)
        )

    if which == "reentrant_tick":

        def tick(node):
            if not holder.get("inside"):
                holder["inside"] = True
                holder["inner"] = _outcome(holder["tree"].tickOnce)
            return S

        f.registerSimpleAction("Again", tick, [])
        holder["tree"] = f.createTreeFromText(wrap("<Sequence><Again/><AlwaysSuccess/></Sequence>"))
        outer = _outcome(holder["tree"].tickOnce)
        after = _outcome(holder["tree"].tickOnce)
        return {"outer": outer, "inner": holder["inner"], "after": after}

    if which == "reset_inside_tick":

        def tick(node):
            holder["tree"].reset()
            return NodeStatus.RUNNING

        f.registerSimpleAction("Resetter", tick, [])
        holder["tree"] = f.createTreeFromText(
            wrap(
                # (no yielding node here: a reset on every execution would undo
                # its progress and the yield loop would never end)
                '<ReactiveSequence><AlwaysSuccess/><Parallel success_count="1"><Resetter/>'
                "<TryCatch><Sequence><AlwaysSuccess/><Resetter/></Sequence><Resetter/></TryCatch>"
                "<Fallback><AlwaysFailure/><Resetter/></Fallback></Parallel></ReactiveSequence>"
            )
        )
        return {"ticks": [_outcome(holder["tree"].tickOnce) for _ in range(3)]}

    if which == "register_during_build":

        class Grower:
            @classmethod
            def _from_tree(cls, tree_node, children):
                n = holder.setdefault("n", 0)
                for i in range(n, n + 300):
                    f.registerSimpleAction("Extra%d" % i, lambda node: S, [])
                holder["n"] = n + 300
                return lambda node: S

        f.registerSimpleAction("Step", lambda node: S, [])
        registerNodeType(f, "Grower", Grower)
        body = (
            "<Sequence>"
            + "<Grower/><Step/><Inverter><AlwaysFailure/></Inverter>" * 20
            + "</Sequence>"
        )
        tree = f.createTreeFromText(wrap(body))
        return {"status": _outcome(tree.tickOnce), "count": tree.nodeCount()}

    if which == "blackboard_growth_during_tick":

        def grow(node):
            for i in range(5000):
                node.setOutput("out", i) if i == 0 else None
                holder["tree"].SetRootBlackboardData("k%d" % i, i)
            return S

        seen = []

        def read(node):
            seen.append(node.getInputObject("v"))
            return S

        f.registerSimpleAction("Grow", grow, [])
        f.registerSimpleAction("Read", read, [])
        holder["tree"] = tree = f.createTreeFromText(
            wrap(
                '<Sequence><Read v="{a}"/><Grow out="{first}"/><Read v="{a}"/><Read v="{k4999}"/>'
                '<SetBlackboard value="{a}" output_key="copy"/><Read v="{copy}"/><Read v="{first}"/></Sequence>'
            )
        )
        tree.SetRootBlackboardData("a", "A")
        status = _outcome(tree.tickOnce)
        return {"status": status, "seen": seen, "size": len(tree.GetAllRootBlackboardData())}

    if which == "unset_then_read":
        seen = []

        def read(node):
            seen.append(node.getInputObject("v", default="none"))
            return S

        f.registerSimpleAction("Read", read, [])
        tree = f.createTreeFromText(
            wrap(
                '<Sequence><Read v="{k}"/><UnsetBlackboard key="k"/><Read v="{k}"/>'
                '<SetBlackboard value="again" output_key="k"/><Read v="{k}"/></Sequence>'
            )
        )
        tree.SetRootBlackboardData("k", "first")
        status = _outcome(tree.tickOnce)
        return {"status": status, "seen": seen}

    if which == "handles_outside_tick":

        class Keep:
            @classmethod
            def _from_tree(cls, tree_node, children):
                holder["node"] = tree_node
                holder["children"] = children
                return lambda node: S

        registerNodeType(f, "Keep", Keep)
        f.registerSimpleAction("Step", lambda node: S, [])
        tree = f.createTreeFromText(
            wrap('<Keep x="{x}"><Step/><Inverter><Step/></Inverter></Keep>')
        )
        node, kids = holder["node"], holder["children"]
        out = [
            _outcome(lambda: kids[0].tick()),
            _outcome(lambda: kids[1].tick("ignored", 1)),
            _outcome(lambda: node.getInputInt("x")),
            _outcome(lambda: node.setOutput("x", 3)),
            _outcome(lambda: node.getBlackboardData("x")),
        ]
        del tree
        gc_collect()
        out += [_outcome(lambda: kids[1].tick()), _outcome(node.name), _outcome(node.status)]
        return {"out": out}

    if which == "from_tree_not_callable":

        class Bad:
            @classmethod
            def _from_tree(cls, tree_node, children):
                return 42

        registerNodeType(f, "Bad", Bad)
        try:
            tree = f.createTreeFromText(wrap("<Bad/>"))
        except Exception as e:
            return {"build": type(e).__name__}
        return {"build": "ok", "tick": _outcome(tree.tickOnce)}

    if which == "threads_touch_blackboard":
        import threading

        def work(node):
            v = node.getInputObject("v", default=0)
            sum(range(50))  # room for a thread switch inside the tick
            node.setOutput("out", v + 1)
            return S

        f.registerSimpleAction("Work", work, [])
        tree = f.createTreeFromText(
            wrap(
                '<Sequence><Work v="{a}" out="{a}"/><SetBlackboard value="{a}" output_key="b"/>'
                '<Work v="{b}" out="{c}"/><UnsetBlackboard key="d"/>'
                '<SubTree ID="S" _autoremap="true"/></Sequence>',
                '<BehaviorTree ID="S"><Sequence><Work v="{c}" out="{e}"/>'
                '<SetBlackboard value="{@a}" output_key="@f"/></Sequence></BehaviorTree>',
            )
        )
        stop = threading.Event()
        seen = {"reads": 0}

        def other():
            i = 0
            while not stop.is_set():
                i += 1
                tree.SetRootBlackboardData("k%d" % i, i)
                tree.SetRootBlackboardData("d", i)
                seen["reads"] += len(tree.GetAllRootBlackboardData()) > 0
                tree.rootNode().status()
                tree.isRunning()

        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        thread = threading.Thread(target=other)
        thread.start()
        try:
            statuses = {tree.tickOnce().name for _ in range(3000)}
        finally:
            stop.set()
            thread.join()
            sys.setswitchinterval(old)
        bb = tree.GetAllRootBlackboardData()
        return {
            "statuses": sorted(statuses),
            "a": bb["a"],
            "c": bb["c"],
            "e": bb["e"],
            "f": bb["f"],
            "reads": seen["reads"] > 0,
        }

    raise ValueError(which)


def gc_collect():
    import gc

    gc.collect()


MISUSE = {
    "reentrant_tick": lambda r: r["after"] in ("SUCCESS", "raised RuntimeError"),
    "reset_inside_tick": lambda r: all(
        t in ("RUNNING", "SUCCESS", "FAILURE", "raised RuntimeError") for t in r["ticks"]
    ),
    "register_during_build": lambda r: r == {"status": "SUCCESS", "count": 1 + 20 * 4},
    "blackboard_growth_during_tick": lambda r: (
        r == {"status": "SUCCESS", "seen": ["A", "A", 4999, "A", 0], "size": 5000 + 3}
    ),
    "unset_then_read": lambda r: r == {"status": "SUCCESS", "seen": ["first", "none", "again"]},
    "handles_outside_tick": lambda r: True,
    "threads_touch_blackboard": lambda r: (
        r == {"statuses": ["SUCCESS"], "a": 3000, "c": 3001, "e": 3002, "f": 3000, "reads": True}
    ),
    "from_tree_not_callable": lambda r: (
        r["build"] in ("TypeError", "ValueError") or r.get("tick") == "raised TypeError"
    ),
}


@pytest.mark.parametrize("which", sorted(MISUSE))
def test_misuse_never_crashes(tmp_path, which):
    result = _run_child(tmp_path, ["misuse", which])
    assert MISUSE[which](result), result


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "batch":
        out = fuzz_batch(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        with open(sys.argv[3], "w") as fh:
            fh.write(json.dumps(mode + " " + sys.argv[2]))
        out = (deep_case if mode == "deep" else misuse_case)(sys.argv[2])
    sys.stdout.write(json.dumps(out) + "\n")
