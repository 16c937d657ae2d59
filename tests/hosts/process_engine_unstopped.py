"""A process engine host that made two trees (one failed to build) and ends
without stopping them: argv says whether it "exits" or is "killed". It
prints its children's pids."""

if __name__ == "__main__":
    import os

    import hosting
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine

    FOLDER, METHOD, ARGS = hosting.setup()
    engine = ProcessEngine()
    engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    tree = engine.create_tree_from_text(
        '<root BTCPP_format="4"><BehaviorTree ID="Main">'
        '<Count n="{ticks}" every="{every}" pause="{pause}"/></BehaviorTree></root>'
    )
    engine.create_tree_from_text("<bad")
    engine.tick_once(tree)
    print(" ".join(str(p.pid) for p in engine.trees.values()), flush=True)
    if ARGS[0] == "killed":
        os.kill(os.getpid(), 9)
