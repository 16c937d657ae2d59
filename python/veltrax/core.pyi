"""The behaviour-tree core: XML loading, the tree model, built-in nodes and
blackboards, and the objects handed to tick functions."""

import enum
from typing import Any, final

from typing_extensions import Self, disjoint_base

from veltrax.typing import NodeClass, PortDescriptor, TickFunction

class NodeStatus(enum.Enum):
    """The status of a node. IDLE is the state of a node not ticked since
    its last reset; a tick returns SUCCESS, FAILURE, RUNNING or SKIPPED."""

    IDLE = 0
    RUNNING = 1
    SUCCESS = 2
    FAILURE = 3
    SKIPPED = 4

@disjoint_base
class NodeConfig:
    """The configuration of one node: its name and its attributes."""

    name: str
    attributes: dict[str, str]
    def __new__(cls, name: str = "", attributes: dict[str, str] | None = None) -> Self: ...
    def __init__(self, name: str = "", attributes: dict[str, str] | None = None) -> None: ...

@disjoint_base
class TreeNode:
    """A node of a built tree, handed to tick functions. One per node, made
    when the tree is built and reused on every tick."""

    def name(self) -> str:
        """The node's instance name."""

    def status(self) -> NodeStatus:
        """The node's stored status."""

    def registrationName(self) -> str:
        """The node's kind."""

    def fullPath(self) -> str:
        """The node's path, unique within its tree, such as "Deliver/Drive::7"."""

    def line(self) -> int:
        """The line of the node's element in the text the tree was built from."""

    def attributes(self) -> dict[str, str]:
        """A new dict of the element's port attributes, as written."""

    def getInputString(self, port: str, default: str = ...) -> str:
        """The port's value as text; `default` when the port is unset."""

    def getInputInt(self, port: str, default: int = ...) -> int:
        """The port's value as an integer; `default` when the port is unset."""

    def getInputBool(self, port: str, default: bool = ...) -> bool:
        """The port's value as a bool; `default` when the port is unset."""

    def getInputObject(self, port: str, default: Any = ...) -> Any:
        """The stored object itself, or the literal text."""

    def getBlackboardData(self, key: str, /) -> Any:
        """An entry of the node's blackboard (KeyError when missing)."""

    def setOutput(self, port: str, value: Any) -> None:
        """Stores `value`, by reference, in the entry the port maps to."""

    def tick(self, *ignored: object) -> NodeStatus:
        """Ticks this node once and returns its status."""

@final
class SyncStepNode(TreeNode):
    """The node of a Python simple action."""

@final
class BTreeData:
    """A built tree."""

    def tickOnce(self) -> NodeStatus:
        """One tick of the tree; returns the root's status."""

    def reset(self) -> None:
        """Halts the running nodes and resets every node to IDLE."""

    def isRunning(self) -> bool:
        """Whether the last root status was RUNNING."""

    def rootNode(self) -> TreeNode:
        """The main tree's root node."""

    def nodeCount(self) -> int:
        """The number of nodes of the tree, subtree nodes included."""

    def nodes(self) -> list[TreeNode]:
        """A new list of every node in document order."""

    def GetRootBlackboardData(self, key: str) -> Any:
        """An entry of the root blackboard (KeyError when missing)."""

    def SetRootBlackboardData(self, key: str, value: Any) -> None:
        """Creates or replaces an entry of the root blackboard."""

    def GetAllRootBlackboardData(self) -> dict[str, Any]:
        """A new dict of every root-blackboard entry."""

@final
class BehaviorTreeFactory:
    """A registry of node kinds that builds trees."""

    def __init__(self) -> None: ...
    def registerSimpleAction(
        self, action_id: str, tick: TickFunction, ports: list[PortDescriptor]
    ) -> None:
        """Registers a leaf node kind: `tick(tree_node)` is called on every tick."""

    def createTreeFromText(self, xml_text: str) -> BTreeData:
        """Builds a tree from BehaviorTree.CPP version 4 XML text."""

def registerNodeType(factory: BehaviorTreeFactory, name: str, cls: NodeClass) -> None:
    """Registers a node class (one with `_from_tree`) under an element name."""

def InputPort(name: str, type: str = "any", description: str = "") -> PortDescriptor:
    """Builds the descriptor of an input port."""
