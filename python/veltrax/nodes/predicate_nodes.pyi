"""Condition nodes: each reads its input port "value" and answers SUCCESS
or FAILURE within the tick."""

from collections.abc import Callable
from typing import Any

from veltrax.core import NodeStatus, TreeNode
from veltrax.nodes.step_node import ConditionNode
from veltrax.typing import PortDescriptor

class IsValueNode(ConditionNode):
    """SUCCESS when the input "value" equals `value`, else FAILURE."""

    value: Any
    def __init__(self, name: str, value: Any, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """A new list describing the one port, "value" of type "any"."""

class IsGreaterThanNode(ConditionNode):
    """SUCCESS when the input "value" is greater than `threshold`, else FAILURE."""

    threshold: Any
    def __init__(self, name: str, threshold: Any, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """A new list describing the one port, "value" of type "any"."""

class IsLessThanNode(ConditionNode):
    """SUCCESS when the input "value" is less than `threshold`, else FAILURE."""

    threshold: Any
    def __init__(self, name: str, threshold: Any, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """A new list describing the one port, "value" of type "any"."""

class IsTrueNode(ConditionNode):
    """SUCCESS when the input "value" is true, else FAILURE."""

    def __init__(self, name: str, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """A new list describing the one port, "value" of type "any"."""

class IsFalseNode(ConditionNode):
    """SUCCESS when the input "value" is false, else FAILURE."""

    def __init__(self, name: str, config: dict[str, Any] | None = None) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """A new list describing the one port, "value" of type "any"."""

class CustomConditionNode(ConditionNode):
    """SUCCESS when `condition_func(value)` is true for the input "value",
    else FAILURE."""

    condition_func: Callable[[Any], object]
    def __init__(
        self,
        name: str,
        condition_func: Callable[[Any], object],
        config: dict[str, Any] | None = None,
    ) -> None: ...
    def tick(self, tree_node: TreeNode | None = None) -> NodeStatus: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """A new list describing the one port, "value" of type "any"."""
