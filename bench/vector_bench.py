#!/usr/bin/env python3
"""Vector search against the PyPI hnswlib package and numpy, in one run.

    python bench/vector_bench.py [--build-dir build] [--count 100000]
                                 [--dim 384] [--queries 500] [--threads 2]
                                 [--rounds 3]

Data: --count normalized --dim vectors drawn around 200 cluster centres
(clustered like real embeddings, not uniform noise), and --queries more from
the same distribution; seeded. All of them sit in one hour bucket.

  ours hnsw     TimeBucketedHnsw build (oneTBB limited to --threads) and
                single-thread queries/s, k=10; recall@10 against our exact
                brute force
  hnswlib       Index('ip'), M=32, ef_construction=100, ef=100: add_items
                with num_threads=--threads, knn_query(k=10, num_threads=1)
  ours flat     VectorIndex brute-force search (exact cosine, top 10) per query
  numpy         data @ query per query, threadpoolctl limit 1, in a child
                process without OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE

Medians of --rounds rounds. Ends with the goal lines.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

M, EF_CONSTRUCTION, EF = 32, 100, 100


def make_data(count, queries, dim, seed=42):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((200, dim)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)

    def draw(n):
        x = centres[rng.integers(0, len(centres), n)]
        x = x + rng.standard_normal((n, dim)).astype(np.float32) * (1.05 / np.sqrt(dim))
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)

    return draw(count), draw(queries)


def run_ours(build_dir, base_path, query_path, dim, threads, rounds):
    exe = pathlib.Path(build_dir) / "bench" / "vector_bench"
    out = subprocess.run([str(exe), base_path, query_path, str(dim), str(threads), str(rounds)],
                         check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, value = line.split()
        values.setdefault(key, []).append(float(value))
    return values


def run_hnswlib(base, queries, truth, threads, rounds):
    import hnswlib

    builds, qps, recalls = [], [], []
    for r in range(rounds):
        idx = hnswlib.Index(space="ip", dim=base.shape[1])
        idx.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION,
                       random_seed=r + 1)
        t = time.perf_counter()
        idx.add_items(base, np.arange(len(base)), num_threads=threads)
        builds.append(time.perf_counter() - t)
        idx.set_ef(EF)
        t = time.perf_counter()
        labels, _ = idx.knn_query(queries, k=10, num_threads=1)
        qps.append(len(queries) / (time.perf_counter() - t))
        recalls.append(np.mean([len(set(labels[i]) & truth[i]) / 10 for i in range(len(queries))]))
    return builds, qps, recalls


NUMPY_CHILD = """
import sys, time, numpy as np
from threadpoolctl import threadpool_limits
base = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, int(sys.argv[3]))
queries = np.fromfile(sys.argv[2], dtype=np.float32).reshape(-1, int(sys.argv[3]))
with threadpool_limits(limits=1):
    for _ in range(int(sys.argv[4])):
        t = time.perf_counter()
        for q in queries:
            s = base @ q
        print((time.perf_counter() - t) / len(queries))
"""


def run_numpy(base_path, query_path, dim, rounds):
    env = dict(os.environ)
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    out = subprocess.run([sys.executable, "-c", NUMPY_CHILD, base_path, query_path, str(dim),
                          str(rounds)], env=env, check=True, capture_output=True, text=True)
    return [float(x) for x in out.stdout.split()]


def goal(name, ratio, op, target):
    met = ratio >= target if op == ">=" else ratio <= target
    print(f"target {name}: ratio {ratio:.3f} (goal {op} {target}) {'met' if met else 'missed'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build-dir", default=os.environ.get("VEXL_BUILD_DIR", "build"))
    ap.add_argument("--count", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()

    base, queries = make_data(a.count, a.queries, a.dim)
    with tempfile.TemporaryDirectory() as tmp:
        base_path, query_path = f"{tmp}/base.f32", f"{tmp}/queries.f32"
        base.tofile(base_path)
        queries.tofile(query_path)
        ours = run_ours(a.build_dir, base_path, query_path, a.dim, a.threads, a.rounds)
        numpy_s = run_numpy(base_path, query_path, a.dim, a.rounds)
    # Ground truth for hnswlib's recall: exact top 10 by dot product.
    scores = queries @ base.T
    truth = [set(np.argpartition(-row, 10)[:10].tolist()) for row in scores]
    hl_build, hl_qps, hl_recall = run_hnswlib(base, queries, truth, a.threads, a.rounds)

    med = statistics.median
    print(f"data: {a.count} x {a.dim} clustered unit vectors, {a.queries} queries, "
          f"threads {a.threads}, avx2 {int(ours['avx2'][0])}, medians of {a.rounds}")
    print(f"{'':24}{'build s':>10}{'queries/s':>12}{'recall@10':>11}")
    print(f"{'ours TimeBucketedHnsw':24}{med(ours['hnsw_build_s']):10.3f}"
          f"{med(ours['hnsw_qps']):12.0f}{med(ours['hnsw_recall10']):11.4f}")
    print(f"{'hnswlib (PyPI)':24}{med(hl_build):10.3f}{med(hl_qps):12.0f}{med(hl_recall):11.4f}")
    print(f"brute force per query: ours {med(ours['flat_s_per_query']) * 1e3:.3f} ms "
          f"(exact cosine, top 10), numpy {med(numpy_s) * 1e3:.3f} ms (matrix @ query)")
    print(f"write-then-search on the built bucket: {ours['write_then_search_s'][0] * 1e3:.2f} ms "
          f"per insert+search (graph extended in the background); a full rebuild per search "
          f"would cost "
          f"{med(ours['hnsw_build_s']) * 1e3:.0f} ms; misses {len(ours.get('write_then_search_miss', []))}")
    goal("hnsw_recall_at_10", med(ours["hnsw_recall10"]), ">=", 0.95)
    goal("hnsw_queries_per_s_vs_hnswlib", med(ours["hnsw_qps"]) / med(hl_qps), ">=", 0.9)
    goal("hnsw_build_time_vs_hnswlib", med(ours["hnsw_build_s"]) / med(hl_build), "<=", 1.1)
    goal("brute_force_time_vs_numpy", med(ours["flat_s_per_query"]) / med(numpy_s), "<=", 1.5)


if __name__ == "__main__":
    main()
