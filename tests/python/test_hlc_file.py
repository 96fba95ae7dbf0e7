"""hlc.json, the clock's watermark file, against Python's json module.

The tool writes and loads the file through PersistentHlcClock; the expected
bytes are json.dumps(obj, indent=2, ensure_ascii=False), no final newline.
"""

import json
import subprocess

import pytest
from conftest import tool_path

NOW = 1_700_000_000_000
DAY = 86_400_000


@pytest.fixture(scope="module")
def hlc_tool():
    path = tool_path("vexl_hlc_tool")

    def run(*args) -> str:
        out = subprocess.run(
            [str(path), *map(str, args)], capture_output=True, check=True
        ).stdout.decode()
        assert out.endswith("\n") and out.count("\n") == 1, out
        return out[:-1]

    return run


def reference(wall_ms: int, logical: int) -> bytes:
    obj = {"wall_ms": wall_ms, "logical": logical, "format_version": 1}
    return json.dumps(obj, indent=2, ensure_ascii=False).encode("utf-8")


@pytest.mark.parametrize(
    "wall_ms,logical",
    [
        (0, 0),
        (1, 65535),
        (NOW, 7),
        (2**48 - 1, 65535),
        (2**64 - 1, 0),
    ],
)
def test_written_bytes_match_json_dumps(hlc_tool, tmp_path, wall_ms, logical):
    assert hlc_tool("write", tmp_path, wall_ms, logical) == "OK"
    assert (tmp_path / "hlc.json").read_bytes() == reference(wall_ms, logical)
    # Replaced through a temporary file that does not stay behind.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hlc.json"]


def test_rewrite_replaces_the_whole_file(hlc_tool, tmp_path):
    (tmp_path / "hlc.json").write_bytes(b" " * 500 + reference(2**64 - 1, 65535))
    assert hlc_tool("write", tmp_path, 5, 1) == "OK"
    assert (tmp_path / "hlc.json").read_bytes() == reference(5, 1)


def dumps(obj) -> bytes:
    return json.dumps(obj, indent=2, ensure_ascii=False).encode("utf-8")


# (name, file content or None for no file, expected start stamp)
LOAD_OK = [
    ("no file", None, (NOW, 0)),
    ("empty", b"", (NOW, 0)),
    ("white space", b" \t\r\n", (NOW, 0)),
    ("Unicode white space", "\u2003\u00a0\n\u3000".encode(), (NOW, 0)),
    ("ahead", reference(NOW + 10_000, 7), (NOW + 10_000, 8)),
    ("equal to now", reference(NOW, 0), (NOW, 0)),
    ("now with logical", reference(NOW, 5), (NOW, 6)),
    ("behind", reference(NOW - 1, 9), (NOW, 0)),
    ("logical exhausted carries", reference(NOW + 3, 65535), (NOW + 4, 0)),
    ("one day ahead", reference(NOW + DAY, 2), (NOW + DAY, 3)),
    ("array form", dumps([NOW + 1, 2, 1]), (NOW + 1, 3)),
    (
        "any key order, unknown key, any format_version",
        dumps({"format_version": 9, "x": {"y": [1]}, "logical": 0, "wall_ms": NOW + 1}),
        (NOW + 1, 1),
    ),
]


@pytest.mark.parametrize("name,content,start", LOAD_OK, ids=[c[0] for c in LOAD_OK])
def test_load_starts_above_the_watermark(hlc_tool, tmp_path, name, content, start):
    if content is not None:
        (tmp_path / "hlc.json").write_bytes(content)
    assert hlc_tool("load", tmp_path, NOW) == f"OK {start[0]} {start[1]}"
    # The open writes its start stamp back in the canonical form.
    assert (tmp_path / "hlc.json").read_bytes() == reference(*start)


LOAD_CORRUPT = [
    ("no format_version", dumps({"wall_ms": NOW, "logical": 1})),
    ("logical 70000", dumps({"wall_ms": NOW, "logical": 70000, "format_version": 1})),
    ("negative wall_ms", dumps({"wall_ms": -1, "logical": 1, "format_version": 1})),
    ("wall_ms string", dumps({"wall_ms": str(NOW), "logical": 1, "format_version": 1})),
    ("wall_ms float", dumps({"wall_ms": float(NOW), "logical": 1, "format_version": 1})),
    ("wall_ms 2^64", dumps({"wall_ms": 2**64, "logical": 1, "format_version": 1})),
    ("format_version 256", dumps({"wall_ms": NOW, "logical": 1, "format_version": 256})),
    ("repeated key", b'{"wall_ms": 1, "logical": 1, "logical": 2, "format_version": 1}'),
    ("short array", dumps([NOW, 1])),
    ("long array", dumps([NOW, 1, 1, 1])),
    ("trailing text", reference(NOW, 1) + b"\n}"),
    ("null", b"null"),
]


@pytest.mark.parametrize("name,content", LOAD_CORRUPT, ids=[c[0] for c in LOAD_CORRUPT])
def test_load_refuses_a_corrupt_watermark(hlc_tool, tmp_path, name, content):
    path = tmp_path / "hlc.json"
    path.write_bytes(content)
    out = hlc_tool("load", tmp_path, NOW)
    # The path in double quotes (json.dumps quotes a plain path the same way),
    # then the reader's description with its line and column.
    prefix = f"ERR Internal error: HLC watermark file corrupt at {json.dumps(str(path))}: "
    assert out.startswith(prefix), out
    assert " at line " in out and " column " in out, out
    assert path.read_bytes() == content


@pytest.mark.parametrize("ahead,ok", [(DAY, True), (DAY + 1, False)])
def test_load_tolerates_one_day_ahead(hlc_tool, tmp_path, ahead, ok):
    path = tmp_path / "hlc.json"
    path.write_bytes(reference(NOW + ahead, 0))
    out = hlc_tool("load", tmp_path, NOW)
    if ok:
        assert out == f"OK {NOW + ahead} 1"
    else:
        assert out == (
            f"ERR Internal error: HLC watermark is {ahead} ms ahead of system wall clock "
            f"(max 86400000 ms tolerated). System clock may be set incorrectly. "
            f"Refusing to open: {json.dumps(str(path))}"
        )


def test_load_refuses_content_that_is_not_utf8(hlc_tool, tmp_path):
    (tmp_path / "hlc.json").write_bytes(b"\xff\xfe")
    out = hlc_tool("load", tmp_path, NOW)
    assert out.startswith("ERR IO error: "), out


def test_load_with_the_system_clock(hlc_tool, tmp_path):
    import time

    before = time.time_ns() // 1_000_000
    out = hlc_tool("load", tmp_path)
    after = time.time_ns() // 1_000_000
    ok, wall, logical = out.split()
    assert ok == "OK" and logical == "0"
    assert before <= int(wall) <= after
    assert json.loads((tmp_path / "hlc.json").read_text()) == {
        "wall_ms": int(wall),
        "logical": 0,
        "format_version": 1,
    }
