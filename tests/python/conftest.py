import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _installed_module() -> bool:
    """VEXL_INSTALLED_MODULE=1 tests the vexl_store installed in the running
    interpreter (a wheel) instead of the build tree's."""
    return os.environ.get("VEXL_INSTALLED_MODULE") == "1"


def _build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VEXL_BUILD_DIR", ROOT / "build"))


def tool_path(name: str) -> pathlib.Path:
    """A test-only executable of the build under test (VEXL_BUILD_DIR)."""
    path = _build_dir() / "tools" / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first (scripts/test.sh does)")
    return path


class Tool:
    """Runs the test-only record tool: one input line in, one answer line out."""

    def __init__(self, path: pathlib.Path):
        self.path = path

    def run(self, mode: str, lines):
        data = "".join(line + "\n" for line in lines)
        out = subprocess.run(
            [str(self.path), mode], input=data.encode(), capture_output=True, check=True
        ).stdout.decode()
        answers = out.split("\n")[:-1]
        assert len(answers) == len(lines), out
        return answers

    def one(self, mode: str, line: str) -> str:
        return self.run(mode, [line])[0]

    def raw(self, mode: str, data: bytes) -> str:
        return subprocess.run(
            [str(self.path), mode], input=data, capture_output=True, check=True
        ).stdout.decode()


@pytest.fixture(scope="session")
def tool() -> Tool:
    return Tool(tool_path("vexl_record_tool"))


def _sanitized_build() -> bool:
    cache = _build_dir() / "CMakeCache.txt"
    if not cache.exists():
        return False
    for line in cache.read_text().splitlines():
        if line.startswith("VEXL_SANITIZE:"):
            return line.split("=", 1)[1].strip() != ""
    return False


def load_module():
    """The vexl_store extension of the build under test (VEXL_BUILD_DIR/python)."""
    import importlib
    import sys

    if _installed_module():
        return importlib.import_module("vexl_store")
    where = str(_build_dir() / "python")
    if not (_build_dir() / "python").is_dir():
        pytest.fail(f"{where} is missing: build the project first (scripts/test.sh does)")
    # Loading a sanitized module into an interpreter started without the
    # sanitizer runtimes aborts the whole test run without a word.
    if _sanitized_build() and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        pytest.fail("the sanitized module needs the sanitizer runtimes preloaded: a test file "
                    "that loads the module is named test_module_*.py (scripts/test.sh preloads "
                    "the runtimes for those)")
    if where not in sys.path:
        sys.path.insert(0, where)
    return importlib.import_module("vexl_store")


@pytest.fixture(scope="session")
def vexl():
    return load_module()


@pytest.fixture
def store(vexl, tmp_path):
    """A store without the embedder, on a fresh directory."""
    return vexl.VexlStore(str(tmp_path / "data"), embedding="none")


def child_env() -> dict:
    """The environment for a child Python that imports the module under test."""
    env = dict(os.environ)
    if _installed_module():
        return env
    env["PYTHONPATH"] = str(_build_dir() / "python") + os.pathsep + env.get("PYTHONPATH", "")
    return env


def open_in_child(data) -> str:
    """Opens a store on `data` in a child Python, so that an open that
    blocked would hang the child and not the suite: "opened\n", or the
    RuntimeError's text and a newline."""
    code = ("import sys, vexl_store\n"
            "try:\n"
            "    vexl_store.VexlStore(sys.argv[1], embedding='none')\n"
            "    print('opened')\n"
            "except RuntimeError as e:\n"
            "    print(e)\n")
    res = subprocess.run([sys.executable, "-c", code, str(data)], env=child_env(),
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    return res.stdout


# After a sync, the tenant writes R1 (scope org) then R2 and R3 (scope user,
# linked after R1), unsynced, and the process dies. The power loss then
# keeps the user partition's new bytes and drops the org partition's: R2
# survives without the record it links to.
POWER_LOSS_CHILD = """
    import json, os, signal, sys, vexl_store
    d, key = sys.argv[1], sys.argv[2] or None
    s = vexl_store.VexlStore(d, embedding="none")
    ids = [s.write(tenant_id="ta", scope="org", payload='{"n": 0}'),
           s.write(tenant_id="ta", scope="user", payload='{"n": 1}')]
    s.sync()
    sizes = {n: os.path.getsize(os.path.join(d, "wal", n)) for n in os.listdir(os.path.join(d, "wal"))}
    r1 = s.write(tenant_id="ta", scope="org", payload='{"n": 2}')
    r2 = s.write(tenant_id="ta", scope="user", payload='{"n": 3}', idempotency_key=key)
    r3 = s.write(tenant_id="ta", scope="user", payload='{"n": 4}')
    print(json.dumps({"synced": ids, "sizes": sizes, "unsynced": [r1, r2, r3]}), flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
"""


def power_loss_of_org(data, r2_key: str = ""):
    """Runs POWER_LOSS_CHILD (R2 under idempotency key `r2_key`, when given),
    then cuts the org partition back to what the sync flushed. Returns what
    the child printed, with the org segment's bytes before the cut under
    "org_segment" as (name, bytes)."""
    import json
    import textwrap

    out = subprocess.run([sys.executable, "-c", textwrap.dedent(POWER_LOSS_CHILD), str(data),
                          r2_key], env=child_env(), capture_output=True, text=True)
    info = json.loads(out.stdout)
    for name, size in info["sizes"].items():
        if name.startswith("ta_org."):
            info["org_segment"] = (name, (data / "wal" / name).read_bytes())
            os.truncate(data / "wal" / name, size)
    return info

