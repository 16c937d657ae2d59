"""Worker engines of a class that cannot be hashed are left running."""

from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML, say


class Engine(WorkerEngine):
    def __eq__(self, other):
        return isinstance(other, Engine)


engines = [Engine(), Engine()]
for engine, name in zip(engines, "ab"):
    engine.register_action_behavior("Act", lambda node: NodeStatus.SUCCESS, [])
    engine.create_tree_from_text(XML, name)
    say(engine.tick_once(name))
say("leaving")
