"""A host whose signal handler commands its trees while the main thread
waits on a tree of each engine in turn (the signal comes from that tree's
child: a tick of the process engine's tree, a value the loop engine's child
unpickles). argv names the signal and the handler: "status" asks every
tree for a value, "stop" stops the engine waited on."""

if __name__ == "__main__":
    import os
    import signal

    import hosting
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine

    FOLDER, METHOD, ARGS = hosting.setup()
    SIGNAL = getattr(signal, ARGS[0])
    HANDLER = ARGS[1]
    engine, loop = ProcessEngine(), ProcessLoopEngine()
    engine.register_action_behavior("Signal", actions.signal_host, actions.PORTS_SIGNAL)
    loop.register_action_behavior("Succeed", actions.succeed, [])
    engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="Main">'
        f'<Signal pid="{os.getpid()}" signal="{int(SIGNAL)}"/></BehaviorTree></root>',
        "t",
    )
    loop.create_tree_from_text(actions.SUCCEED_XML, "t")
    for e in (engine, loop):
        e.set_blackboard_data("t", "k", type(e).__name__)
    for p in [*engine.trees.values(), *loop.tree_process.values()]:
        print("child pid:", p.pid, flush=True)
    WAITING = []

    def handler(*args):
        if HANDLER == "status":
            for e in (engine, loop):
                try:
                    print("status:", e.get_blackboard_data("t", "k"), flush=True)
                except RuntimeError as error:
                    print("status:", error, flush=True)
        else:
            for e in WAITING:
                e.stop_all_trees()
            print("stopped", flush=True)

    signal.signal(SIGNAL, handler)
    WAITING[:] = [engine]
    print("tick:", engine.tick_once("t"), flush=True)
    WAITING[:] = [loop]
    print("set:", loop.set_blackboard_data("t", "v", actions.Signalling(os.getpid(), SIGNAL)))
    print("leaving", flush=True)
