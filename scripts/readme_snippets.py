"""The Python snippets of README.md.

Every ```python block of the README runs in CI:

- the blocks of the "Using vexl_store" guide are one program run in order
  (later blocks use names earlier ones define), except the blocks that are
  whole scripts (they hold an `if __name__ == "__main__":` guard, as a
  multiprocessing program with the spawn start method must): those run as
  programs of their own;
- a block in any other section is a program of its own.

A block that is only a piece of a program opens with ```python fragment and
is not run. Any other fence naming Python (```py, ```python3, ```python foo)
is an error, so that no snippet drops out of CI unnoticed.

tests/python/test_readme_guide.py runs them; scripts/test.sh type-checks
them. As a command it writes them out for a type checker:

    python scripts/readme_snippets.py OUT_DIR

writes OUT_DIR/readme_guide.py (the guide's in-order blocks, each padded so
that its lines keep their README line numbers), OUT_DIR/readme_guide_script_<line>.py
for each script block of the guide and OUT_DIR/readme_block_<line>.py for each
block of another section, and prints their paths.
"""
from __future__ import annotations

import pathlib
import re
import sys
from dataclasses import dataclass

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
SECTION = "## Using vexl_store"
SCRIPT_GUARD = 'if __name__ == "__main__":'
RUN = "python"
FRAGMENT = "python fragment"
# A fence whose info string names Python in any spelling.
PYTHON_FENCE = re.compile(r"^```\s*(py|python\d*)\b", re.IGNORECASE)


@dataclass(frozen=True)
class Snippet:
    line: int  # README line of the block's first code line, counted from 1
    code: str
    in_guide: bool = True  # in the "Using vexl_store" section
    fragment: bool = False

    @property
    def is_script(self) -> bool:
        return SCRIPT_GUARD in self.code

    def padded(self) -> str:
        """The code behind blank lines, so its line numbers are the README's."""
        return "\n" * (self.line - 1) + self.code


def readme_snippets(readme: pathlib.Path = README) -> list[Snippet]:
    """Every ```python block of the file, fragments included."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    snippets: list[Snippet] = []
    block: list[str] | None = None
    first = 0
    section = ""
    info = ""
    for number, text in enumerate(lines, 1):
        if block is None:
            if text.startswith("## "):
                section = text
            stripped = text.strip()
            if PYTHON_FENCE.match(stripped):
                info = " ".join(stripped[3:].split())
                if info not in (RUN, FRAGMENT):
                    raise SystemExit(f"{readme}:{number}: a Python block opens with ```{RUN} "
                                     f"(run in CI) or ```{FRAGMENT} (not run), not ```{info}")
                block, first = [], number + 1
        elif text.strip() == "```":
            snippets.append(Snippet(first, "\n".join(block) + "\n", section == SECTION,
                                    info == FRAGMENT))
            block = None
        else:
            block.append(text)
    if block is not None:
        raise SystemExit(f"{readme}:{first - 1}: a ```python block is not closed")
    if SECTION not in lines:
        raise SystemExit(f"{readme}: no line {SECTION!r}")
    return snippets


def guide_snippets(readme: pathlib.Path = README) -> list[Snippet]:
    """The guide's blocks that run, in order."""
    return [s for s in readme_snippets(readme) if s.in_guide and not s.fragment]


def section_snippets(readme: pathlib.Path = README) -> list[Snippet]:
    """The blocks of the other sections that run, each a program of its own."""
    return [s for s in readme_snippets(readme) if not s.in_guide and not s.fragment]


def write_out(out_dir: pathlib.Path, snippets: list[Snippet]) -> list[pathlib.Path]:
    out_dir.mkdir(parents=True, exist_ok=True)
    paths = []
    in_order = [s for s in snippets if s.in_guide and not s.is_script]
    if in_order:
        # One module, each block on its README lines.
        text = ""
        for s in in_order:
            text += "\n" * (s.line - 1 - text.count("\n")) + s.code
        path = out_dir / "readme_guide.py"
        path.write_text(text, encoding="utf-8")
        paths.append(path)
    for s in snippets:
        if s.in_guide and s.is_script:
            path = out_dir / f"readme_guide_script_{s.line}.py"
        elif not s.in_guide:
            path = out_dir / f"readme_block_{s.line}.py"
        else:
            continue
        path.write_text(s.padded(), encoding="utf-8")
        paths.append(path)
    return paths


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    snippets = [s for s in readme_snippets() if not s.fragment]
    for path in write_out(pathlib.Path(argv[1]), snippets):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
