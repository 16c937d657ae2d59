"""Where log records say they come from: the module that logs, the
operation running, and the extension module's own file."""

import importlib
import os
import re
import textwrap

import pytest
from loguru import logger

from helpers import run_python, tree_xml


@pytest.mark.parametrize(
    "module_name, class_name, operation",
    [
        ("veltrax.engine.serial_engine", "SerialEngine", "create_tree_from_text"),
        ("veltrax.engine.loop_engine", "LoopEngine", "__init__"),
    ],
)
def test_a_record_names_the_module_the_operation_and_the_module_file(
    module_name, class_name, operation
):
    module = importlib.import_module(module_name)
    records = []
    sink = logger.add(lambda m: records.append(m.record), filter="veltrax", format="{message}")
    try:
        engine = getattr(module, class_name)()
        engine.create_tree_from_text(tree_xml("<AlwaysSuccess/>"))
    finally:
        logger.remove(sink)
    record = next(r for r in records if r["function"] == operation)
    assert record["name"] == module_name
    assert record["file"].path == module.__file__
    assert os.path.isfile(record["file"].path)
    assert record["file"].name == os.path.basename(module.__file__)
    assert record["line"] == 1


# A host that makes its logging choices in its main block, as the README
# shows, then drives a tree of each process engine.
CHOOSING_HOST = """
    import multiprocessing, sys
    sys.path.insert(0, {tests!r})
    from loguru import logger
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine

    if __name__ == "__main__":
        multiprocessing.set_start_method({method!r}, force=True)
        {choices}
        engine, loop = ProcessEngine(), ProcessLoopEngine()
        for e in (engine, loop):
            e.register_action_behavior("Succeed", actions.succeed, [])
        tree = engine.create_tree_from_text(actions.SUCCEED_XML)
        looped = loop.create_tree_from_text(actions.SUCCEED_XML)
        engine.tick_once(tree)
        loop.start_tree_thread(looped)
        loop.get_tree(looped)
        engine.stop_all_trees()
        loop.stop_all_trees()
"""

# The modules whose records the host above writes: the process engines' in
# the host and in the children, the inner engines' in the children only.
MODULES = {
    f"veltrax.engine.{name}"
    for name in ("process_engine", "process_loop_engine", "serial_engine", "loop_engine")
}


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
@pytest.mark.parametrize(
    "choices, logged",
    [
        pytest.param([], MODULES, id="nothing chosen"),
        pytest.param(['logger.disable("veltrax")'], set(), id="veltrax disabled"),
        pytest.param(['logger.disable("")'], set(), id="every library disabled"),
        pytest.param(
            ['logger.disable("veltrax")', 'logger.enable("veltrax.engine.loop_engine")'],
            {"veltrax.engine.loop_engine"},
            id="a module below enabled again",
        ),
        pytest.param(
            ['logger.disable("veltrax.engine.serial_engine")'],
            MODULES - {"veltrax.engine.serial_engine"},
            id="one module disabled",
        ),
    ],
)
def test_children_log_what_the_host_chose(method, choices, logged, tmp_path):
    """Every child, whatever its start method, lets through the veltrax
    records that the host's logger lets through (only the children log the
    loop engine's and the serial engine's)."""
    host = tmp_path / "host.py"
    host.write_text(
        textwrap.dedent(CHOOSING_HOST).format(
            tests=os.path.dirname(os.path.abspath(__file__)),
            method=method,
            choices="; ".join(choices) or "pass",
        ),
        encoding="utf-8",
    )
    done = run_python(str(host), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    # loguru's default line: "time | LEVEL | name:function:line - message".
    assert set(re.findall(r"\| (veltrax[\w.]*):", done.stderr)) == logged
