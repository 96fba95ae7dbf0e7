#!/usr/bin/env python3
"""Recall quality and latency, in one run.

    python bench/recall_bench.py [--build-dir build] [--counts 10000,100000]
                                 [--queries 100] [--skip-latency]

Quality: the labelled set of bench/recall_quality_set.py (220 agent
memories, 50 paraphrase queries) written through the engine with the local
all-MiniLM-L6-v2 embedder; hit rate at 5 of engine recall, next to
brute-force cosine in numpy over the same stored embeddings; then the same
set with the no-op embedder, where recall falls back to lexical matching.

Latency: recall over COUNT records of one tenant (clustered 384-d vectors),
flat and HNSW, no writes between the measured queries; the first query
(which builds the HNSW graphs) is reported on its own.

Goals (our own; the requirements name none): engine recall hit@5 at least
0.95 of brute-force cosine hit@5, and HNSW recall at the largest count no
slower at p50 than flat (vector path, pinned completion off).
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from recall_quality_set import dataset  # noqa: E402


def run_quality(tool, embedder, memories, queries):
    with tempfile.TemporaryDirectory() as d:
        src, dst = pathlib.Path(d, "in.json"), pathlib.Path(d, "out.json")
        src.write_text(json.dumps({"memories": memories, "queries": [q for q, _ in queries]}))
        subprocess.run([tool, "quality", embedder, str(src), str(dst)], check=True)
        return json.loads(dst.read_text())


def hit_rate(ranked, queries, k=5):
    return sum(t in r[:k] for r, (_, t) in zip(ranked, queries)) / len(queries)


def brute_force(out):
    m = np.array(out["memory_vectors"], dtype=np.float32)
    q = np.array(out["query_vectors"], dtype=np.float32)
    m /= np.linalg.norm(m, axis=1, keepdims=True)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    return [list(np.argsort(-(m @ v), kind="stable")[:5]) for v in q]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--counts", default="10000,100000")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--skip-latency", action="store_true")
    args = ap.parse_args()
    tool = str(pathlib.Path(args.build_dir, "bench", "recall_bench"))
    memories, queries = dataset()
    print(f"quality set: {len(memories)} memories, {len(queries)} paraphrase queries")

    local = run_quality(tool, "local", memories, queries)
    ours, brute = hit_rate(local["hits"], queries), hit_rate(brute_force(local), queries)
    print(f"local embedder  recall hit@5 {ours:.3f}   numpy brute-force cosine hit@5 {brute:.3f}")
    noop = run_quality(tool, "noop", memories, queries)
    print(f"no-op embedder  recall hit@5 {hit_rate(noop['hits'], queries):.3f} (lexical fallback)")
    goals = [("recall_vs_bruteforce_hit5", ours / brute if brute else 0.0, ">=", 0.95)]

    if not args.skip_latency:
        p50 = {}
        for count in [int(c) for c in args.counts.split(",")]:
            for strategy in ("flat", "hnsw"):
                out = subprocess.run([tool, "latency", str(count), strategy, str(args.queries)],
                                     check=True, capture_output=True, text=True).stdout
                lines = dict(line.split(" ", 1) for line in out.strip().splitlines())
                print(f"latency {strategy:4s} n={count:>6}: first query {lines['first_ms'].strip()} ms;"
                      f" vector {lines['vector'].strip()}; with pinned scan {lines['pinned'].strip()}")
                p50[(count, strategy)] = float(lines["vector"].split()[1])
        top = max(c for c, _ in p50)
        goals.append(("hnsw_vs_flat_p50_at_%d" % top, p50[(top, "hnsw")] / p50[(top, "flat")], "<=", 1.0))

    for name, ratio, op, goal in goals:
        met = ratio >= goal if op == ">=" else ratio <= goal
        print(f"target {name}: ratio {ratio:.3f} (goal {op} {goal}) {'met' if met else 'missed'}")


if __name__ == "__main__":
    main()
