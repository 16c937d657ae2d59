"""Utility nodes: sleep, log, blackboard set and get, a condition flag, a
counter and a timer. Register them with an engine's `register_action_class`."""

from veltrax.core import NodeStatus, TreeNode
from veltrax.nodes.step_node import SimpleStepNode
from veltrax.typing import PortDescriptor

class SleepNode(SimpleStepNode):
    """Pauses the ticking thread for "milliseconds" and succeeds."""

    ports: list[PortDescriptor]
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus:
        """Sleeps for the input "milliseconds" and succeeds."""

class LogNode(SimpleStepNode):
    """Logs "message" at "level" (debug, info, warning or error) and succeeds."""

    ports: list[PortDescriptor]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class SetBlackboardNode(SimpleStepNode):
    """Writes "key" to the output "blackboard_key" and "value" to the output
    "blackboard_value"; fails when the key is empty."""

    ports: list[PortDescriptor]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class GetBlackboardNode(SimpleStepNode):
    """Reads the blackboard entry named by "key" into the output "value";
    fails when the key is empty or the entry cannot be read."""

    ports: list[PortDescriptor]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class ConditionNode(SimpleStepNode):
    """Succeeds when the input "condition" is true, else fails."""

    ports: list[PortDescriptor]
    def tick(self, node: TreeNode) -> NodeStatus: ...

class CounterNode(SimpleStepNode):
    """Counts its ticks: RUNNING until the count reaches "max_count", then
    SUCCESS and the count starts again; "reset" sets it back to 0."""

    ports: list[PortDescriptor]
    _count: int
    def __init__(self) -> None: ...
    def tick(self, node: TreeNode) -> NodeStatus: ...

class TimerNode(SimpleStepNode):
    """RUNNING until "milliseconds" of wall-clock time have passed since the
    period started, then SUCCESS; "reset" starts a new period."""

    ports: list[PortDescriptor]
    _start_time: float
    _is_running: bool
    def __init__(self) -> None: ...
    def tick(self, node: TreeNode) -> NodeStatus: ...
