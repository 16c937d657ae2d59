"""The types that host code names in its annotations: port descriptors, tick
functions, node classes, engine registrations and tree status records.

    from veltrax.typing import PortDescriptor, TickFunction

    ports: list[PortDescriptor] = [{"name": "target", "type": "string"}]
"""

import collections.abc
import typing

from veltrax import core

__all__ = [
    "ActionRegistration",
    "NodeClass",
    "PortDescriptor",
    "TickFunction",
    "TreeStatusRecord",
]

# One port of a node kind: "name" and "type" ("string", "int", "boolean",
# "object" or "any"), optionally "direction" ("input" or "output") and
# "description". A ports list is a list of them.
PortDescriptor = dict[str, str]

# A tick function: called with the running node, returns its status.
TickFunction = collections.abc.Callable[[core.TreeNode], core.NodeStatus]

# What an engine keeps of one registration: (action identifier, tick
# function, ports list).
ActionRegistration = tuple[str, TickFunction, list[PortDescriptor]]


class TreeStatusRecord(typing.TypedDict):
    """What an engine's get_tree_status returns."""

    is_running: bool
    root_node: str
    node_count: int


class NodeClass(typing.Protocol):
    """A node class the core can build from XML: it offers `_from_tree`,
    which returns the tick function of one node."""

    def _from_tree(
        self, tree_node: core.TreeNode, children: list[core.TreeNode], /
    ) -> TickFunction: ...
