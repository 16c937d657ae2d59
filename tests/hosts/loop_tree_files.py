"""Daemon threads inside the loop engine's operations, trees loaded from files,
and missing files, when the main thread returns."""

import os

import hosting
from loop_engine_kit import forever, leaf, leave, make

FOLDER, METHOD, ARGS = hosting.setup()
engine = make(leaf)
engine.start_tree_thread()
path = os.path.join(FOLDER, "tree.xml")
with open(path, "w", encoding="utf-8") as file:
    file.write('<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>')


def load(name):
    try:
        engine.create_tree_from_file(os.path.join(FOLDER, name))
    except FileNotFoundError:
        pass


forever(load, "tree.xml")
forever(load, "missing.xml")
forever(load, "tree.xml")
leave()
