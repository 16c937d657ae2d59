"""ARCHITECTURE.md against the sources: the edges between modules that run
through the interpreter (the constants of module_names.h and the imports of
the package's Python files), what the core library includes, and the levels
of the support library."""

import ast
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PACKAGE = ROOT / "python" / "veltrax"
MODULE_NAMES = SRC / "support" / "module_names.h"

pytestmark = pytest.mark.skipif(
    not (ROOT / "ARCHITECTURE.md").is_file() or not SRC.is_dir(),
    reason="needs the source tree",
)

# What the core library may include beyond the C++ standard library and its
# own headers; the paragraph on the core in ARCHITECTURE.md names each one.
CORE_MAY_INCLUDE = {"Python.h", "pugixml.hpp", "cxxabi.h", "sys/mman.h", "support/handover.h"}


def architecture():
    return (ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8")


def table(first_column):
    """The rows of ARCHITECTURE.md's table whose header begins with
    `first_column`, as lists of cells."""
    lines = architecture().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_column} |"))
    rows = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows


def quoted(cell):
    """The `code` spans of a cell."""
    return re.findall(r"`([^`]+)`", cell)


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def without_comments(text):
    """C++ source without its comments (string literals kept)."""
    pattern = r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/'
    return re.sub(pattern, lambda m: m.group(0) if m.group(0)[0] == '"' else " ", text, flags=re.S)


def code_of(path):
    return without_comments(path.read_text(encoding="utf-8"))


def defined_constants():
    """module_names.h's constants: name -> module name."""
    return dict(re.findall(r'inline constexpr char (k\w+)\[\] = "([^"]+)";', code_of(MODULE_NAMES)))


def constant_uses():
    """constant -> the files (relative to src/) that use `modules::<constant>`."""
    uses = {}
    for path in sources():
        if path == MODULE_NAMES:
            continue
        for name in set(re.findall(r"\bmodules::(k\w+)\b", code_of(path))):
            uses.setdefault(name, set()).add(path.relative_to(SRC).as_posix())
    return uses


def package_modules():
    """Every module name of the package: its packages, Python files and stubs."""
    names = set()
    for path in PACKAGE.parent.rglob("*"):
        if path.suffix in (".py", ".pyi"):
            parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
            if parts[-1] == "__init__":
                parts = parts[:-1]
            names.add(".".join(parts))
    return names


def test_every_constant_has_one_row_naming_its_module():
    rows = table("constant")
    listed = [quoted(row[0]) for row in rows]
    assert all(len(names) == 1 for names in listed), "one constant per row"
    defined = defined_constants()
    assert sorted(names[0] for names in listed) == sorted(defined)
    for row in rows:
        (name,) = quoted(row[0])
        assert quoted(row[1]) == [defined[name]], row


def test_each_constant_is_used_where_the_table_says():
    uses = constant_uses()
    assert set(uses) <= set(defined_constants()), "modules:: names module_names.h lacks"
    for row in table("constant"):
        (name,) = quoted(row[0])
        written = set(quoted(row[2]))
        assert written == uses.get(name, set()), (
            f"{name}: the table lists {sorted(written)}, "
            f"the sources use it in {sorted(uses.get(name, set()))}"
        )


def test_no_cpp_file_names_a_module_of_the_package_but_module_names_h():
    # (The bare "veltrax" is also the name of the package's logs.)
    modules = package_modules() - {"veltrax"}
    for path in sources():
        if path == MODULE_NAMES:
            continue
        for literal in re.findall(r'"((?:\\.|[^"\\\n])*)"', code_of(path)):
            assert literal not in modules, f"{path.relative_to(ROOT)}: {literal!r}"


def imported_package_modules(path):
    """The package's modules that a Python file imports, anywhere in it."""
    here = ".".join(path.relative_to(PACKAGE.parent).with_suffix("").parts[:-1])
    modules = package_modules()
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = here.rsplit(".", node.level - 1)[0] if node.level > 1 else here
                base = f"{parent}.{base}" if base else parent
            for alias in node.names:
                sub = f"{base}.{alias.name}"
                found.add(sub if sub in modules else base)
    return {name for name in found if name.split(".")[0] == "veltrax"}


def test_the_package_python_files_import_what_the_table_says():
    actual = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        imported = imported_package_modules(path)
        if imported:
            actual[path.relative_to(PACKAGE.parent).as_posix()] = imported
    written = {}
    for row in table("file"):
        (name,) = quoted(row[0])
        written[name] = set(quoted(row[1]))
    assert written == actual


def included(path):
    return re.findall(r'#include\s*([<"])([^>"]+)[>"]', code_of(path))


def test_the_core_library_includes_only_what_the_map_allows():
    core_bullet = re.search(
        r"^- \*\*The core library\*\*.*?(?=^- \*\*)", architecture(), re.M | re.S
    ).group(0)
    for name in CORE_MAY_INCLUDE:
        assert name.rsplit(".", 1)[0] in core_bullet, f"the map does not name {name}"
    # The core's files and every header of the repository they reach.
    pending = [p for p in sources() if p.relative_to(SRC).parts[0] == "core"]
    seen = set()
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        where = path.relative_to(SRC).as_posix()
        for kind, name in included(path):
            standard = kind == "<" and re.fullmatch(r"[a-z_]+", name)
            own = kind == '"' and name.startswith("core/")
            assert standard or own or name in CORE_MAY_INCLUDE, f"{where} includes {name}"
            if kind == '"':
                pending.append(SRC / name)


@pytest.mark.parametrize(
    ("level", "may_include"),
    [
        ("general", {"general"}),
        ("engine", {"general", "engine"}),
        ("nodes", {"general", "nodes"}),
    ],
)
def test_the_support_library_depends_downwards(level, may_include):
    def level_of(relative):
        parts = pathlib.PurePosixPath(relative).parts
        if parts[0] != "support":
            return parts[0]
        return parts[1] if parts[1] in ("engine", "nodes") else "general"

    files = [p for p in sources() if level_of(p.relative_to(SRC).as_posix()) == level]
    assert files
    for path in files:
        for kind, name in included(path):
            if kind == '"':
                assert level_of(name) in may_include, f"{path.relative_to(SRC)} includes {name}"
