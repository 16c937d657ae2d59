"""Threads that need the interpreter while a loop of ours runs."""

import threading
import time


def stop_after_turns(stop):
    """Starts a thread that needs the interpreter many times over (a short
    sleep each time) and then calls `stop`. A loop that hands over as a
    Python loop does lets it through in a fraction of a second; one that
    starves it would need minutes and meet the test's timeout."""

    def worker():
        for _ in range(50):
            time.sleep(0.001)
        stop()

    threading.Thread(target=worker, daemon=True).start()
