"""Task threads of the scheduler ticking and waiting on each other when the
main thread returns."""

from veltrax.core import NodeStatus
from veltrax.engine.loop_scheduler import LoopScheduler


def busy(node):
    sum(range(2000))
    return NodeStatus.SUCCESS


scheduler = LoopScheduler()
scheduler.factory.registerSimpleAction("Busy", busy, [])
xml = '<root BTCPP_format="4"><BehaviorTree ID="M"><Busy/></BehaviorTree></root>'
names = [f"T{i}" for i in range(40)]
for i, name in enumerate(names):
    scheduler.add_task(name, names[i - 1 : i] if i % 3 else [], xml if i % 2 else None)
print("leaving")
