"""A copy made by os.fork while a tree is in a command exits in the ordinary
way: the copy leaves the host's trees alone."""

import os
import signal
import sys
import time
import warnings

from worker_kit import busy_tree, say

warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
engine, finish = busy_tree()
pid = os.fork()
if pid == 0:
    sys.exit(0)  # an ordinary exit: the copy leaves the host's trees alone
say("child pid:", pid)
deadline = time.monotonic() + 10
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        say("child hung")
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        break
    time.sleep(0.01)
else:
    pid = None
finish("hung" if pid else 0)
