"""Other threads end a tick of many long passes that would never end."""

from threads_kit import stop_after_turns
from veltrax.core import BehaviorTreeFactory

tree = BehaviorTreeFactory().createTreeFromText(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><Repeat num_cycles="{n}"><Sequence>'
    + "<Inverter><AlwaysFailure/></Inverter>" * 50000
    + "</Sequence></Repeat></BehaviorTree></root>"
)
tree.SetRootBlackboardData("n", -1)


def stop():
    tree.SetRootBlackboardData("n", 0)


stop_after_turns(stop)
print(tree.tickOnce())
