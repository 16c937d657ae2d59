"""Prints the requirements that pyproject.toml names, one a line: the build
system's, the package's own and those of every optional extra. The
Makefile's environment holds all of them, so that the developer build and
the tests run without installing the package."""

import os
import sys

try:
    import tomllib
except ImportError:  # before Python 3.11
    import tomli as tomllib


def main() -> int:
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        config = tomllib.load(f)
    project = config["project"]
    lines = list(config["build-system"]["requires"]) + list(project.get("dependencies", []))
    for extra in project.get("optional-dependencies", {}).values():
        lines += extra
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
