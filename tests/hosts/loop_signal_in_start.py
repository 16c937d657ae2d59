"""A signal handler stops loop engines while a start of one of them is under
way on the same thread: argv names which engines it stops ("both" or
"other") and whether the signal comes before or after the start begins its
thread."""

import os
import signal
import threading
import time

import hosting
from veltrax.core import NodeStatus
from veltrax.engine.loop_engine import LoopEngine

FOLDER, METHOD, ARGS = hosting.setup()
STOPS_BOTH, BEFORE = ARGS[0] == "both", ARGS[1] == "before"
ticks = {"a": 0, "b": 0}


def make(name):
    def leaf(node):
        ticks[name] += 1
        return NodeStatus.RUNNING

    engine = LoopEngine()
    engine.register_action_behavior("Leaf", leaf, [])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="M"><Leaf/></BehaviorTree></root>'
    )
    return engine


a, b = make("a"), make("b")
b.start_tree_thread()
STOPPED = (a, b) if STOPS_BOTH else (b,)


def handler(*args):
    for engine in STOPPED:
        engine.stop_tree_thread()
    print("handled")


signal.signal(signal.SIGUSR1, handler)
real_start = threading.Thread.start
started = []


def start(thread):
    threading.Thread.start = real_start
    started.append(thread)
    if BEFORE:
        os.kill(os.getpid(), signal.SIGUSR1)
    real_start(thread)
    if not BEFORE:
        os.kill(os.getpid(), signal.SIGUSR1)


threading.Thread.start = start
a.start_tree_thread()
print("start returned")
print("a:", a.running, a.tree_thread is started[0])
print("b:", b.running, b.tree_thread)
if a in STOPPED:
    started[0].join(10)
    print("its thread ended:", not started[0].is_alive())
    if BEFORE:
        print("its ticks:", ticks["a"])
else:
    a.stop_tree_thread()
for engine, name in ((a, "a"), (b, "b")):
    engine.start_tree_thread()
    before = ticks[name]
    deadline = time.monotonic() + 10
    while ticks[name] == before and time.monotonic() < deadline:
        time.sleep(0.01)
    engine.stop_tree_thread()
    print(name, "ticks again:", ticks[name] > before, engine.running)
