"""VexlStore import, GC sweep, observed-time query, introspection, summaries.

Import files are written here with Python's json in the export's form
(pretty, sorted keys, all 35 record fields); chain hashes come from hashlib.
"""
import hashlib
import itertools
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import time
import uuid
import zlib

import pytest

import reference as ref
from conftest import child_env, tool_path

HOUR = 3_600_000
DAY = 86_400_000
_seq = itertools.count(1)


def now_ms():
    return int(time.time() * 1000)


def uuid7(ms):
    """A version-7 id whose time part is ms; the counter keeps ids distinct."""
    return str(uuid.UUID(int=(ms << 80) | (7 << 76) | (2 << 62) | next(_seq)))


def ts(ms, logical=0):
    return {"wall_ms": ms, "logical": logical}


def record(tenant="acme", at=None, **over):
    at = now_ms() - HOUR if at is None else at
    rec = ref.base_record(
        event_id=uuid7(at), tenant_id=tenant, timestamp=ts(at), write_ts=ts(at),
        commit_ts=ts(at), last_accessed=ts(at), payload={"text": "r%d" % next(_seq)})
    rec.update(over)
    return rec


def chain_hash(rec):
    w = rec["write_ts"]
    prev = bytes(rec["prev_chain_hash"]) if rec["prev_chain_hash"] is not None else bytes(32)
    data = (uuid.UUID(rec["event_id"]).bytes + rec["tenant_id"].encode()
            + struct.pack("<Q", (w["wall_ms"] << 16) | w["logical"])
            + ref.value(rec["payload"]).encode() + prev)
    return list(hashlib.sha256(data).digest())


def link(records):
    """Chains each tenant's records in list order (list order must be write_ts order)."""
    tips = {}
    for r in records:
        r["prev_chain_hash"] = tips.get(r["tenant_id"])
        r["chain_hash"] = chain_hash(r)
        tips[r["tenant_id"]] = r["chain_hash"]
    return records


def export_dir(path, records):
    path.mkdir(parents=True, exist_ok=True)
    (path / "records.json").write_text(json.dumps(records, indent=2, sort_keys=True))
    return str(path)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*"))


def stored_tables(data_dir):
    """Every record version in the store's tables, read by the table tool."""
    out = []
    for table in pathlib.Path(data_dir).rglob("*.sst"):
        lines = subprocess.run([str(tool_path("vexl_sst_tool")), "dump", str(table)],
                               capture_output=True, check=True, text=True).stdout.splitlines()
        assert lines[0].startswith("OK"), lines[0]
        out += [json.loads(line) for line in lines[1:]]
    return out


NOTE = ("Records restored with original event_id, timestamps, and causal + chain links "
        "preserved; re-import is idempotent by event_id.")


def report(imported, skipped, tenants, intact=True, reembedded=0):
    return {"imported": imported, "skipped_duplicates": skipped, "reembedded": reembedded,
            "tenants": tenants, "chain_intact_after": intact,
            "chain_feature_enabled": bool(tenants), "note": NOTE}


def ordered(text):
    return json.loads(text, object_pairs_hook=list)


# ------------------------------------------------------------------ import

def test_import_restores_records_and_reimport_skips(store, tmp_path):
    base = now_ms() - 10 * HOUR
    a = link([record("acme", base + i * 1000) for i in range(3)])
    a[2]["caused_by"] = [a[0]["event_id"]]
    a[2]["chain_hash"] = chain_hash(a[2])  # relink after the edit
    b = link([record("beta", base + 500, tags=["x", "y"], importance=0.25)])
    src = export_dir(tmp_path / "exp", b + a)

    out = store.import_memory(src)
    assert ordered(out) == list(report(4, 0, ["acme", "beta"]).items())
    for r in a + b:
        got = store.get(r["event_id"])
        assert got["tenant_id"] == r["tenant_id"]
        assert json.loads(got["payload"]) == r["payload"]
        assert got["tags"] == r["tags"] and got["caused_by"] == r["caused_by"]
        assert got["ts"] == r["timestamp"]["wall_ms"] and got["importance"] == r["importance"]
    assert [q["event_id"] for q in store.query("acme")] == [r["event_id"] for r in reversed(a)]
    assert json.loads(store.import_memory(src)) == report(0, 4, [])
    assert store.stats()["writes_accepted"] == 0


def test_import_then_write_links_after_the_last_imported_record(vexl, store, tmp_path):
    base = now_ms() - 5 * HOUR
    a = link([record("acme", base + i) for i in range(3)])
    store.import_memory(export_dir(tmp_path / "exp", a))
    new = store.write(tenant_id="acme", payload='{"n": 1}')
    assert store.get(new)["ts"] > a[-1]["timestamp"]["wall_ms"]
    store.drain()
    by_id = {r["event_id"]: r for r in stored_tables(tmp_path / "data")}
    assert by_id[new]["prev_chain_hash"] == a[-1]["chain_hash"]
    assert by_id[new]["chain_hash"] == chain_hash(by_id[new])


def test_import_never_moves_a_chain_tip_backwards(store, tmp_path):
    first = store.write(tenant_id="acme", payload='{"n": 1}')
    old = link([record("acme", now_ms() - 3 * DAY)])
    assert json.loads(store.import_memory(export_dir(tmp_path / "exp", old)))["imported"] == 1
    second = store.write(tenant_id="acme", payload='{"n": 2}')
    store.drain()
    by_id = {r["event_id"]: r for r in stored_tables(tmp_path / "data")}
    assert by_id[second]["prev_chain_hash"] == by_id[first]["chain_hash"]
    assert by_id[second]["prev_chain_hash"] != old[0]["chain_hash"]


def test_import_duplicates_and_existing_ids(store, tmp_path):
    base = now_ms() - 100 * HOUR
    early = record("acme", base, payload={"copy": "early"})
    late = dict(early, write_ts=ts(base + 5), payload={"copy": "late"})
    other = record("beta", base)
    store.import_memory(export_dir(tmp_path / "one", [other]))
    moved = dict(other, tenant_id="acme")  # same id, another tenant
    # Faded and collectable: the sweep soft-deletes it, and a re-import must not revive it.
    gone = record("acme", base)
    store.import_memory(export_dir(tmp_path / "two", [gone]))
    assert store.gc_sweep("acme", dry_run=False)["deleted"] == 1

    out = json.loads(store.import_memory(export_dir(tmp_path / "three", [late, moved, gone, early])))
    assert (out["imported"], out["skipped_duplicates"]) == (1, 3)
    assert json.loads(store.get(early["event_id"])["payload"]) == {"copy": "early"}
    assert store.get(other["event_id"])["tenant_id"] == "beta"
    assert store.get(gone["event_id"])["deleted_at"] is not None


def test_import_uncommitted_record_becomes_visible(store, tmp_path):
    r = record("acme", commit_ts=ts(2**48 - 1, 0xFFFF))
    store.import_memory(export_dir(tmp_path / "exp", [r]))
    assert [q["event_id"] for q in store.query("acme")] == [r["event_id"]]


def test_import_of_a_chain_missing_a_link_reports_the_gap(store, tmp_path):
    # An export carries every link (soft-deleted ones in deleted_records.json);
    # a link missing from both files was removed from the export, and its
    # successor still names it, so the restored chain has a gap the check reports.
    a = link([record("acme", now_ms() - HOUR + i) for i in range(3)])
    out = json.loads(store.import_memory(export_dir(tmp_path / "exp", [a[0], a[2]])))
    assert out["imported"] == 2 and out["chain_intact_after"] is False
    assert out["chain_feature_enabled"] is True


def test_import_survives_reopen_without_drain(vexl, tmp_path):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, embedding="none")
    s.write(tenant_id="acme", payload="{}")
    s.drain()  # the flush watermark is now later than the record below
    old = record("acme", now_ms() - 2 * DAY)
    s.import_memory(export_dir(tmp_path / "exp", [old]))
    s.sync()
    del s
    again = vexl.VexlStore(data, embedding="none")
    assert again.get(old["event_id"])["ts"] == old["timestamp"]["wall_ms"]


def test_import_read_and_parse_errors(store, tmp_path):
    missing = tmp_path / "nowhere"
    with pytest.raises(RuntimeError) as e:
        store.import_memory(str(missing))
    path = str(missing / "records.json")
    assert str(e.value) == ("import_memory: reading " + json.dumps(path) + " failed: No such file "
                            "or directory (expected a VEXL export directory containing records.json)")
    # 126 levels inside a record inside the file's array: past the reader's limit.
    too_deep = json.dumps([record(payload=json.loads("[" * 126 + "]" * 126))])
    for i, text in enumerate(['{"a": 1}', "[1]", "[] x", "not json", too_deep]):
        d = tmp_path / ("bad%d" % i)
        d.mkdir()
        (d / "records.json").write_text(text)
        with pytest.raises(ValueError, match="^import_memory: records.json is not a valid VEXL "
                                             "export array: .* at line 1 column "):
            store.import_memory(str(d))


# An import file that is no regular file: a FIFO blocks a plain open until a
# writer comes (with the interpreter lock held, every thread stops), a link
# to one does the same. The import fails at once, naming the file. A child
# runs it, so that a regression hangs the child and not the suite.
@pytest.mark.parametrize("name,linked", [
    ("records.json", False), ("deleted_records.json", False), ("records.json", True)])
def test_import_refuses_a_file_that_is_not_regular(tmp_path, name, linked):
    exp = pathlib.Path(export_dir(tmp_path / "exp", [record("acme")]))
    (exp / "deleted_records.json").write_text("[]")
    target = exp / name
    target.unlink()
    if linked:
        os.mkfifo(tmp_path / "fifo")
        target.symlink_to(tmp_path / "fifo")
    else:
        os.mkfifo(target)
    res = subprocess.run([sys.executable, "-c", f"""
import vexl_store
s = vexl_store.VexlStore({str(tmp_path / "data")!r}, embedding="none")
try:
    print(s.import_memory({str(exp)!r}))
except RuntimeError as e:
    print(e)
print(s.total_records())
"""], env=child_env(), capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    expected = "import_memory: reading " + json.dumps(str(target)) + " failed: not a regular file"
    if name == "records.json":
        expected += " (expected a VEXL export directory containing records.json)"
    assert res.stdout == expected + "\n0\n"


BAD_RECORDS = [
    ("tenant path", dict(tenant_id="../x"), "Invalid tenant ID"),
    ("empty tenant", dict(tenant_id=""), "Invalid tenant ID"),
    ("too many tags", dict(tags=["t"] * 101), "tag count 101 exceeds limit of 100"),
    ("write_ts ahead", dict(write_ts=ts(now_ms() + 2 * DAY)), "write_ts wall_ms"),
    ("timestamp wall", dict(timestamp=ts(2**48)), "timestamp"),
    ("deleted ahead", dict(deleted_at=ts(now_ms() + 3 * DAY)), "deleted_at wall_ms"),
]


@pytest.mark.parametrize("over,needle", [c[1:] for c in BAD_RECORDS], ids=[c[0] for c in BAD_RECORDS])
def test_import_checks_the_whole_file_before_writing(store, tmp_path, over, needle):
    good = record("acme")
    bad = record("acme", **over)
    data = tmp_path / "data"
    before = files_under(data)
    with pytest.raises(ValueError) as e:
        store.import_memory(export_dir(tmp_path / "exp", [good, bad]))
    msg = str(e.value)
    assert msg.startswith("import_memory: record 1 (%s): " % bad["event_id"]), msg
    assert needle in msg
    assert store.get(good["event_id"]) is None and store.total_records() == 0
    assert files_under(data) == before
    assert not (tmp_path / "x").exists()


def test_import_idempotency_conflict_ends_the_import(vexl, store, tmp_path):
    store.write(tenant_id="acme", payload="{}", idempotency_key="k1")
    first = record("acme", now_ms() - 2 * HOUR)
    clash = record("acme", now_ms() - HOUR, idempotency_key="k1")
    with pytest.raises(vexl.IdempotencyConflictError, match="^import_memory: "):
        store.import_memory(export_dir(tmp_path / "exp", [clash, first]))
    assert store.get(first["event_id"]) is not None
    assert store.get(clash["event_id"]) is None


def test_import_indexes_observed_time(store, tmp_path):
    env = {"kind": "observation", "status": "observed", "source": "agent", "subject": "s",
           "observed_at": ts(7), "confidence": 0.5,
           "validity": {"valid_from": ts(7), "valid_until": None}, "provenance": {},
           "relationships": []}
    at5 = record("acme", payload={"observed_at_ms": 5, "_vexl_epistemic": env})
    neg = record("acme", payload={"observed_at_ms": -3, "_vexl_epistemic": env})
    frac = record("acme", payload={"observed_at_ms": 4.5})
    store.import_memory(export_dir(tmp_path / "exp", [at5, neg, frac]))
    assert [r["event_id"] for r in store.query_observed_time("acme", 0, 10)] == [
        neg["event_id"], at5["event_id"]]


def test_concurrent_imports_restore_each_record_once(store, tmp_path):
    import threading
    for round_ in range(5):  # a lost race shows up in some rounds, not all
        base = now_ms() - 10 * HOUR - round_ * 1000
        recs = link([record("t%d" % round_, base + i) for i in range(400)])
        src = export_dir(tmp_path / ("exp%d" % round_), recs)
        outs = []
        threads = [threading.Thread(target=lambda: outs.append(json.loads(store.import_memory(src))))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sum(o["imported"] for o in outs) == 400
        assert sum(o["skipped_duplicates"] for o in outs) == 3 * 400
    assert store.record_count() == 5 * 400


def test_import_argument_errors(store):
    with pytest.raises(TypeError, match="in_dir"):
        store.import_memory(None)
    with pytest.raises(TypeError):
        store.import_memory()


# ------------------------------------------------------------------ drain and reopen after an import

def log_segments(data_dir):
    """Each log segment's entry stamps, read frame by frame (CRC-32 from zlib)."""
    out = {}
    for seg in sorted((pathlib.Path(data_dir) / "wal").glob("*.wal")):
        data, pos, stamps = seg.read_bytes(), 0, []
        while pos + 8 <= len(data):
            n = struct.unpack_from("<I", data, pos)[0]
            body = data[pos + 4:pos + 4 + n]
            if pos + 8 + n > len(data) or zlib.crc32(body) != struct.unpack_from("<I", data, pos + 4 + n)[0]:
                break
            t = json.loads(body)["timestamp"]
            stamps.append((t["wall_ms"], t["logical"]))
            pos += 8 + n
        assert pos == len(data), seg.name
        out[seg.name] = stamps
    return out


def covered_segments(data_dir):
    """Segments holding entries, every one at or below the manifest's flush watermark."""
    w = json.loads((pathlib.Path(data_dir) / "sstables" / "manifest.json").read_text())
    mark = (w["flushed_high_water_mark"]["wall_ms"], w["flushed_high_water_mark"]["logical"])
    return [name for name, stamps in log_segments(data_dir).items() if stamps and max(stamps) <= mark]


def stored_bytes(data_dir):
    """Size of every file, except the clock file and the checkpoint, whose numbers move at
    every open or drain by design (the clock reading, the checkpoint and table counters)."""
    return {str(p.relative_to(data_dir)): p.stat().st_size for p in pathlib.Path(data_dir).rglob("*")
            if p.is_file() and p.name not in ("hlc.json", "checkpoint.json")}


def marked_import_plan(tmp_path):
    """Records written three days ago, an hour ago, now and up to two hours ahead (the clock
    accepts a day), in two tenants; deletion and supersession marks made on versions still in
    memory and, after a drain, on versions only tables hold."""
    now = now_ms()
    acme = link([record("acme", at) for at in (now - 3 * DAY, now - 3 * DAY + 7, now - HOUR, now,
                                               now + 2 * HOUR, now + 2 * HOUR + 3)])
    beta = link([record("beta", now - DAY), record("beta", now + HOUR)])
    a, b = [r["event_id"] for r in acme], [r["event_id"] for r in beta]
    return {
        "export": export_dir(tmp_path / "exp", acme + beta),
        "ids": a + b,
        "in_memory": [["delete", a[0]], ["supersede", b[0], b[1]], ["write", "acme"]],
        "in_tables": [["delete", a[4]], ["supersede", a[2], a[3]], ["write", "beta"]],
        "deleted": [a[0], a[4]],
        "superseded": {a[2]: ["acme", a[3]], b[0]: ["beta", b[1]]},
        # One version per imported or written record, plus the marked copies of the two
        # table-only versions; one table per drain that had something to flush.
        "versions": len(a + b) + 2 + 2,
        "tables": 2,
    }


# Applies a plan (above) to the store at argv[1], drains, reports the written ids and waits
# for a write that never comes; the same code runs in this process and in SIGKILL children.
APPLY = r"""
import json

def apply(store, plan):
    written = []
    store.import_memory(plan["export"])
    for phase in ("in_memory", "in_tables"):
        for op in plan[phase]:
            if op[0] == "delete":
                store.soft_delete(op[1])
            elif op[0] == "supersede":
                store.supersede(op[1], op[2])
            else:
                written.append(store.write(tenant_id=op[1], payload='{"text": "fresh"}'))
        store.drain()
    return written
"""
_ns = {}
exec(APPLY, _ns)
apply_plan = _ns["apply"]

CHILD = APPLY + r"""
import sys, time, vexl_store
store = vexl_store.VexlStore(sys.argv[1], embedding="none")
plan = json.loads(sys.argv[2])
written = apply(store, plan) if plan else []
store.drain()
print(json.dumps(written), flush=True)
time.sleep(600)
"""


def check_reads(store, plan, written):
    for i in plan["ids"] + written:
        got = store.get(i)
        assert got is not None, i
        assert (got["deleted_at"] is not None) == (i in plan["deleted"]), i
    for old, (tenant, by) in plan["superseded"].items():
        assert store.resolve_current_head(old, tenant)["current_head"] == by
    live = {i for i in plan["ids"] + written if i not in plan["deleted"]}
    assert {q["event_id"] for t in ("acme", "beta") for q in store.query(t, limit=100)} == live


def reopened_state(vexl, data, plan, written):
    store = vexl.VexlStore(data, embedding="none")
    assert store.stats()["wal_recovery_records"] == 0
    check_reads(store, plan, written)
    state = (store.total_records(), store.sstable_count(), stored_bytes(data))
    assert covered_segments(data) == []
    return store, state


def test_drain_and_reopen_cycles_after_import_and_marks_stay_the_same(vexl, tmp_path):
    data = str(tmp_path / "data")
    plan = marked_import_plan(tmp_path)
    store = vexl.VexlStore(data, embedding="none")
    written = apply_plan(store, plan)
    states = []
    for _ in range(5):
        store.drain()
        del store
        assert covered_segments(data) == []
        store, state = reopened_state(vexl, data, plan, written)
        states.append(state)
    assert states[0][:2] == (plan["versions"], plan["tables"])
    assert states == [states[0]] * 5


def test_drain_then_sigkill_cycles_after_import_and_marks_stay_the_same(vexl, tmp_path):
    data = str(tmp_path / "data")
    plan = marked_import_plan(tmp_path)
    states, written = [], None
    for cycle in range(5):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, data, json.dumps(plan if cycle == 0 else None)],
            env=child_env(), stdout=subprocess.PIPE, text=True)
        line = child.stdout.readline()  # the drain is done
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert child.returncode == -signal.SIGKILL, line
        if cycle == 0:
            written = json.loads(line)
        assert covered_segments(data) == []
        store, state = reopened_state(vexl, data, plan, written)
        del store
        states.append(state)
    assert states[0][:2] == (plan["versions"], plan["tables"])
    assert states == [states[0]] * 5


# ------------------------------------------------------------------ GC sweep

def gc_case_records():
    now = now_ms()
    old = now - 1000 * HOUR
    vexl_env = {"kind": "context_map", "status": "observed", "source": "vexl:replay-selector:v1",
                "subject": "s", "observed_at": ts(old), "confidence": 1.0,
                "validity": {"valid_from": ts(old), "valid_until": None}, "provenance": {},
                "relationships": []}
    agent_env = dict(vexl_env, source="agent:x")
    cited = record("acme", old)
    cases = {
        # name: (record, expected outcome)
        "fresh leaf": (record("acme", now - 38 * HOUR), "left"),
        "faded leaf": (record("acme", now - 39 * HOUR), "deleted"),
        "future access": (record("acme", old, last_accessed=ts(now + HOUR)), "left"),
        "hint 0.8": (record("acme", old, importance_hint=0.8), "importance"),
        "hint 0.79": (record("acme", old, importance_hint=0.79), "deleted"),
        "cited": (cited, "causal"),
        "cause and access": (record("acme", old, caused_by=[cited["event_id"]], access_count=1),
                             "left"),
        "cause no access": (record("acme", old, caused_by=[cited["event_id"]]), "deleted"),
        "vexl receipt": (record("acme", old, payload={"_vexl_epistemic": vexl_env}), "left"),
        "agent envelope": (record("acme", old, payload={"_vexl_epistemic": agent_env}), "deleted"),
        # The array form lists the envelope's fields in declaration order.
        "vexl receipt, array form": (
            record("acme", old, payload={"_vexl_epistemic": list(vexl_env.values())}), "left"),
        "agent envelope, array form": (
            record("acme", old, payload={"_vexl_epistemic": list(agent_env.values())}), "deleted"),
        "resolution": (record("acme", old, tags=["hypothesis_resolution"]), "left"),
        "hitl": (record("acme", old, tags=["hitl_decision"]), "left"),
    }
    # A citing record in another tenant, itself protected by its hint.
    citer = record("beta", old, caused_by=[cited["event_id"]], importance_hint=0.9)
    return cases, citer


def test_gc_sweep_scores_protects_and_never_collects_receipts(store, tmp_path):
    cases, citer = gc_case_records()
    store.import_memory(export_dir(tmp_path / "exp", [r for r, _ in cases.values()] + [citer]))
    want = {k: sum(1 for _, o in cases.values() if o == k)
            for k in ("deleted", "causal", "importance")}
    expected = {"scanned": len(cases), "deleted": want["deleted"],
                "protected_by_causal": want["causal"],
                "protected_by_importance": want["importance"], "failed": 0}
    dry = store.gc_sweep("acme")
    assert dry == dict(expected, dry_run=True) and list(dry) == list(expected) + ["dry_run"]
    assert all(store.get_scoped(r["event_id"], "acme") for r, _ in cases.values())

    assert store.gc_sweep("acme", dry_run=False) == dict(expected, dry_run=False)
    for name, (r, outcome) in cases.items():
        assert (store.get(r["event_id"])["deleted_at"] is not None) == (outcome == "deleted"), name
    assert store.gc_sweep("acme", dry_run=False)["scanned"] == len(cases) - want["deleted"]


def test_gc_sweep_empty_tenant_and_argument_errors(vexl, store):
    assert store.gc_sweep("nobody", dry_run=False) == {
        "scanned": 0, "deleted": 0, "protected_by_causal": 0, "protected_by_importance": 0,
        "failed": 0, "dry_run": False}
    with pytest.raises(vexl.InvalidTenantIdError, match="^tenant_id: "):
        store.gc_sweep("a b")
    for bad in (1, None):
        with pytest.raises(TypeError, match="dry_run"):
            store.gc_sweep("acme", dry_run=bad)


# ------------------------------------------------------------------ observed time

def test_query_observed_time_window_order_and_filters(store):
    day = 20_000 * DAY
    rows = [  # (observed ms, scope, tags, available_at_ms or None)
        (day - 1, "user", ["a"], 10),
        (day + 5, "workspace", ["b"], None),
        (day + 5, "user", ["a", "b"], 20),
        (day + 9, "org", [], 30),
        (day + 2 * DAY, "user", ["a"], 5),
    ]
    ids = []
    for obs, scope, tags, avail in rows:
        payload = {"observed_at_ms": obs}
        if avail is not None:
            payload["available_at_ms"] = avail
        ids.append(store.write(tenant_id="acme", scope=scope, tags=tags, payload=json.dumps(payload)))
    store.write(tenant_id="other", payload=json.dumps({"observed_at_ms": day + 5}))
    store.write(tenant_id="acme", payload=json.dumps({"observed_at_ms": -1, "text": "none"}))

    def q(*args, **kw):
        return [ids.index(r["event_id"]) for r in store.query_observed_time("acme", *args, **kw)]

    assert q(day - 1, day + 9) == [3, 1, 2, 0]           # across midnight, ties in index order
    assert q(day + 5, day + 5) == [1, 2]
    assert q(day - 1, day + 9, limit=2) == [3, 1]
    assert q(day - 1, day + 9, scope="user") == [2, 0]
    assert q(day - 1, day + 9, tags=["a"]) == [2, 0]
    assert q(day - 1, day + 9, tags=[]) == [3, 1, 2, 0]
    assert q(day - 1, day + 9, available_as_of_ms=20) == [2, 0]
    assert q(0, day + 3 * DAY) == [4, 3, 1, 2, 0]
    assert q(day - 1, day + 9, limit=0) == []


def test_query_observed_time_counts_and_errors(vexl, store):
    scans = store.stats()["reads_scan"]
    assert store.query_observed_time("acme", 0, 10, limit=0) == []
    assert store.stats()["reads_scan"] == scans + 1
    with pytest.raises(ValueError, match="^observed_start_ms must be <= observed_end_ms$"):
        store.query_observed_time("a b", 5, 4)
    with pytest.raises(vexl.InvalidTenantIdError):
        store.query_observed_time("a b", 4, 5, scope="nope")
    with pytest.raises(ValueError, match="^Invalid scope: User$"):
        store.query_observed_time("acme", 4, 5, scope="User")
    with pytest.raises(OverflowError):
        store.query_observed_time("acme", -1, 5)
    with pytest.raises(TypeError, match="limit"):
        store.query_observed_time("acme", 1, 5, limit=None)


def test_query_observed_time_skips_deleted_records(store, tmp_path):
    r = record("acme", now_ms() - 1000 * HOUR, payload={"observed_at_ms": 42})
    store.import_memory(export_dir(tmp_path / "exp", [r]))
    assert len(store.query_observed_time("acme", 0, 100)) == 1
    store.gc_sweep("acme", dry_run=False)
    assert store.query_observed_time("acme", 0, 100) == []


# ------------------------------------------------------------------ introspection

def test_introspect_empty_tenant(store):
    days = [{"label": "day-%d" % i, "count": 0} for i in range(7)]
    assert store.introspect("nobody") == {
        "tenant_id": "nobody", "total_records": 0, "avg_importance": 0.0, "at_risk_count": 0,
        "tag_frequency": [], "type_distribution": {}, "scope_distribution": {},
        "skill_stats": {"total_skills": 0, "pinned_skills": 0, "avg_skill_importance": 0.0},
        "temporal_distribution": days,
        "causal_stats": {"records_with_causes": 0, "avg_causal_parents": 0.0, "root_events": 0},
        "most_accessed": []}


def test_introspect_statistics(vexl, store, tmp_path):
    a = now_ms() - HOUR  # the anchor: the newest record's time
    root = record("acme", a - 8 * DAY, importance=0.2, access_count=3)
    rows = [
        root,
        record("acme", a, tags=["skill", "t0"], importance_hint=0.95, importance=0.9,
               access_count=1),
        record("acme", a - DAY - 1, tags=["skill"], importance=0.1, mem_type="summary",
               scope="user", caused_by=[root["event_id"]]),
        record("acme", a - DAY + 1, tags=["t0", "t0"], importance=0.6, access_count=7,
               caused_by=[root["event_id"], root["event_id"]]),
        record("acme", a - 6 * DAY - 1, tags=["t%d" % i for i in range(1, 23)]),
    ]
    store.import_memory(export_dir(tmp_path / "exp", rows))
    got = store.introspect("acme")
    assert list(got) == ["tenant_id", "total_records", "avg_importance", "at_risk_count",
                         "tag_frequency", "type_distribution", "scope_distribution",
                         "skill_stats", "temporal_distribution", "causal_stats", "most_accessed"]
    assert got["total_records"] == 5
    assert got["avg_importance"] == pytest.approx((0.2 + 0.9 + 0.1 + 0.6 + 0.5) / 5)
    assert got["at_risk_count"] == 1  # 0.2 is not below the threshold
    tags = got["tag_frequency"]
    assert len(tags) == 20 and tags[:2] == [{"tag": "t0", "count": 3}, {"tag": "skill", "count": 2}]
    assert [t["count"] for t in tags] == sorted((t["count"] for t in tags), reverse=True)
    assert got["type_distribution"] == {"long_term": 4, "summary": 1}
    assert got["scope_distribution"] == {"workspace": 4, "user": 1}
    assert got["skill_stats"] == {"total_skills": 2, "pinned_skills": 1,
                                  "avg_skill_importance": pytest.approx(0.5)}
    assert [d["count"] for d in got["temporal_distribution"]] == [2, 1, 0, 0, 0, 0, 1]
    assert got["causal_stats"] == {"records_with_causes": 2, "avg_causal_parents": 1.5,
                                   "root_events": 3}
    order = [rows.index(next(r for r in rows if r["event_id"] == m["event_id"]))
             for m in got["most_accessed"]]
    assert order == [3, 0, 1, 2, 4]  # ties: newest first
    with pytest.raises(vexl.InvalidTenantIdError, match="^tenant_id: "):
        store.introspect("")


# ------------------------------------------------------------------ summaries

def test_get_summaries(vexl, store):
    old = [store.write(tenant_id="acme", mem_type="summary", scope="org") for _ in range(2)]
    store.write(tenant_id="acme", mem_type="long_term", tags=["summary"])
    for _ in range(25):
        store.write(tenant_id="acme")
    newest = store.write(tenant_id="acme", mem_type="summary")
    store.write(tenant_id="other", mem_type="summary")

    def ids(*args, **kw):
        return [r["event_id"] for r in store.get_summaries("acme", *args, **kw)]

    assert ids() == [newest] + old[::-1]
    assert ids(1) == [newest]
    assert ids(limit=2) == [newest]  # the newest 20 records hold only one summary
    assert ids(0) == [] and store.get_summaries("nobody") == []
    assert ids(10**6) == [newest] + old[::-1]
    with pytest.raises(OverflowError):
        store.get_summaries("acme", -1)
    with pytest.raises(TypeError, match="limit"):
        store.get_summaries("acme", None)
    with pytest.raises(vexl.InvalidTenantIdError):
        store.get_summaries("a/b")
