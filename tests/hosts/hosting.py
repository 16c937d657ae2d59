"""What the test that runs a host program hands it on its command line: a
folder of the host's own (argv[1]), the start method of the run (argv[2],
"default" where the case takes none) and the host's own arguments (the
rest). The host directory and the test directory are on the import path."""

import multiprocessing
import sys


def setup():
    """The host's folder, start method (made the default one; None where the
    case takes none) and arguments."""
    folder, method, *arguments = sys.argv[1:]
    if method == "default":
        return folder, None, arguments
    multiprocessing.set_start_method(method, force=True)
    return folder, method, arguments
