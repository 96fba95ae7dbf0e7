#!/usr/bin/env python3
"""Summaries, skill detection and cycle archives against references measured
in the same run.

    python bench/analyses_bench.py [--build-dir build] [--rounds 3]

Data is made here from a fixed seed and restored with import_memory:

- summarize_50k: 50,000 records over 500 UTC days of 2020 (100 a day, random
  tags, risk scores and decisions); `summarize(min_records=1,
  min_total_records=0)` writes 500 summaries per run. Reference:
  `get_summaries(limit=5000)`, a plain engine scan of the same 50,000
  records. Goal <= 3.
- detect_skills_10k: 10,000 records tagged "decision" in the last hour, each
  with a random 384-d vector, none similar to another at 0.85: every seed
  meets every later record, 5 * 10^7 cosines. Reference: numpy float32's
  full cosine matrix of the same vectors on one thread (threadpoolctl).
  Goal <= 3.
- load_cycle_20k: a root with 20,000 effects loaded at depth 1. Reference:
  `query` of the same 20,001 records. Goal <= 1.5.
- replay_cycle_20k: load and verify the same archive. Reference:
  load_cycle of the same root. Goal <= 2.

Each row is the best of --rounds runs (seconds); the closing lines give
ours / reference:

    target <name>: ratio <x> (goal <= <y>) met|missed

The exit status is 0 whether or not the goals are met.
"""

import argparse
import hashlib
import json
import struct
import pathlib
import sys
import tempfile
import time
import uuid

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
DAY = 86_400_000
HOUR = 3_600_000


def record(tenant, at, seq, **over):
    ts = {"wall_ms": at, "logical": 0}
    rec = {
        "event_id": str(uuid.UUID(int=(at << 80) | (7 << 76) | (2 << 62) | seq)),
        "tenant_id": tenant, "run_id": None, "trace_id": None, "timestamp": ts, "write_ts": ts,
        "commit_ts": ts, "scope": "workspace", "mem_type": "long_term", "pack_id": None,
        "payload": {"text": "record %d" % seq}, "tags": [], "actor": "agent", "caused_by": [],
        "lineage": {}, "risk_score": None, "decision": None, "capabilities": [],
        "est_cost_cents": None, "consent": {}, "federable": False, "importance_hint": None,
        "importance": 0.5, "access_count": 0, "last_accessed": ts, "expires_at": None,
        "embedding": None, "blob_ref": None, "idempotency_key": None, "deleted_at": None,
        "chain_hash": None, "prev_chain_hash": None, "hypothesis": None, "superseded_by": None,
        "schema_version": 4,
    }
    rec.update(over)
    return rec


def link(records):
    """Chain hashes as the write path would give them (records in write order)."""
    prev = None
    for r in records:
        w = r["write_ts"]
        data = (uuid.UUID(r["event_id"]).bytes + r["tenant_id"].encode()
                + struct.pack("<Q", (w["wall_ms"] << 16) | w["logical"])
                + json.dumps(r["payload"], sort_keys=True, separators=(",", ":")).encode()
                + (bytes(prev) if prev else bytes(32)))
        r["prev_chain_hash"] = prev
        r["chain_hash"] = prev = list(hashlib.sha256(data).digest())
    return records


def restore(vexl, where, records):
    src = pathlib.Path(where) / "exp"
    src.mkdir()
    (src / "records.json").write_text(json.dumps(records))
    store = vexl.VexlStore(str(pathlib.Path(where) / "data"), embedding="none")
    out = json.loads(store.import_memory(str(src)))
    assert out["imported"] == len(records), out
    return store


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def report(rows):
    print(f"{'row':<28}{'ours s':>12}{'ref s':>12}")
    for name, ours, ref, _ in rows:
        print(f"{name:<28}{ours:>12.4f}{ref:>12.4f}")
    for name, ours, ref, goal in rows:
        ratio = ours / ref
        print(f"target {name}: ratio {ratio:.2f} (goal <= {goal}) "
              f"{'met' if ratio <= goal else 'missed'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(ROOT / "build"))
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build_dir) / "python"))
    import vexl_store as vexl
    from threadpoolctl import threadpool_limits

    rng = np.random.default_rng(1)
    rows = []
    now = int(time.time() * 1000)
    pool = ["deploy", "rollback", "latency", "payment", "retry", "cache", "index", "shard"]

    with tempfile.TemporaryDirectory() as tmp:
        base = 18_262 * DAY
        recs = []
        for i in range(50_000):
            tags = [pool[int(t)] for t in rng.integers(0, len(pool), size=int(rng.integers(0, 4)))]
            recs.append(record("bench", base + (i // 100) * DAY + (i % 100) * 1000, i, tags=tags,
                               risk_score=float(rng.random()) if i % 2 else None,
                               decision="ALLOW" if i % 7 == 0 else None))
        store = restore(vexl, tmp, recs)
        del recs
        ref = best(lambda: store.get_summaries("bench", limit=5000), args.rounds)
        ours = best(lambda: store.summarize("bench", min_records=1, min_total_records=0),
                    args.rounds)
        rows.append(("summarize_50k", ours, ref, 3))
        del store

    with tempfile.TemporaryDirectory() as tmp:
        vectors = rng.standard_normal((10_000, 384)).astype(np.float32)
        recs = [record("bench", now - HOUR - i, i, tags=["decision"],
                       embedding=[float(x) for x in vectors[i]]) for i in range(10_000)]
        store = restore(vexl, tmp, recs)
        del recs

        def cosine_matrix():
            norms = np.linalg.norm(vectors, axis=1)
            return (vectors @ vectors.T) / np.outer(norms, norms)

        with threadpool_limits(limits=1):
            ref = best(cosine_matrix, args.rounds)
        found = []
        ours = best(lambda: found.append(store.detect_skills("bench", hours=2)), args.rounds)
        assert found[-1] == [], found[-1][:1]
        rows.append(("detect_skills_10k", ours, ref, 3))
        del store

    with tempfile.TemporaryDirectory() as tmp:
        root = record("bench", now - 2 * HOUR, 0)
        recs = [root] + [record("bench", now - HOUR - 20_000 + i, i + 1,
                                caused_by=[root["event_id"]]) for i in range(20_000)]
        store = restore(vexl, tmp, link(recs))
        del recs
        rid = root["event_id"]
        assert store.load_cycle(rid, max_depth=1)["total"] == 20_001
        ref = best(lambda: store.query("bench", limit=20_001), args.rounds)
        load = best(lambda: store.load_cycle(rid, max_depth=1), args.rounds)
        rows.append(("load_cycle_20k", load, ref, 1.5))
        replay = best(lambda: store.replay_cycle(rid, max_depth=1), args.rounds)
        rows.append(("replay_cycle_20k", replay, load, 2))
        del store

    report(rows)


if __name__ == "__main__":
    main()
