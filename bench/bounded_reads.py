#!/usr/bin/env python3
"""Bounded reads: query(tenant, limit=10) and a time-window query at two sizes.

    python bench/bounded_reads.py [--build-dir build] [--small 10000]
                                  [--large 1000000] [--rounds 5]

Both sizes default to the figures in the targets; VEXL_BOUNDED_READS_SMALL
and VEXL_BOUNDED_READS_LARGE set them too (the arguments win). Each store
holds one tenant whose records are written through the module in two
halves: the first half is drained into tables, the second stays in memory
(as far as the memtable holds it). Every 20th record is soft-deleted and
every 25th superseded by the record after it, the newest ones included, so
a read has deleted versions to look past.

Timed in the same run, each the median of --rounds rounds of many calls:

- query(tenant, limit=10) on the small and the large store;
- query(tenant, start_ms, end_ms, limit=1000) over a window of at least
  100 live records in the middle of the history (the tables' half). The
  records are written as fast as the machine allows, so the window is the
  fewest whole milliseconds from the middle record's that hold 100 live
  records, not one hour; its record count is printed for both sizes;
- sqlite3 in WAL mode over the large store's payloads, with an index on
  (tenant, ts): SELECT id, ts, payload ... ORDER BY ts DESC LIMIT 10.

    target query_limit10_1m_vs_10k: ratio <x> (goal <= 2) met|missed
    target query_limit10_1m_vs_sqlite: ratio <x> (goal <= 50) met|missed
    target query_window_1m_vs_10k: ratio <x> (goal <= 2) met|missed

The names keep the default sizes whatever sizes were run; the header line
says which were. The exit status is 0 whether or not a goal is met.
"""

import argparse
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

TENANT = "bench"
GOALS = {
    "query_limit10_1m_vs_10k": 2.0,
    "query_limit10_1m_vs_sqlite": 50.0,
    "query_window_1m_vs_10k": 2.0,
}
WINDOW_RECORDS = 100


def payload(i):
    return json.dumps({"text": f"step {i}: checked the gateway latency and the retry budget",
                       "step": i, "tool": ("search", "sql", "http", "shell")[i % 4]})


def fill(vexl, data_dir, count):
    """Writes `count` records; returns the store, the ids in write order and
    the (first, last) millisecond of a window of WINDOW_RECORDS records."""
    store = vexl.VexlStore(data_dir, embedding="none")
    ids = []
    half = count // 2
    for i in range(count):
        ids.append(store.write(tenant_id=TENANT, payload=payload(i), actor="agent"))
        if i + 1 == half:
            store.drain()
    for i in range(0, count - 1, 25):
        store.supersede(ids[i], ids[i + 1])
    for i in range(19, count, 20):
        store.soft_delete(ids[i])
    store.sync()
    # The narrowest run of whole milliseconds from the middle record's that
    # holds WINDOW_RECORDS live records.
    start = end = store.get(ids[half // 2])["ts"]
    while len(store.query(TENANT, limit=10_000, start_ms=start, end_ms=end)) < WINDOW_RECORDS:
        end += 1
    return store, (start, end)


def sqlite_fill(path, count):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE records (id TEXT PRIMARY KEY, tenant TEXT, ts INTEGER, payload TEXT)")
    db.execute("CREATE INDEX records_tenant_ts ON records (tenant, ts)")
    base = int(time.time() * 1000)
    batch = []
    for i in range(count):
        batch.append((f"r{i:08d}", TENANT, base + i, payload(i)))
        if len(batch) == 10_000:
            db.executemany("INSERT INTO records VALUES (?, ?, ?, ?)", batch)
            batch.clear()
    db.executemany("INSERT INTO records VALUES (?, ?, ?, ?)", batch)
    db.commit()
    return db


def per_call(fn, rounds, min_seconds=0.2):
    """Median over rounds of the mean seconds per call, each round at least
    min_seconds long."""
    fn()  # warm
    calls = 1
    while True:
        t = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - t >= min_seconds / 4:
            break
        calls *= 2
    samples = []
    for _ in range(rounds):
        n = 0
        t = time.perf_counter()
        while True:
            for _ in range(calls):
                fn()
            n += calls
            elapsed = time.perf_counter() - t
            if elapsed >= min_seconds:
                break
        samples.append(elapsed / n)
    return statistics.median(samples)


def size_arg(value, env, default):
    if value is not None:
        return value
    return int(os.environ.get(env, default))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--small", type=int, default=None)
    ap.add_argument("--large", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    small = size_arg(args.small, "VEXL_BOUNDED_READS_SMALL", 10_000)
    large = size_arg(args.large, "VEXL_BOUNDED_READS_LARGE", 1_000_000)
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    import vexl_store as vexl
    print(f"bounded_reads: one tenant of {small} and of {large} records, median of "
          f"{args.rounds} rounds")

    timings = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, count in (("small", small), ("large", large)):
            t = time.perf_counter()
            store, (start, end) = fill(vexl, os.path.join(tmp, label), count)
            in_window = len(store.query(TENANT, limit=10_000, start_ms=start, end_ms=end))
            print(f"{label}: {count} records written, marked and half drained in "
                  f"{time.perf_counter() - t:.1f} s; {store.sstable_count()} tables; "
                  f"window of {end - start + 1} ms holds {in_window} live records")
            assert len(store.query(TENANT, limit=10)) == 10
            timings[label, "limit10"] = per_call(lambda: store.query(TENANT, limit=10),
                                                 args.rounds)
            timings[label, "window"] = per_call(
                lambda: store.query(TENANT, limit=1000, start_ms=start, end_ms=end),
                args.rounds)
            del store
        db = sqlite_fill(os.path.join(tmp, "sqlite.db"), large)
        query = ("SELECT id, ts, payload FROM records WHERE tenant = ? "
                 "ORDER BY ts DESC LIMIT 10")
        assert len(db.execute(query, (TENANT,)).fetchall()) == 10
        timings["sqlite"] = per_call(lambda: db.execute(query, (TENANT,)).fetchall(),
                                     args.rounds)
        db.close()

    print(f"{'read':<34} {'small ms':>10} {'large ms':>10}")
    for what in ("limit10", "window"):
        print(f"{'query ' + what:<34} {timings['small', what] * 1e3:10.4f} "
              f"{timings['large', what] * 1e3:10.4f}")
    print(f"{'sqlite ORDER BY ts DESC LIMIT 10':<34} {'':>10} {timings['sqlite'] * 1e3:10.4f}")
    ratios = {
        "query_limit10_1m_vs_10k": timings["large", "limit10"] / timings["small", "limit10"],
        "query_limit10_1m_vs_sqlite": timings["large", "limit10"] / timings["sqlite"],
        "query_window_1m_vs_10k": timings["large", "window"] / timings["small", "window"],
    }
    for name, ratio in ratios.items():
        goal = GOALS[name]
        verdict = "met" if ratio <= goal else "missed"
        print(f"target {name}: ratio {ratio:.2f} (goal <= {goal:g}) {verdict}")


if __name__ == "__main__":
    main()
