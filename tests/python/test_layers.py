"""Every project #include points down the layers of docs/architecture.md."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)],
                          capture_output=True, text=True)


def test_tree_respects_the_layer_order():
    p = run(ROOT)
    assert p.returncode == 0, p.stdout


def test_an_upward_include_is_reported_with_file_include_and_rule(tmp_path):
    cases = [
        ("core/a.cc", '#include "engine/engine.h"', "core (core) may not include engine (engine)"),
        ("storage/b.h", '#include "cognitive/x.h"', "storage and indexes (storage) may not include cognitive"),
        ("engine/c.cc", '#include "python/store.h"', "engine (engine) may not include python"),
        ("skills/d.cc", '#include "engine/engine.h"', "skills stands alone"),
        ("engine/e.cc", '#include "skills/tier.h"', "skills stands alone"),
    ]
    for rel, include, _ in cases:
        f = tmp_path / "src" / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(f"// x\n{include}\n")
    # Allowed ones beside them stay silent.
    ok = tmp_path / "src" / "cognitive" / "ok.cc"
    ok.parent.mkdir(parents=True, exist_ok=True)
    ok.write_text('#include "engine/engine.h"\n#include "core/error.h"\n#include <vector>\n')
    p = run(tmp_path)
    assert p.returncode == 1
    lines = p.stdout.splitlines()
    assert len(lines) == len(cases), p.stdout
    for (rel, include, why), line in zip(sorted(cases), lines):
        assert line.startswith(f"src/{rel}:2: {include}: "), line
        assert why in line, line
