"""SerialEngine: one behaviour tree ticked on request in the caller's thread."""

from typing import Any

from veltrax.core import BehaviorTreeFactory, BTreeData, NodeStatus
from veltrax.nodes.step_node import SimpleStepNode
from veltrax.typing import PortDescriptor, TickFunction, TreeStatusRecord

__all__ = ["SerialEngine"]

class SerialEngine:
    """One behaviour tree, built from BehaviorTree.CPP version 4 XML by the
    engine's own factory and ticked on request in the caller's thread."""

    factory: BehaviorTreeFactory
    tree: BTreeData | None
    def __init__(self) -> None:
        """Creates the engine's factory; no tree yet."""

    def _check_tree_exists(self) -> None:
        """Raises RuntimeError (logged) when no tree has been created yet."""

    def register_action_behavior(
        self, action_id: str, tick_functor: TickFunction, ports_list: list[PortDescriptor]
    ) -> None:
        """Registers a tick function and its ports list under an action identifier."""

    def register_action_class(
        self, action_class: type[SimpleStepNode], action_id: str | None = None
    ) -> None:
        """Registers a SimpleStepNode subclass: its tick and ports, under
        `action_id` or the class's name."""

    def create_tree_from_text(self, xml_text: str) -> BTreeData:
        """Builds a tree from XML text, makes it the engine's tree and returns it."""

    def create_tree_from_file(self, file_path: str) -> BTreeData:
        """Reads a UTF-8 XML file and builds the engine's tree from its text."""

    def get_tree(self) -> BTreeData:
        """Returns the current tree object."""

    def reset_tree(self) -> None:
        """Resets the current tree."""

    def get_tree_status(self) -> TreeStatusRecord:
        """Returns a new map: is_running, root_node, node_count."""

    def tick_once(self) -> NodeStatus:
        """Ticks the tree once and returns the root's status."""

    def tick_until_failure(self) -> int:
        """Ticks until a tick returns FAILURE; returns the number of ticks before it."""

    def tick_until_success(self) -> int:
        """Ticks until a tick returns SUCCESS; returns the number of ticks before it."""

    def tick_n_times(self, n: int) -> list[NodeStatus]:
        """Ticks `n` times; returns the statuses in tick order."""

    def get_blackboard_data(self, key: str) -> Any:
        """Returns the root blackboard's entry `key` (KeyError, logged, when it
        cannot be read)."""

    def set_blackboard_data(self, key: str, value: Any) -> None:
        """Writes the root blackboard's entry `key`."""

    def get_all_blackboard_data(self) -> dict[str, Any]:
        """Returns the map of all root-blackboard entries."""
