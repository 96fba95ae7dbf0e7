"""The Python snippets of README.md's "Using vexl_store" guide.

The guide's ```python blocks are one program run in order (later blocks use
names earlier ones define), except the blocks that are whole scripts (they
hold an `if __name__ == "__main__":` guard, as a multiprocessing program with
the spawn start method must): those run as programs of their own.

tests/python/test_readme_guide.py runs them; scripts/test.sh type-checks
them. As a command it writes them out for a type checker:

    python scripts/readme_snippets.py OUT_DIR

writes OUT_DIR/readme_guide.py (the in-order blocks, each padded so that its
lines keep their README line numbers) and OUT_DIR/readme_guide_script_<line>.py
for each script block, and prints their paths.
"""
from __future__ import annotations

import pathlib
import sys
from dataclasses import dataclass

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
SECTION = "## Using vexl_store"
SCRIPT_GUARD = 'if __name__ == "__main__":'


@dataclass(frozen=True)
class Snippet:
    line: int  # README line of the block's first code line, counted from 1
    code: str

    @property
    def is_script(self) -> bool:
        return SCRIPT_GUARD in self.code

    def padded(self) -> str:
        """The code behind blank lines, so its line numbers are the README's."""
        return "\n" * (self.line - 1) + self.code


def guide_snippets(readme: pathlib.Path = README) -> list[Snippet]:
    lines = readme.read_text(encoding="utf-8").splitlines()
    try:
        start = lines.index(SECTION)
    except ValueError:
        raise SystemExit(f"{readme}: no line {SECTION!r}") from None
    snippets: list[Snippet] = []
    block: list[str] | None = None
    first = 0
    for number, text in enumerate(lines[start + 1:], start + 2):
        if block is None:
            if text.startswith("## "):
                break
            if text.strip() == "```python":
                block, first = [], number + 1
        elif text.strip() == "```":
            snippets.append(Snippet(first, "\n".join(block) + "\n"))
            block = None
        else:
            block.append(text)
    if block is not None:
        raise SystemExit(f"{readme}:{first - 1}: a ```python block is not closed")
    return snippets


def write_out(out_dir: pathlib.Path, snippets: list[Snippet]) -> list[pathlib.Path]:
    out_dir.mkdir(parents=True, exist_ok=True)
    paths = []
    in_order = [s for s in snippets if not s.is_script]
    if in_order:
        # One module, each block on its README lines.
        text = ""
        for s in in_order:
            text += "\n" * (s.line - 1 - text.count("\n")) + s.code
        path = out_dir / "readme_guide.py"
        path.write_text(text, encoding="utf-8")
        paths.append(path)
    for s in snippets:
        if s.is_script:
            path = out_dir / f"readme_guide_script_{s.line}.py"
            path.write_text(s.padded(), encoding="utf-8")
            paths.append(path)
    return paths


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for path in write_out(pathlib.Path(argv[1]), guide_snippets()):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
