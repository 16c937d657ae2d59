"""Both process engines, then the host ends as argv says ("exits" or "killed").
Large items left in pipes: a reply nobody reads, a command to a child that
has ended."""

if __name__ == "__main__":
    import hosting
    from both_engines_kit import engines, pids_file, quietly, ready, xml

    FOLDER, METHOD, ARGS = hosting.setup()
    PIDS = pids_file(FOLDER)
    engine, loop = engines()
    for e in (engine, loop):
        tree = e.create_tree_from_text(xml("<Succeed/>"))
        e.set_blackboard_data(tree, "blob", b"x" * (8 << 20))
        e.command_queues[tree].put({"type": "get_blackboard_data", "params": {"key": "blob"}})
        bad = e.create_tree_from_text("<bad")
        for _ in range(2):
            quietly(e.set_blackboard_data, bad, "blob", b"x" * (8 << 20))
    ready(engine, loop, PIDS, ARGS[0])
