#!/usr/bin/env python3
"""Checks that every #include of a project header points down the layers.

The layers, lowest first (docs/architecture.md draws them):
  core      src/core src/mvcc src/trust src/causal src/context
  storage   src/wal src/sstable src/storage src/index src/vector_hnsw
            src/embedding src/policy
  engine    src/engine
  cognitive src/cognitive
  python    src/python
src/skills stands alone: it includes only itself and core, and only the
Python layer includes it. A file may include its own layer and any lower one.

Usage: check_layers.py [ROOT]   (exit 1 and one line per wrong include)
"""
import pathlib
import re
import sys

LAYERS = {
    "core": 0, "mvcc": 0, "trust": 0, "causal": 0, "context": 0,
    "wal": 1, "sstable": 1, "storage": 1, "index": 1, "vector_hnsw": 1,
    "embedding": 1, "policy": 1,
    "engine": 2,
    "cognitive": 3,
    "python": 4,
}
LAYER_NAMES = ["core", "storage and indexes", "engine", "cognitive", "python"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def allowed(src: str, dst: str) -> bool:
    if src == dst:
        return True
    if dst == "skills":
        return src == "python"
    if src == "skills":
        return LAYERS.get(dst) == 0
    return dst in LAYERS and LAYERS[dst] <= LAYERS[src]


def rule(src: str, dst: str) -> str:
    if "skills" in (src, dst):
        return "skills stands alone: it includes only core, and only python includes it"
    return (f"{LAYER_NAMES[LAYERS[src]]} ({src}) may not include "
            f"{LAYER_NAMES[LAYERS[dst]]} ({dst}): layers point down only")


def violations(root: pathlib.Path):
    src_root = root / "src"
    for path in sorted(src_root.rglob("*")):
        if path.suffix not in (".h", ".cc", ".inc"):
            continue
        component = path.relative_to(src_root).parts[0]
        if component not in LAYERS and component != "skills":
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            if target not in LAYERS and target != "skills":
                continue  # not a project folder (generated or third-party)
            if not allowed(component, target):
                line = text.count("\n", 0, m.start()) + 1
                yield (f"{path.relative_to(root)}:{line}: "
                       f'#include "{m.group(0).split(chr(34))[1]}": {rule(component, target)}')


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    bad = list(violations(root))
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
