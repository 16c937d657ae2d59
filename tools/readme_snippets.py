"""Writes the Python code blocks of a Markdown file to files of their own, so
that a type checker can check them.

    python3 tools/readme_snippets.py README.md build/readme-snippets

Each block fenced as ```python (or ```py) becomes <out_dir>/readme_snippet_<n>.py,
numbered from 1 in document order; files left from an earlier run are removed
first. Fails when the file holds no such block or a block is not closed, so
that a reworded fence cannot silently leave the README unchecked.
"""

import pathlib
import re
import sys

FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`\s]*)")
PYTHON_INFO = {"python", "py", "python3"}


def python_blocks(text):
    """The Python code blocks of Markdown text, as (first line number, code)."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        fence = match.group("fence")
        info = match.group("info").lower()
        start = i + 1
        end = start
        while end < len(lines) and not lines[end].strip().startswith(fence):
            end += 1
        if end == len(lines):
            raise ValueError(f"line {i + 1}: code block is not closed")
        if info in PYTHON_INFO:
            indent = len(match.group("indent"))
            code = [line[indent:] if line[:indent].isspace() else line for line in lines[start:end]]
            blocks.append((start + 1, "\n".join(code) + "\n"))
        i = end + 1
    return blocks


def main(argv):
    if len(argv) != 3:
        print(f"usage: {argv[0]} MARKDOWN_FILE OUT_DIR", file=sys.stderr)
        return 2
    source = pathlib.Path(argv[1])
    out_dir = pathlib.Path(argv[2])
    blocks = python_blocks(source.read_text(encoding="utf-8"))
    if not blocks:
        print(f"{source}: no Python code block found", file=sys.stderr)
        return 1
    out_dir.mkdir(parents=True, exist_ok=True)
    for old in out_dir.glob("readme_snippet_*.py"):
        old.unlink()
    for number, (line, code) in enumerate(blocks, 1):
        target = out_dir / f"readme_snippet_{number}.py"
        target.write_text(f"# {source.name}, line {line}\n" + code, encoding="utf-8")
        print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
