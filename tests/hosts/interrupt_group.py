"""A host in a process group of its own sends SIGINT to the whole group and
carries on."""

if __name__ == "__main__":
    import os

    import hosting

    FOLDER, METHOD, ARGS = hosting.setup()

    import signal
    import time

    os.setpgid(0, 0)
    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine

    def xml(body):
        return '<root BTCPP_format="4"><BehaviorTree ID="Main">' + body + "</BehaviorTree></root>"

    def ctrl_c(when):
        try:
            os.killpg(0, signal.SIGINT)
            time.sleep(30)
            print("not interrupted", when)
        except KeyboardInterrupt:
            print("interrupted", when)

    def answers():
        print(
            engine.tick_once("counted"),
            engine.get_tree_status("untouched")["node_count"],
            loop.get_blackboard_data("ticking", "ticks") > 0,
            loop.get_tree_status("idle")["node_count"],
            flush=True,
        )

    engine, loop = ProcessEngine(), ProcessLoopEngine()
    engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    loop.register_action_behavior("Tally", actions.tally, [{"name": "n", "type": "int"}])
    engine.create_tree_from_text(xml('<Count n="{ticks}"/>'), "counted")
    engine.create_tree_from_text(xml("<AlwaysSuccess/>"), "untouched")
    loop.create_tree_from_text(xml('<Tally n="{ticks}"/>'), "ticking")
    loop.create_tree_from_text(xml("<AlwaysSuccess/>"), "idle")
    if METHOD != "forkserver":
        ctrl_c("while the children start")
    loop.start_tree_thread("ticking")
    deadline = time.monotonic() + 30
    while "ticks" not in loop.get_all_blackboard_data("ticking") and time.monotonic() < deadline:
        time.sleep(0.01)
    answers()
    ctrl_c("while the children serve")
    answers()
    engine.stop_all_trees()
    loop.stop_all_trees()
    print("stopped")
