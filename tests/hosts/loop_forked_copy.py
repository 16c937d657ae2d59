"""The parent forks while one of its threads is inside a loop engine's start
(holding the engine's tree_lock): the copy starts its own engines, refuses
the parent's at once, and a copied SerialEngine works."""

import os
import sys
import threading
import time
import warnings

from loop_engine_kit import leaf, make
from veltrax.engine.serial_engine import SerialEngine

warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads

copied = make(leaf)
serial = SerialEngine()
serial.create_tree_from_text(
    '<root BTCPP_format="4"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>'
)
go, inside, release = threading.Event(), threading.Event(), threading.Event()
real_start = threading.Thread.start


def held_start(self):
    inside.set()
    release.wait(10)
    real_start(self)


starter = threading.Thread(target=lambda: go.wait(10) and copied.start_tree_thread())
starter.start()
threading.Thread.start = held_start
go.set()
inside.wait(10)
pid = os.fork()
if pid == 0:
    threading.Thread.start = real_start
    engine = make(leaf)
    engine.start_tree_thread()
    engine.stop_tree_thread()
    print("copy: own engine running", engine.running)
    # A SerialEngine holds no thread, lock or child: its copy is an
    # ordinary copy.
    print("copy: serial engine", serial.tick_once())
    for call in (copied.get_tree_status, copied.stop_tree_thread):
        try:
            call()
            print("copy: served")
        except RuntimeError as error:
            print("copy:", str(error).replace(str(os.getppid()), "HOST"))
    sys.stdout.flush()
    os._exit(0)
release.set()
starter.join(10)
threading.Thread.start = real_start
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("copy exit:", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.01)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("copy hung")
print("host running", copied.running)
copied.stop_tree_thread()
