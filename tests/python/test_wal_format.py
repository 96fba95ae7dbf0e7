"""The write-ahead log's segment files against an independent writer and
reader built from the byte layout (struct, zlib.crc32, hmac/hashlib).

Segments built here are read back by our log; segments our log writes are
read back here. Every open that must fail is checked to leave every file
byte-for-byte unchanged."""
import hashlib
import hmac
import json
import pathlib
import struct
import subprocess
import uuid
import zlib

import pytest
from conftest import tool_path

SCOPES = ["user", "workspace", "org", "public_template"]



class WalTool:
    def __init__(self, path: pathlib.Path):
        self.path = path

    def _args(self, cmd, data_dir, key=None, **opts):
        args = [str(self.path), cmd, str(data_dir)]
        if key is not None:
            args += ["--key", key]
        for k, v in opts.items():
            args += ["--" + k.replace("_", "-"), str(v)]
        return args

    def read(self, data_dir, key=None):
        """(None, entries-by-file) on success, (error dict, None) on failure."""
        out = subprocess.run(self._args("read", data_dir, key), capture_output=True, check=True)
        lines = [json.loads(l) for l in out.stdout.decode().splitlines()]
        if "error" in lines[0]:
            return lines[0], None
        by_file = {}
        for l in lines[1:]:
            by_file.setdefault(l["file"], []).append(l["entry"])
        return None, by_file

    def append(self, data_dir, entries, key=None, **opts):
        data = "".join(entry_json(e).decode() + "\n" for e in entries)
        out = subprocess.run(
            self._args("append", data_dir, key, **opts), input=data.encode(),
            capture_output=True, check=True,
        ).stdout.decode()
        res = []
        for line in out.splitlines():
            res.append(json.loads(line) if line.startswith("{") else int(line))
        return res


@pytest.fixture(scope="session")
def wal_tool() -> WalTool:
    return WalTool(tool_path("vexl_wal_tool"))


# ---- the oracle: entries, frames, runs ----

def make_entry(seq, tenant="acme", scope="user", wall=None, data=None, op="Insert",
               decision="ALLOW", parents=()):
    wall = 1_700_000_000_000 + seq if wall is None else wall
    if data is None:
        data = json.dumps({"seq": seq, "text": "é" * (seq % 5)}, ensure_ascii=False).encode()
    return {
        "sequence": seq,
        "timestamp": {"wall_ms": wall, "logical": seq % 7},
        "event_id": str(uuid.UUID(int=(0x0190 << 112) | (seq + 1))),
        "tenant_id": tenant,
        "scope": scope,
        "operation": op,
        "data": list(data),
        "policy_decision": decision,
        "causal_parents": [str(uuid.UUID(int=p)) for p in parents],
    }


def entry_json(e) -> bytes:
    """Compact JSON with the keys in field order: the form our log writes."""
    return json.dumps(e, separators=(",", ":"), ensure_ascii=False).encode()


def frame(text: bytes, key: bytes = None) -> bytes:
    body = struct.pack("<I", len(text)) + text + struct.pack("<I", zlib.crc32(text))
    if key is not None:
        body += hmac.new(key, body, hashlib.sha256).digest()
    return body


def segment(entries, key=None) -> bytes:
    return b"".join(frame(entry_json(e), key) for e in entries)


REQUIRED = ["sequence", "timestamp", "event_id", "tenant_id", "scope", "operation", "data",
            "causal_parents"]


def read_run(data: bytes, key: bytes = None):
    """Entries of the frames accepted from the start: length and CRC must
    match, with a key the full 32-byte tag too, and the text must be an
    entry. Returns (entries, offset where the run stopped)."""
    out, p = [], 0
    while p < len(data):
        r = len(data) - p
        if r < 8:
            break
        (n,) = struct.unpack_from("<I", data, p)
        if r < n + 8:
            break
        text = data[p + 4 : p + 4 + n]
        if zlib.crc32(text) != struct.unpack_from("<I", data, p + 4 + n)[0]:
            break
        flen = n + 8
        if key is not None:
            want = hmac.new(key, data[p : p + n + 8], hashlib.sha256).digest()
            if r < n + 40 or not hmac.compare_digest(want, data[p + n + 8 : p + n + 40]):
                break
            flen = n + 40
        try:
            e = json.loads(text)
        except ValueError:
            break
        if not isinstance(e, dict) or any(k not in e for k in REQUIRED):
            break
        e.setdefault("policy_decision", None)
        out.append(e)
        p += flen
    return out, p


def seg_name(tenant, scope, n):
    return f"{tenant}_{scope}.{n:06d}.wal"


def snapshot(wal_dir: pathlib.Path):
    return {p.name: p.read_bytes() for p in sorted(wal_dir.iterdir())}


KEY1_HEX, KEY2_HEX = "00112233445566778899aabbccddeeff", "ffeeddcc"
KEY1, KEY2 = bytes.fromhex(KEY1_HEX), bytes.fromhex(KEY2_HEX)


@pytest.fixture
def store(tmp_path):
    (tmp_path / "wal").mkdir()
    return tmp_path


def write_files(store, files):
    for name, data in files.items():
        (store / "wal" / name).write_bytes(data)


# ---- segments built here, read by our log ----

def test_clean_segments_of_several_partitions(wal_tool, store):
    a0 = [make_entry(i) for i in range(3)]
    a1 = [make_entry(i) for i in range(3, 5)]
    b0 = [make_entry(i, tenant="beta-2", scope="public_template", decision=None, op="SoftDelete",
                     parents=(7, 8)) for i in range(2)]
    files = {
        seg_name("acme", "user", 0): segment(a0),
        seg_name("acme", "user", 1): segment(a1),
        seg_name("beta-2", "public_template", 0): segment(b0),
    }
    write_files(store, files)
    err, got = wal_tool.read(store)
    assert err is None
    assert got == {
        seg_name("acme", "user", 0): a0,
        seg_name("acme", "user", 1): a1,
        seg_name("beta-2", "public_template", 0): b0,
    }
    assert snapshot(store / "wal") == files


def test_entry_text_variants(wal_tool, store):
    e = make_entry(0)
    extra = dict(e, zzz={"nested": [1, 2]})
    no_decision = {k: v for k, v in make_entry(1).items() if k != "policy_decision"}
    reordered = dict(reversed(list(make_entry(2).items())))
    as_array = list(make_entry(3).values())
    texts = [entry_json(extra), entry_json(no_decision), entry_json(reordered),
             json.dumps(as_array).encode()]
    write_files(store, {seg_name("acme", "user", 0): b"".join(frame(t) for t in texts)})
    err, got = wal_tool.read(store)
    assert err is None
    want = [e, dict(no_decision, policy_decision=None), make_entry(2), make_entry(3)]
    assert got[seg_name("acme", "user", 0)] == want


TORN = [
    # name, key, how the newest segment ends after three good frames
    ("last frame lacks its final byte", None, lambda f: f[:-1]),
    ("only a header", None, lambda f: f[:3]),
    ("CRC mismatch", None, lambda f: f[:20] + bytes([f[20] ^ 1]) + f[21:]),
    ("zero-filled", None, lambda f: bytes(len(f) + 100)),
    ("frame then zeros", None, lambda f: f[:-10] + bytes(4000)),
    ("keyed, partial tag", KEY1, lambda f: f[:-7]),
    ("keyed, one tag byte", KEY1, lambda f: f[:-31]),
    ("keyed, partial tag then zeros", KEY1, lambda f: f[:-20] + bytes(20)),
    ("keyed, cut in the JSON", KEY1, lambda f: f[: len(f) // 2]),
]


@pytest.mark.parametrize("name,key,tail", TORN, ids=[t[0] for t in TORN])
def test_torn_tail_is_cut_and_appending_continues(wal_tool, store, name, key, tail):
    good = [make_entry(i) for i in range(3)]
    closed = segment([make_entry(i) for i in range(10, 12)], key)
    newest = segment(good, key)
    torn = tail(frame(entry_json(make_entry(3)), key))
    files = {seg_name("acme", "user", 0): closed, seg_name("acme", "user", 1): newest + torn}
    write_files(store, files)
    key_hex = key.hex() if key else None
    err, got = wal_tool.read(store, key_hex)
    assert err is None, err
    assert got[seg_name("acme", "user", 1)] == good
    # Only the newest file changed: cut back to exactly its good frames.
    after = snapshot(store / "wal")
    assert after[seg_name("acme", "user", 0)] == closed
    assert after[seg_name("acme", "user", 1)] == newest
    # The next append continues after the highest sequence seen (11).
    assert wal_tool.append(store, [make_entry(0)], key_hex) == [12]
    data = (store / "wal" / seg_name("acme", "user", 1)).read_bytes()
    entries, end = read_run(data, key)
    assert end == len(data)
    assert entries == good + [make_entry(0) | {"sequence": 12}]


def _flip(b, at):
    return b[:at] + bytes([b[at] ^ 0x20]) + b[at + 1 :]


def corruption_cases():
    f = [frame(entry_json(make_entry(i))) for i in range(4)]
    k = [frame(entry_json(make_entry(i)), KEY1) for i in range(4)]
    bad_text = b'{"sequence":1}'
    s0, s1 = seg_name("acme", "user", 0), seg_name("acme", "user", 1)
    L = len(f[0])
    KL = len(k[0])
    return [
        # name, files, key hex, faulty file, offset
        ("damage followed by a valid frame", {s0: f[0] + b"junk!" + f[1]}, None, s0, L),
        ("CRC mismatch then a valid frame", {s0: f[0] + _flip(f[1], 30) + f[2]}, None, s0, L),
        ("torn tail in a closed segment", {s0: f[0] + f[1][:9], s1: f[2]}, None, s0, L),
        ("zeros in a closed segment", {s0: f[0] + bytes(64), s1: f[2]}, None, s0, L),
        ("undecodable entry at the end", {s0: f[0] + frame(bad_text)}, None, s0, L),
        ("keyed, missing tag at the end", {s0: k[0] + k[1][:-32]}, KEY1_HEX, s0, KL),
        ("keyed, wrong tag at the end", {s0: k[0] + _flip(k[1], KL - 1)}, KEY1_HEX, s0, KL),
        ("keyed, tag bytes not a prefix of the tag", {s0: k[0] + k[1][:-32] + b"\x01\x02"},
         KEY1_HEX, s0, KL),
        ("key added to unkeyed frames", {s0: f[0] + f[1]}, KEY1_HEX, s0, 0),
        ("key added, single unkeyed frame", {s0: f[0]}, KEY1_HEX, s0, 0),
        ("key changed", {s0: k[0] + k[1]}, KEY2_HEX, s0, 0),
        ("key changed, single frame", {s0: k[0]}, KEY2_HEX, s0, 0),
        ("key removed", {s0: k[0] + k[1]}, None, s0, L),
        ("second partition faulty, first has a torn tail",
         {s0: f[0] + f[1][:5], seg_name("beta", "org", 0): f[0] + b"x" + f[1]}, None,
         seg_name("beta", "org", 0), L),
    ]


@pytest.mark.parametrize("name,files,key,bad,offset", corruption_cases(),
                         ids=[c[0] for c in corruption_cases()])
def test_corruption_fails_open_and_changes_no_file(wal_tool, store, name, files, key, bad, offset):
    write_files(store, files)
    before = snapshot(store / "wal")
    err, _ = wal_tool.read(store, key)
    assert err is not None
    assert err["error"] == "WalCorruption"
    # The message names the offset, the segment and what was found there.
    assert err["message"].startswith(
        f"WAL corruption detected at offset {offset} in {store / 'wal' / bad} (")
    assert err["path"] == str(store / "wal" / bad)
    assert snapshot(store / "wal") == before


def test_stray_adopted_only_when_it_begins_with_a_frame(wal_tool, store):
    files = {
        seg_name("acme", "user", 3): segment([make_entry(0)]),
        "acme_user.old.wal": segment([make_entry(1)]),
        "acme_user.junk.wal": b"not a log at all",
    }
    write_files(store, files)
    err, got = wal_tool.read(store)
    assert err is None
    assert got == {seg_name("acme", "user", 3): [make_entry(0)],
                   seg_name("acme", "user", 4): [make_entry(1)]}
    names = sorted(p.name for p in (store / "wal").iterdir())
    assert names == ["acme_user.000003.wal", "acme_user.000004.wal", "acme_user.junk.wal"]


# ---- segments written by our log, read here ----

@pytest.mark.parametrize("key", [None, KEY1], ids=["unkeyed", "keyed"])
def test_our_segments_read_by_the_oracle(wal_tool, store, key):
    entries = [make_entry(100 + i, scope=SCOPES[i % 4], data=bytes(range(i * 17 % 256)) * (i % 3),
                          decision=[None, "ALLOW", "BLOCK"][i % 3], parents=range(i % 3))
               for i in range(40)]
    key_hex = key.hex() if key else None
    seqs = wal_tool.append(store, entries, key_hex, max_segment=2000, sync_every=5)
    per_scope = {}
    want = {}
    for e, s in zip(entries, seqs):
        assert s == per_scope.get(e["scope"], 0)
        per_scope[e["scope"]] = s + 1
        want.setdefault(e["scope"], []).append(dict(e, sequence=s))
    for scope in SCOPES:
        names = sorted(p.name for p in (store / "wal").glob(f"acme_{scope}.*.wal"))
        assert len(names) > 1  # rolled
        got = []
        for n in names:
            data = (store / "wal" / n).read_bytes()
            assert oct((store / "wal" / n).stat().st_mode & 0o777) == "0o600"
            es, end = read_run(data, key)
            assert end == len(data)
            # Byte-for-byte the frames this oracle writes for the same entries.
            assert data == segment(es, key)
            got += es
        assert got == want[scope]
    assert oct((store / "wal").stat().st_mode & 0o777) == "0o700"


def test_invalid_tenant_is_refused_before_any_file(wal_tool, store):
    res = wal_tool.append(store, [make_entry(0, tenant="no/slash"), make_entry(1, tenant="")])
    assert [r["error"] for r in res] == ["InvalidTenantId", "InvalidTenantId"]
    assert list((store / "wal").iterdir()) == []


KEY_CHANGES = [
    # name, written with, reopened with, opens
    ("added", None, KEY1_HEX, False),
    ("removed", KEY1_HEX, None, False),
    ("changed", KEY1_HEX, KEY2_HEX, False),
    ("kept", KEY1_HEX, KEY1_HEX, True),
]


@pytest.mark.parametrize("name,written,reopened,opens", KEY_CHANGES, ids=[k[0] for k in KEY_CHANGES])
@pytest.mark.parametrize("count", [1, 5])
def test_reopen_with_the_key_added_removed_changed(wal_tool, store, name, written, reopened,
                                                   opens, count):
    entries = [make_entry(i) for i in range(count)]
    wal_tool.append(store, entries, written)
    before = snapshot(store / "wal")
    err, got = wal_tool.read(store, reopened)
    if name == "removed" and count == 1:
        # A single keyed frame read without the key: its tag looks like a
        # torn frame at the end and is cut; the entry itself stays.
        assert err is None
        assert got[seg_name("acme", "user", 0)] == entries
        return
    assert (err is None) == opens, err
    if not opens:
        assert err["error"] == "WalCorruption"
        assert snapshot(store / "wal") == before
    # With the original key every synced entry is still there.
    err, got = wal_tool.read(store, written)
    assert err is None
    assert got[seg_name("acme", "user", 0)] == entries
