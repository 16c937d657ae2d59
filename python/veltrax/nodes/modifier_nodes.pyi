"""Decorator nodes. Each ticks element 0 of its `children` (assigned by the
host, `node.children = [child]`, or by the tree builder) and turns the
child's status into its own."""

from typing import Any

from veltrax.core import NodeStatus, TreeNode
from veltrax.nodes.step_node import DecoratorNode

class InverterNode(DecoratorNode):
    """Swaps its child's SUCCESS and FAILURE; any other status passes through."""

    def __init__(self, name: str, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class RetryNode(DecoratorNode):
    """Ticks its child again, within the same tick, while it fails; gives up
    with FAILURE after `max_attempts` failed attempts."""

    max_attempts: int
    attempts: int
    def __init__(
        self, name: str, max_attempts: int = 3, config: dict[str, Any] | None = None
    ) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class RepeatNode(DecoratorNode):
    """Ticks its child again, within the same tick, while it succeeds;
    succeeds after `num_cycles` completed runs of the child."""

    num_cycles: int
    cycles: int
    def __init__(
        self, name: str, num_cycles: int = 1, config: dict[str, Any] | None = None
    ) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class TimeoutNode(DecoratorNode):
    """Passes its child's status on, but fails without ticking the child once
    more than `timeout_ms` wall-clock milliseconds have passed since the
    window opened."""

    timeout_ms: int
    # Wall-clock milliseconds since the epoch at which the window opened.
    start_time: float
    is_running: bool
    def __init__(
        self, name: str, timeout_ms: int = 1000, config: dict[str, Any] | None = None
    ) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class AlwaysSuccessNode(DecoratorNode):
    """Ticks its child and answers SUCCESS whatever the child answered."""

    def __init__(self, name: str, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class AlwaysFailureNode(DecoratorNode):
    """Ticks its child and answers FAILURE whatever the child answered."""

    def __init__(self, name: str, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
