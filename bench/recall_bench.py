#!/usr/bin/env python3
"""Recall quality, latency and throughput, in one run.

    python bench/recall_bench.py [--build-dir build] [--counts 10000,100000]
                                 [--queries 100] [--skip-latency]
                                 [--thread-count 100000] [--thread-queries 100]
                                 [--embed-seconds 3] [--skip-throughput]
                                 [--tag-count 100000] [--tag-queries 400] [--skip-tags]

Quality: the labelled set of bench/recall_quality_set.py (220 agent
memories, 50 paraphrase queries) written through the engine with the local
all-MiniLM-L6-v2 embedder; hit rate at 5 of engine recall, next to
brute-force cosine in numpy over the same stored embeddings; then the same
set with the no-op embedder, where recall falls back to lexical matching.

Latency: recall over COUNT records of one tenant (clustered 384-d vectors),
flat and HNSW, no writes between the measured queries; the first query
(which builds the HNSW graphs) is reported on its own.

Throughput: recalls per second from 1 and from 8 threads at once over
--thread-count records (HNSW, graphs built), the local embedder embedding
every query (distinct texts of 16 tokens, no embedding cache); and the
process's CPU time against wall-clock time while one thread embeds short
texts (16 tokens) one after another.

Tag filter: recall over --tag-count records of one tenant in tables (a
fifth tagged "hot", random unit vectors, HNSW graphs built), with the tag
filter ["hot"] and without, in turn (top 10, a budget of 4,096 tokens);
the medians of --tag-queries each.

Goals (our own; the requirements name none): engine recall hit@5 at least
0.95 of brute-force cosine hit@5, and HNSW recall at the largest count no
slower at p50 than flat (vector path, pinned completion off); the first
HNSW recall at 10,000 records (its graph not yet built) at most 20 times a
warm one; 8 recalling threads at least 4 times the throughput of one; at
most 1.5 cores busy while one thread embeds short texts; the tag-filtered
recall at 100,000 records at most twice the unfiltered one. The core count
is printed above the target lines.
"""

import argparse
import json
import os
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


def run(tool, *args):
    out = subprocess.run([tool, *map(str, args)], check=True, capture_output=True, text=True)
    return out.stdout


def latency(tool, count, strategy, queries):
    """{'first_ms': x, 'vector': (p50, p95), 'pinned': (p50, p95)} of one run."""
    lines = dict(line.split(" ", 1) for line in run(tool, "latency", count, strategy,
                                                    queries).strip().splitlines())
    def p50_p95(text):
        f = text.split()
        return float(f[1]), float(f[3])
    return {"first_ms": float(lines["first_ms"]), "vector": p50_p95(lines["vector"]),
            "pinned": p50_p95(lines["pinned"])}


def print_targets(goals):
    """One line per (name, ratio, op, goal), after the machine's core count."""
    print(f"cores: {os.cpu_count()}")
    for name, ratio, op, goal in goals:
        met = ratio >= goal if op == ">=" else ratio <= goal
        print(f"target {name}: ratio {ratio:.3f} (goal {op} {goal}) {'met' if met else 'missed'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--counts", default="10000,100000")
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--skip-latency", action="store_true")
    ap.add_argument("--thread-count", type=int, default=100000)
    ap.add_argument("--thread-queries", type=int, default=100)
    ap.add_argument("--embed-seconds", type=float, default=3.0)
    ap.add_argument("--skip-throughput", action="store_true")
    ap.add_argument("--tag-count", type=int, default=100000)
    ap.add_argument("--tag-queries", type=int, default=400)
    ap.add_argument("--skip-tags", action="store_true")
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
        runs = {}
        for count in [int(c) for c in args.counts.split(",")]:
            for strategy in ("flat", "hnsw"):
                r = runs[(count, strategy)] = latency(tool, count, strategy, args.queries)
                print(f"latency {strategy:4s} n={count:>6}: first query {r['first_ms']:.3f} ms;"
                      f" vector p50_ms {r['vector'][0]:.3f} p95_ms {r['vector'][1]:.3f};"
                      f" with pinned scan p50_ms {r['pinned'][0]:.3f} p95_ms {r['pinned'][1]:.3f}")
        top = max(c for c, _ in runs)
        goals.append(("hnsw_vs_flat_p50_at_%d" % top,
                      runs[(top, "hnsw")]["vector"][0] / runs[(top, "flat")]["vector"][0], "<=", 1.0))
        # The first recall of a bucket below the old background-build size
        # (16,384): it must not wait for the graph.
        first = runs.get((10000, "hnsw")) or latency(tool, 10000, "hnsw", args.queries)
        goals.append(("first_recall_hnsw_10k_vs_warm", first["first_ms"] / first["vector"][0],
                      "<=", 20))

    if not args.skip_throughput:
        qps = {}
        for line in run(tool, "threads", args.thread_count, args.thread_queries, 1, 8).splitlines():
            _, n, _, x, _, cpu = line.split()
            qps[int(n)] = float(x)
            print(f"recall with the local embedder, n={args.thread_count}, {n} thread(s): "
                  f"{float(x):.1f}/s, {float(cpu):.2f} ms of process CPU each")
        goals.append(("recall_threads_8_vs_1_hnsw", qps[8] / qps[1], ">=", 4))
        f = run(tool, "embedcpu", args.embed_seconds).split()
        calls, wall, cpu = int(f[1]), float(f[3]), float(f[5])
        print(f"short texts on one thread: {calls} embedded in {wall:.0f} ms,"
              f" {cpu:.0f} ms of process CPU ({wall / calls:.3f} ms each)")
        goals.append(("embed_short_cpu_vs_wall", cpu / wall, "<=", 1.5))

    if not args.skip_tags:
        f = run(tool, "tagged", args.tag_count, args.tag_queries).split()
        tagged, untagged = float(f[1]), float(f[3])
        print(f"recall at n={args.tag_count}, filtered on a tag a fifth carry: p50_ms"
              f" {tagged:.3f} (process CPU {float(f[5]):.3f} ms); unfiltered p50_ms"
              f" {untagged:.3f} (process CPU {float(f[7]):.3f} ms)")
        goals.append(("tag_filtered_recall_vs_unfiltered_100k", tagged / untagged, "<=", 2))

    print_targets(goals)


if __name__ == "__main__":
    main()
