"""Both process engines, then the host ends as argv says ("exits" or "killed").
A daemon thread of the host inside a command that never ends (it holds the
engine's lock), and a loop tree inside a tick that never ends."""

if __name__ == "__main__":
    import threading
    import time

    import hosting
    from both_engines_kit import engines, pids_file, quietly, ready, xml

    FOLDER, METHOD, ARGS = hosting.setup()
    PIDS = pids_file(FOLDER)
    engine, loop = engines()
    tree = engine.create_tree_from_text(xml("<Forever/>"))
    threading.Thread(target=quietly, args=(engine.tick_once, tree), daemon=True).start()
    looped = loop.create_tree_from_text(xml("<Forever/>"))
    loop.start_tree_thread(looped)
    time.sleep(0.5)
    ready(engine, loop, PIDS, ARGS[0])
