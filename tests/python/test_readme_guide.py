"""The README's Python snippets run as written, against the module under test.

The "Using vexl_store" guide's ```python blocks run in order in one namespace,
the way a reader pastes them into one session; a block that is a whole script
(a main guard) runs as a program of its own, and so does each block of the
other sections. Blocks marked ```python fragment are not run. Tracebacks
point at README.md lines.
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
SECTION_SNIPPETS = readme_snippets.section_snippets()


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


def test_the_other_sections_snippets_run(tmp_path, monkeypatch):
    # The executive context, prospective memory and hypotheses sections.
    assert len(SECTION_SNIPPETS) >= 3
    load_module()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    for snippet in SECTION_SNIPPETS:
        namespace = {"__name__": f"readme_block_{snippet.line}"}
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
    # Every other section's block is a program of its own; fragments are kept
    # apart and not run.
    every = readme_snippets.readme_snippets(readme)
    assert [(s.line, s.in_guide, s.fragment) for s in every] == [
        (3, False, False), (8, True, False), (17, True, False), (22, False, False)]
    assert [s.line for s in readme_snippets.section_snippets(readme)] == [3, 22]
    paths = readme_snippets.write_out(tmp_path / "all", every)
    assert [p.name for p in paths] == ["readme_guide.py", "readme_block_3.py",
                                       "readme_guide_script_17.py", "readme_block_22.py"]
    readme.write_text("## Using vexl_store\n```python fragment\nstore.write(...)\n```\n"
                      "```python\na = 1\n```\n## B\n```python  fragment\nx\n```\n")
    assert [(s.line, s.fragment) for s in readme_snippets.readme_snippets(readme)] == [
        (3, True), (6, False), (10, True)]
    assert [s.line for s in readme_snippets.guide_snippets(readme)] == [6]
    assert readme_snippets.section_snippets(readme) == []
    # A fence that names Python otherwise is refused, not skipped.
    for fence in ["```py", "```python3", "```Python", "```python frag", "``` python run"]:
        readme.write_text(f"## Using vexl_store\n{fence}\na = 1\n```\n")
        with pytest.raises(SystemExit, match="2: a Python block opens with"):
            readme_snippets.readme_snippets(readme)
    readme.write_text("## Using vexl_store\n```python\nopen = 1\n")
    with pytest.raises(SystemExit, match="not closed"):
        readme_snippets.guide_snippets(readme)
