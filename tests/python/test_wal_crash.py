"""Crash and power-loss tests of the write-ahead log.

A child process appends and syncs entries and is killed with SIGKILL at
random moments; after each kill the log must reopen with every synced entry
and appending must continue. Power-loss tails (the unsynced end of a segment
cut at a random point, or replaced by zeros) must lose no synced entry and
must not be reported as corruption.

Rounds: VEXL_WAL_CRASH_ROUNDS (default 20) and VEXL_WAL_POWERLOSS_ROUNDS
(default 60)."""
import hashlib
import hmac
import json
import os
import random
import signal
import subprocess
import threading
import time

import pytest

from test_wal_format import (KEY1, KEY1_HEX, frame, entry_json, make_entry, read_run, seg_name,
                             snapshot, wal_tool)  # noqa: F401  (wal_tool is a fixture)

CRASH_ROUNDS = int(os.environ.get("VEXL_WAL_CRASH_ROUNDS", "20"))
POWERLOSS_ROUNDS = int(os.environ.get("VEXL_WAL_POWERLOSS_ROUNDS", "60"))


def _check_log(wal_tool, store, key_hex, synced):
    """Reopens the log; returns the highest sequence. Every entry must carry
    its own sequence in its data and the sequences must run 0..M."""
    err, got = wal_tool.read(store, key_hex)
    assert err is None, err
    seqs = []
    for name in sorted(got):
        for e in got[name]:
            assert json.loads(bytes(e["data"]))["n"] == e["sequence"]
            seqs.append(e["sequence"])
    assert seqs == list(range(len(seqs))), "lost or reordered entries"
    assert len(seqs) - 1 >= synced, f"synced entry {synced} lost"
    return len(seqs) - 1


@pytest.mark.parametrize("key_hex", [None, KEY1_HEX], ids=["unkeyed", "keyed"])
def test_sigkill_at_random_moments(wal_tool, tmp_path, key_hex):
    rng = random.Random(4242 if key_hex else 4243)
    highest = -1
    for rnd in range(CRASH_ROUNDS):
        args = wal_tool._args("crash-child", tmp_path, key_hex,
                              sync_every=rng.randint(1, 12), max_segment=rng.choice([20000, 200000]))
        child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines = []
        first = threading.Event()

        def pump():
            for line in child.stdout:
                lines.append(line.decode().strip())
                first.set()

        t = threading.Thread(target=pump)
        t.start()
        assert first.wait(120), "child made no progress"  # a hang guard only
        time.sleep(rng.uniform(0, 0.03))
        child.send_signal(signal.SIGKILL)
        child.wait()
        t.join()
        assert child.returncode == -signal.SIGKILL, (lines[-3:], child.stderr.read())
        synced = [int(l.split()[1]) for l in lines if l.startswith("synced ")]
        assert len(synced) == len(lines), lines[-3:]  # nothing but progress lines
        assert synced[0] > highest  # continued after the entries of earlier rounds
        highest = _check_log(wal_tool, tmp_path, key_hex, synced[-1])
    assert highest > 0


def _powerloss_case(rng, key):
    """A segment whose first `synced` frames were flushed; the rest is lost
    to a power loss: cut at a random point after the flushed end, maybe
    followed by zeros (the file length survived, the data did not)."""
    n = rng.randint(2, 12)
    entries = [make_entry(i, data=json.dumps({"n": i, "pad": "x" * rng.randint(0, 300)}).encode())
               for i in range(n)]
    frames = [frame(entry_json(e), key) for e in entries]
    synced = rng.randint(1, n - 1)
    synced_end = sum(len(f) for f in frames[:synced])
    full = b"".join(frames)
    cut = rng.randint(synced_end, len(full))
    tail = bytes(rng.randint(1, 5000)) if rng.random() < 0.5 else b""
    return entries, frames, synced, full[:cut] + tail, cut, tail


def _refused(key, frames, data, cut, tail):
    """Whether the keyed open must refuse this tail: the cut lies exactly
    where a frame's tag starts, so the frame is complete but has no tag (or
    a zero tag that is not a prefix of the right one). That frame cannot be
    told apart from an unkeyed frame, and cutting it could drop synced data,
    so the open fails and leaves the file alone."""
    if key is None:
        return False
    pos = 0
    for f in frames:
        tag_at = pos + len(f) - 32
        if cut == tag_at:
            want = hmac.new(key, data[pos:cut], hashlib.sha256).digest()
            return not (tail and want[0] == 0)
        pos += len(f)
    return False


@pytest.mark.parametrize("key", [None, KEY1], ids=["unkeyed", "keyed"])
def test_power_loss_tails(wal_tool, tmp_path, key):
    rng = random.Random(99 if key else 98)
    key_hex = key.hex() if key else None
    for rnd in range(POWERLOSS_ROUNDS):
        store = tmp_path / str(rnd)
        (store / "wal").mkdir(parents=True)
        entries, frames, synced, data, cut, tail = _powerloss_case(rng, key)
        name = seg_name("acme", "user", 0)
        (store / "wal" / name).write_bytes(data)
        before = snapshot(store / "wal")
        err, got = wal_tool.read(store, key_hex)
        if _refused(key, frames, data, cut, tail):
            assert err is not None and err["error"] == "WalCorruption", err
            assert snapshot(store / "wal") == before
            continue
        assert err is None, (rnd, cut, len(tail), err)
        got_entries = got.get(name, [])
        assert got_entries == entries[: len(got_entries)]
        assert len(got_entries) >= synced
        # The file now ends at its last good frame and takes new frames.
        left = (store / "wal" / name).read_bytes()
        es, end = read_run(left, key)
        assert end == len(left) and es == got_entries
        # What was cut is kept beside the segment, byte for byte.
        kept = sorted(p.name for p in (store / "wal").iterdir() if ".cut-" in p.name)
        if len(left) < len(data):
            assert kept == [f"{name}.cut-{len(left)}"]
            assert left + (store / "wal" / kept[0]).read_bytes() == data
        else:
            assert kept == []
        assert wal_tool.append(store, [make_entry(50)], key_hex) == [len(got_entries)]


def test_power_loss_exactly_at_a_tag_is_refused(wal_tool, tmp_path):
    frames = [frame(entry_json(make_entry(i)), KEY1) for i in range(3)]
    data = b"".join(frames)[:-32]
    (tmp_path / "wal").mkdir()
    (tmp_path / "wal" / seg_name("acme", "user", 0)).write_bytes(data)
    err, _ = wal_tool.read(tmp_path, KEY1_HEX)
    assert err["error"] == "WalCorruption"
    seg = tmp_path / "wal" / seg_name("acme", "user", 0)
    assert err["message"] == (f"WAL corruption detected at offset "
                              f"{len(frames[0]) + len(frames[1])} in {seg} (missing tag)")
    assert (tmp_path / "wal" / seg_name("acme", "user", 0)).read_bytes() == data
