"""Control nodes: sequence, fallback, parallel, if-then-else and while-do.
Each child is an object whose `tick(tree_node)` returns a status: a library
or host node instance, or a TreeNode handle of a built tree."""

from typing import Any, Protocol

from veltrax.core import NodeStatus, TreeNode
from veltrax.nodes.step_node import ControlNode, _Config

class _Child(Protocol):
    def tick(self, tree_node: Any, /) -> NodeStatus: ...

class SequenceNode(ControlNode):
    """Ticks its children in order until one fails or all have succeeded.
    A child answering RUNNING suspends the run; the next tick resumes at it."""

    current_child_index: int
    def __init__(self, name: str, children: list[Any], config: _Config = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class FallbackNode(ControlNode):
    """Tries its children in order until one succeeds or all have failed.
    A child answering RUNNING suspends the run; the next tick resumes at it."""

    current_child_index: int
    def __init__(self, name: str, children: list[Any], config: _Config = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class ParallelNode(ControlNode):
    """Ticks every child on every call; succeeds when at least
    `success_threshold` children succeeded in that call, else fails when at
    least `failure_threshold` failed, else answers RUNNING."""

    success_threshold: int
    failure_threshold: int
    def __init__(
        self,
        name: str,
        children: list[Any],
        success_threshold: int,
        failure_threshold: int,
        config: _Config = None,
    ) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class IfThenElseNode(ControlNode):
    """Ticks `condition`; RUNNING while it runs, then `then_node` when it
    succeeded and `else_node` otherwise, answering with that branch's status."""

    condition: _Child
    then_node: _Child
    else_node: _Child
    def __init__(
        self,
        name: str,
        condition: _Child,
        then_node: _Child,
        else_node: _Child,
        config: _Config = None,
    ) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...

class WhileDoNode(ControlNode):
    """While `condition` succeeds, ticks `do_node` once per call and answers
    RUNNING; ends with SUCCESS when the condition no longer succeeds or after
    `max_iterations` finished iterations (a negative cap means none)."""

    condition: _Child
    do_node: _Child
    max_iterations: int
    iteration_count: int
    def __init__(
        self,
        name: str,
        condition: _Child,
        do_node: _Child,
        max_iterations: int = -1,
        config: _Config = None,
    ) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
