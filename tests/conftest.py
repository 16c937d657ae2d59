import pytest
from loguru import logger


@pytest.fixture
def logs():
    """Every log line written while the test runs, as "LEVEL|message"."""
    lines = []
    sink = logger.add(lambda m: lines.append(f"{m.record['level'].name}|{m.record['message']}"),
                      level="DEBUG", format="{message}")
    yield lines
    logger.remove(sink)
