"""Tables and bloom filters against independent oracles: struct for the
frame, zlib.crc32 for the checksums, pyarrow's raw LZ4 codec for the row
payload, pyarrow IPC for the columnar stream, the xxhash package for the
bloom filter, and json for the records."""
import json
import random
import struct
import subprocess
import uuid
import zlib

import pyarrow as pa
import pyarrow.ipc
import pytest
import xxhash
from conftest import tool_path

MAGIC = b"VEXLSST1"
LZ4 = pa.Codec("lz4_raw")
NOT_COMMITTED = ((1 << 48) - 1, 0xFFFF)


def _bin(name):
    return str(tool_path(name))


@pytest.fixture(scope="module")
def sst():
    exe = _bin("vexl_sst_tool")

    def run(*args, stdin=b""):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        return subprocess.run([exe, *args], input=stdin, capture_output=True,
                              check=True).stdout.decode()

    return run


# ----------------------------------------------------------- bloom oracle

def hash_pair(key: bytes):
    return xxhash.xxh3_64_intdigest(key, seed=0), xxhash.xxh3_64_intdigest(key, seed=42)


def probes(key, num_bits, num_hashes):
    h1, h2 = hash_pair(key)
    return [((h1 + i * h2) % 2**64) % num_bits for i in range(num_hashes)]


def bloom_bytes(keys, capacity):
    num_bits = max(10 * max(capacity, 1), 64)
    bits = bytearray((num_bits + 7) // 8)
    for k in keys:
        for b in probes(k, num_bits, 7):
            bits[b // 8] |= 1 << (b % 8)
    return struct.pack("<QI", num_bits, 7) + bytes(bits)


def may_contain(filter_bytes, key):
    num_bits, num_hashes = struct.unpack_from("<QI", filter_bytes)
    bits = filter_bytes[12:]
    return all(bits[b // 8] >> (b % 8) & 1 for b in probes(key, num_bits, num_hashes))


def random_keys(rng, n):
    keys = [b"", b"a", bytes(16)]
    for _ in range(n):
        keys.append(bytes(rng.getrandbits(8) for _ in range(rng.choice([1, 3, 16, 17, 64, 300]))))
    return keys


def test_hash_pair_is_xxh3_with_seeds_0_and_42(sst):
    keys = random_keys(random.Random(1), 40)
    out = sst("hash", stdin="".join(k.hex() + "\n" for k in keys)).splitlines()
    assert [tuple(map(int, line.split())) for line in out] == [hash_pair(k) for k in keys]


@pytest.mark.parametrize("capacity", [0, 6, 7, 13, 1000])
def test_bloom_bytes_match_the_xxhash_oracle(sst, capacity):
    keys = random_keys(random.Random(capacity), max(capacity, 5))
    got = sst("bloom-bytes", str(capacity), stdin="".join(k.hex() + "\n" for k in keys))
    assert bytes.fromhex(got.strip()) == bloom_bytes(keys, capacity)


@pytest.mark.parametrize("num_bits,num_hashes", [(1, 3), (70, 7), (123, 2), (64, 0), (4097, 11)])
def test_bloom_probes_match_the_xxhash_oracle(sst, num_bits, num_hashes):
    rng = random.Random(num_bits * 31 + num_hashes)
    bits = bytes(rng.getrandbits(8) | rng.getrandbits(8) for _ in range((num_bits + 7) // 8))
    filt = struct.pack("<QI", num_bits, num_hashes) + bits
    keys = random_keys(rng, 300)
    out = sst("bloom-probe", stdin=filt.hex() + "\n" + "".join(k.hex() + "\n" for k in keys))
    want = ["1" if may_contain(filt, k) else "0" for k in keys]
    assert out.splitlines() == want
    assert "0" in want or num_hashes == 0 or num_bits == 1


@pytest.mark.parametrize("data,ok", [
    (b"", False),
    (bytes(11), False),
    (struct.pack("<QI", 70, 7) + bytes(8), False),              # one byte short
    (struct.pack("<QI", 70, 7) + bytes(9), True),
    (struct.pack("<QI", 70, 7) + bytes(13), True),              # extra bytes ignored
    (struct.pack("<QI", 0, 7), False),                          # no bits but hashes
    (struct.pack("<QI", 0, 0), True),
    (struct.pack("<QI", 2**64 - 1, 7) + bytes(64), False),      # size beyond the input
])
def test_bloom_decoder(sst, data, ok):
    out = sst("bloom-probe", stdin=data.hex() + "\n" + b"k".hex() + "\n")
    if ok:
        assert out in ("0\n", "1\n")
    else:
        assert out == "ERR invalid bloom filter data\n"


# ---------------------------------------------------------- records

SCOPES = ["user", "workspace", "org", "public_template"]
MEM_TYPES = ["ephemeral", "session", "long_term", "artifact", "summary", "hypothesis"]


def ts(wall, logical=0):
    return {"wall_ms": wall, "logical": logical}


def make_record(rng, i):
    wall = 1_700_000_000_000 + i * 1000 + rng.randint(0, 999)
    return {
        "event_id": str(uuid.UUID(int=rng.getrandbits(128))),
        "tenant_id": rng.choice(["acme", "globex-eu", "tenant_0042"]),
        "run_id": f"run-{i}" if rng.random() < 0.5 else None,
        "trace_id": None,
        "timestamp": ts(wall, rng.randint(0, 3)),
        "write_ts": ts(wall + rng.randint(0, 2), rng.randint(0, 5)),
        "commit_ts": ts(wall + 10, 0),
        "scope": rng.choice(SCOPES),
        "mem_type": rng.choice(MEM_TYPES[:5]),
        "pack_id": f"pack/{i}" if rng.random() < 0.3 else None,
        "payload": {"text": "note %d: café 東京 \"quoted\" \\ 🚀" % i, "n": i,
                    "nested": {"ok": True, "xs": [1, 2.5, None]}},
        "tags": rng.sample(["fact", "plan", "todo", "error"], rng.randint(0, 3)),
        "actor": "agent:planner",
        "caused_by": [str(uuid.UUID(int=rng.getrandbits(128)))] if i % 3 == 0 else [],
        "lineage": {"source": "tool"},
        "risk_score": 0.25 if i % 2 else None,
        "decision": "ALLOW" if i % 4 == 0 else None,
        "capabilities": ["net.read"] if i % 5 == 0 else [],
        "est_cost_cents": i if i % 2 else None,
        "consent": {"training": False},
        "federable": i % 2 == 0,
        "importance_hint": None,
        "importance": round(rng.random(), 6),
        "access_count": i,
        "last_accessed": ts(wall, 0),
        "expires_at": None,
        "embedding": [0.5, -0.25, 0.125] if i % 2 else None,
        "blob_ref": None,
        "idempotency_key": f"idem-{i}" if i % 3 == 1 else None,
        "deleted_at": None,
        "chain_hash": [rng.randint(0, 255) for _ in range(32)] if i % 2 else None,
        "prev_chain_hash": None,
        "hypothesis": None,
        "superseded_by": None,
        "schema_version": 4,
    }


def compact(d):
    return json.dumps(d, ensure_ascii=False, separators=(",", ":"))


@pytest.fixture(scope="module")
def canon_records(tool):
    """Records in our encoder's canonical text (checked equal as JSON)."""
    rng = random.Random(5)
    dicts = [make_record(rng, i) for i in range(30)]
    lines = tool.run("canon", [compact(d) for d in dicts])
    for d, line in zip(dicts, lines):
        assert json.loads(line) == d, line
    return lines


def packed(t):
    return t["wall_ms"] << 16 | t["logical"]


def summary_oracle(dicts):
    if dicts:
        lo = min((d["write_ts"]["wall_ms"], d["write_ts"]["logical"]) for d in dicts)
        hi = max((d["write_ts"]["wall_ms"], d["write_ts"]["logical"]) for d in dicts)
    else:
        lo, hi = NOT_COMMITTED, (0, 0)
    ids = sorted({d["event_id"] for d in dicts})
    return {
        "record_count": len(dicts),
        "min_ts": lo[0] << 16 | lo[1],
        "max_ts": hi[0] << 16 | hi[1],
        "tenants": sorted({d["tenant_id"] for d in dicts}),
        "event_ids": ids,
        "bloom": bloom_bytes([uuid.UUID(d["event_id"]).bytes for d in dicts], len(dicts)).hex(),
    }


def assert_same_records(got_lines, want_dicts):
    assert len(got_lines) == len(want_dicts)
    for line, want in zip(got_lines, want_dicts):
        got = json.loads(line)
        assert list(got) == list(want)
        for key in want:
            assert got[key] == want[key], key


def parse_row_file(data):
    magic, version, count, lo, hi, text_len, p = struct.unpack_from("<8sIIQQQQ", data)
    assert magic == MAGIC and version == 1
    payload = data[48:48 + p]
    crc, magic2 = struct.unpack_from("<I8s", data, 48 + p)
    assert len(data) == p + 60 and magic2 == MAGIC
    assert crc == zlib.crc32(payload)
    text = LZ4.decompress(payload, decompressed_size=text_len, asbytes=True)
    assert len(text) == text_len
    return count, lo, hi, text


def test_row_table_matches_the_oracles(sst, tmp_path, canon_records):
    path = tmp_path / "sstables" / "L0-000000000001.sst"
    summary = json.loads(sst("write", "row", str(path), stdin="\n".join(canon_records) + "\n"))
    dicts = [json.loads(line) for line in canon_records]
    assert summary == summary_oracle(dicts)
    count, lo, hi, text = parse_row_file(path.read_bytes())
    assert (count, lo, hi) == (len(dicts), summary["min_ts"], summary["max_ts"])
    assert text.decode() == "[" + ",".join(canon_records) + "]"
    out = sst("dump", str(path)).splitlines()
    assert json.loads(out[0][3:]) == summary
    assert_same_records(out[1:], dicts)
    assert not (tmp_path / "sstables" / "L0-000000000001.sst.tmp").exists()


def test_empty_row_table_is_63_bytes(sst, tmp_path):
    path = tmp_path / "empty.sst"
    summary = json.loads(sst("write", "row", str(path)))
    assert summary == summary_oracle([])
    data = path.read_bytes()
    assert len(data) == 63
    assert struct.unpack_from("<IQQ", data, 12) == (0, 2**64 - 1, 0)
    assert parse_row_file(data)[3] == b"[]"
    assert sst("dump", str(path)) == "OK " + json.dumps(summary, separators=(",", ":")) + "\n"


def row_file(text: bytes, count, declared=None, between=b"", version=1):
    block = LZ4.compress(text, asbytes=True)
    declared = len(text) if declared is None else declared
    head = struct.pack("<8sIIQQQQ", MAGIC, version, count, 0, 0, declared, len(block))
    return head + block + between + struct.pack("<I", zlib.crc32(block)) + MAGIC


def reader_cases(lines):
    text = ("[" + ",".join(lines) + "]").encode()
    n = len(lines)
    good = row_file(text, n)
    p = struct.unpack_from("<Q", good, 40)[0]
    flipped = bytearray(good)
    flipped[48 + p // 2] ^= 0x10
    stored = struct.unpack_from("<I", good, 48 + p)[0]
    computed = zlib.crc32(bytes(flipped[48:48 + p]))
    as_arrays = [json.dumps(list(json.loads(line).values()), ensure_ascii=False)
                 for line in lines]
    twice = [json.loads(line) for line in lines]
    twice[7]["event_id"] = twice[6]["event_id"]
    return [
        ("as built by pyarrow", good, None),
        ("array form and blanks", row_file((" [\n" + " , ".join(as_arrays) + "\n] ").encode(), n),
         None),
        ("bytes before the crc", row_file(text, n, between=b"junk"), None),
        ("declared length huge", row_file(text, n, declared=2**64 - 1), None),
        ("declared length short", row_file(text, n, declared=len(text) - 1),
         "lz4 decompression failed: "),
        ("count mismatch", row_file(text, n - 1),
         f"json encode/decode failed: record count mismatch: header={n - 1} payload={n}"),
        ("count 0 over records", row_file(text, 0),
         f"json encode/decode failed: record count mismatch: header=0 payload={n}"),
        ("flipped payload", bytes(flipped),
         f"crc32 mismatch: expected {stored:08x}, got {computed:08x}"),
        ("version 3", row_file(text, n, version=3), "version mismatch: expected 1, got 3"),
        ("leading magic", b"VEXLSST2" + good[8:],
         "invalid magic: expected VEXLSST1, got [86, 69, 88, 76, 83, 83, 84, 50]"),
        ("trailing magic", good[:-1] + b"!",
         "invalid magic: expected VEXLSST1, got [86, 69, 88, 76, 83, 83, 84, 33]"),
        ("59 bytes", good[:59], "unexpected EOF reading SSTable at byte 59"),
        ("cut in the payload", good[:48 + p], f"unexpected EOF reading SSTable at byte {48 + p}"),
        ("not a record", row_file(b'[{"event_id":"x"}]', 1), "json encode/decode failed: "),
        # No writer of the store makes a table that holds one id twice.
        ("one id twice", row_file(("[" + ",".join(compact(d) for d in twice) + "]").encode(), n),
         f"duplicate event id {twice[6]['event_id']}: records 6 and 7 of the table both hold it"),
    ]


READER_CASES = ["as built by pyarrow", "array form and blanks", "bytes before the crc",
                "declared length huge", "declared length short", "count mismatch",
                "count 0 over records", "flipped payload", "version 3", "leading magic",
                "trailing magic", "59 bytes", "cut in the payload", "not a record", "one id twice"]


@pytest.mark.parametrize("case", READER_CASES)
def test_reader_on_tables_built_with_pyarrow(sst, canon_records, case):
    cases = {c[0]: c for c in reader_cases(canon_records[:12])}
    assert sorted(cases) == sorted(READER_CASES)
    name, data, error = cases[case]
    out = sst("dump", "-", stdin=data)
    if error is None:
        lines = out.splitlines()
        assert lines[0].startswith("OK "), (name, out)
        assert_same_records(lines[1:], [json.loads(line) for line in canon_records[:12]])
    else:
        assert out.startswith("ERR " + error), (name, out)


# ---------------------------------------------------------- columnar

def parse_pax_file(data):
    magic, version, count, lo, hi, p = struct.unpack_from("<8sIIQQQ", data)
    assert magic == MAGIC and version == 2 and len(data) == p + 52
    stream = data[40:40 + p]
    crc, magic2 = struct.unpack_from("<I8s", data, 40 + p)
    assert crc == zlib.crc32(stream) and magic2 == MAGIC
    return count, lo, hi, stream


def test_columnar_table_frame_and_stream(sst, tmp_path, canon_records):
    path = tmp_path / "L0-000000000002.sst"
    summary = json.loads(sst("write", "pax", str(path), stdin="\n".join(canon_records)))
    dicts = [json.loads(line) for line in canon_records]
    assert summary == summary_oracle(dicts)
    count, lo, hi, stream = parse_pax_file(path.read_bytes())
    assert (count, lo, hi) == (len(dicts), summary["min_ts"], summary["max_ts"])
    table = pa.ipc.open_stream(stream).read_all()
    assert table.column("record_json").to_pylist() == canon_records
    assert table.column("pack_id").to_pylist() == [d["pack_id"] for d in dicts]
    assert table.column("write_ts").to_pylist() == [packed(d["write_ts"]) for d in dicts]
    out = sst("dump", str(path)).splitlines()
    assert json.loads(out[0][3:]) == summary
    assert_same_records(out[1:], dicts)


def pax_file(stream: bytes, count):
    head = struct.pack("<8sIIQQQ", MAGIC, 2, count, 0, 0, len(stream))
    return head + stream + struct.pack("<I", zlib.crc32(stream)) + MAGIC


def test_reader_on_columnar_streams_written_by_pyarrow(sst, canon_records):
    schema = pa.schema([("event_id", pa.utf8()), ("record_json", pa.utf8())])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as w:
        for part in (canon_records[:4], canon_records[4:9]):
            w.write_batch(pa.record_batch([pa.array([json.loads(x)["event_id"] for x in part]),
                                           pa.array(part)], schema=schema))
    stream = sink.getvalue().to_pybytes()
    out = sst("dump", "-", stdin=pax_file(stream, 9)).splitlines()
    assert out[0].startswith("OK ")
    assert_same_records(out[1:], [json.loads(x) for x in canon_records[:9]])
    assert sst("dump", "-", stdin=pax_file(stream, 0)) == (
        "ERR json encode/decode failed: record count mismatch: header=0 payload=9\n")
    cut = pax_file(stream, 9)[:-30]
    assert sst("dump", "-", stdin=cut) == (
        f"ERR unexpected EOF reading SSTable at byte {40 + len(stream)}\n")
