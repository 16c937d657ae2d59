"""What the engines pass between a caller and the worker thread or child
process that owns a tree (their private plumbing; a stub only)."""

from typing import Any, TypedDict

# A command handed to a tree's worker thread or child process.
class _TreeCommand(TypedDict):
    type: str
    params: dict[str, Any]

# A reply to a command: (result type, tree identifier, payload); the result
# type repeats the command type, or is "error" with the message as payload.
_TreeReply = tuple[str, str, Any]
