"""Engines of every kind, of subclasses that trace their stop operations, left
running with trees busy in commands and ticks that never end."""

if __name__ == "__main__":
    import sys

    import hosting

    FOLDER, METHOD, ARGS = hosting.setup()

    import threading
    import time

    from loguru import logger

    logger.remove()
    logger.add(sys.stdout, format="{message}")
    import process_actions as actions
    from veltrax.engine.loop_engine import LoopEngine
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine
    from veltrax.engine.worker_engine import WorkerEngine

    def say(*parts):
        sys.stdout.write(" ".join(map(str, parts)) + "\n")
        sys.stdout.flush()

    def traced(base, *stops):
        namespace = {
            "__init__": lambda self, name: (base.__init__(self), setattr(self, "name", name))[0]
        }
        for stop in stops:

            def override(self, *args, stop=stop):
                say(self.name, stop, *args)
                return getattr(base, stop)(self, *args)

            namespace[stop] = override
        return type("Traced" + base.__name__, (base,), namespace)

    def xml(leaf):
        return (
            '<root BTCPP_format="4"><BehaviorTree ID="Main"><' + leaf + "/></BehaviorTree></root>"
        )

    def quietly(call, *args):
        try:
            call(*args)
        except RuntimeError:
            pass

    def busy(engine, tree):
        threading.Thread(target=quietly, args=(engine.tick_once, tree), daemon=True).start()

    inside = threading.Event()

    def endless(node):
        inside.set()
        while True:
            time.sleep(0.01)

    W = traced(WorkerEngine, "stop_all_trees", "stop_tree")("W")
    W.register_action_behavior("Succeed", actions.succeed, [])
    W.register_action_behavior("Forever", endless, [])
    W.create_tree_from_text(xml("Succeed"), "w1")
    W.create_tree_from_text(xml("Forever"), "w2")
    busy(W, "w2")
    P = traced(ProcessEngine, "stop_all_trees", "stop_tree")("P")
    Q = traced(ProcessLoopEngine, "stop_all_trees", "stop_tree")("Q")
    R = traced(ProcessEngine, "stop_all_trees", "stop_tree")("R")
    for engine in (P, Q, R):
        engine.register_action_behavior("Succeed", actions.succeed, [])
        engine.register_action_behavior("Forever", actions.forever, [])
    P.create_tree_from_text(xml("Succeed"), "p1")
    P.get_tree_status("p1")
    P.create_tree_from_text(xml("Forever"), "p2")
    busy(P, "p2")
    L = traced(LoopEngine, "stop_tree_thread")("L")
    L.register_action_behavior("Forever", endless, [])
    L.create_tree_from_text(xml("Forever"))
    L.start_tree_thread()
    Q.create_tree_from_text(xml("Forever"), "q1")
    Q.start_tree_thread("q1")
    R.create_tree_from_text(xml("Succeed"), "r1")
    R.get_tree_status("r1")
    inside.wait(10)
    time.sleep(0.2)
    for engine in (P, Q, R):
        for child in engine.tree_process.values() if engine is Q else engine.trees.values():
            say("child pid:", child.pid)
    say("leaving")
