"""Recall latency from Python at scale, next to Chroma's query, in one run.

--count agent memories (default 100,000) are embedded once with
sentence-transformers all-MiniLM-L6-v2 (cached in --cache), written in the
export's records.json form with their vectors and loaded through
VexlStore.import_memory, with the flat and the HNSW strategy. Chroma
(PersistentClient, no embedding function) gets the same vectors. Then
--queries paraphrase-style queries are run one at a time:

- vexl: VexlStore.recall(query, tenant, top_k=10) — embeds the query itself;
- chroma: collection.query(query_embeddings=[v], n_results=10) with v from
  sentence-transformers, whose encode time is reported separately.

Printed: p50/p99 per side, the time vexl spends embedding a query (recall on
an empty tenant, which embeds and finds nothing), the first HNSW query (an
exact scan, the graph's build started in the background) separately, and

    target recall_p50_vs_chroma: ratio <x> (goal <= 1) met|missed

where the ratio is vexl's recall p50 (query embedding included) over
Chroma's query p50 plus the median query-encode time (the embedding a Chroma
caller must compute).

    .venv/bin/python bench/python_recall_latency.py [--count 100000] [--queries 200]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import uuid

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import reference as ref  # noqa: E402

SUBJECTS = ["checkout service", "billing database", "search cluster", "auth gateway", "image resizer",
            "reporting job", "mobile app", "payment provider", "feature flag service", "CDN edge"]
EVENTS = ["failed after a deploy", "ran out of disk space", "had elevated latency", "was rolled back",
          "timed out calling a dependency", "was scaled up", "lost a replica", "got a config change",
          "raised an alert", "recovered on its own"]
DETAILS = ["during the night shift", "for customer {n}", "in region eu-{n}", "after release 4.{n}",
           "while on-call was {name}", "with error code E{n}", "before the weekly review"]
NAMES = ["alice", "bob", "carol", "dan", "erin", "frank"]


def texts(count, seed=5):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        d = rng.choice(DETAILS).format(n=rng.randint(1, 999), name=rng.choice(NAMES))
        out.append(f"The {rng.choice(SUBJECTS)} {rng.choice(EVENTS)} {d} (note {i}).")
    return out


def queries(count, seed=9):
    rng = random.Random(seed)
    return [f"what happened when the {rng.choice(SUBJECTS)} {rng.choice(EVENTS).split(' ', 1)[1]}?"
            for _ in range(count)]


def embed_all(model, items):
    return model.encode(items, batch_size=256, normalize_embeddings=True,
                        convert_to_numpy=True).astype(np.float32)


def write_export(path, items, vectors):
    now = int(time.time() * 1000) - 3_600_000
    records = []
    for i, (t, v) in enumerate(zip(items, vectors)):
        ms = now + i // 50
        stamp = {"wall_ms": ms, "logical": i % 50}
        records.append(ref.base_record(
            event_id=str(uuid.uuid4()), tenant_id="bench", timestamp=stamp, write_ts=stamp,
            commit_ts=stamp, last_accessed=stamp, payload={"text": t},
            embedding=[float(x) for x in v]))
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "records.json"), "w") as f:
        json.dump(records, f)


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def time_each(fn, items):
    out = []
    for it in items:
        t = time.perf_counter()
        fn(it)
        out.append((time.perf_counter() - t) * 1000)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "vexl-bench-vectors"))
    args = ap.parse_args()

    os.environ.setdefault("HF_HUB_OFFLINE", "1")  # the model is in the local cache
    import vexl_store
    from sentence_transformers import SentenceTransformer

    model = SentenceTransformer("sentence-transformers/all-MiniLM-L6-v2", device="cpu")
    items, qs = texts(args.count), queries(args.queries)
    os.makedirs(args.cache, exist_ok=True)
    cached = os.path.join(args.cache, f"minilm-{args.count}.npy")
    if os.path.exists(cached):
        vectors = np.load(cached)
    else:
        t = time.perf_counter()
        vectors = embed_all(model, items)
        np.save(cached, vectors)
        print(f"embedded {args.count} memories in {time.perf_counter() - t:.1f} s (cached)")
    qvecs = embed_all(model, qs)
    encode = time_each(lambda q: model.encode([q], normalize_embeddings=True), qs)
    print(f"cores: {os.cpu_count()}  memories: {args.count}  queries: {args.queries}")
    print(f"query encode (sentence-transformers): p50 {pct(encode, 50):.2f} ms")

    work = tempfile.mkdtemp(prefix="bench-recall-")
    try:
        export = os.path.join(work, "export")
        write_export(export, items, vectors)
        results = {}
        for hnsw in (False, True):
            name = "hnsw" if hnsw else "flat"
            store = vexl_store.VexlStore(os.path.join(work, name), hnsw=hnsw)
            t = time.perf_counter()
            report = json.loads(store.import_memory(export))
            load_s = time.perf_counter() - t
            embed = time_each(lambda q: store.recall(q, "nobody", top_k=10), qs[:50])
            first = time_each(lambda q: store.recall(q, "bench", top_k=10), qs[:1])[0]
            lat = time_each(lambda q: store.recall(q, "bench", top_k=10), qs)
            results[name] = pct(lat, 50)
            print(f"vexl {name:>4}: imported {report['imported']} in {load_s:.1f} s; first query "
                  f"{first:.1f} ms; recall p50 {pct(lat, 50):.2f} ms p99 {pct(lat, 99):.2f} ms "
                  f"(query embedding p50 {pct(embed, 50):.2f} ms)")
            del store

        import chromadb
        client = chromadb.PersistentClient(path=os.path.join(work, "chroma"))
        coll = client.create_collection("bench", embedding_function=None)
        t = time.perf_counter()
        for lo in range(0, args.count, 5000):
            coll.add(ids=[str(i) for i in range(lo, min(lo + 5000, args.count))],
                     documents=items[lo:lo + 5000], embeddings=vectors[lo:lo + 5000])
        print(f"chroma: loaded in {time.perf_counter() - t:.1f} s")
        lat = time_each(lambda v: coll.query(query_embeddings=[v], n_results=10), list(qvecs))
        chroma = pct(lat, 50)
        print(f"chroma query p50 {chroma:.2f} ms p99 {pct(lat, 99):.2f} ms "
              "(plus the caller's query encode)")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    reference = chroma + pct(encode, 50)
    for name, p50 in results.items():
        ratio = p50 / reference
        print(f"target recall_p50_vs_chroma_{name}: ratio {ratio:.2f} (goal <= 1) "
              f"{'met' if ratio <= 1 else 'missed'}")


if __name__ == "__main__":
    main()
