"""Both process engines, then the host ends as argv says ("exits" or
"killed"). Children stopped with SIGSTOP."""

if __name__ == "__main__":
    import os
    import signal

    import hosting
    from both_engines_kit import engines, pids_file, ready, xml

    FOLDER, METHOD, ARGS = hosting.setup()
    PIDS = pids_file(FOLDER)
    engine, loop = engines()
    for e in (engine, loop):
        e.get_tree_status(e.create_tree_from_text(xml("<Succeed/>")))
    for p in [*engine.trees.values(), *loop.tree_process.values()]:
        os.kill(p.pid, signal.SIGSTOP)
    ready(engine, loop, PIDS, ARGS[0])
