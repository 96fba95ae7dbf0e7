"""The README's way back for records recovery left out ("When the log refuses
to open", the bring_back block), run as the README has it against records a
power loss really cut from their tenant's chain: each comes back as the log
last held it, a record the store holds already is skipped, and a record whose
idempotency key was used again since the open is refused on its own."""
import hashlib
import hmac
import importlib
import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest

from conftest import ROOT, child_env

KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def readme_block():
    """The names the README's bring_back block defines; tracebacks point at README.md lines."""
    if str(ROOT / "scripts") not in sys.path:
        sys.path.append(str(ROOT / "scripts"))
    snippets = importlib.import_module("readme_snippets")
    (block,) = [s for s in snippets.readme_snippets() if "def bring_back" in s.code]
    namespace = {"__name__": "readme_bring_back"}
    exec(compile(block.padded(), str(ROOT / "README.md"), "exec"), namespace)
    return namespace


def readme_bring_back():
    return readme_block()["bring_back"]


def frame(text, tag=b""):
    return struct.pack("<I", len(text)) + text + struct.pack("<I", zlib.crc32(text)) + tag


# The README's remedy for a damaged kept file imports what its reader finds
# in the remainder, which begins with the damaged frame: a flipped bit that
# leaves the text valid JSON must not come back as the record, and the
# frames after it must.
@pytest.mark.parametrize("key", [None, KEY], ids=["unkeyed", "keyed"])
def test_the_readme_reader_skips_a_frame_whose_checksum_fails(vexl, tmp_path, monkeypatch, key):
    if key:
        monkeypatch.setenv("VEXL_WAL_HMAC_KEY", key)
    else:
        monkeypatch.delenv("VEXL_WAL_HMAC_KEY", raising=False)
    tag = bytes(32) if key else b""  # the reader checks no tag, only its length
    texts = [json.dumps({"n": n}).encode() for n in "XYZ"]
    damaged = bytearray(frame(texts[0], tag))
    damaged[4 + texts[0].index(b"X")] ^= 0x01  # "X" -> "Y": still valid JSON
    assert json.loads(bytes(damaged[4:4 + len(texts[0])])) == {"n": "Y"}
    cases = {
        "flipped first": bytes(damaged) + frame(texts[1], tag) + frame(texts[2], tag),
        "zeros after": frame(texts[1], tag) + frame(texts[2], tag) + bytes(16),
        "cut inside the last": frame(texts[1], tag) + frame(texts[2], tag)[:-5 - len(tag)],
    }
    expected = {"flipped first": ["Y", "Z"], "zeros after": ["Y", "Z"],
                "cut inside the last": ["Y"]}
    entries_in = readme_block()["entries_in"]
    for name, data in cases.items():
        path = tmp_path / name
        path.write_bytes(data)
        assert [e["n"] for e in entries_in(str(path))] == expected[name], name


# After a sync, the tenant writes A to scope user, then to scope org a run of
# records whose chain leads back to A, and changes some of them. The process
# ends without closing the store; the power loss then drops what the user
# partition gained since the sync, so every org record loses its link.
CHILD = """
    import json, os, sys, vexl_store
    d = sys.argv[1]
    s = vexl_store.VexlStore(d, embedding="none")
    ids = {"x": s.write(tenant_id="ta", scope="user", payload='{"n": "x"}')}
    s.sync()
    wal = os.path.join(d, "wal")
    sizes = {n: os.path.getsize(os.path.join(wal, n)) for n in os.listdir(wal) if n.startswith("ta_user.")}
    ids["a"] = s.write(tenant_id="ta", scope="user", payload='{"n": "a"}')
    keys = {"g": "job-7", "h": "job-8", "i": "job-9"}
    for name in "bcdefghij":
        ids[name] = s.write(tenant_id="ta", scope="org", payload=json.dumps({"n": name}),
                            idempotency_key=keys.get(name))
    deleted_at = s.soft_delete(ids["c"])
    s.supersede(ids["d"], ids["e"])
    for _ in range(2):  # two field updates, each logged as a new version
        s.recall_feedback("ta", "q", [ids["f"]], [])
    print(json.dumps({"ids": ids, "sizes": sizes, "deleted_at": deleted_at}), flush=True)
    os._exit(0)  # no close: what it would flush or vouch for stays as the crash leaves it
"""


def power_loss(data, env):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(data)],
                         env=env, capture_output=True, text=True, check=True)
    info = json.loads(out.stdout)
    for name, size in info["sizes"].items():
        os.truncate(data / "wal" / name, size)
    return info


def frames(path, key):
    """The entries of a file of log frames, each frame checked (CRC-32, HMAC tag)."""
    data, pos, out = path.read_bytes(), 0, []
    while pos < len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        text = data[pos + 4:pos + 4 + n]
        (crc,) = struct.unpack_from("<I", data, pos + 4 + n)
        assert crc == zlib.crc32(text)
        pos += n + 8
        if key:
            tag = hmac.new(bytes.fromhex(key), data[pos - n - 8:pos], hashlib.sha256).digest()
            assert data[pos:pos + 32] == tag
            pos += 32
        out.append(json.loads(text))
    assert pos == len(data)
    return out


def by_id(export_dir):
    return {r["event_id"]: r for name in ("records.json", "deleted_records.json")
            for r in json.loads((export_dir / name).read_text())}


# Keyed frames end in a tag, which the README's reader skips.
@pytest.mark.parametrize("key", [None, KEY], ids=["unkeyed", "keyed"])
def test_bring_back_restores_each_record_as_the_log_held_it(vexl, tmp_path, monkeypatch, key):
    env = child_env()
    if key:
        env["VEXL_WAL_HMAC_KEY"] = key
        monkeypatch.setenv("VEXL_WAL_HMAC_KEY", key)
    else:
        env.pop("VEXL_WAL_HMAC_KEY", None)
        monkeypatch.delenv("VEXL_WAL_HMAC_KEY", raising=False)
    data = tmp_path / "data"
    info = power_loss(data, env)
    ids = info["ids"]
    left_out = [ids[n] for n in "bcdefghij"]
    s = vexl.VexlStore(str(data), embedding="none")
    assert s.get(ids["x"]) is not None and s.get(ids["a"]) is None
    assert [s.get(i) for i in left_out] == [None] * len(left_out)

    # What the log holds of them, read here from the documented layout.
    entries = [e for p in sorted((data / "wal").glob("*.orphans-*")) for e in frames(p, key)]
    ops = {}
    for e in entries:
        ops.setdefault(e["event_id"], []).append(e["operation"])
    assert ops == {i: ["Insert"] for i in left_out} | {
        ids["c"]: ["Insert", "SoftDelete"], ids["d"]: ["Insert", "Supersede"],
        ids["f"]: ["Insert"] * 3}
    inserts = {}
    for e in entries:
        if e["operation"] == "Insert":
            inserts.setdefault(e["event_id"], []).append(json.loads(bytes(e["data"])))
    first = {i: v[0] for i, v in inserts.items()}
    assert [v["importance"] for v in inserts[ids["f"]]] == [0.5, 0.5 + 0.05, 0.5 + 0.05 + 0.05]
    (mark,) = [json.loads(bytes(e["data"])) for e in entries if e["operation"] == "SoftDelete"]
    assert mark["deleted_at"]["wall_ms"] == int(info["deleted_at"])

    # Since the open: the application used two of the keys again, and B is in
    # the store already (as a later open replays a record whose chain is whole).
    retried = {n: s.write(tenant_id="ta", scope="org", payload="{}", idempotency_key=k)
               for n, k in (("g", "job-7"), ("i", "job-9"))}
    export = tmp_path / "b"
    export.mkdir()
    (export / "records.json").write_text(json.dumps([first[ids["b"]]]))
    s.import_memory(str(export))

    bring_back = readme_bring_back()
    report = json.loads(bring_back(s, str(data)))
    back = [ids[n] for n in "cdefhj"]
    assert {k: report[k] for k in ("imported", "brought_back", "already_present")} == {
        "imported": len(back), "brought_back": back, "already_present": [ids["b"]]}
    assert sorted(report["refused"]) == sorted([ids["g"], ids["i"]])
    for n, k in (("g", "job-7"), ("i", "job-9")):
        assert report["refused"][ids[n]] == (
            f"import_memory: Idempotency conflict: event with key '{k}' already exists "
            f"(eid: Some(EventId({retried[n]})))")
        assert s.get(ids[n]) is None

    # The store's view: C hidden and deleted when it was, D superseded by E,
    # F in its newest version, H with its key, and the rest as written.
    assert s.get(ids["c"])["deleted_at"] == int(info["deleted_at"])
    live = {r["event_id"] for r in s.query("ta", limit=100)}
    assert live == {ids[n] for n in "xbdefhj"} | set(retried.values())
    assert s.resolve_current_head(ids["d"], "ta")["current_head"] == ids["e"]
    with pytest.raises(vexl.IdempotencyConflictError, match=ids["h"]):
        s.write(tenant_id="ta", scope="org", payload="{}", idempotency_key="job-8")

    out = tmp_path / "export"
    s.export(str(out), "ta", "json")
    stored = by_id(out)
    changed = {ids["c"]: {"deleted_at": mark["deleted_at"]},
               ids["d"]: {"superseded_by": ids["e"]},
               ids["f"]: {"importance": 0.5 + 0.05 + 0.05, "access_count": 2}}
    fields = ("payload", "write_ts", "timestamp", "chain_hash", "prev_chain_hash", "caused_by",
              "idempotency_key", "deleted_at", "superseded_by", "importance", "access_count")
    for i in back + [ids["b"]]:
        want = dict(first[i], **changed.get(i, {}))
        assert {k: stored[i][k] for k in fields} == {k: want[k] for k in fields}, i

    # The chain check names the first record after the link the power loss took.
    verdict = s.recall_consistency_check("ta")
    assert (verdict["intact"], verdict["broken_at"]) == (False, ids["b"])

    # Run again, it finds every record in place and refuses the same two.
    again = json.loads(bring_back(s, str(data)))
    assert (again["imported"], again["brought_back"]) == (0, [])
    assert again["already_present"] == sorted([ids["b"]] + back)
    assert sorted(again["refused"]) == sorted(report["refused"])

    # What came back stays as it came back, through a flush and a reopen.
    s.drain()
    del s
    s = vexl.VexlStore(str(data), embedding="none")
    assert s.get(ids["c"])["deleted_at"] == int(info["deleted_at"])
    assert {r["event_id"] for r in s.query("ta", limit=100)} == live
    assert s.resolve_current_head(ids["d"], "ta")["current_head"] == ids["e"]
    assert [s.get(ids[n]) for n in "gi"] == [None, None]
