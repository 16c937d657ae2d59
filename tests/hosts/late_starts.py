"""Starts after the engines' stop at exit, from an exit function of the host's
own."""

if __name__ == "__main__":
    import sys

    import hosting

    FOLDER, METHOD, ARGS = hosting.setup()

    import atexit

    def say(*parts):
        sys.stdout.write(" ".join(map(str, parts)) + "\n")
        sys.stdout.flush()

    def late():
        for name, start in (
            ("LoopEngine", loop.start_tree_thread),
            ("WorkerEngine", lambda: worker.create_tree_from_text(XML, "late")),
            ("ProcessEngine", lambda: process.create_tree_from_text(XML, "late")),
            ("ProcessLoopEngine", lambda: process_loop.create_tree_from_text(XML, "late")),
        ):
            try:
                start()
                say(name, "started")
            except RuntimeError as error:
                say(name, error)
        say("loop:", loop.running, loop.tree_thread)
        say("trees:", worker.get_tree_ids(), process.get_tree_ids(), process_loop.get_tree_ids())

    # Registered before anything of veltrax or multiprocessing is imported:
    # it runs after the engines' stop at exit.
    atexit.register(late)

    from loguru import logger

    logger.remove()
    import process_actions as actions
    from veltrax.engine.loop_engine import LoopEngine
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine
    from veltrax.engine.worker_engine import WorkerEngine

    XML = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Succeed/></BehaviorTree></root>'
    loop, worker, process, process_loop = (
        LoopEngine(),
        WorkerEngine(),
        ProcessEngine(),
        ProcessLoopEngine(),
    )
    for engine in (loop, worker, process, process_loop):
        engine.register_action_behavior("Succeed", actions.succeed, [])
    loop.create_tree_from_text(XML)
    loop.start_tree_thread()
    for engine in (worker, process, process_loop):
        engine.create_tree_from_text(XML, "t")
    say("leaving")
