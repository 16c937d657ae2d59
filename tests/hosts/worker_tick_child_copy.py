"""A tick's child process uses its (forked) copy of the engine."""

import multiprocessing
import os
import warnings

import hosting
from veltrax.core import NodeStatus
from veltrax.engine.worker_engine import WorkerEngine
from worker_kit import XML, join_child, say

FOLDER, METHOD, ARGS = hosting.setup()
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads


def use_copy():
    try:
        engine.tick_once("other")
        say("copy: served")
    except RuntimeError as error:
        say("copy:", error)


def act(node):
    p = multiprocessing.get_context(METHOD).Process(target=use_copy)
    p.start()
    say("child exit:", join_child(p))
    return NodeStatus.SUCCESS


engine = WorkerEngine()
engine.register_action_behavior("Act", act, [])
engine.register_action_behavior("Ok", lambda node: NodeStatus.SUCCESS, [])
engine.create_tree_from_text(XML.replace("Act", "Ok"), "other")
engine.create_tree_from_text(XML, "t")
say("host pid:", os.getpid())
say("reply:", engine.tick_once("t"))
say("other:", engine.tick_once("other"))
engine.stop_all_trees()
say("leaving")
