"""A child process started (with the run's start method) while a tree is in
a command exits, and the host's trees go on."""

if __name__ == "__main__":
    import multiprocessing
    import os
    import warnings

    import hosting
    from worker_kit import busy_tree, join_child

    FOLDER, METHOD, ARGS = hosting.setup()
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads
    engine, finish = busy_tree()
    p = multiprocessing.get_context(METHOD).Process(target=os.write, args=(1, b"child says hi\n"))
    p.start()
    finish(join_child(p))
