"""One byte flipped in a listed table, row or columnar: the store refuses to
open and names the file and the fault, or (for the header fields the reader
does not use) opens with every record intact. The same for a table holding
one id twice, and for a table list (sstables/manifest.json) that is lost,
emptied or cut. It never opens with records missing, and a refused open
changes no file.

The expected fault texts are computed here from the table layout (struct)
and the CRC-32 (zlib), not by our reader.
"""
import hashlib
import json
import pathlib
import shutil
import struct
import subprocess
import zlib

import pytest

from conftest import tool_path

MAGIC = b"VEXLSST1"
N = 10


def make_store(vexl, root: pathlib.Path, fmt: str, monkeypatch):
    data = root / "data"
    if fmt == "pax":
        monkeypatch.setenv("VEXL_SSTABLE_FORMAT", "pax")
    else:
        monkeypatch.delenv("VEXL_SSTABLE_FORMAT", raising=False)
    s = vexl.VexlStore(str(data), embedding="none")
    ids = [s.write(tenant_id="ta", payload=json.dumps({"n": i})) for i in range(N)]
    s.drain()
    del s
    monkeypatch.delenv("VEXL_SSTABLE_FORMAT", raising=False)
    (table,) = sorted((data / "sstables").glob("*.sst"))
    return data, table, ids


def layout(b: bytes):
    """(header size, payload length P) of a table file, from its version."""
    version = struct.unpack_from("<I", b, 8)[0]
    if version == 1:
        return 48, struct.unpack_from("<Q", b, 40)[0]
    assert version == 2
    return 40, struct.unpack_from("<Q", b, 32)[0]


def magic_text(eight: bytes) -> str:
    return "invalid magic: expected VEXLSST1, got [" + ", ".join(str(x) for x in eight) + "]"


def crc_text(stored: int, computed: int) -> str:
    return f"crc32 mismatch: expected {stored:08x}, got {computed:08x}"


def expected_fault(original: bytes, at: int):
    """The reader's verdict on `original` with bit 0 of byte `at` flipped:
    the fault text it must give, or None when the byte is one the reader
    does not use (the write-time range of the header)."""
    b = bytearray(original)
    b[at] ^= 0x01
    b = bytes(b)
    h, p = layout(original)
    version = struct.unpack_from("<I", original, 8)[0]
    stored_crc = struct.unpack_from("<I", b, len(b) - 12)[0]
    if at < 8 or at >= len(b) - 8:
        return magic_text(b[:8] if at < 8 else b[-8:])
    if at < 12:
        return f"version mismatch: expected 1, got {struct.unpack_from('<I', b, 8)[0]}"
    if at < 16:
        count = struct.unpack_from("<I", b, 12)[0]
        return f"record count mismatch: header={count} payload={N}"
    if at < 32:
        return None
    if version == 1 and at < 40:
        declared = struct.unpack_from("<Q", b, 32)[0]
        # A larger room than needed is fine; a smaller one cannot hold the text.
        return None if declared > struct.unpack_from("<Q", original, 32)[0] else "lz4 decompression failed: "
    if at < h:
        new_p = layout(b)[1]
        if new_p > p:
            return f"unexpected EOF reading SSTable at byte {h + new_p}"
        return crc_text(stored_crc, zlib.crc32(b[h:h + new_p]))
    # Payload or stored CRC: the CRC covers the payload only.
    return crc_text(stored_crc, zlib.crc32(b[h:h + p]))


def offsets(original: bytes):
    h, p = layout(original)
    n = len(original)
    named = {"magic": 3, "version": 8, "record count": 12, "min write time": 18,
             "max write time": 29, "payload length": h - 8, "payload start": h,
             "payload middle": h + p // 2, "payload end": h + p - 1, "crc": n - 11,
             "trailing magic": n - 1}
    if h == 48:
        named["text length"] = 32
    return named


def tree_digest(root: pathlib.Path):
    """Digest of every file an open may not change (LOCK and the clock's
    watermark file are the open's own)."""
    out = {}
    for f in sorted(root.rglob("*")):
        if f.is_file() and f.name not in ("LOCK", "hlc.json"):
            out[str(f.relative_to(root))] = hashlib.sha256(f.read_bytes()).hexdigest()
    return out


@pytest.mark.parametrize("fmt", ["row", "pax"])
def test_a_flipped_byte_never_loses_records_in_silence(vexl, tmp_path, monkeypatch, fmt):
    data, table, ids = make_store(vexl, tmp_path / "orig", fmt, monkeypatch)
    original = table.read_bytes()
    assert struct.unpack_from("<I", original, 8)[0] == (2 if fmt == "pax" else 1)
    for name, at in offsets(original).items():
        case = tmp_path / name.replace(" ", "_")
        shutil.copytree(data, case)
        victim = case / "sstables" / table.name
        damaged = bytearray(original)
        damaged[at] ^= 0x01
        victim.write_bytes(bytes(damaged))
        why = expected_fault(original, at)
        before = tree_digest(case)
        if why is None:
            s = vexl.VexlStore(str(case), embedding="none")
            got = [s.get(i) for i in ids]
            assert [json.loads(r["payload"]) if isinstance(r["payload"], str) else r["payload"]
                    for r in got] == [{"n": i} for i in range(N)], name
            assert len(s.query("ta", limit=100)) == N, name
            assert s.recall_consistency_check("ta")["intact"], name
            del s
            continue
        with pytest.raises(RuntimeError) as err:
            vexl.VexlStore(str(case), embedding="none")
        prefix = f"Failed to open VExl: SSTable read error: {victim}: "
        text = str(err.value)
        assert text.startswith(prefix), (name, text)
        fault = text[len(prefix):]
        if why.endswith(": "):  # the decoder's own description follows
            assert fault.startswith(why), (name, text)
        elif why.startswith("record count"):  # after the JSON codec's name
            assert fault.endswith(" encode/decode failed: " + why), (name, text)
        else:
            assert fault == why, (name, text)
        assert tree_digest(case) == before, name
        # Mended, the same directory opens with every record.
        victim.write_bytes(original)
        s = vexl.VexlStore(str(case), embedding="none")
        assert all(s.get(i) is not None for i in ids), name
        assert len(s.query("ta", limit=100)) == N, name
        del s


def test_a_missing_table_is_named(vexl, tmp_path, monkeypatch):
    data, table, ids = make_store(vexl, tmp_path / "orig", "row", monkeypatch)
    original = table.read_bytes()
    table.unlink()
    with pytest.raises(RuntimeError) as err:
        vexl.VexlStore(str(data), embedding="none")
    assert str(err.value).startswith(f"Failed to open VExl: SSTable read error: {table}: io error: ")
    table.write_bytes(original)
    s = vexl.VexlStore(str(data), embedding="none")
    assert all(s.get(i) is not None for i in ids)


# ---- the table list -------------------------------------------------------------


def store_with_both_levels(vexl, root: pathlib.Path):
    """Five drains of 20 records (four level-0 tables compacted into one
    level-1 table, then one level-0 table), then 5 synced records that only
    the log holds."""
    data = root / "data"
    s = vexl.VexlStore(str(data), embedding="none")
    ids = []
    for k in range(5):
        ids += [s.write(tenant_id="ta", payload=json.dumps({"k": k, "i": i})) for i in range(20)]
        s.drain()
    ids += [s.write(tenant_id="ta", payload=json.dumps({"tail": i})) for i in range(5)]
    s.sync()
    del s
    return data, ids


def reads_all(vexl, data: pathlib.Path, ids) -> bool:
    s = vexl.VexlStore(str(data), embedding="none")
    found = sum(s.get(i) is not None for i in ids) == len(ids)
    listed = {r["event_id"] for r in s.query("ta", limit=1000)} == set(ids)
    return found and listed and s.recall_consistency_check("ta")["intact"]


def without(manifest: bytes, key: str) -> bytes:
    doc = json.loads(manifest)
    del doc[key]
    return json.dumps(doc, indent=2).encode()


def end_of(text: bytes) -> str:
    """Where a reader stands after the last byte: "line L column C", the
    column counting the bytes of the last line."""
    lines = text.split(b"\n")
    return f"line {len(lines)} column {len(lines[-1])}"


def test_a_lost_or_cut_table_list_is_refused_and_nothing_changes(vexl, tmp_path):
    data, ids = store_with_both_levels(vexl, tmp_path / "orig")
    sst = data / "sstables"
    manifest = (sst / "manifest.json").read_bytes()
    listed = json.loads(manifest)
    assert listed["l0"] and listed["l1"], "the fixture has tables at both levels"
    tables = sorted(p.name for p in sst.glob("*.sst"))
    assert tables == sorted(e["filename"] for e in listed["l0"] + listed["l1"])
    cp = json.loads((data / "checkpoint.json").read_text())
    assert (cp["hwm_wall_ms"], cp["hwm_logical"]) == (
        listed["flushed_high_water_mark"]["wall_ms"], listed["flushed_high_water_mark"]["logical"])

    def lost(case, what):
        return (f"Failed to open VExl: Internal error: missing manifest: {case}/sstables/manifest.json "
                f"does not exist, but {what}; without it their records would be missing from the "
                f"store: restore it before opening")

    def on_tables(case):
        return f"{len(tables)} table files lie beside it ({', '.join(tables)})"

    def on_checkpoint(case):
        return (f"{case}/checkpoint.json records tables flushed up to wall_ms {cp['hwm_wall_ms']}, "
                f"logical {cp['hwm_logical']}")

    no_l0, no_l1 = without(manifest, "l0"), without(manifest, "l1")
    # next_seq lowered to the greatest listed seq: the next flush would name
    # its table after that one and write over it.
    newest = max(listed["l0"] + listed["l1"], key=lambda e: e["seq"])
    lowered = json.dumps(dict(listed, next_seq=newest["seq"]), indent=2).encode()
    parse = "Failed to open VExl: Internal error: parse manifest: "
    cases = {
        # name: (damage, expected message)
        "deleted": (lambda d: (d / "sstables/manifest.json").unlink(),
                    lambda d: lost(d, on_tables(d) + " and " + on_checkpoint(d))),
        "deleted, no checkpoint": (
            lambda d: [(d / "sstables/manifest.json").unlink(), (d / "checkpoint.json").unlink()],
            lambda d: lost(d, on_tables(d))),
        "deleted, tables moved aside": (
            lambda d: [(d / "sstables/manifest.json").unlink()]
            + [(d / "sstables" / t).rename(d / t) for t in tables],
            lambda d: lost(d, on_checkpoint(d))),
        "emptied": (lambda d: (d / "sstables/manifest.json").write_bytes(b""),
                    lambda d: parse + "EOF while parsing a value at line 1 column 0"),
        "l1 removed": (lambda d: (d / "sstables/manifest.json").write_bytes(no_l1),
                       lambda d: parse + f"missing field `l1` at {end_of(no_l1)}"),
        "l0 removed": (lambda d: (d / "sstables/manifest.json").write_bytes(no_l0),
                       lambda d: parse + f"missing field `l0` at {end_of(no_l0)}"),
        "next_seq lowered": (
            lambda d: (d / "sstables/manifest.json").write_bytes(lowered),
            lambda d: parse + f"next_seq {newest['seq']} is not above the seq {newest['seq']} of the "
                              f"listed table {newest['filename']}: the next table would take a "
                              f"listed table's sequence number"),
    }
    for name, (damage, message) in cases.items():
        case = tmp_path / name.replace(" ", "_").replace(",", "")
        shutil.copytree(data, case)
        damage(case)
        before = tree_digest(case)
        with pytest.raises(RuntimeError) as err:
            vexl.VexlStore(str(case), embedding="none")
        assert str(err.value) == message(case), name
        assert tree_digest(case) == before, name
    assert reads_all(vexl, data, ids)  # the untouched store


def test_a_new_directory_opens_without_a_table_list(vexl, tmp_path):
    data = tmp_path / "data"
    s = vexl.VexlStore(str(data), embedding="none")
    s.drain()  # nothing to flush: a checkpoint that records no table
    del s
    assert not (data / "sstables" / "manifest.json").exists()
    assert json.loads((data / "checkpoint.json").read_text())["hwm_wall_ms"] == 0
    s = vexl.VexlStore(str(data), embedding="none")
    s.write(tenant_id="ta", payload="{}")
    assert s.drain() == 1
    assert (data / "sstables" / "manifest.json").exists()


# ---- one id twice in a table ---------------------------------------------------------


def table_records(table: pathlib.Path):
    """The records of a table in file order, as the test-only table tool reads them."""
    out = subprocess.run([str(tool_path("vexl_sst_tool")), "dump", str(table)],
                         capture_output=True, check=True, text=True).stdout.splitlines()
    assert out[0].startswith("OK "), out[0]
    return [json.loads(line) for line in out[1:]]


@pytest.mark.parametrize("fmt", ["row", "pax"])
def test_a_table_holding_one_id_twice_is_refused_naming_it(vexl, tmp_path, monkeypatch, fmt):
    """Record 4 of a table given the id of record 3 (written again by the
    table writer, so frame and checksum are whole): no writer of the store
    makes such a table, and reads by id and by scan would disagree on which
    of the two is stored."""
    data, table, ids = make_store(vexl, tmp_path, fmt, monkeypatch)
    original = table.read_bytes()
    recs = table_records(table)
    recs[4]["event_id"] = recs[3]["event_id"]
    written = subprocess.run(
        [str(tool_path("vexl_sst_tool")), "write", fmt, str(table)],
        input="".join(json.dumps(r) + "\n" for r in recs), capture_output=True, text=True)
    assert written.returncode == 0 and not written.stdout.startswith("ERR"), written
    before = tree_digest(data)
    with pytest.raises(RuntimeError) as err:
        vexl.VexlStore(str(data), embedding="none")
    assert str(err.value) == (f"Failed to open VExl: SSTable read error: {table}: duplicate event id "
                              f"{recs[3]['event_id']}: records 3 and 4 of the table both hold it")
    assert tree_digest(data) == before
    table.write_bytes(original)
    s = vexl.VexlStore(str(data), embedding="none")
    assert all(s.get(i) is not None for i in ids)
