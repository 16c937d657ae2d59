"""Plain-Python twins of two library control nodes, for the benchmark.

`SequenceTwin` and `RetryTwin` run the same algorithms as the library's
`SequenceNode` and `RetryNode`, written in Python. They derive from the same
role bases, so a tick reaches them the same way as it reaches the library
nodes and the benchmark compares only the algorithms' implementations.
"""

from veltrax.core import NodeStatus
from veltrax.nodes.step_node import ControlNode, DecoratorNode


def _check(value, name, kind):
    if type(value) is not kind:
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected {kind.__name__}, "
            f"got {type(value).__name__})"
        )


class SequenceTwin(ControlNode):
    def __init__(self, name, children, config=None):
        _check(name, "name", str)
        _check(children, "children", list)
        super().__init__(name, children, config)
        self.current_child_index = 0

    def tick(self, tree_node=None):
        children = self.children
        if not children:
            return NodeStatus.SUCCESS
        while self.current_child_index < len(children):
            status = children[self.current_child_index].tick(tree_node)
            if status == NodeStatus.FAILURE:
                self.current_child_index = 0
                return NodeStatus.FAILURE
            if status == NodeStatus.RUNNING:
                return NodeStatus.RUNNING
            self.current_child_index += 1
        self.current_child_index = 0
        return NodeStatus.SUCCESS


class RetryTwin(DecoratorNode):
    def __init__(self, name, max_attempts=3, config=None):
        _check(name, "name", str)
        _check(max_attempts, "max_attempts", int)
        if config is not None:
            _check(config, "config", dict)
        super().__init__(name, config)
        self.max_attempts = max_attempts
        self.attempts = 0

    def tick(self, tree_node=None):
        children = self.children
        if not children:
            return NodeStatus.FAILURE
        child = children[0]
        while self.attempts < self.max_attempts:
            status = child.tick()
            if status == NodeStatus.SUCCESS:
                self.attempts = 0
                return NodeStatus.SUCCESS
            if status == NodeStatus.RUNNING:
                return NodeStatus.RUNNING
            self.attempts += 1
        self.attempts = 0
        return NodeStatus.FAILURE
