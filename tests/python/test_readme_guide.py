"""The README's "Using vexl_store" guide runs as written, against the module under test.

Its ```python blocks run in order in one namespace, the way a reader pastes
them into one session; a block that is a whole script (a main guard) runs as a
program of its own. Tracebacks point at README.md lines.
"""
import importlib.util
import subprocess
import sys
import tempfile

import pytest

from conftest import ROOT, child_env, load_module


def _extractor():
    snippets_spec = importlib.util.spec_from_file_location("readme_snippets", ROOT / "scripts" / "readme_snippets.py")
    module = importlib.util.module_from_spec(snippets_spec)
    sys.modules[snippets_spec.name] = module
    snippets_spec.loader.exec_module(module)
    return module


readme_snippets = _extractor()
SNIPPETS = readme_snippets.guide_snippets()


def test_the_guide_has_its_snippets():
    # The guide's subsections each carry code; an extractor that found
    # nothing would make the run below pass vacuously.
    assert len(SNIPPETS) >= 10
    assert sum(s.is_script for s in SNIPPETS) == 1
    assert all(s.code.strip() for s in SNIPPETS)


def test_the_guide_runs_in_order(tmp_path, monkeypatch):
    load_module()  # the build's vexl_store is the one the snippets import
    monkeypatch.chdir(tmp_path)
    # Every temporary directory the snippets make lands under tmp_path.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    namespace = {"__name__": "readme_guide"}
    for snippet in SNIPPETS:
        if snippet.is_script:
            path = tmp_path / f"readme_guide_script_{snippet.line}.py"
            path.write_text(snippet.padded())
            run = subprocess.run([sys.executable, str(path)], env=child_env(), cwd=tmp_path,
                                 capture_output=True, text=True, timeout=300)
            assert run.returncode == 0, f"README.md:{snippet.line}\n{run.stderr[-3000:]}"
        else:
            exec(compile(snippet.padded(), str(ROOT / "README.md"), "exec"), namespace)


def test_the_extractor_keeps_order_lines_and_section(tmp_path):
    readme = tmp_path / "README.md"
    readme.write_text(
        "# x\n```python\nbefore = 1\n```\n## Using vexl_store\ntext\n```python\na = 1\n\nb = 2\n```\n"
        "```\nnot python\n```\n### sub\n```python\nif __name__ == \"__main__\":\n    pass\n```\n"
        "## Next\n```python\nafter = 1\n```\n")
    got = readme_snippets.guide_snippets(readme)
    assert [(s.line, s.code, s.is_script) for s in got] == [
        (8, "a = 1\n\nb = 2\n", False),
        (17, "if __name__ == \"__main__\":\n    pass\n", True),
    ]
    assert got[0].padded().splitlines()[7] == "a = 1"
    paths = readme_snippets.write_out(tmp_path / "out", got)
    assert [p.name for p in paths] == ["readme_guide.py", "readme_guide_script_17.py"]
    assert paths[0].read_text().splitlines()[7:10] == ["a = 1", "", "b = 2"]
    readme.write_text("## Using vexl_store\n```python\nopen = 1\n")
    with pytest.raises(SystemExit, match="not closed"):
        readme_snippets.guide_snippets(readme)
