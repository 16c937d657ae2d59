"""veltrax: a behaviour-tree runtime whose modules are C++ extension modules."""

__version__ = "0.1.0"
