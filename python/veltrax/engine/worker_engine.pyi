"""WorkerEngine: many behaviour trees by identifier, each built and ticked by
a worker thread of its own."""

import threading
from typing import Any, Literal, TypedDict

from veltrax.core import BehaviorTreeFactory, NodeStatus
from veltrax.engine._commands import _TreeCommand, _TreeReply
from veltrax.engine.serial_engine import SerialEngine
from veltrax.nodes.step_node import SimpleStepNode
from veltrax.typing import ActionRegistration, PortDescriptor, TickFunction, TreeStatusRecord

__all__ = ["WorkerEngine"]

# The record of one tree: its condition, the one-element command box (None
# when empty, False for the stop marker), the one-element result box, the
# worker thread, whether the worker has ended, and the lock that lets one
# caller at a time hand the tree a command.
class _ThreadData(TypedDict):
    cond: threading.Condition
    command: list[_TreeCommand | Literal[False] | None]
    result: list[_TreeReply | None]
    thread: threading.Thread | None
    ended: bool
    caller_lock: threading.RLock

class WorkerEngine:
    """Many behaviour trees addressed by identifier. Each tree is built and
    ticked by a worker thread of its own, which serves one command at a time;
    one caller at a time per tree."""

    # Unused: each worker builds its tree with a SerialEngine of its own.
    factory: BehaviorTreeFactory
    # The per-tree records by identifier, in creation order.
    trees: dict[str, _ThreadData]
    action_registrations: list[ActionRegistration]
    def __init__(self) -> None:
        """Creates an empty engine: no trees, no registrations."""

    def register_action_behavior(
        self, action_id: str, tick_functor: TickFunction, ports_list: list[PortDescriptor]
    ) -> None:
        """Keeps a tick function and its ports list under an action identifier
        for the trees created afterwards."""

    def register_action_class(
        self, action_class: type[SimpleStepNode], action_id: str | None = None
    ) -> None:
        """Registers a SimpleStepNode subclass: its tick and ports, under
        `action_id` or the class's name."""

    def _run_tree(self, tree_id: str, xml_text: str) -> None:
        """Body of a tree's worker thread: builds its own SerialEngine, replays
        the registrations, builds the tree and serves commands."""

    def _process_command(
        self,
        engine: SerialEngine,
        command: _TreeCommand,
        tree_id: str,
        result: list[_TreeReply | None],
    ) -> None:
        """Runs one command on a worker's SerialEngine and writes its reply into
        `result` (the worker's own box; the worker hands the reply over)."""

    def create_tree_from_text(self, xml_text: str, tree_id: str | None = None) -> str:
        """Creates a tree and starts its worker thread, which builds the tree;
        returns the tree identifier ("tree_<n>" when none is given)."""

    def create_tree_from_file(self, file_path: str, tree_id: str | None = None) -> str:
        """Reads a UTF-8 XML file and creates a tree from its text; returns the
        tree identifier."""

    def _check_tree_exists(self, tree_id: str) -> None:
        """Raises ValueError (logged) when the engine holds no tree of that identifier."""

    def get_tree_ids(self) -> list[str]:
        """Returns a new list of the tree identifiers, in creation order."""

    def _send_command(
        self, tree_id: str, command_type: str, params: dict[str, Any] | None = None
    ) -> Any:
        """Hands one command to the tree's worker and returns its reply's payload
        (RuntimeError for an "error" reply)."""

    def tick_once(self, tree_id: str) -> NodeStatus:
        """Ticks the tree once; returns the root's status."""

    def tick_until_failure(self, tree_id: str) -> int:
        """Ticks until a tick returns FAILURE; returns the number of ticks before it."""

    def tick_until_success(self, tree_id: str) -> int:
        """Ticks until a tick returns SUCCESS; returns the number of ticks before it."""

    def tick_n_times(self, tree_id: str, n: int) -> list[NodeStatus]:
        """Ticks `n` times; returns the statuses in tick order."""

    def get_tree_status(self, tree_id: str) -> TreeStatusRecord:
        """Returns a new map: is_running, root_node, node_count."""

    def get_blackboard_data(self, tree_id: str, key: str) -> Any:
        """Returns the entry `key` of the tree's root blackboard."""

    def set_blackboard_data(self, tree_id: str, key: str, value: Any) -> None:
        """Writes the entry `key` of the tree's root blackboard."""

    def get_all_blackboard_data(self, tree_id: str) -> dict[str, Any]:
        """Returns the map of all entries of the tree's root blackboard."""

    def reset_tree(self, tree_id: str) -> None:
        """Resets the tree."""

    def stop_tree(self, tree_id: str) -> None:
        """Stops the tree's worker (after the command it is running), waits for
        it and forgets the tree."""

    def stop_all_trees(self) -> None:
        """Stops every tree, in creation order."""

    def __del__(self) -> None:
        """Stops every tree when the engine is released."""

def main() -> None:
    """Runs the agent demonstration (the veltrax-agent-demo command)."""
