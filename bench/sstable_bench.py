#!/usr/bin/env python3
"""Table write and open throughput: our row and columnar SSTables against
pyarrow writing and reading the same nine columns, in the same run.

    python bench/sstable_bench.py [--build-dir build] [--count 100000]
                                  [--distinct 2000] [--rounds 3]

Records come from record_codec.py's generator (all 35 fields, payloads of
about 200 B to 20 KB, embeddings on most records). Generating 100,000 of
them in Python would take minutes, so --distinct base records are made and
each of the --count records is one of them with a fresh event id and fresh
times; copies of one base record lie megabytes apart in a table, far beyond
LZ4's 64 KB window, so they do not flatter the compression. Our encoder
rewrites them in canonical form, and both sides work on that text:

  ours row   write   SstWriter::write (JSON, LZ4, CRC, atomic_write with flushes)
  ours row   open    SstReader::open (read, CRC, LZ4, parse every record, summary)
  ours pax   write / open   the same for the columnar table
  pyarrow    write   nine arrays from Python lists, IPC stream to a file, fsync
  pyarrow    read    the file's IPC stream into a Table (no per-record work)
  pyarrow    read + json.loads   the read plus json.loads of every record_json,
                                 the work that matches materialising records

MB/s counts the records' compact JSON bytes for every row.
"""

import argparse
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.ipc

from record_codec import record, uuid_text

# The goals are our own. Each target compares equal work: our
# write encodes every record as JSON, builds the table and makes it durable,
# so it is set against pyarrow writing the same columns after json.dumps of
# every record; our open parses every record, so it is set against pyarrow's
# read followed by json.loads of every record_json cell. Plain pyarrow write
# and read (no JSON at all) are printed for reference only.
GOALS = [
    ("row_write_vs_json_dumps_pyarrow_write", "row", "write_s", "pa_dumps_write", 1.0),
    ("row_open_vs_pyarrow_read_json_loads", "row", "open_s", "pa_read_loads", 1.0),
    ("pax_write_vs_json_dumps_pyarrow_write", "pax", "write_s", "pa_dumps_write", 1.0),
    ("pax_open_vs_pyarrow_read_json_loads", "pax", "open_s", "pa_read_loads", 1.0),
]

SCHEMA = pa.schema([
    pa.field("event_id", pa.utf8(), nullable=False),
    pa.field("tenant_id", pa.utf8(), nullable=False),
    pa.field("write_ts", pa.uint64(), nullable=False),
    pa.field("timestamp", pa.uint64(), nullable=False),
    pa.field("mem_type", pa.utf8(), nullable=False),
    pa.field("scope", pa.utf8(), nullable=False),
    pa.field("pack_id", pa.utf8(), nullable=True),
    pa.field("importance", pa.float64(), nullable=False),
    pa.field("record_json", pa.utf8(), nullable=False),
])


def best(rounds, fn):
    out = float("inf")
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            start = time.perf_counter()
            fn()
            out = min(out, time.perf_counter() - start)
    finally:
        if gc_was_on:
            gc.enable()
    return out


def packed(t):
    return t["wall_ms"] << 16 | t["logical"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--count", type=int, default=100_000)
    ap.add_argument("--distinct", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=20240612)
    args = ap.parse_args()
    if args.count < 1 or args.distinct < 1 or args.rounds < 1:
        ap.error("--count, --distinct and --rounds must be positive")
    binary = os.path.join(args.build_dir, "bench", "sstable_bench")
    if not os.access(binary, os.X_OK):
        print("sstable_bench: %s not found; build it first:\n  cmake -S . -B %s -G Ninja && "
              "ninja -C %s sstable_bench" % (binary, args.build_dir, args.build_dir),
              file=sys.stderr)
        return 1

    rng = random.Random(args.seed)
    base_ms = 1_718_000_000_000
    print("sstable_bench: generating %d records ..." % args.count, file=sys.stderr)
    bases = [record(rng, i, base_ms) for i in range(min(args.distinct, args.count))]
    with tempfile.TemporaryDirectory(prefix="sstable_bench_") as tmp:
        raw = os.path.join(tmp, "raw.jsonl")
        canon = os.path.join(tmp, "canonical.jsonl")
        with open(raw, "w", encoding="utf-8") as f:
            for i in range(args.count):
                d = dict(bases[i % len(bases)])
                wall = base_ms + i * 37
                d["event_id"] = uuid_text(rng)
                d["timestamp"] = {"wall_ms": wall, "logical": i % 4}
                d["write_ts"] = {"wall_ms": wall + 1, "logical": i % 3}
                d["commit_ts"] = {"wall_ms": wall + 2, "logical": 0}
                f.write(json.dumps(d, ensure_ascii=False, separators=(",", ":")))
                f.write("\n")
        if subprocess.run([binary, raw, "--canonicalize", canon]).returncode != 0:
            return 1
        with open(canon, encoding="utf-8") as f:
            lines = [ln.rstrip("\n") for ln in f if ln.strip()]
        del bases

        print("sstable_bench: timing ours ...", file=sys.stderr)
        proc = subprocess.run([binary, canon, "--dir", tmp, "--rounds", str(args.rounds)],
                              stdout=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            return 1
        ours = json.loads(proc.stdout.strip().splitlines()[-1])
        nbytes = sum(len(ln.encode("utf-8")) for ln in lines)
        if ours["records"] != len(lines) or ours["bytes"] != nbytes:
            print("sstable_bench: the C++ bench saw other records", file=sys.stderr)
            return 1

        print("sstable_bench: timing pyarrow ...", file=sys.stderr)
        cols = {name: [] for name in SCHEMA.names}
        dicts = []
        for ln in lines:
            d = json.loads(ln)
            dicts.append(d)
            cols["event_id"].append(d["event_id"])
            cols["tenant_id"].append(d["tenant_id"])
            cols["write_ts"].append(packed(d["write_ts"]))
            cols["timestamp"].append(packed(d["timestamp"]))
            cols["mem_type"].append(d["mem_type"])
            cols["scope"].append(d["scope"])
            cols["pack_id"].append(d["pack_id"])
            cols["importance"].append(d["importance"])
            cols["record_json"].append(ln)
        pa_path = os.path.join(tmp, "pyarrow.arrows")

        def pa_write(record_json=None):
            arrays = [pa.array(record_json if (record_json is not None and f.name == "record_json")
                               else cols[f.name], type=f.type) for f in SCHEMA]
            batch = pa.record_batch(arrays, schema=SCHEMA)
            with pa.OSFile(pa_path, "wb") as sink:
                with pa.ipc.new_stream(sink, SCHEMA) as w:
                    w.write_batch(batch)
            fd = os.open(pa_path, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        def pa_dumps_write():
            dumps = json.dumps
            pa_write([dumps(d, ensure_ascii=False, separators=(",", ":")) for d in dicts])

        def pa_read():
            with pa.OSFile(pa_path, "rb") as src:
                t = pa.ipc.open_stream(src).read_all()
            assert t.num_rows == len(lines)
            return t

        def pa_read_loads():
            t = pa_read()
            loads = json.loads
            recs = [loads(s) for s in t.column("record_json").to_pylist()]
            assert len(recs) == len(lines)

        theirs = {"pa_write": best(args.rounds, pa_write), "pa_read": best(args.rounds, pa_read),
                  "pa_dumps_write": best(args.rounds, pa_dumps_write),
                  "pa_read_loads": best(args.rounds, pa_read_loads)}
        del dicts
        pa_bytes = os.path.getsize(pa_path)

    n, mb = len(lines), nbytes / 1e6
    sizes = sorted(len(ln.encode("utf-8")) for ln in lines)
    print("records: %d  JSON bytes: %d  (record size min %d / median %d / max %d)  rounds: %d"
          % (n, nbytes, sizes[0], sizes[len(sizes) // 2], sizes[-1], args.rounds))
    print("file bytes: row %d  pax %d  pyarrow %d"
          % (ours["row"]["file_bytes"], ours["pax"]["file_bytes"], pa_bytes))
    print("%-32s %10s %12s %10s" % ("", "s", "records/s", "MB/s"))
    rows = [("ours row write", ours["row"]["write_s"]), ("ours row open", ours["row"]["open_s"]),
            ("ours pax write", ours["pax"]["write_s"]), ("ours pax open", ours["pax"]["open_s"]),
            ("pyarrow write", theirs["pa_write"]), ("pyarrow read", theirs["pa_read"]),
            ("json.dumps + pyarrow write", theirs["pa_dumps_write"]),
            ("pyarrow read + json.loads", theirs["pa_read_loads"])]
    for name, s in rows:
        print("%-32s %10.3f %12.0f %10.1f" % (name, s, n / s, mb / s))
    for name, fmt, ours_key, theirs_key, goal in GOALS:
        ratio = theirs[theirs_key] / ours[fmt][ours_key]
        print("target %s: ratio %.2f (goal >= %g) %s"
              % (name, ratio, goal, "met" if ratio >= goal else "missed"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
