"""What an open does to a log it finds damaged or cut by a power loss, seen
through the module: cut tails are kept beside their segment and counted,
records whose chain predecessor a power loss took are left out and counted,
and the tenant chain stays whole."""
import json
import os
import random
import subprocess
import sys
import textwrap
import zlib

import pytest

from conftest import child_env, power_loss_of_org

WAL_KEYS = ["wal_tail_cuts", "wal_tail_cut_bytes", "wal_recovery_orphans"]
SYNC_MARK = "sync.mark"  # written by sync(), beside the segments


def synced_store(vexl, data, n=5):
    s = vexl.VexlStore(str(data), embedding="none")
    ids = [s.write(tenant_id="ta", scope="user", payload=json.dumps({"n": i})) for i in range(n)]
    s.sync()
    del s
    (seg,) = (data / "wal").glob("ta_user.*.wal")
    return ids, seg


def frame_ends(data: bytes):
    """Offsets just after each frame (unkeyed: 4-byte length, text, CRC)."""
    ends, pos = [], 0
    while pos + 8 <= len(data):
        n = int.from_bytes(data[pos:pos + 4], "little")
        pos += n + 8
        ends.append(pos)
    return ends


DAMAGE = [
    # name, damage, records of 5 left
    ("bit flip in the last frame", lambda b: b[:-10] + bytes([b[-10] ^ 4]) + b[-9:], 4),
    ("zeros over the whole segment", lambda b: bytes(len(b)), 0),
    ("garbage over the whole segment", lambda b: random.Random(1).randbytes(len(b)), 0),
    ("zeros over the last two frames", None, 3),
]


@pytest.mark.parametrize("name,damage,left", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_cut_tail_is_kept_beside_the_segment(vexl, tmp_path, name, damage, left):
    data = tmp_path / "data"
    ids, seg = synced_store(vexl, data)
    original = seg.read_bytes()
    if damage is None:
        cut_at = frame_ends(original)[2]
        damaged = original[:cut_at] + bytes(len(original) - cut_at)
    else:
        damaged = damage(original)
    seg.write_bytes(damaged)

    s = vexl.VexlStore(str(data), embedding="none")
    kept = sorted(p.name for p in (data / "wal").iterdir() if p.name not in (seg.name, SYNC_MARK))
    cut = seg.read_bytes()
    assert kept == [f"{seg.name}.cut-{len(cut)}"]
    # Nothing destroyed: the segment and the kept file together are the
    # damaged bytes, and the segment ends at its last whole frame.
    assert cut + (data / "wal" / kept[0]).read_bytes() == damaged
    assert cut == original[:len(cut)]
    stats = s.stats()
    assert [stats[k] for k in WAL_KEYS] == [1, len(damaged) - len(cut), 0]
    assert [s.get(i) is not None for i in ids] == [True] * left + [False] * (5 - left)
    # The store goes on; the next open cuts nothing and keeps the file.
    more = s.write(tenant_id="ta", scope="user", payload="{}")
    s.sync()
    del s
    s = vexl.VexlStore(str(data), embedding="none")
    assert [s.stats()[k] for k in WAL_KEYS] == [0, 0, 0]
    assert s.get(more) is not None
    assert sorted(p.name for p in (data / "wal").iterdir()) == sorted([seg.name, SYNC_MARK] + kept)


def test_refused_damage_names_the_segment(vexl, tmp_path):
    data = tmp_path / "data"
    ids, seg = synced_store(vexl, data)
    b = bytearray(seg.read_bytes())
    b[20] ^= 1  # inside the first frame, valid frames follow
    seg.write_bytes(bytes(b))
    with pytest.raises(RuntimeError) as e:
        vexl.VexlStore(str(data), embedding="none")
    assert str(e.value) == (f"Failed to open VExl: WAL corruption detected at offset 0 in {seg} "
                            "(CRC mismatch followed by a valid frame)")
    assert seg.read_bytes() == bytes(b)


def test_power_loss_of_one_partition_keeps_the_chain_whole(vexl, tmp_path):
    data = tmp_path / "data"
    info = power_loss_of_org(data)

    s = vexl.VexlStore(str(data), embedding="none")
    assert all(s.get(i) is not None for i in info["synced"])
    assert [s.get(i) is not None for i in info["unsynced"]] == [False, False, False]
    assert s.stats()["wal_recovery_orphans"] == 2
    verdict = s.recall_consistency_check("ta")
    assert verdict["intact"] and verdict["total"] == 2, verdict

    # Later writes, a drain and reopens keep it whole.
    later = s.write(tenant_id="ta", scope="workspace", payload='{"n": 5}')
    del s
    s = vexl.VexlStore(str(data), embedding="none")
    assert s.stats()["wal_recovery_orphans"] == 2  # still in the log, still left out
    assert s.recall_consistency_check("ta")["intact"]
    s.drain()
    del s
    s = vexl.VexlStore(str(data), embedding="none")
    assert s.get(later) is not None
    verdict = s.recall_consistency_check("ta")
    assert verdict["intact"] and verdict["total"] == 3, verdict


def frames_in(path):
    """Entries of a file of unkeyed log frames, read here from the documented layout."""
    data, pos, out = path.read_bytes(), 0, []
    while pos + 8 <= len(data):
        n = int.from_bytes(data[pos:pos + 4], "little")
        text = data[pos + 4:pos + 4 + n]
        assert int.from_bytes(data[pos + 4 + n:pos + 8 + n], "little") == zlib.crc32(text)
        out.append(json.loads(text))
        pos += n + 8
    assert pos == len(data)
    return out


def test_records_left_out_are_kept_and_can_be_imported_back(vexl, tmp_path):
    data = tmp_path / "data"
    r1, r2, r3 = power_loss_of_org(data)["unsynced"]

    s = vexl.VexlStore(str(data), embedding="none")
    assert s.stats()["wal_recovery_orphans"] == 2
    (kept,) = (data / "wal").glob("ta_user.*.wal.orphans-*")
    segment = data / "wal" / kept.name.split(".orphans-")[0]
    offset = int(kept.name.split(".orphans-")[1])
    # The exact frames of the two records left out, as the segment has them.
    assert segment.read_bytes()[offset:offset + kept.stat().st_size] == kept.read_bytes()
    entries = frames_in(kept)
    assert [(e["event_id"], e["operation"]) for e in entries] == [(r2, "Insert"), (r3, "Insert")]

    # A later sync vouches for the log as it is then, not for what was left
    # out before it: the records stay out, and no second copy is made.
    later = s.write(tenant_id="ta", scope="workspace", payload='{"n": 5}')
    s.sync()
    del s
    s = vexl.VexlStore(str(data), embedding="none")
    assert s.stats()["wal_recovery_orphans"] == 2
    assert [s.get(i) for i in (r2, r3)] == [None, None]
    assert list((data / "wal").glob("*.orphans-*")) == [kept]
    assert s.recall_consistency_check("ta")["intact"]

    # Brought back by import, with their ids, stamps and links: the chain
    # check now reports the record that was never stored before them.
    export = tmp_path / "export"
    export.mkdir()
    records = [json.loads(bytes(e["data"])) for e in entries]
    (export / "records.json").write_text(json.dumps(records, indent=2, sort_keys=True))
    s.import_memory(str(export))
    assert [s.get(i)["event_id"] for i in (r2, r3)] == [r2, r3]
    verdict = s.recall_consistency_check("ta")
    assert (verdict["intact"], verdict["broken_at"]) == (False, r2)
    assert verdict["reason"].startswith(
        "prev_chain_hash does not match previous record's chain_hash (records are missing")
    s.drain()
    del s
    s = vexl.VexlStore(str(data), embedding="none")
    assert [s.get(i) is not None for i in (r2, r3, later)] == [True, True, True]
    assert s.get(r1) is None
