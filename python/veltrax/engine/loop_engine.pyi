"""LoopEngine: one behaviour tree ticked over and over on a background thread."""

import threading
from typing import Any

from veltrax.core import BehaviorTreeFactory, BTreeData
from veltrax.nodes.step_node import SimpleStepNode
from veltrax.typing import PortDescriptor, TickFunction, TreeStatusRecord

__all__ = ["LoopEngine"]

class LoopEngine:
    """One behaviour tree ticked over and over by a background daemon thread
    (start_tree_thread / stop_tree_thread). Host calls take `tree_lock`, and
    the blackboard operations `blackboard_lock` inside it, so they fall
    between two ticks."""

    factory: BehaviorTreeFactory
    tree: BTreeData | None
    tree_thread: threading.Thread | None
    running: bool
    tree_lock: threading.RLock
    blackboard_lock: threading.RLock
    def __init__(self) -> None:
        """Creates the engine's factory and locks; no tree, no thread yet."""

    def _check_tree_exists(self) -> None:
        """Raises RuntimeError (logged) when no tree has been created yet."""

    def _tree_thread_func(self) -> None:
        """Body of the ticking thread: ticks the tree under tree_lock, pausing
        0.01 s between ticks, until stopped."""

    def start_tree_thread(self) -> None:
        """Starts the ticking thread (RuntimeError when it already runs)."""

    def stop_tree_thread(self) -> None:
        """Stops the ticking thread, waiting at most 1.0 s for it to end."""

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
        """Builds a tree from XML text under tree_lock, makes it the engine's
        tree and returns it."""

    def create_tree_from_file(self, file_path: str) -> BTreeData:
        """Reads a UTF-8 XML file and builds the engine's tree from its text."""

    def get_tree(self) -> BTreeData:
        """Returns the current tree object."""

    def reset_tree(self) -> None:
        """Resets the current tree between two ticks."""

    def get_tree_status(self) -> TreeStatusRecord:
        """Returns a new map: is_running (the tree's own state), root_node, node_count."""

    def get_blackboard_data(self, key: str) -> Any:
        """Returns the root blackboard's entry `key` (KeyError, logged, when it
        cannot be read)."""

    def set_blackboard_data(self, key: str, value: Any) -> None:
        """Writes the root blackboard's entry `key`."""

    def get_all_blackboard_data(self) -> dict[str, Any]:
        """Returns the map of all root-blackboard entries."""
