"""ProcessLoopEngine: many behaviour trees by identifier, each ticked over and
over by a LoopEngine in a child process of its own."""

import multiprocessing
from multiprocessing.queues import Queue
from typing import Any, TypedDict

from veltrax.core import NodeStatus
from veltrax.engine._commands import _TreeCommand
from veltrax.engine.loop_engine import LoopEngine
from veltrax.nodes.step_node import SimpleStepNode
from veltrax.typing import ActionRegistration, PortDescriptor, TickFunction, TreeStatusRecord

__all__ = ["TreeProcess", "ProcessLoopEngine"]

class _PipeQueue:
    """An inter-process queue over one pipe, used in one direction: put()
    writes the whole item before it returns (no feeder thread), get() and
    empty() read what has arrived. Interrupted reads and writes resume on the
    next call. Each tree of an engine has two: its command queue and its
    reply queue."""

    def __init__(self) -> None:
        """An empty queue over a new pipe."""

    def put(self, item: Any) -> None:
        """Pickles the item and writes it whole before returning (no feeder thread)."""

    def get(self) -> Any:
        """The next item, waiting until a whole one has arrived."""

    def empty(self) -> bool:
        """Whether no whole item has arrived."""

    def close(self) -> None:
        """Closes both ends of the pipe."""

# The queues a TreeProcess accepts: the engines hand it _PipeQueues.
_AnyQueue = Queue[Any] | _PipeQueue

# What get_tree reports of a child's tree.
class _TreeState(TypedDict):
    # Whether the child's loop thread is ticking the tree.
    is_running: bool
    is_paused: bool
    # Full path of the last RUNNING node in document order, or None.
    current_node: str | None
    # Every node's status by full path.
    node_status: dict[str, NodeStatus]
    # The root's status.
    tree_status: NodeStatus

class TreeProcess(multiprocessing.Process):
    """The child process of one tree of a ProcessLoopEngine: in the child it
    builds a LoopEngine, replays the registrations into it, builds the tree
    and serves the commands of its command queue; the tree is ticked once the
    "start_tree_thread" command has started the loop thread."""

    tree_id: str
    xml_text: str
    action_registrations: list[ActionRegistration]
    command_queue: _AnyQueue
    # This tree's own reply queue.
    result_queue: _AnyQueue
    # Set by run() in the child; None in the parent.
    engine: LoopEngine | None
    running: bool
    def __init__(
        self,
        tree_id: str,
        xml_text: str,
        action_registrations: list[ActionRegistration],
        command_queue: _AnyQueue,
        result_queue: _AnyQueue,
    ) -> None:
        """Records what the child needs; the tree is built in the child by run()."""

    def start(self) -> None:
        """Starts the child process, which leaves Ctrl-C to the host from its start
        and logs what the host's loguru logs of veltrax."""

    def run(self) -> None:
        """The child's main routine: builds the inner engine and the tree, then
        serves commands until the stop marker."""

    def _process_command(self, command: _TreeCommand) -> None:
        """Serves one command and puts exactly one reply on the result queue."""

class ProcessLoopEngine:
    """Many behaviour trees by identifier, each ticked over and over by a
    LoopEngine in a child process of its own (TreeProcess), started,
    inspected and stopped by identifier. Values crossing to and from a child
    are copies."""

    tree_process: dict[str, TreeProcess]
    action_registrations: list[ActionRegistration]
    # Each tree's command queue, by tree identifier; once the child has
    # started, this process holds only its writing end.
    command_queues: dict[str, _PipeQueue]
    # Each tree's own reply queue, by tree identifier (a child that dies in
    # the middle of a reply costs only its own tree); once the child has
    # started, this process holds only its reading end.
    result_queue: dict[str, _PipeQueue]
    def __init__(self) -> None:
        """An engine without trees or registrations."""

    def register_action_behavior(
        self, action_id: str, tick_functor: TickFunction, ports_list: list[PortDescriptor]
    ) -> None:
        """Keeps a tick function and its ports list under an action identifier
        for the trees created afterwards. Unless children are forked, the tick
        function must pickle (a module-level function, or a class's tick):
        one that does not is refused with TypeError."""

    def register_action_class(
        self, action_class: type[SimpleStepNode], action_id: str | None = None
    ) -> None:
        """Registers a SimpleStepNode subclass: its tick and ports, under
        `action_id` or the class's name."""

    def create_tree_from_text(self, xml_text: str, tree_id: str | None = None) -> str:
        """Starts a child process that builds the tree from the XML text;
        returns the tree identifier ("tree_<n>" when none is given)."""

    def create_tree_from_file(self, file_path: str, tree_id: str | None = None) -> str:
        """Reads a UTF-8 XML file and creates a tree from its text; returns the
        tree identifier."""

    def _check_tree_exists(self, tree_id: str) -> None:
        """Raises RuntimeError (logged) for an identifier the engine does not hold."""

    def get_tree_ids(self) -> list[str]:
        """A new list of the identifiers held, in creation order."""

    def _send_command(
        self, tree_id: str, command_type: str, params: dict[str, Any] | None = None
    ) -> Any:
        """Sends one command to the tree's child and returns the payload of its
        reply (RuntimeError for an "error" reply)."""

    def stop_tree(self, tree_id: str) -> None:
        """Sends the stop marker, waits for the child to end and forgets the tree."""

    def stop_all_trees(self) -> None:
        """Stops every tree, in creation order."""

    def __del__(self) -> None:
        """Stops every tree."""

    def get_tree_status(self, tree_id: str) -> TreeStatusRecord:
        """Returns the tree's status map: is_running, root_node, node_count."""

    def get_blackboard_data(self, tree_id: str, key: str) -> Any:
        """Returns a copy of the tree's root-blackboard entry `key`."""

    def set_blackboard_data(self, tree_id: str, key: str, value: Any) -> None:
        """Writes a copy of `value` into the tree's root-blackboard entry `key`."""

    def get_all_blackboard_data(self, tree_id: str) -> dict[str, Any]:
        """Returns a copy of every root-blackboard entry."""

    def get_tree(self, tree_id: str) -> _TreeState:
        """What the child's tree is doing: is_running (the loop ticks),
        is_paused, current_node, node_status and tree_status."""

    def start_tree_thread(self, tree_id: str) -> None:
        """Starts the child's loop thread, which ticks the tree until the tree
        is stopped."""

    def reset_tree(self, tree_id: str) -> None:
        """Resets the tree between two ticks."""
