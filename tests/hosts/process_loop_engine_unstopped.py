"""A process loop engine host that made two trees (one failed to build) and
ends without stopping them: argv says whether it "exits" or is "killed".
It prints its children's pids."""

if __name__ == "__main__":
    import os

    import hosting
    import process_actions as actions
    from veltrax.engine.process_loop_engine import ProcessLoopEngine

    FOLDER, METHOD, ARGS = hosting.setup()
    engine = ProcessLoopEngine()
    engine.register_action_behavior("Tally", actions.tally, [{"name": "n", "type": "int"}])
    # A tree whose leaf, inside a subtree, counts its ticks and keeps running.
    tree = engine.create_tree_from_text(
        '<root BTCPP_format="4" main_tree_to_execute="Main">'
        '<BehaviorTree ID="Main"><Sequence name="Root"><SubTree ID="Work"/></Sequence></BehaviorTree>'
        '<BehaviorTree ID="Work"><Tally n="{@ticks}"/></BehaviorTree></root>'
    )
    engine.start_tree_thread(tree)
    engine.create_tree_from_text("<bad")
    engine.get_tree(tree)
    print(" ".join(str(p.pid) for p in engine.tree_process.values()), flush=True)
    if ARGS[0] == "killed":
        os.kill(os.getpid(), 9)
