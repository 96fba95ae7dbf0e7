"""The log's own bookkeeping never hides what was made durable: the sync mark
(wal/sync.mark) is read strictly, a clean close vouches like a sync, and a
record an earlier open left out comes back once its chain is whole."""
import json
import os
import shutil
import struct
import zlib

import pytest

from conftest import open_in_child, power_loss_of_org

MARK = "sync.mark"


def read_mark(path):
    """The mark's stamp, read from the documented layout with zlib's CRC-32."""
    raw = path.read_bytes()
    assert len(raw) == 24
    magic, wall, logical, zero, crc = struct.unpack("<8sQHHI", raw)
    assert (magic, zero, crc) == (b"VEXLSYNC", 0, zlib.crc32(raw[:20]))
    return wall, logical


def mark_bytes(wall, logical, zero=0):
    head = struct.pack("<8sQHH", b"VEXLSYNC", wall, logical, zero)
    return head + struct.pack("<I", zlib.crc32(head))


def tree(root):
    """Every entry below `root` an open may not change (LOCK and the clock's
    watermark file are the open's own): a regular file's bytes, or what
    else it is."""
    out = {}
    for p in sorted(root.rglob("*")):
        if p.name in ("LOCK", "hlc.json"):
            continue
        if p.is_symlink():
            out[str(p)] = ("link", os.readlink(p))
        elif p.is_file():
            out[str(p)] = p.read_bytes()
        else:
            out[str(p)] = "dir" if p.is_dir() else "other"
    return out


def spread(s, n, tenant="ta"):
    """n records of `tenant`, round-robin over three scopes: each scope's
    records link to the other scopes' records."""
    scopes = ["workspace", "user", "org"]
    return {s.write(tenant_id=tenant, scope=scopes[i % 3], payload=json.dumps({"n": i})):
            scopes[i % 3] for i in range(n)}


def test_a_directory_has_a_mark_from_its_first_open(vexl, tmp_path):
    data = tmp_path / "data"
    s = vexl.VexlStore(str(data), embedding="none")
    assert read_mark(data / "wal" / MARK) is not None  # before any write or sync
    ids = spread(s, 3)
    s.sync()
    newest = max(s.get(i)["ts"] for i in ids)
    wall, _ = read_mark(data / "wal" / MARK)
    assert wall >= newest
    assert oct((data / "wal" / MARK).stat().st_mode & 0o777) == oct(0o600)


def valid_mark(path):
    path.write_bytes(mark_bytes(1_700_000_000_000, 3))


DAMAGE = [
    # name, what the open says was found, how the mark is damaged
    ("zeroed", "it does not begin with VEXLSYNC", lambda p, _: p.write_bytes(bytes(24))),
    ("truncated", "it holds 7 bytes, a mark 24", lambda p, _: p.write_bytes(p.read_bytes()[:7])),
    ("one byte more", "it holds 25 bytes, a mark 24",
     lambda p, _: p.write_bytes(p.read_bytes() + b"\0")),
    ("a flipped bit", "its CRC-32 does not match",
     lambda p, _: p.write_bytes(p.read_bytes()[:9] + bytes([p.read_bytes()[9] ^ 1]) +
                                p.read_bytes()[10:])),
    ("padding not zero", "its bytes 18-19 are not zero",
     lambda p, _: p.write_bytes(mark_bytes(1_700_000_000_000, 0, zero=1))),
    ("a directory", "a directory", lambda p, _: (p.unlink(), p.mkdir())),
    ("a FIFO", "not a regular file", lambda p, _: (p.unlink(), os.mkfifo(p))),
    ("a dangling link", "a symbolic link",
     lambda p, aside: (p.unlink(), p.symlink_to(aside / "nothing-here"))),
    ("a link to a good mark", "a symbolic link",
     lambda p, aside: (valid_mark(aside / "mark"), p.unlink(), p.symlink_to(aside / "mark"))),
]


@pytest.mark.parametrize("name,why,damage", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_a_damaged_mark_refuses_the_open_and_changes_nothing(vexl, tmp_path, name, why, damage):
    data, aside = tmp_path / "data", tmp_path / "aside"
    aside.mkdir()
    s = vexl.VexlStore(str(data), embedding="none")
    spread(s, 6)
    s.sync()
    del s
    mark = data / "wal" / MARK
    damage(mark, aside)
    before = tree(tmp_path)
    said = open_in_child(data)
    assert f"the sync mark {mark} is damaged ({why})" in said, said
    assert tree(tmp_path) == before


def cut_one_segment(data):
    """Damage after a sync: a workspace segment loses all but its first frame."""
    (seg,) = sorted((data / "wal").glob("ta_workspace.*.wal"))[-1:]
    b = seg.read_bytes()
    first = 8 + int.from_bytes(b[:4], "little")
    os.truncate(seg, first)


def shown(vexl, data, ids, scopes):
    s = vexl.VexlStore(str(data), embedding="none")
    out = {i for i, sc in ids.items() if sc in scopes and s.get(i) is not None}
    return out, s.recall_consistency_check("ta")["intact"], s.stats()["wal_recovery_orphans"]


# Damage cut one scope's segment after a sync: the open shows the other
# scopes' records and the chain check reports the gap. A mark lost since
# (deleted, or an empty file) says nothing: the next open still shows all
# of them, reports the same gap, and writes a mark that covers them.
@pytest.mark.parametrize("loss", ["deleted", "emptied"])
def test_a_lost_mark_hides_nothing_the_last_open_showed(vexl, tmp_path, loss):
    data = tmp_path / "data"
    s = vexl.VexlStore(str(data), embedding="none")
    s.write(tenant_id="ta", scope="user", payload="{}")
    s.drain()
    ids = spread(s, 12)
    s.sync()
    del s
    cut_one_segment(data)
    first = shown(vexl, data, ids, {"user", "org"})
    assert (len(first[0]), first[1], first[2]) == (8, False, 0)
    mark = data / "wal" / MARK
    if loss == "deleted":
        mark.unlink()
    else:
        mark.write_bytes(b"")
    assert shown(vexl, data, ids, {"user", "org"}) == first
    assert read_mark(mark) is not None
    assert shown(vexl, data, ids, {"user", "org"}) == first


def closed_store(vexl, data):
    """12 records over three scopes after one drained record, no sync: the
    store ends by its clean close."""
    s = vexl.VexlStore(str(data), embedding="none")
    s.write(tenant_id="ta", scope="user", payload="{}")
    s.drain()
    ids = spread(s, 12)
    del s
    return ids


# A clean close flushes every partition and vouches for it as a sync does: a
# segment lost afterwards takes only its own records, and the chain check
# reports the gap; put back, it takes nothing.
def test_a_clean_close_vouches_like_a_sync(vexl, tmp_path):
    data = tmp_path / "data"
    ids = closed_store(vexl, data)
    (seg,) = (data / "wal").glob("ta_workspace.*.wal")
    away = tmp_path / seg.name
    shutil.move(seg, away)
    got, intact, orphans = shown(vexl, data, ids, {"workspace", "user", "org"})
    assert got == {i for i, sc in ids.items() if sc != "workspace"}
    assert (intact, orphans) == (False, 0)
    shutil.move(away, seg)
    assert shown(vexl, data, ids, {"workspace", "user", "org"}) == (set(ids), True, 0)


# With nothing written since, the chain is whole again. Records written in
# between linked past the ones left out; with those back, the chain check
# names the first of them, whose link now skips records (a fork, told apart
# from records missing). A record whose idempotency key was used again
# meanwhile (the application's retry of that write) stays out, and so does
# what links after it.
MEANWHILE = ["a sync", "a write and a drain that collects them", "a retry of R2 under its key"]


@pytest.mark.parametrize("meanwhile", MEANWHILE)
def test_records_left_out_come_back_once_their_chain_is_whole(vexl, tmp_path, meanwhile):
    data = tmp_path / "data"
    info = power_loss_of_org(data, r2_key="k3")
    r1, r2, r3 = info["unsynced"]
    org, whole = info["org_segment"]
    (user,) = [n for n in info["sizes"] if n.startswith("ta_user.")]

    s = vexl.VexlStore(str(data), embedding="none")
    assert [s.get(i) is None for i in (r1, r2, r3)] == [True, True, True]
    assert s.stats()["wal_recovery_orphans"] == 2
    assert s.recall_consistency_check("ta")["intact"]
    later = []
    if meanwhile == MEANWHILE[1]:
        later.append(s.write(tenant_id="ta", scope="workspace", payload='{"n": 5}'))
        s.drain()  # the watermark passes them, and their segment goes
        assert not (data / "wal" / user).exists()
    if meanwhile == MEANWHILE[2]:
        later.append(s.write(tenant_id="ta", scope="user", payload='{"n": 3}',
                             idempotency_key="k3"))
    s.sync()  # vouches for the log as it is now, not for what was left out
    del s
    s = vexl.VexlStore(str(data), embedding="none")
    assert s.stats()["wal_recovery_orphans"] == 2
    assert [s.get(i) is None for i in (r1, r2, r3)] == [True, True, True]
    del s

    (data / "wal" / org).write_bytes(whole)  # the lost record is back
    back, out = ([r1], [r2, r3]) if meanwhile == MEANWHILE[2] else ([r1, r2, r3], [])
    for reopen in range(2):
        s = vexl.VexlStore(str(data), embedding="none")
        assert s.stats()["wal_recovery_orphans"] == len(out)
        assert all(s.get(i) is not None for i in info["synced"] + back + later)
        assert all(s.get(i) is None for i in out)
        verdict = s.recall_consistency_check("ta")
        assert verdict["total"] == 2 + len(back) + len(later), verdict
        if later:
            assert (verdict["intact"], verdict["broken_at"], verdict["reason"]) == (
                False, later[0], "prev_chain_hash does not match previous record's chain_hash")
        else:
            assert verdict["intact"], verdict
        s.drain()
        del s
