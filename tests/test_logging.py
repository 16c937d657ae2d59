"""Where log records say they come from: the module that logs, the
operation running, and the extension module's own file."""

import importlib
import os

import pytest
from loguru import logger

from helpers import tree_xml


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
