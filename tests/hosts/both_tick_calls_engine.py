"""Both process engines, then the host ends as argv says ("exits" or
"killed"). A tick that calls the host's engine, copied into its forked child."""

if __name__ == "__main__":
    import hosting
    import process_actions as actions
    from both_engines_kit import engines, pids_file, quietly, ready, xml

    FOLDER, METHOD, ARGS = hosting.setup()
    PIDS = pids_file(FOLDER)
    engine, loop = engines()
    actions.ENGINE = engine
    tree = engine.create_tree_from_text(xml("<Call/>"), "t")
    quietly(engine.tick_once, tree)
    ready(engine, loop, PIDS, ARGS[0])
