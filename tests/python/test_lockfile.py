"""The data-directory lock between real processes, with Python's json as the
oracle for the LOCK file's bytes."""

import json
import os
import pathlib
import signal
import stat
import subprocess
import time

import pytest
from conftest import tool_path

FIELDS = ["format_version", "pid", "hostname", "open_ts_ms", "version"]
VERSION = "0.2.14"


def held_text(data_dir, pid, hostname, version, opened):
    return (
        f"Data directory {data_dir} is locked by another Vexl-Store process "
        f"(holder: pid={pid}, hostname={hostname}, version={version}, opened_ts_ms={opened}). "
        "Options: (a) connect via the holder's HTTP gateway if running, (b) open in read-only "
        "secondary mode (VEXL_OPEN_AS_SECONDARY=true), (c) if the holder is dead, run "
        "`vexl-doctor unlock <data-dir>`, (d) set VEXL_STRICT_LOCK=true to refuse silent "
        "fallback in production."
    )


def incompatible_text(data_dir, found):
    return (
        f"Incompatible LOCK file format: expected 1, found {found} in {data_dir}. Either "
        f"downgrade the VEXL binary or run `vexl-doctor migrate {data_dir}` (when available)."
    )


def environment(**changes):
    """The current environment (as bytes) with variables set (str or bytes) or
    removed (None)."""
    env = dict(os.environb)
    for name, value in changes.items():
        key = name.encode()
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value if isinstance(value, bytes) else value.encode()
    return env


class Holder:
    """A separate process that holds the lock until it is closed."""

    def __init__(self, path, data_dir, env):
        self.proc = subprocess.Popen(
            [str(path), "hold", str(data_dir)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
        )
        self.first_line = self.proc.stdout.readline().decode().rstrip("\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=120)
        self.proc.stdout.close()


class LockTool:
    def __init__(self, path: pathlib.Path):
        self.path = path

    def try_lock(self, data_dir, env=None) -> str:
        out = subprocess.run(
            [str(self.path), "try", str(data_dir)], capture_output=True, check=True, env=env
        ).stdout
        return out.decode().rstrip("\n")

    def hold(self, data_dir, env=None) -> Holder:
        return Holder(self.path, data_dir, env)

    def meta(self, file):
        lines = subprocess.run(
            [str(self.path), "meta", str(file)], capture_output=True, check=True
        ).stdout.decode().split("\n")
        if lines[0] == "ABSENT":
            return None
        fv, pid, ts = (int(x) for x in lines[0].split(" "))
        return {"format_version": fv, "pid": pid, "hostname": lines[1],
                "open_ts_ms": ts, "version": lines[2]}


@pytest.fixture(scope="session")
def lock_tool() -> LockTool:
    return LockTool(tool_path("vexl_lock_tool"))


@pytest.fixture
def data_dir(tmp_path):
    # A blank and a non-ASCII letter: the messages show the path as given.
    return tmp_path / "nested" / "data dir é"


@pytest.fixture
def holders():
    started = []
    yield started
    for h in started:
        h.close()


def now_ms():
    return time.time_ns() // 1_000_000


@pytest.mark.parametrize(
    "hostname",
    ["plain-host", 'q"uote\\back\tslash\nnl', "élan-✓-😀", "\x01ctl\x1f\x7f", "",
     "line\u2028sep\u00a0"],
)
def test_lock_bytes_equal_python_json_dumps(lock_tool, data_dir, holders, hostname):
    before = now_ms()
    h = lock_tool.hold(data_dir, environment(HOSTNAME=hostname))
    holders.append(h)
    after = now_ms()
    assert h.first_line == "LOCKED"

    raw = (data_dir / "LOCK").read_bytes()
    obj = json.loads(raw.decode("utf-8"))
    assert list(obj) == FIELDS
    assert obj["format_version"] == 1
    assert obj["pid"] == h.proc.pid
    assert obj["hostname"] == hostname
    assert obj["version"] == VERSION
    assert before <= obj["open_ts_ms"] <= after
    assert raw == json.dumps(obj, indent=2, ensure_ascii=False).encode("utf-8")
    assert not raw.endswith(b"\n")

    assert stat.S_IMODE(os.stat(data_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(data_dir / "LOCK").st_mode) == 0o600


def test_second_process_is_refused_with_the_holders_description(lock_tool, data_dir, holders):
    h = lock_tool.hold(data_dir, environment(HOSTNAME="holder-box"))
    holders.append(h)
    assert h.first_line == "LOCKED"
    held = json.loads((data_dir / "LOCK").read_text())

    refused = lock_tool.try_lock(data_dir, environment(HOSTNAME="other-box"))
    assert refused == held_text(data_dir, h.proc.pid, "holder-box", VERSION, held["open_ts_ms"])
    assert json.loads((data_dir / "LOCK").read_text()) == held, "the refused process wrote"

    h.close()
    assert h.proc.returncode == 0
    # Released: the file stays with the last holder's description.
    assert json.loads((data_dir / "LOCK").read_text()) == held
    assert lock_tool.try_lock(data_dir, environment(HOSTNAME="other-box")) == "LOCKED"
    after = json.loads((data_dir / "LOCK").read_text())
    assert after["hostname"] == "other-box" and after["pid"] != h.proc.pid


def test_a_killed_holder_releases_the_lock(lock_tool, data_dir, holders):
    h = lock_tool.hold(data_dir)
    holders.append(h)
    assert h.first_line == "LOCKED"
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait(timeout=120)
    assert json.loads((data_dir / "LOCK").read_text())["pid"] == h.proc.pid
    assert lock_tool.try_lock(data_dir) == "LOCKED"
    assert json.loads((data_dir / "LOCK").read_text())["pid"] != h.proc.pid


@pytest.mark.parametrize(
    "content, want",
    [
        (b"", (0, "unreadable", "unreadable", 0)),
        (b"{{{", (0, "unreadable", "unreadable", 0)),
        (b'{"pid":1,"hostname":"\xff","open_ts_ms":1,"version":"v"}',
         (0, "unreadable", "unreadable", 0)),
        (json.dumps({"format_version": 1, "pid": 2**32, "hostname": "h", "open_ts_ms": 1,
                     "version": VERSION}).encode(),
         (0, "unreadable", "unreadable", 0)),
        (json.dumps({"version": "0.3.0", "open_ts_ms": 2**100, "hostname": "bêta",
                     "pid": 424242, "extra": [1, {"x": None}]}, ensure_ascii=True).encode(),
         (424242, "bêta", "0.3.0", 2**100)),
        (json.dumps([1, 2**32 - 1, "gamma", 2**128 - 1, "9.9.9"], indent=4).encode(),
         (2**32 - 1, "gamma", "9.9.9", 2**128 - 1)),
    ],
    ids=["empty", "garbage", "not-utf8", "pid-2^32", "other-holder", "array-form"],
)
def test_refusal_shows_what_the_holder_file_says(lock_tool, data_dir, holders, content, want):
    h = lock_tool.hold(data_dir)
    holders.append(h)
    assert h.first_line == "LOCKED"
    (data_dir / "LOCK").write_bytes(content)
    assert lock_tool.try_lock(data_dir) == held_text(data_dir, *want)
    assert (data_dir / "LOCK").read_bytes() == content


@pytest.mark.parametrize("found", [2, 7, 2**32 - 1])
def test_newer_format_is_refused_and_left_unchanged(lock_tool, data_dir, found):
    data_dir.mkdir(parents=True)
    content = json.dumps({"format_version": found, "pid": 1, "hostname": "future",
                          "open_ts_ms": 5, "version": "9.0.0"}, indent=2).encode()
    (data_dir / "LOCK").write_bytes(content)
    assert lock_tool.try_lock(data_dir) == incompatible_text(data_dir, found)
    assert (data_dir / "LOCK").read_bytes() == content


@pytest.mark.parametrize(
    "changes, want",
    [
        ({"HOSTNAME": "box1", "HOST": "alpha"}, "box1"),
        ({"HOSTNAME": None, "HOST": "alpha"}, "alpha"),
        ({"HOSTNAME": None, "HOST": None}, "unknown"),
        ({"HOSTNAME": "", "HOST": "alpha"}, ""),
        ({"HOSTNAME": b"\xff\xfe", "HOST": "beta"}, "beta"),
        ({"HOSTNAME": b"\xc3", "HOST": b"\x80"}, "unknown"),
    ],
)
def test_hostname_comes_from_the_environment(lock_tool, data_dir, changes, want):
    assert lock_tool.try_lock(data_dir, environment(**changes)) == "LOCKED"
    assert json.loads((data_dir / "LOCK").read_text())["hostname"] == want


@pytest.mark.parametrize(
    "text, want",
    [
        (json.dumps({"format_version": 1, "pid": 5, "hostname": "é😀", "open_ts_ms": 6,
                     "version": "v"}, ensure_ascii=True), (1, 5, "é😀", 6, "v")),
        (json.dumps({"pid": 5, "hostname": "h", "open_ts_ms": 6, "version": "v"},
                    sort_keys=True, indent="\t"), (1, 5, "h", 6, "v")),
        (json.dumps({"format_version": 0, "pid": 5, "hostname": "h", "open_ts_ms": 6,
                     "version": "v"}, separators=(" ,\r\n", " : ")) + "\n \t", (0, 5, "h", 6, "v")),
        (json.dumps({"pid": 5, "pid ": 9, "hostname": "h", "open_ts_ms": 6, "version": "v"}),
         (1, 5, "h", 6, "v")),
        ('{"pid": 5, "pid": 5, "hostname": "h", "open_ts_ms": 6, "version": "v"}', None),
        ('{"PID": 5, "hostname": "h", "open_ts_ms": 6, "version": "v"}', None),
        (json.dumps({"pid": 5.0, "hostname": "h", "open_ts_ms": 6, "version": "v"}), None),
        (json.dumps({"pid": -5, "hostname": "h", "open_ts_ms": 6, "version": "v"}), None),
        (json.dumps({"pid": 5, "hostname": "h", "open_ts_ms": 2**128, "version": "v"}), None),
        (json.dumps({"pid": 5, "hostname": None, "open_ts_ms": 6, "version": "v"}), None),
        (json.dumps([1, 5, "h", 6]), None),
        (json.dumps({"pid": 5, "hostname": "h", "open_ts_ms": 6, "version": "v"}) + " 1", None),
    ],
    ids=["ascii-escapes", "sorted-tabs", "odd-whitespace", "near-miss-key", "duplicate",
         "wrong-case-key", "float", "negative", "u128-overflow", "null", "short-array",
         "trailing"],
)
def test_reader_on_files_written_by_python(lock_tool, tmp_path, text, want):
    path = tmp_path / "LOCK"
    path.write_text(text, encoding="utf-8")
    got = lock_tool.meta(path)
    if want is None:
        assert got is None
    else:
        assert got == dict(zip(FIELDS, want))
