"""Node base classes, the port-list convention and `register_node`."""

from collections.abc import Callable, Sequence
from typing import Any, Protocol, runtime_checkable

from veltrax.core import BehaviorTreeFactory as BehaviorTreeFactory
from veltrax.core import BTreeData as BTreeData
from veltrax.core import InputPort as InputPort
from veltrax.core import NodeConfig as NodeConfig
from veltrax.core import NodeStatus as NodeStatus
from veltrax.core import SyncStepNode as SyncStepNode
from veltrax.core import TreeNode as TreeNode
from veltrax.core import registerNodeType as registerNodeType
from veltrax.typing import PortDescriptor

# What a node class's constructor may receive as its configuration: a core
# NodeConfig, or the plain dict of element attributes the tree builder passes.
_Config = NodeConfig | dict[str, Any] | None

@runtime_checkable
class StepNodeProtocol(Protocol):
    """The two members that make an object a node kind: `ports`, its list of
    port descriptors, and `tick(node)`, which takes the running TreeNode and
    returns a NodeStatus."""

    ports: list[PortDescriptor]
    @staticmethod
    def tick(node: TreeNode) -> NodeStatus:
        """Takes a TreeNode, returns a NodeStatus."""

class SimpleStepNode:
    """Root of the node classes. A node kind is a subclass whose class
    attribute `tick` is its tick function and whose class attribute `ports`
    is its list of port descriptors. Subclasses that assign no `ports` share
    one list, this class's.

    A `tick` written as an instance method is ticked on the tree node's own
    instance of the class, made on first use."""

    ports: list[PortDescriptor]
    name: str | None
    config: _Config
    def __init__(self, name: str | None = None, config: _Config = None) -> None: ...
    # The tick function, read on the class: a static `tick(node)`, or a
    # `tick(self, node)` written as an instance method, which the tree calls
    # on the tree node's own instance of the class. This class's returns
    # NodeStatus.SUCCESS.
    tick: Callable[[TreeNode], NodeStatus]
    def __init_subclass__(cls, **kwargs: Any) -> None:
        """Gives a subclass whose tick is an instance method its per-node
        instance tick."""

    @classmethod
    def providedPorts(cls) -> list[PortDescriptor] | None:
        """Returns the class's `ports` list itself."""

    @classmethod
    def _from_tree(
        cls, tree_node: TreeNode, children: list[TreeNode]
    ) -> Callable[[TreeNode], NodeStatus]:
        """Builds the node of one XML element and returns the callable the
        tree ticks."""

    def getInput(self, port: str) -> Any:
        """The value of an input port: a blackboard reference gives the stored
        object, a literal the text converted by the port's declared type.
        Outside a tree, config[port]."""

class StepNode(SimpleStepNode):
    """Base of action nodes."""

    name: str
    def __init__(self, name: str, config: _Config = None) -> None: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """Returns a new empty list."""

class ConditionNode(SimpleStepNode):
    """Base of condition nodes: a tick answers SUCCESS when the condition
    holds and FAILURE when it does not."""

    name: str
    def __init__(self, name: str, config: _Config = None) -> None: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """Returns a new empty list."""

class DecoratorNode(SimpleStepNode):
    """Base of decorator nodes, which tick element 0 of their `children`
    (assigned by the host, or by the tree builder)."""

    name: str
    children: Sequence[Any]
    def __init__(self, name: str, config: _Config = None) -> None: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """Returns a new empty list."""

class ControlNode(SimpleStepNode):
    """Base of control nodes, which tick their `children` in order."""

    name: str
    children: list[Any] | None
    def __init__(
        self, name: str, children: list[Any] | None = None, config: _Config = None
    ) -> None: ...
    @staticmethod
    def providedPorts() -> list[PortDescriptor]:
        """Returns a new empty list."""

def register_node(
    factory: BehaviorTreeFactory, node_class: type[SimpleStepNode], node_name: str
) -> None:
    """Registers a node class with a core factory under an XML element name."""
