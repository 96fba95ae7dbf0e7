"""Recall's score components, query words and token overlap against an
independent numpy float32 reference (every step rounded to float32, in the
order the scores are defined), through tools/recall_tool.cc."""

import json
import math
import random
import subprocess

import numpy as np
import regex

from conftest import tool_path

F = np.float32
DAY = 86_400_000
NOW = 1_700_000_000_000
WORD = regex.compile(r"[\p{Alphabetic}\p{N}]+")


def words(text, min_bytes):
    return sorted({w.lower() for w in WORD.findall(text) if len(w.encode()) >= min_bytes})


def clamp(x):
    x = F(x)
    if not x > 0:
        return F(0)
    return min(x, F(1))


def share(found, total):
    return F(0) if total == 0 else F(found) / F(total)


def recency(wall_ms, now):
    age = float(max(0, now - wall_ms))
    return min(F(math.exp(-math.log(2) * age / 86400000.0)), F(1))


def compact_json(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def reference(case):
    rec, qw = case["record"], words(case["query"], 3)
    tags = [t.lower() for t in rec["tags"]]
    tag = share(sum(any(w in t for t in tags) for w in qw), len(qw))
    hay = compact_json(rec["payload"]).lower() + "".join(" " + t for t in tags)
    lex = min(share(sum(w in hay for w in qw), len(qw)), F(1))
    rcy = recency(rec["wall_ms"], case["now_ms"])
    imp = clamp(rec["importance"])
    vector = [F(0.40) * clamp(case["similarity"]), F(0.20) * rcy, F(0), F(0.15) * imp,
              F(0.10) * min(tag, F(1))]
    lexical = [F(0), F(0.25) * rcy, F(0), F(0.15) * imp, F(0.60) * lex]
    total = lambda c: (((c[0] + c[1]) + c[2]) + c[3]) + c[4]
    hint = rec["importance_hint"]
    pinned = F(hint) * F(0.15) + F(1) if hint is not None and hint >= 0.95 else None
    a, b = words(case["query"], 2), set(words(case["other"], 2))
    overlap = share(sum(w in b for w in a), len(a))
    return {"words": qw, "tokens": a, "vector": vector, "vector_total": total(vector),
            "lexical": lexical, "lexical_total": total(lexical), "pinned": pinned,
            "overlap": overlap}


VOCAB = ["deploy", "Rollback", "DATABASE", "cat", "concatenate", "ok", "up", "a1", "B2",
         "Ünïcode", "straße", "ΟΔΟΣ", "日本語", "İstanbul", "x", "v12", "2024", "naïve"]


def make_cases(n=300, seed=7):
    rng = random.Random(seed)
    pick = lambda k: " ".join(rng.choice(VOCAB) for _ in range(k))
    cases = []
    for i in range(n):
        cases.append({
            "now_ms": NOW,
            "query": pick(rng.randint(0, 5)) + rng.choice(["", "-", ", ", "!"]) + pick(rng.randint(0, 2)),
            "similarity": rng.choice([0.0, 1.0, 1.5, -0.2, rng.random()]),
            "other": pick(rng.randint(0, 6)),
            "record": {
                "payload": {"text": pick(rng.randint(0, 6)), "n": rng.randint(0, 99)},
                "tags": [pick(1) for _ in range(rng.randint(0, 3))],
                "importance": rng.choice([-1.0, 0.0, 0.5, 1.0, 3.0, rng.random()]),
                "importance_hint": rng.choice([None, 0.95, 0.9499, 1.0, rng.random()]),
                "wall_ms": NOW - rng.choice([0, DAY, 3 * DAY, rng.randint(0, 30 * DAY), -DAY]),
            },
        })
    return cases


def bits(x):
    return int(np.array([x], dtype=np.float32).view(np.uint32)[0])


def test_scores_words_and_overlap_match_the_float32_reference():
    cases = make_cases()
    lines = "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in cases)
    out = subprocess.run([str(tool_path("vexl_recall_tool"))], input=lines.encode(),
                         capture_output=True, check=True).stdout.decode().splitlines()
    assert len(out) == len(cases)
    for case, line in zip(cases, out):
        got, want = json.loads(line), reference(case)
        assert got["words"] == want["words"], case
        assert got["tokens"] == want["tokens"], case
        for key in ("vector", "lexical"):
            assert got[key] == [bits(x) for x in want[key]], (key, case)
            assert got[key + "_total"] == bits(want[key + "_total"]), (key, case)
        assert got["pinned"] == (None if want["pinned"] is None else bits(want["pinned"])), case
        assert got["overlap"] == bits(want["overlap"]), case
