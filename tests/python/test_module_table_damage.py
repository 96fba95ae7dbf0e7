"""One byte flipped in a listed table, row or columnar: the store refuses to
open and names the file and the fault, or (for the header fields the reader
does not use) opens with every record intact. A table holding one id twice
is refused the same way. It never opens with records missing, and a refused
open changes no file.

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
