"""Helpers shared by the engine and node library tests: tree documents,
scripted children and serial engines with library nodes registered."""

import os
import subprocess
import sys
import textwrap

import pytest

from veltrax.core import NodeStatus
from veltrax.engine.serial_engine import SerialEngine
from veltrax.nodes.step_node import register_node

# The error of every engine operation that needs a tree before one exists.
NO_TREE = "行为树未创建，请先创建行为树"


def arg_error(name, expected, got):
    """The text of the TypeError for the argument `name` of a wrong type."""
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def assert_arg_error(make, name, expected, got):
    """make() raises TypeError with the text arg_error(name, expected, got)."""
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == arg_error(name, expected, got)


def assert_needs_loguru(module):
    """Importing `module` in a fresh interpreter without loguru fails: the
    logger is imported with the module, not on the first log line."""
    script = textwrap.dedent(f"""
        import sys
        sys.modules["loguru"] = None
        try:
            import {module}
        except ImportError:
            print("refused")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.stdout == "refused\n", done.stderr


def tree_xml(body, tree_id="Main"):
    """A document holding one tree, `tree_id`, whose root is `body`."""
    return (
        '<root BTCPP_format="4">'
        f'<BehaviorTree ID="{tree_id}">{body}</BehaviorTree>'
        "</root>"
    )


class Scripted:
    """A child answering the given statuses in turn; the last one repeats.
    An exception in the script is raised instead of answering."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def tick(self, *args):
        self.calls.append(args)
        answer = self.answers[min(len(self.calls), len(self.answers)) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def ticks(self):
        return len(self.calls)


def registered_engine(classes):
    """A serial engine with `classes` registered under their class names."""
    engine = SerialEngine()
    for cls in classes:
        register_node(engine.factory, cls, cls.__name__)
    return engine


def step_engine(classes):
    """registered_engine(classes) plus an action "Step" answering the status
    named by its port "result" (a literal or a blackboard key, SUCCESS when
    not given); the names of the ticked Steps go to `engine.log`."""
    engine = registered_engine(classes)
    engine.log = []

    def step(node):
        engine.log.append(node.name())
        return getattr(NodeStatus, node.getInputString("result", "SUCCESS"))

    engine.register_action_behavior("Step", step, [])
    return engine


def assert_exits_cleanly(script, runs=10, timeout=60):
    """Runs `script` in a fresh interpreter `runs` times: each run ends with
    exit code 0 and prints "leaving" (daemon threads still inside our calls
    when the main thread returns must not take the process down)."""
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                              text=True, timeout=timeout, env=dict(os.environ))
        assert (done.returncode, done.stdout) == (0, "leaving\n"), done.stderr[-2000:]
