"""What a plain child and the trees of both process engines leave behind when
they end."""

if __name__ == "__main__":
    import os

    import hosting

    FOLDER, METHOD, ARGS = hosting.setup()

    import time

    import process_actions as actions
    import process_children as children
    from veltrax.engine import process_engine, process_loop_engine

    def left(prefix):
        kinds = ("after", "thread", "atexit", "buffered")
        return " ".join(
            k for k in kinds if os.path.exists(f"{prefix}.{k}") and open(f"{prefix}.{k}").read()
        )

    def xml(body):
        return '<root BTCPP_format="4"><BehaviorTree ID="Main">' + body + "</BehaviorTree></root>"

    plain = children.PlainChild(os.path.join(FOLDER, "plain"))
    plain.start()
    plain.join(30)
    print("plain:", left(plain.prefix))

    for module, engine, subclass in [
        (process_engine, process_engine.ProcessEngine(), children.process_engine_after_run),
        (
            process_loop_engine,
            process_loop_engine.ProcessLoopEngine(),
            children.process_loop_engine_after_run,
        ),
    ]:
        name = module.__name__.rpartition(".")[2]
        prefix = os.path.join(FOLDER, name)
        engine.register_action_behavior("Leave", actions.leave, actions.PORTS_LEAVE)
        tree = engine.create_tree_from_text(xml(f'<Leave path="{prefix}" done="{{done}}"/>'))
        if module is process_engine:
            engine.tick_once(tree)
        else:
            engine.start_tree_thread(tree)
            deadline = time.monotonic() + 30
            while (
                not engine.get_all_blackboard_data(tree).get("done") and time.monotonic() < deadline
            ):
                time.sleep(0.01)
        engine.stop_tree(tree)
        print(f"{name}:", left(prefix))
        # The engine makes the module's TreeProcess, whichever it is then;
        # the subclass writes under the path that the tree's identifier names.
        module.TreeProcess = subclass
        engine.create_tree_from_text(xml("<AlwaysSuccess/>"), prefix + "-run")
        engine.stop_tree(prefix + "-run")
        print(f"{name} run:", left(prefix + "-run"))
