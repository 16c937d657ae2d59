"""veltrax: a behaviour-tree runtime whose modules are C++ extension modules.

The type names that host code uses in annotations live in `veltrax.typing`
and are offered here too (`from veltrax import PortDescriptor`); they are
loaded on first use, so that `import veltrax` alone loads no extension
module.
"""

from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

__all__ = [
    "ActionRegistration",
    "NodeClass",
    "PortDescriptor",
    "TickFunction",
    "TreeStatusRecord",
]

if TYPE_CHECKING:
    from veltrax.typing import (
        ActionRegistration,
        NodeClass,
        PortDescriptor,
        TickFunction,
        TreeStatusRecord,
    )


def __getattr__(name: str) -> Any:
    if name in __all__:
        from veltrax import typing as _typing

        return getattr(_typing, name)
    raise AttributeError(f"module 'veltrax' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
