"""The package's stubs reach a type checker: mypy reports a misspelt engine
operation and an argument of the wrong type in code that uses veltrax."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import veltrax
from helpers import run_mypy, run_python

pytest.importorskip("mypy")

HOST_CODE = textwrap.dedent(
    """\
    from veltrax.core import NodeStatus, TreeNode
    from veltrax.engine.serial_engine import SerialEngine


    def hello(node: TreeNode) -> NodeStatus:
        return NodeStatus.SUCCESS


    engine = SerialEngine()
    engine.register_action_behavior("Hello", hello, [{"name": "who", "type": "string"}])
    statuses: list[NodeStatus] = engine.tick_n_times(3)
    engine.tick_oncee()
    engine.tick_n_times("3")
    """
)


def test_mypy_reports_a_misspelt_operation_and_a_wrong_argument_type(tmp_path):
    result = run_mypy(tmp_path, HOST_CODE)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert result.returncode == 1, result.stdout + result.stderr
    assert len(errors) == 2, result.stdout
    assert (
        errors[0].startswith("host.py:12:")
        and '"SerialEngine" has no attribute "tick_oncee"' in errors[0]
    )
    assert errors[1].startswith("host.py:13:") and 'Argument 1 to "tick_n_times"' in errors[1]
    assert 'incompatible type "str"; expected "int"' in errors[1]


# Host code that names the package's public types; the last line reads a key
# that a status record does not have.
TYPED_HOST_CODE = textwrap.dedent(
    """\
    from veltrax.core import NodeStatus, TreeNode
    from veltrax.engine.serial_engine import SerialEngine
    from veltrax.typing import ActionRegistration, PortDescriptor, TickFunction, TreeStatusRecord


    def hello(node: TreeNode) -> NodeStatus:
        return NodeStatus.SUCCESS


    ports: list[PortDescriptor] = [{"name": "who", "type": "string"}]
    tick: TickFunction = hello
    registration: ActionRegistration = ("Hello", tick, ports)
    engine = SerialEngine()
    engine.register_action_behavior(*registration)
    engine.create_tree_from_text('<root BTCPP_format="4"><BehaviorTree><Hello/></BehaviorTree></root>')
    record: TreeStatusRecord = engine.get_tree_status()
    print(record["node_count"])
    print(record["node_total"])
    """
)


def test_host_code_names_the_public_types(tmp_path):
    result = run_mypy(tmp_path, TYPED_HOST_CODE)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert result.returncode == 1, result.stdout + result.stderr
    assert len(errors) == 1, result.stdout
    assert errors[0].startswith("host.py:18:") and '"node_total"' in errors[0]
    # And the same code runs, up to the missing key.
    env = dict(os.environ)
    package_root = str(pathlib.Path(veltrax.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    ran = subprocess.run(
        [sys.executable, "host.py"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert ran.returncode == 1
    assert ran.stdout == "1\n" and "KeyError: 'node_total'" in ran.stderr


def test_the_package_offers_the_type_names_without_loading_the_core():
    import veltrax.typing

    for name in veltrax.typing.__all__:
        assert getattr(veltrax, name) is getattr(veltrax.typing, name)
        assert name in dir(veltrax)
    with pytest.raises(AttributeError, match="no attribute 'Missing'"):
        veltrax.Missing  # noqa: B018 - the lookup is the test
    # A fresh interpreter: `import veltrax` alone loads no extension module.
    script = "import sys, veltrax; print(sorted(m for m in sys.modules if m.startswith('veltrax')))"
    done = run_python("-c", script, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['veltrax']\n"
