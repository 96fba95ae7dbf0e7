"""Hit rate at 5 of VexlStore.recall from Python on the labelled recall set.

The 220 agent memories of bench/recall_quality_set.py are written through
VexlStore.write (the real local embedder embeds them on write), then each of
the 50 paraphrase queries is recalled with top_k 5; a query hits when its
target memory is among the first five results. Printed with the store's
flat and HNSW strategies, and with the embedder off (lexical fallback).

    .venv/bin/python bench/python_recall_quality.py
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from recall_quality_set import dataset  # noqa: E402

import vexl_store  # noqa: E402


def hit_rate(hnsw, embedding):
    memories, queries = dataset()
    with tempfile.TemporaryDirectory() as d:
        store = vexl_store.VexlStore(d, hnsw=hnsw, embedding=embedding)
        ids = [store.write(tenant_id="agent", payload=json.dumps({"text": m})) for m in memories]
        hits = 0
        for text, target in queries:
            got = [h["event_id"] for h in store.recall(text, "agent", top_k=5, budget_tokens=100_000)][:5]
            hits += ids[target] in got
        return hits / len(queries)


def main():
    rates = {
        "flat": hit_rate(False, None),
        "hnsw": hit_rate(True, None),
        "lexical": hit_rate(False, "none"),
    }
    for name, rate in rates.items():
        print(f"recall hit@5 {name:>8}: {rate:.3f}")
    print(f"target python_recall_hit5: ratio {rates['flat']:.3f} (goal >= 0.9) "
          f"{'met' if rates['flat'] >= 0.9 else 'missed'}")


if __name__ == "__main__":
    main()
