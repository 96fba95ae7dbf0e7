"""The type stubs refuse what the module refuses: every list argument of
src/python/vexl_store.pyi (tags, ids, capabilities), given a str, is a
`mypy --strict` error, as the module raises TypeError for it at run time;
given a list or a tuple of str it type-checks. The list arguments are read
from the stub itself, so a new one is checked too."""
import ast
import os
import re
import shutil
import subprocess
import sys

from conftest import ROOT

STUB = ROOT / "src" / "python" / "vexl_store.pyi"
LIST_TYPE = "_StrList"


def list_arguments():
    """(class, method, argument) for every argument typed as a list of str."""
    found = []
    for cls in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for fn in cls.body:
            if not isinstance(fn, ast.FunctionDef):
                continue
            args = fn.args.args[1:] + fn.args.kwonlyargs
            names = [a.arg for a in args]
            required = [a.arg for a in args[: len(args) - len(fn.args.defaults)]]
            for a in args:
                if a.annotation is not None and LIST_TYPE in ast.unparse(a.annotation):
                    found.append((cls.name, fn.name, a.arg, names, required))
    return found


ARGUMENTS = list_arguments()


def test_the_stub_has_its_list_arguments():
    # Guards the table below against an extractor that finds nothing.
    got = {(c, m, a) for c, m, a, _, _ in ARGUMENTS}
    assert ("VexlStore", "write", "tags") in got and ("Session", "recall", "tag_filter") in got
    assert len(got) >= 17
    assert "Sequence[str]" not in STUB.read_text(encoding="utf-8")


def test_a_str_for_a_list_argument_is_a_type_error(tmp_path):
    shutil.copy(STUB, tmp_path / "vexl_store.pyi")
    lines = ["from typing import Any, cast", "from vexl_store import Session, VexlStore", "",
             "def check(store: VexlStore, session: Session) -> None:"]
    refused = {}  # line number -> (method, argument)
    for cls, method, arg, names, required in ARGUMENTS:
        target = "store" if cls == "VexlStore" else "session"
        others = ", ".join(f"{n}=cast(Any, None)" for n in required if n != arg)
        for value in ['"urgent"', '["urgent"]', '("urgent", "later")']:
            call = f"    {target}.{method}({others}{', ' if others else ''}{arg}={value})"
            lines.append(call)
            if value == '"urgent"':
                refused[len(lines)] = (method, arg)
    (tmp_path / "calls.py").write_text("\n".join(lines) + "\n")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "calls.py"],
        cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(tmp_path)), capture_output=True, text=True,
        timeout=300)
    errors = {}
    for line in run.stdout.splitlines():
        m = re.match(r"calls\.py:(\d+): error: (.*)", line)
        if m:
            errors.setdefault(int(m.group(1)), []).append(m.group(2))
    assert set(errors) == set(refused), run.stdout
    for number, (method, arg) in refused.items():
        assert any(f'Argument "{arg}" to "{method}"' in e and 'incompatible type "str"' in e
                   for e in errors[number]), errors[number]
