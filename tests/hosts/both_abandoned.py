"""Both process engines, then the host ends as argv says ("exits" or
"killed"). A tick_until_success that never succeeds, given up by an interrupt."""

if __name__ == "__main__":
    import signal

    import hosting
    from both_engines_kit import engines, pids_file, quietly, ready, xml

    FOLDER, METHOD, ARGS = hosting.setup()
    PIDS = pids_file(FOLDER)
    engine, loop = engines()
    tree = engine.create_tree_from_text(xml('<Count n="{ticks}" every="1000000000"/>'))
    signal.signal(signal.SIGALRM, lambda *args: 1 / 0)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    quietly(engine.tick_until_success, tree)
    ready(engine, loop, PIDS, ARGS[0])
