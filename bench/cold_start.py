#!/usr/bin/env python3
"""Cold start: open time, peak memory and first recall of large stores.

    python bench/cold_start.py [--build-dir build] [--quick] [--records 1000000]
        [--vector-records 100000] [--rss-vector-records 300000]
        [--rounds 3] [--queries 20] [--work-dir DIR]

Sizes also come from VEXL_COLD_RECORDS, VEXL_COLD_VECTOR_RECORDS and
VEXL_COLD_RSS_VECTOR_RECORDS (the arguments win). --quick sets the sizes
no argument gives to 200,000 plain records and 50,000 records for the
memory of vectors, the hnsw store keeping its 100,000: a run of a few
minutes instead of over a quarter of an hour, with the same target lines.
Needs `ninja -C build cold_start_bench`.

Stores built in one run (records of ~160 B JSON payload, 20% tagged "hot"):
  plain   --records records, 8 tenants, no vectors
  hnsw    --vector-records records, one tenant, 384-d vectors, HNSW index
  vectors --rss-vector-records records, one tenant, 384-d vectors
Each is written and synced, then its writer is killed with SIGKILL; a copy
of the killed directory is opened and drained by another process. Every
measurement runs in a fresh process, median of --rounds:
  open of the drained plain store vs reading every file of its directory
  once (both C++ processes, page cache warm for both); the same for the
  killed copy; peak RSS growth of the open per record (plain store); peak
  RSS growth of opening the drained vectors store (flat and HNSW) vs the
  bytes of its float vectors; first recall after opening the drained hnsw
  store vs its median warm recall; recall filtered on "hot" vs unfiltered.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time


def env_int(name, default):
    return int(os.environ.get(name, default))


def run(tool, *args):
    out = subprocess.run([tool, *map(str, args)], check=True, capture_output=True, text=True)
    fields = {}
    for line in out.stdout.split("\n"):
        words = line.split()
        for k, v in zip(words[::2], words[1::2]):
            fields[k] = float(v)
    return fields


def build(tool, base, name, count, dim, tenants, index):
    killed = base / (name + "-killed")
    drained = base / (name + "-drained")
    t0 = time.perf_counter()
    proc = subprocess.run([tool, "build", *map(str, (killed, count, dim, tenants, index))])
    if proc.returncode != -9:
        raise SystemExit(f"build {name}: writer ended with {proc.returncode}, not SIGKILL")
    shutil.copytree(killed, drained)
    subprocess.run([tool, "drain", drained, index], check=True)
    print(f"built {name}: {count} records in {time.perf_counter() - t0:.1f} s", flush=True)
    return killed, drained


def median_of(rounds, f, key):
    return statistics.median(f()[key] for _ in range(rounds))


def target(name, ratio, op, goal):
    met = ratio <= goal if op == "<=" else ratio >= goal
    print(f"target {name}: ratio {ratio:.3f} (goal {op} {goal}) {'met' if met else 'missed'}")


# Default sizes: (full, --quick). Building the full stores alone takes over
# a quarter of an hour, most of it writing the 1M plain records and the
# 300,000 vectors; the quick size keeps the hnsw store whole, as its two
# recall targets are set for 100,000 vectors.
SIZES = {
    "records": ("VEXL_COLD_RECORDS", 1_000_000, 200_000),
    "vector_records": ("VEXL_COLD_VECTOR_RECORDS", 100_000, 100_000),
    "rss_vector_records": ("VEXL_COLD_RSS_VECTOR_RECORDS", 300_000, 50_000),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--quick", action="store_true",
                    help="smaller plain and vectors stores (a few minutes)")
    ap.add_argument("--records", type=int)
    ap.add_argument("--vector-records", type=int)
    ap.add_argument("--rss-vector-records", type=int)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", type=int, default=20)
    ap.add_argument("--work-dir", default=None)
    args = ap.parse_args()
    for dest, (env, full, quick) in SIZES.items():
        if getattr(args, dest) is None:
            setattr(args, dest, quick if args.quick else env_int(env, full))
    tool = str(pathlib.Path(args.build_dir, "bench", "cold_start_bench").resolve())
    base = pathlib.Path(tempfile.mkdtemp(prefix="cold-start-", dir=args.work_dir))
    try:
        plain_killed, plain = build(tool, base, "plain", args.records, 0, 8, "flat")
        _, hnsw = build(tool, base, "hnsw", args.vector_records, 384, 1, "hnsw")
        _, vectors = build(tool, base, "vectors", args.rss_vector_records, 384, 1, "flat")

        rounds = args.rounds
        print(f"cores {os.cpu_count()}, rounds {rounds} (medians)")
        run(tool, "readall", plain)  # page cache warm for both sides
        read_ms = median_of(rounds, lambda: run(tool, "readall", plain), "read_ms")
        opens = [run(tool, "open", plain, "flat", 0) for _ in range(rounds)]
        open_ms = statistics.median(o["open_ms"] for o in opens)
        rss = statistics.median(o["rss_growth_bytes"] for o in opens)
        run(tool, "readall", plain_killed)
        kill_read_ms = median_of(rounds, lambda: run(tool, "readall", plain_killed), "read_ms")
        kill_open_ms = median_of(rounds, lambda: run(tool, "open", plain_killed, "flat", 0),
                                 "open_ms")
        print(f"plain store, {args.records} records: open {open_ms:.1f} ms, read every file "
              f"{read_ms:.1f} ms; after kill: open {kill_open_ms:.1f} ms, read every file "
              f"{kill_read_ms:.1f} ms; peak RSS growth {rss / 1e6:.1f} MB "
              f"({rss / args.records:.0f} B per record)")

        vector_bytes = args.rss_vector_records * 384 * 4
        vec_rss = {}
        for index in ("flat", "hnsw"):
            vec_rss[index] = median_of(rounds, lambda: run(tool, "open", vectors, index, 0),
                                       "rss_growth_bytes")
        print(f"vectors store, {args.rss_vector_records} records: peak RSS growth flat "
              f"{vec_rss['flat'] / 1e6:.1f} MB, hnsw {vec_rss['hnsw'] / 1e6:.1f} MB; "
              f"vectors {vector_bytes / 1e6:.1f} MB")

        recalls = [run(tool, "open", hnsw, "hnsw", args.queries) for _ in range(rounds)]
        first = statistics.median(r["first_recall_ms"] for r in recalls)
        warm = statistics.median(r["warm_recall_ms"] for r in recalls)
        tagged = statistics.median(r["tag_recall_ms"] for r in recalls)
        untagged = statistics.median(r["untagged_recall_ms"] for r in recalls)
        print(f"hnsw store, {args.vector_records} records: open "
              f"{statistics.median(r['open_ms'] for r in recalls):.1f} ms, first recall "
              f"{first:.2f} ms, warm {warm:.3f} ms; tag-filtered {tagged:.3f} ms, unfiltered "
              f"{untagged:.3f} ms")

        target("open_1m_vs_read_all_files", open_ms / read_ms, "<=", 10)
        target("open_after_kill_1m_vs_read_all_files", kill_open_ms / kill_read_ms, "<=", 15)
        target("rss_per_record_1m", rss / args.records, "<=", 300)
        target("rss_with_vectors_vs_vector_bytes", max(vec_rss.values()) / vector_bytes, "<=",
               1.5)
        target("first_recall_hnsw_100k_vs_warm", first / warm, "<=", 20)
        target("tag_filtered_recall_vs_unfiltered_100k", tagged / untagged, "<=", 2)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
