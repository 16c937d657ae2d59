"""A worker engine host that forgets to stop its trees."""

from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML

engine = WorkerEngine()
engine.register_action_behavior("Act", lambda node: NodeStatus.SUCCESS, [])
engine.create_tree_from_text(XML, "a")
engine.create_tree_from_text("<root", "b")
print(engine.tick_once("a"))
try:
    engine.tick_once("b")
except RuntimeError:
    pass
print("leaving")
