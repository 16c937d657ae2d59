"""The package's stubs reach a type checker: mypy reports a misspelt engine
operation and an argument of the wrong type in code that uses veltrax."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import veltrax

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
    source = tmp_path / "host.py"
    source.write_text(HOST_CODE, encoding="utf-8")
    # Check the veltrax that the tests import (installed or staged).
    env = dict(os.environ)
    package_root = str(pathlib.Path(veltrax.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict",
         "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", source.name],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert result.returncode == 1, result.stdout + result.stderr
    assert len(errors) == 2, result.stdout
    assert errors[0].startswith("host.py:12:") and '"SerialEngine" has no attribute "tick_oncee"' in errors[0]
    assert errors[1].startswith("host.py:13:") and 'Argument 1 to "tick_n_times"' in errors[1]
    assert 'incompatible type "str"; expected "int"' in errors[1]
