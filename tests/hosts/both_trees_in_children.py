"""Both process engines, then the host ends as argv says ("exits" or
"killed"). Ticks that make trees of their own inside the children."""

if __name__ == "__main__":
    import time

    import hosting
    from both_engines_kit import engines, pids_file, ready, xml

    FOLDER, METHOD, ARGS = hosting.setup()
    PIDS = pids_file(FOLDER)
    engine, loop = engines()
    tree = engine.create_tree_from_text(xml(f'<Grow pids="{PIDS}"/>'))
    engine.tick_once(tree)
    looped = loop.create_tree_from_text(xml(f'<Grow pids="{PIDS}"/>'))
    loop.start_tree_thread(looped)
    deadline = time.monotonic() + 60
    while open(PIDS).read().count("\n") < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    ready(engine, loop, PIDS, ARGS[0])
