"""A process engine whose own stop_all_trees fails at exit, with an idle tree
and one busy in a tick that never ends."""

if __name__ == "__main__":
    import sys

    import hosting

    FOLDER, METHOD, ARGS = hosting.setup()

    import threading

    from loguru import logger

    logger.remove()
    logger.add(sys.stdout, format="{message}")
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine

    class Failing(ProcessEngine):
        def stop_all_trees(self):
            raise ValueError("no stop today")

    engine = Failing()
    engine.register_action_behavior("Succeed", actions.succeed, [])
    engine.register_action_behavior("Forever", actions.forever, [])
    for tree_id, leaf in (("idle", "Succeed"), ("busy", "Forever")):
        engine.create_tree_from_text(
            f'<root BTCPP_format="4"><BehaviorTree ID="Main"><{leaf}/></BehaviorTree></root>',
            tree_id,
        )
        engine.get_tree_status(tree_id)  # (its child's log lines are out)

    def busy():
        try:
            engine.tick_once("busy")
        except RuntimeError:  # its child has been ended
            pass

    threading.Thread(target=busy, daemon=True).start()
    for child in engine.trees.values():
        print("child pid:", child.pid, flush=True)
    print("leaving", flush=True)
