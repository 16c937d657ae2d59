"""Daemon threads that keep calling both process engines when the main thread
returns."""

if __name__ == "__main__":
    import hosting

    FOLDER, METHOD, ARGS = hosting.setup()

    import threading
    import time

    import process_actions as actions
    from veltrax.engine.process_engine import ProcessEngine
    from veltrax.engine.process_loop_engine import ProcessLoopEngine

    xml = '<root BTCPP_format="4"><BehaviorTree ID="Main"><Count n="{ticks}" every="{every}" pause="{pause}"/></BehaviorTree></root>'
    engine = ProcessEngine()
    engine.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    tree = engine.create_tree_from_text(xml)
    loop = ProcessLoopEngine()
    loop.register_action_behavior("Count", actions.count, actions.PORTS_COUNT)
    looped = loop.create_tree_from_text(xml)
    loop.start_tree_thread(looped)

    def spin(call):
        while True:
            try:
                call()
            except (RuntimeError, ValueError):
                pass

    threading.Thread(target=spin, args=(lambda: engine.tick_once(tree),), daemon=True).start()
    threading.Thread(target=spin, args=(lambda: loop.get_tree(looped),), daemon=True).start()
    time.sleep(0.2)
    print("leaving")
