"""The columnar table payload (an Arrow IPC stream) against pyarrow.

pyarrow must read every stream we write, with the schema, values and nulls
computed here independently from the record dicts; our reader must read the
streams pyarrow writes, whatever else they hold, and refuse the ones without
a usable `record_json` column with the exact error texts.
"""
import pathlib
import random
import subprocess

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import reference as ref
from conftest import tool_path

COLUMNAR = "arrow columnar encode/decode failed: "

PAX_SCHEMA = pa.schema(
    [
        pa.field("event_id", pa.utf8(), nullable=False),
        pa.field("tenant_id", pa.utf8(), nullable=False),
        pa.field("write_ts", pa.uint64(), nullable=False),
        pa.field("timestamp", pa.uint64(), nullable=False),
        pa.field("mem_type", pa.utf8(), nullable=False),
        pa.field("scope", pa.utf8(), nullable=False),
        pa.field("pack_id", pa.utf8(), nullable=True),
        pa.field("importance", pa.float64(), nullable=False),
        pa.field("record_json", pa.utf8(), nullable=False),
    ]
)


class Pax:
    def __init__(self, path: pathlib.Path, tmp: pathlib.Path):
        self.path = path
        self.tmp = tmp

    def encode(self, records) -> bytes:
        out = self.tmp / "out.arrow"
        lines = "".join(ref.record(r) + "\n" for r in records)
        p = subprocess.run(
            [str(self.path), "encode", str(out)], input=lines.encode(), capture_output=True
        )
        assert p.returncode == 0, p
        return out.read_bytes()

    def decode(self, stream: bytes):
        """(True, [record json lines]) or (False, error message)."""
        src = self.tmp / "in.arrow"
        src.write_bytes(stream)
        p = subprocess.run([str(self.path), "decode", str(src)], capture_output=True)
        out = p.stdout.decode()
        if p.returncode == 0:
            return True, out.splitlines()
        assert p.returncode == 1 and out.startswith("ERR ") and out.count("\n") == 1, p
        return False, out[4:-1]


@pytest.fixture
def pax(tmp_path) -> Pax:
    return Pax(tool_path("vexl_pax_tool"), tmp_path)


def packed(ts) -> int:
    return (ts["wall_ms"] << 16) | ts["logical"]


def eid(i: int) -> str:
    return f"0190f5a1-7c2e-7d4b-9a3f-{i:012x}"


def records_case(name):
    if name == "one":
        return [ref.base_record()]
    if name == "mixed":
        return [
            ref.base_record(event_id=eid(1)),
            ref.base_record(event_id=eid(2), pack_id="pack-ü", importance=1e-5, scope="user",
                            mem_type="session", tenant_id="t_2"),
            ref.base_record(event_id=eid(3), importance=-0.0, scope="public_template",
                            mem_type="ephemeral", pack_id=""),
            # Packed times above 2^63: unsigned all the way.
            ref.base_record(event_id=eid(4), importance=0.1 + 0.2, scope="org",
                            write_ts={"wall_ms": 2**48 - 1, "logical": 65535},
                            timestamp={"wall_ms": 2**47, "logical": 1}),
        ]
    if name == "empty":
        return []
    if name == "many":
        return [ref.base_record(event_id=eid(i), importance=i / 7,
                                pack_id=None if i % 3 else f"p{i}",
                                write_ts={"wall_ms": 1_700_000_000_000 + i, "logical": i % 65536})
                for i in range(1000)]
    raise KeyError(name)


@pytest.mark.parametrize("name", ["one", "mixed", "empty", "many"])
def test_pyarrow_reads_our_stream(pax, name):
    recs = records_case(name)
    data = pax.encode(recs)
    reader = ipc.open_stream(data)
    assert reader.schema.equals(PAX_SCHEMA, check_metadata=True)
    assert reader.schema.metadata is None
    assert all(f.metadata is None for f in reader.schema)
    batches = list(reader)
    assert len(batches) == 1
    table = pa.Table.from_batches(batches, schema=PAX_SCHEMA)
    table.validate(full=True)
    expected = {
        "event_id": [r["event_id"] for r in recs],
        "tenant_id": [r["tenant_id"] for r in recs],
        "write_ts": [packed(r["write_ts"]) for r in recs],
        "timestamp": [packed(r["timestamp"]) for r in recs],
        "mem_type": [r["mem_type"] for r in recs],
        "scope": [r["scope"] for r in recs],
        "pack_id": [r["pack_id"] for r in recs],
        "importance": [r["importance"] for r in recs],
        "record_json": [ref.record(r) for r in recs],
    }
    got = table.to_pydict()
    assert got == expected
    # Float64 cells keep the exact bits (-0.0 included).
    assert [repr(x) for x in got["importance"]] == [repr(float(r["importance"])) for r in recs]
    assert table.column("pack_id").null_count == sum(r["pack_id"] is None for r in recs)
    for name_ in PAX_SCHEMA.names:
        if name_ != "pack_id":
            assert table.column(name_).null_count == 0


def test_stream_framing_alignment_and_end_marker(pax):
    data = pax.encode(records_case("mixed"))
    assert data[-8:] == b"\xff\xff\xff\xff\x00\x00\x00\x00"
    messages = list(ipc.MessageReader.open_stream(data))
    assert [m.type for m in messages] == ["schema", "record batch"]
    pos = 0
    for m in messages:
        assert m.metadata_version == ipc.MetadataVersion.V5
        assert data[pos:pos + 4] == b"\xff\xff\xff\xff"
        meta_len = int.from_bytes(data[pos + 4:pos + 8], "little")
        assert (8 + meta_len) % 64 == 0
        assert m.body.size % 64 == 0
        pos += 8 + meta_len + m.body.size
    assert pos == len(data) - 8
    # Every buffer of the batch starts on a 64-byte boundary of the body.
    body = messages[1].body
    batch = ipc.read_record_batch(messages[1], PAX_SCHEMA)
    for col in batch.columns:
        for buf in col.buffers():
            if buf is not None and buf.size:
                assert (buf.address - body.address) % 64 == 0


def write_stream(table_or_batches, schema=None, options=None) -> bytes:
    sink = pa.BufferOutputStream()
    batches = table_or_batches
    schema = schema or batches[0].schema
    with ipc.new_stream(sink, schema, options=options) as w:
        for b in batches:
            w.write_batch(b) if isinstance(b, pa.RecordBatch) else w.write_table(b)
    return sink.getvalue().to_pybytes()


def json_lines(n, start=0):
    return [ref.record(ref.base_record(event_id=eid(start + i), pack_id=f"p{i}")) for i in range(n)]


def exotic_columns(n):
    """A column of (nearly) every Arrow layout, to sit before record_json."""
    cols = {
        "null": pa.nulls(n),
        "bool": pa.array([i % 2 == 0 for i in range(n)]),
        "int8": pa.array([None if i % 2 else i for i in range(n)], pa.int8()),
        "decimal": pa.array([i for i in range(n)], pa.decimal128(10, 2)),
        "ts": pa.array(list(range(n)), pa.timestamp("ms", tz="UTC")),
        "binary": pa.array([b"a" * i for i in range(n)]),
        "large_string": pa.array(["x"] * n, pa.large_string()),
        "string_view": pa.array(["long enough to be out of line " * 2] * n, pa.string_view()),
        "list": pa.array([[i, i] if i % 2 else None for i in range(n)]),
        "large_list": pa.array([[i] for i in range(n)], pa.large_list(pa.int32())),
        "fixed_list": pa.array([[i, i] for i in range(n)], pa.list_(pa.int16(), 2)),
        "struct": pa.array([{"x": i, "y": str(i)} for i in range(n)]),
        "map": pa.array([[("k", i)] for i in range(n)], pa.map_(pa.string(), pa.int64())),
        "dict": pa.array([str(i % 2) for i in range(n)]).dictionary_encode(),
        "sparse_union": pa.UnionArray.from_sparse(
            pa.array([i % 2 for i in range(n)], pa.int8()),
            [pa.array(list(range(n))), pa.array([str(i) for i in range(n)])]),
        "dense_union": pa.UnionArray.from_dense(
            pa.array([0] * n, pa.int8()), pa.array(list(range(n)), pa.int32()),
            [pa.array(list(range(n)))]),
        "run_end": pa.RunEndEncodedArray.from_arrays(pa.array([n], pa.int32()), pa.array(["z"])),
        "fixed_binary": pa.array([b"ab"] * n, pa.binary(2)),
        "interval": pa.array([pa.MonthDayNano([1, 2, 3])] * n, pa.month_day_nano_interval()),
    }
    if hasattr(pa, "list_view"):
        cols["list_view"] = pa.array([[i] for i in range(n)], pa.list_view(pa.int32()))
    return cols


def batch_of(**cols):
    return pa.RecordBatch.from_pydict(cols)


def test_we_read_pyarrow_streams(pax):
    a, b = json_lines(2), json_lines(3, start=10)
    sliced = pa.table({"record_json": a + b}).slice(1, 3)  # offsets not starting at 0
    cases = [
        ("one batch", [batch_of(record_json=pa.array(a))], a),
        ("two batches in order", [batch_of(record_json=pa.array(a)), batch_of(record_json=pa.array(b))], a + b),
        ("record_json after every other layout",
         [pa.RecordBatch.from_pydict({**exotic_columns(2), "record_json": pa.array(a),
                                      "tail": pa.array(["t", "u"])})] * 2, a + a),
        ("sliced table", [sliced], (a + b)[1:4]),
        ("empty batch", [batch_of(record_json=pa.array([], pa.utf8()))], []),
        ("first record_json column wins",
         [pa.RecordBatch.from_arrays([pa.array(a), pa.array(["junk", "junk"])],
                                     names=["record_json", "record_json"])], a),
    ]
    for name, batches, want in cases:
        ok, got = pax.decode(write_stream(batches))
        assert ok, (name, got)
        assert got == want, name
    # A schema and no batch at all.
    ok, got = pax.decode(write_stream([], schema=pa.schema([("record_json", pa.utf8())])))
    assert (ok, got) == (True, [])


def test_pyarrow_stream_options(pax):
    """Pre-1.0 metadata, the pre-0.15 framing without continuation markers,
    and dictionary batches (with deltas) between the record batches."""
    a, b = json_lines(3), json_lines(2, start=5)
    batches = [
        batch_of(tag=pa.array(["x", "y", "x"]).dictionary_encode(), record_json=pa.array(a)),
        batch_of(tag=pa.array(["x", "z"]).dictionary_encode(), record_json=pa.array(b)),
    ]
    for opts in [
        ipc.IpcWriteOptions(metadata_version=ipc.MetadataVersion.V4),
        ipc.IpcWriteOptions(use_legacy_format=True),
        ipc.IpcWriteOptions(emit_dictionary_deltas=True),
    ]:
        data = write_stream(batches, options=opts)
        kinds = [m.type for m in ipc.MessageReader.open_stream(data)]
        assert kinds.count("dictionary") >= 2, kinds
        ok, got = pax.decode(data)
        assert (ok, got) == (True, a + b)


def test_we_refuse_unusable_record_json(pax):
    a = json_lines(2)
    cases = [
        ("missing", batch_of(event_id=pa.array(["x", "y"])), "missing record_json column"),
        ("large_string", batch_of(record_json=pa.array(a, pa.large_string())), "record_json not Utf8"),
        ("binary", batch_of(record_json=pa.array([s.encode() for s in a], pa.binary())), "record_json not Utf8"),
        ("string_view", batch_of(record_json=pa.array(a, pa.string_view())), "record_json not Utf8"),
        ("dictionary", batch_of(record_json=pa.array(a).dictionary_encode()), "record_json not Utf8"),
        ("int", batch_of(record_json=pa.array([1, 2])), "record_json not Utf8"),
    ]
    for name, batch, text in cases:
        assert pax.decode(write_stream([batch])) == (False, COLUMNAR + text), name
    # Without a batch there is no column to miss.
    assert pax.decode(write_stream([], schema=pa.schema([("x", pa.utf8())]))) == (True, [])


def test_cells_that_are_not_records_fail_as_json(pax):
    a = json_lines(1)
    for cells in (a + ['{"x":1}'], a + ["not json"], a + [None]):
        ok, msg = pax.decode(write_stream([batch_of(record_json=pa.array(cells, pa.utf8()))]))
        assert not ok and msg.startswith("json encode/decode failed: ") and " at line " in msg, msg


def test_compressed_bodies_are_refused_not_misread(pax):
    batch = batch_of(record_json=pa.array(json_lines(2)))
    opts = ipc.IpcWriteOptions(compression="lz4")
    ok, msg = pax.decode(write_stream([batch], options=opts))
    assert not ok and msg.startswith(COLUMNAR) and "compressed" in msg


def test_damaged_streams_fail_cleanly(pax):
    """A handful of cuts and flips through the tool; the C++ suite walks every
    byte in-process (and under the sanitizers)."""
    recs = records_case("mixed")
    data = pax.encode(recs)
    whole = [ref.record(r) for r in recs]
    rng = random.Random(5)
    cuts = sorted({0, 3, 7, 8, len(data) - 9, len(data) - 8, len(data) - 1}
                  | {rng.randrange(len(data)) for _ in range(10)})
    for cut in cuts:
        ok, got = pax.decode(data[:cut])
        # Cut between two messages: a shorter stream, as Arrow readers see it
        # (the table frame's record count catches it).
        assert not ok or got in ([], whole), cut
        if not ok:
            assert got.startswith(COLUMNAR), got
    for _ in range(20):
        b = bytearray(data)
        for _ in range(3):
            b[rng.randrange(min(len(b), 600))] = rng.randrange(256)
        ok, got = pax.decode(bytes(b))
        assert ok or got.startswith(COLUMNAR) or got.startswith("json encode/decode failed: ")
