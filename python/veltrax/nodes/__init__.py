"""Node base classes and the ready-made node library."""
