"""VexlStore summaries, skill detection and cycle archives.

Records are imported with chosen stamps (the export's form, chain hashes from
hashlib); every expected answer comes from a Python re-computation: the
summary payloads and counts, a numpy float32 greedy grouping with index-order
sums, a breadth-first walk over the unscoped causes_of / effects_of and a
replay of the structural checks with hashlib.
"""
import collections
import json
import math
import uuid

import numpy as np
import pytest

from test_module_maintenance import (DAY, HOUR, chain_hash, export_dir, link, now_ms, record,
                                     uuid7)

F32 = np.float32
# Whole UTC days of 2020: far behind any cut-off the store's clock can give.
DAY0 = 18_300 * DAY


def imported(store, tmp_path, records, name="exp"):
    out = json.loads(store.import_memory(export_dir(tmp_path / name, records)))
    assert out["imported"] == len(records)
    return records


def packed(t):
    return (t["wall_ms"] << 16) | t["logical"]


# ================================================================ summaries

def expected_summaries(records, min_records, min_total, gc_name, bucket_ms=DAY, causes=64):
    """(report, {bucket_start: (payload, tags, caused_by)}) for records given in
    the scan's order (newest timestamp first) and a cut-off after all of them."""
    report = {"buckets_processed": 0, "buckets_skipped": 0, "records_summarized": 0,
              "summaries_created": 0}
    if len(records) < min_total:
        return report, {}
    buckets = collections.defaultdict(list)
    for r in records:
        if r["mem_type"] == "summary" or {"skill", "artifact"} & set(r["tags"]):
            continue
        buckets[r["timestamp"]["wall_ms"] // bucket_ms].append(r)
    out = {}
    for number in sorted(buckets):
        members = buckets[number]
        if len(members) < min_records:
            report["buckets_skipped"] += 1
            continue
        counts, first = collections.Counter(), []
        for r in members:
            for t in r["tags"]:
                if t not in counts:
                    first.append(t)
                counts[t] += 1
        tags = sorted(first, key=lambda t: -counts[t])[:5]
        risks = [r["risk_score"] for r in members if r["risk_score"] is not None]
        avg = None
        if risks:
            s = -0.0
            for x in risks:
                s += x
            avg = s / len(risks)
        roots = [r["event_id"] for r in members if not r["caused_by"]][:10]
        decisions = [r["event_id"] for r in members if r["decision"] is not None][:10]
        start = number * bucket_ms
        text = (f"Summary of {len(members)} events from {start} to {start + bucket_ms}. "
                f"Dominant tags: [{', '.join(tags)}]. {len(roots)} root events, "
                f"{len(decisions)} policy decisions.")
        payload = {"summary": {"avg_risk_score": avg, "bucket_end_ms": start + bucket_ms,
                               "bucket_start_ms": start, "causal_roots": roots,
                               "dominant_tags": tags, "event_count": len(members),
                               "gc_strategy": gc_name, "key_decisions": decisions},
                   "text": text}
        out[start] = (payload, ["summary"] + tags, [r["event_id"] for r in members][:causes])
        report["buckets_processed"] += 1
        report["summaries_created"] += 1
        report["records_summarized"] += len(members)
    return report, out


def summary_corpus():
    """Six UTC days of records with stamps chosen around the day edges."""
    rng = np.random.default_rng(7)
    pool = ["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta"]
    recs = []

    def add(at, **over):
        r = record("acme", at, **over)
        recs.append(r)
        return r

    def day(d, n, decisions=0, tagged=True, risky=True):
        base = DAY0 + d * DAY
        for i in range(n):
            tags = [str(t) for t in rng.choice(pool, size=rng.integers(0, 4))] if tagged else []
            causes = [recs[int(rng.integers(len(recs)))]["event_id"]] if recs and i % 3 == 0 else []
            risk = float(rng.random()) if risky and i % 2 == 0 else None
            add(base + 1000 + i * 1000, tags=tags, caused_by=causes, risk_score=risk,
                decision="ALLOW" if i < decisions else None)

    day(0, 23, decisions=12)                          # 12 decisions: 10 listed
    add(DAY0, tags=["alpha"])                         # first ms of day 0
    add(DAY0 + DAY - 1, tags=["beta", "alpha"])       # last ms of day 0
    add(DAY0 + 5, mem_type="summary", tags=["old"])   # an older summary: never summarized
    add(DAY0 + DAY, tags=["x"])                       # first ms of day 1
    day(1, 19)                                        # day 1: exactly 20 records
    add(DAY0 + DAY + 99_000, tags=["skill", "alpha"])  # left out, counted in the total
    add(DAY0 + DAY + 99_001, tags=["artifact"])
    day(2, 19)                                        # one short: skipped
    day(3, 100)                                       # more records than causes allowed
    day(4, 20, tagged=False, risky=False)             # no tags, no risk
    recs.sort(key=lambda r: -r["timestamp"]["wall_ms"])  # the scan's order
    return recs


def check_summaries(store, records, min_records, min_total, gc_name, runs=1):
    report, want = expected_summaries(records, min_records, min_total, gc_name)
    old = {r["event_id"] for r in records}
    got = [s for s in store.get_summaries("acme", limit=1000) if s["event_id"] not in old]
    assert len(got) == runs * len(want)
    seen = collections.Counter()
    for s in got:
        payload = json.loads(s["payload"])
        start = payload["summary"]["bucket_start_ms"]
        w_payload, w_tags, w_causes = want[start]
        assert payload == w_payload
        full = store.get(s["event_id"])
        assert (full["tags"], full["caused_by"], full["mem_type"], full["scope"], full["actor"]) == (
            w_tags, w_causes, "summary", "workspace", "vexl-summarizer")
        seen[start] += 1
    assert set(seen.values()) <= {runs}
    return report


def test_summaries_against_a_recomputation(store, tmp_path):
    recs = imported(store, tmp_path, summary_corpus())
    total = len(recs)
    assert store.summarize("acme", min_total_records=total + 1) == {
        "buckets_processed": 0, "buckets_skipped": 0, "records_summarized": 0,
        "summaries_created": 0}
    # The total counts the excluded records too: with them left out it would
    # fall short of min_total_records.
    got = store.summarize("acme", min_total_records=total)
    report = check_summaries(store, recs, 20, total, "AdditiveOverlay")
    assert got == report and list(got) == list(report)
    assert report == {"buckets_processed": 4, "buckets_skipped": 1, "records_summarized": 165,
                      "summaries_created": 4}
    payloads = {json.loads(s["payload"])["summary"]["bucket_start_ms"]: json.loads(s["payload"])
                for s in store.get_summaries("acme") if s["actor"] == "vexl-summarizer"}
    assert len(payloads[DAY0]["summary"]["key_decisions"]) == 10
    assert payloads[DAY0]["text"].endswith(" 10 policy decisions.")
    assert payloads[DAY0 + 3 * DAY]["summary"]["event_count"] == 100
    assert payloads[DAY0 + 4 * DAY]["summary"]["avg_risk_score"] is None
    assert "Dominant tags: []." in payloads[DAY0 + 4 * DAY]["text"]
    # Additive: a rerun writes a second set and never summarizes summaries.
    assert store.summarize("acme", min_total_records=total) == report
    check_summaries(store, recs, 20, total, "AdditiveOverlay", runs=2)
    assert store.query("acme", limit=10_000).__len__() == total + 8


@pytest.mark.parametrize("word, name", [("additive_overlay", "AdditiveOverlay"),
                                        ("tiered_compaction", "TieredCompaction"),
                                        ("tombstone_archive", "TombstoneArchive")])
def test_each_gc_strategy_writes_its_name_and_deletes_nothing(store, tmp_path, word, name):
    recs = imported(store, tmp_path, [record("acme", DAY0 + i) for i in range(3)][::-1])
    got = store.summarize("acme", min_records=0, min_total_records=0, gc_strategy=word)
    assert got["summaries_created"] == 1
    check_summaries(store, recs, 0, 0, name)
    assert all(store.get(r["event_id"])["deleted_at"] is None for r in recs)


ERROR_CASES = [
    ({"bucket_hours": 0, "min_records": 10_001}, ValueError, "bucket_hours must be 1-8760"),
    ({"bucket_hours": 8761}, ValueError, "bucket_hours must be 1-8760"),
    ({"min_records": 10_001, "summarize_after_hours": 8761}, ValueError,
     "min_records must be <= 10000"),
    ({"summarize_after_hours": 8761, "gc_strategy": "x"}, ValueError,
     "summarize_after_hours must be <= 8760"),
    ({"gc_strategy": "Additive_overlay", "tenant_id": ""}, ValueError,
     "unknown gc_strategy: Additive_overlay"),
    ({"tenant_id": "bad tenant"}, "InvalidTenantIdError", "tenant_id: "),
    ({"bucket_hours": -1}, OverflowError, None),
    ({"min_records": "20"}, TypeError, "argument 'min_records': "),
]


@pytest.mark.parametrize("kwargs, exc, text", ERROR_CASES)
def test_summarize_argument_errors_in_order(vexl, store, tmp_path, kwargs, exc, text):
    imported(store, tmp_path, [record("acme", DAY0 + i) for i in range(3)])
    before = store.stats()["writes_accepted"]
    args = {"tenant_id": "acme", "min_records": 0, "min_total_records": 0, **kwargs}
    exc = getattr(vexl, exc) if isinstance(exc, str) else exc
    with pytest.raises(exc) as e:
        store.summarize(**args)
    if text:
        assert str(e.value).startswith(text)
        if exc is ValueError:
            assert str(e.value) == text
    assert store.stats()["writes_accepted"] == before and store.get_summaries("acme") == []


def test_summary_refused_by_a_tenant_policy(store, tmp_path):
    imported(store, tmp_path, [record("acme", DAY0 + i) for i in range(3)])
    store.load_policy_toml_for_tenant("acme", (
        '[meta]\nid = "p"\nversion = "1"\ndescription = "d"\n[[rules]]\nname = "ws"\n'
        'message = "no workspace writes"\non_violation = "BLOCK"\ntype = "block_scope"\n'
        'scope = "workspace"\n'))
    with pytest.raises(RuntimeError) as e:
        store.summarize("acme", min_records=0, min_total_records=0)
    assert str(e.value) == "Summarize failed: Policy violation: Block — no workspace writes"
    assert store.get_summaries("acme") == []


# ================================================================ skills

def cos32(a, b):
    """The similarity as the store computes it: float32, index-order sums."""
    if len(a) == 0 or len(a) != len(b):
        return F32(0)
    a, b = [F32(x) for x in a], [F32(x) for x in b]
    if not all(np.isfinite(a)) or not all(np.isfinite(b)):
        return F32(0)
    dot = aa = bb = F32(0)
    for x, y in zip(a, b):
        dot = F32(dot + F32(x * y))
        aa = F32(aa + F32(x * x))
        bb = F32(bb + F32(y * y))
    norms = F32(np.sqrt(aa) * np.sqrt(bb))
    if norms < F32(1e-10):
        return F32(0)
    return F32(min(max(F32(dot / norms), F32(-1)), F32(1)))


def expected_skills(selected, threshold, min_occ, cap=5):
    """The greedy grouping over records in selection order (newest first)."""
    eligible = [r for r in selected if r["embedding"] is not None and "skill" not in r["tags"]
                and {"decision", "pattern", "solution"} & set(r["tags"])]
    if len(eligible) < min_occ:
        return []
    threshold = F32(threshold)
    taken = [False] * len(eligible)
    out = []
    for s, seed in enumerate(eligible):
        if taken[s]:
            continue
        taken[s] = True
        group = [seed]
        for j in range(s + 1, len(eligible)):
            if not taken[j] and cos32(seed["embedding"], eligible[j]["embedding"]) >= threshold:
                taken[j] = True
                group.append(eligible[j])
        if len(group) < min_occ:
            continue
        if len(group) == 1:
            avg = 1.0
        else:
            total = 0.0
            for i in range(len(group)):
                for j in range(i + 1, len(group)):
                    total += float(cos32(group[i]["embedding"], group[j]["embedding"]))
            avg = float(F32(total / (len(group) * (len(group) - 1) / 2)))
        counts = collections.Counter(t for r in group for t in r["tags"]
                                     if t not in ("pattern", "decision", "solution"))
        name = "detected-pattern"
        if counts:
            best = max(counts.values())
            name = min(t for t, c in counts.items() if c == best) + "-pattern"
        payload = seed["payload"]
        text = payload.get("text") if isinstance(payload, dict) else None
        out.append({"suggested_name": name,
                    "description": text if isinstance(text, str)
                    else "Recurring pattern detected across sessions",
                    "source_event_ids": [r["event_id"] for r in group],
                    "avg_similarity": avg, "occurrence_count": len(group)})
    return out[:cap]


def skill_records(rows, start=None):
    """Records newest first, one second apart, an hour before now."""
    start = now_ms() - HOUR if start is None else start
    out = []
    for i, row in enumerate(rows):
        vec, tags = row[0], row[1]
        over = {"embedding": vec, "tags": tags}
        if len(row) > 2:
            over["payload"] = row[2]
        out.append(record("acme", start - 1000 * i, **over))
    return out


D = ["decision"]
SKILL_CASES = {
    # 0.6 / (1 * 1) in float32 is exactly the threshold: the record joins.
    "join_at_threshold": ([([1, 0], D), ([0.6, 0.8], D)], 0.6, 2, [2]),
    # Unusable vectors have similarity 0 and join at threshold 0; -1 does not.
    "unusable_at_zero": ([([1, 0], D), ([], D), ([1, 0, 0], D), ([0, 0], D), ([-1, 0], D),
                          ([0.5, 0.5], D)], 0.0, 1, [5, 1]),
    # Seed (1,0) takes (0.8,0.6) and is dropped; both keep their marks, so
    # (0.8,0.6) never gathers the two (0.6,0.8) that resemble it.
    "dropped_keep_marks": ([([1, 0], D), ([0.8, 0.6], D), ([0.6, 0.8], D), ([0.6, 0.8], D)],
                           0.75, 3, []),
    "cap_of_five": ([([1 if i == k else 0 for i in range(7)], D) for k in range(7)], 0.5, 1,
                    [1, 1, 1, 1, 1]),
    "too_few_eligible": ([([1, 0], D), ([1, 0], D), ([1, 0], ["skill", "decision"]),
                          (None, D), ([1, 0], ["other"])], 0.5, 3, []),
    "name_tie_smallest": ([([1, 0], ["decision", "zeta"]), ([1, 0], ["pattern", "alpha"])], 0.9,
                          1, [2]),
    "name_repeats_count": ([([1, 0], ["decision", "b", "b"]), ([1, 0], ["decision", "a"]),
                            ([1, 0], ["solution", "a", "c"])], 0.9, 1, [3]),
    "name_only_selection_tags": ([([1, 0], ["decision", "pattern"]), ([1, 0], ["solution"])],
                                 0.9, 1, [2]),
    "descriptions": ([([1, 0, 0, 0, 0], D, {"text": ""}), ([0, 1, 0, 0, 0], D, [1, 2]),
                      ([0, 0, 1, 0, 0], D, {"text": 5}), ([0, 0, 0, 1, 0], D, {"other": "x"}),
                      ([0, 0, 0, 0, 1], D, {"text": "kept whole "})], 0.9, 1, [1] * 5),
    "negative_and_mixed": ([([1, 2, 3], D), ([-1, -2, -3], D), ([1.5, 2, 3.1], D),
                            ([3, 2, 1], ["pattern"]), ([1, 2, 2.9], ["solution", "q"])], 0.95,
                           2, [3]),
}


@pytest.mark.parametrize("name", list(SKILL_CASES))
def test_detect_skills_against_a_float32_reference(store, tmp_path, name):
    rows, threshold, min_occ, sizes = SKILL_CASES[name]
    recs = imported(store, tmp_path, skill_records(rows))
    got = store.detect_skills("acme", similarity_threshold=threshold, min_occurrences=min_occ)
    want = expected_skills(recs, threshold, min_occ)
    assert got == want
    assert [g["occurrence_count"] for g in got] == sizes
    for g in got:
        assert list(g) == ["suggested_name", "description", "source_event_ids",
                           "avg_similarity", "occurrence_count"]


def test_detect_skills_random_table_against_the_reference(store, tmp_path):
    rng = np.random.default_rng(11)
    centres = rng.normal(size=(4, 16))
    rows = []
    for i in range(60):
        v = centres[i % 4] + 0.3 * rng.normal(size=16)
        rows.append(([float(F32(x)) for x in v], [["decision", "pattern", "solution"][i % 3],
                                                   "t%d" % (i % 5)]))
    recs = imported(store, tmp_path, skill_records(rows))
    for threshold, min_occ in [(0.9, 3), (0.8, 2), (0.5, 5)]:
        got = store.detect_skills("acme", similarity_threshold=threshold,
                                  min_occurrences=min_occ)
        assert got == expected_skills(recs, threshold, min_occ)


def test_detect_skills_window_edges(store, tmp_path):
    now = now_ms()
    inside = record("acme", now - 167 * HOUR, embedding=[1, 0], tags=D)
    outside = record("acme", now - 169 * HOUR, embedding=[1, 0], tags=D)
    imported(store, tmp_path, [inside, outside])
    assert [g["source_event_ids"] for g in store.detect_skills("acme", min_occurrences=1)] == [
        [inside["event_id"]]]
    got = store.detect_skills("acme", hours=170, min_occurrences=1)
    assert got[0]["source_event_ids"] == [inside["event_id"], outside["event_id"]]


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"hours": 0, "min_occurrences": 0}, ValueError, "hours must be 1-8760"),
    ({"hours": 8761}, ValueError, "hours must be 1-8760"),
    ({"similarity_threshold": -0.01, "min_occurrences": 0}, ValueError,
     "similarity_threshold must be 0.0-1.0"),
    ({"similarity_threshold": 1.5}, ValueError, "similarity_threshold must be 0.0-1.0"),
    ({"similarity_threshold": float("nan")}, ValueError, "similarity_threshold must be 0.0-1.0"),
    ({"min_occurrences": 0, "tenant_id": ""}, ValueError, "min_occurrences must be 1-1000"),
    ({"min_occurrences": 1001}, ValueError, "min_occurrences must be 1-1000"),
    ({"tenant_id": ""}, "InvalidTenantIdError", "tenant_id: "),
    ({"hours": -1}, OverflowError, None),
    ({"similarity_threshold": None}, TypeError, "argument 'similarity_threshold': "),
])
def test_detect_skills_argument_errors_in_order(vexl, store, kwargs, exc, text):
    exc = getattr(vexl, exc) if isinstance(exc, str) else exc
    with pytest.raises(exc) as e:
        store.detect_skills(**{"tenant_id": "acme", **kwargs})
    if text:
        assert str(e.value).startswith(text)


# ================================================================ cycles

def walk(store, root, depth, step):
    """Everything a breadth-first walk of `depth` hops reaches from root."""
    seen, frontier = {root}, [root]
    for _ in range(depth):
        nxt = []
        for u in frontier:
            for v in step(u):
                if v not in seen:
                    seen.add(v)
                    nxt.append(v)
        frontier = nxt
    return seen


def expected_archive(store, known, root, depth):
    ids = walk(store, root, depth, store.causes_of) | walk(store, root, depth, store.effects_of)
    tenant = known[root]["tenant_id"]
    kept = [known[i] for i in ids if i in known and known[i]["tenant_id"] == tenant]
    excluded = sum(1 for i in ids if i in known and known[i]["tenant_id"] != tenant)
    kept.sort(key=lambda r: (packed(r["write_ts"]), r["event_id"]))
    return kept, excluded


def expected_verdict(root, kept):
    """The structural checks replayed over the expected archive."""
    index = {r["event_id"]: r for r in kept}
    issues, missing = [], []
    dag = order = True
    for child in kept:
        for c in child["caused_by"]:
            if c in index:
                p = index[c]
                if packed(p["write_ts"]) >= packed(child["write_ts"]):
                    order = False
                    issues.append(f"causal order violation: parent {c} ts {packed(p['write_ts'])}"
                                  f" >= child {child['event_id']} ts {packed(child['write_ts'])}")
                continue
            if c not in missing:
                missing.append(c)
            if child["event_id"] != root:
                dag = False
                issues.append(f"record {child['event_id']} references caused_by parent {c} "
                              "which is not in the archive")
    chain = True
    for r in kept:
        if r["chain_hash"] is None:
            chain = None
        elif chain_hash(r) != r["chain_hash"]:
            issues.append(f"record {r['event_id']} chain_hash mismatch (record fields tampered)")
            chain = False
            break
    children = collections.defaultdict(list)
    for r in kept:
        for c in r["caused_by"]:
            children[c].append(r["event_id"])
    seen, stack = set(), [root]
    while stack:
        u = stack.pop()
        if u in seen:
            continue
        seen.add(u)
        stack += children[u]
        stack += [c for c in index.get(u, {"caused_by": []})["caused_by"] if c in index]
    orphans = [r["event_id"] for r in kept if r["event_id"] not in seen]
    if orphans:
        issues.append(f"{len(orphans)} orphan record(s) not reachable from root via the "
                      "in-archive DAG")
    return {"intact": dag and order and chain is not False and not orphans,
            "total_records": len(kept), "chain_intact": chain, "dag_intact": dag,
            "causal_order_valid": order, "missing_parents": missing,
            "orphan_records": orphans, "integrity_issues": issues}


def check_cycle(store, known, root, depth):
    kept, excluded = expected_archive(store, known, root, depth)
    before = store.stats()
    loaded = store.load_cycle(root, max_depth=depth)
    tenant = known[root]["tenant_id"]
    assert loaded == {
        "found": True, "root_event_id": root, "tenant_id": tenant, "total": len(kept),
        "span_start_packed": packed(kept[0]["write_ts"]),
        "span_end_packed": packed(kept[-1]["write_ts"]), "cross_tenant_excluded": excluded,
        "max_depth_used": depth,
        "records": [{"event_id": r["event_id"], "write_ts_packed": packed(r["write_ts"]),
                     "actor": r["actor"], "tags": r["tags"], "mem_type": r["mem_type"]}
                    for r in kept]}
    assert list(loaded) == ["found", "root_event_id", "tenant_id", "total", "span_start_packed",
                            "span_end_packed", "cross_tenant_excluded", "max_depth_used",
                            "records"]
    verdict = store.replay_cycle(root, max_depth=depth)
    want = {"found": True, "root_event_id": root, "tenant_id": tenant,
            **expected_verdict(root, kept)}
    assert verdict == want and list(verdict) == list(want)
    after = store.stats()
    assert after["writes_accepted"] == before["writes_accepted"]
    assert after["causal_traces"] == before["causal_traces"] + 4
    return loaded, verdict


def graph_records():
    """A small neighbourhood: two tenants, timestamps against write order."""
    base = now_ms() - 10 * HOUR
    a = [record("acme", base + i * 1000) for i in range(8)]
    b = record("beta", base + 2500)
    for i, r in enumerate(a):  # timestamps reversed against write_ts
        r["timestamp"] = {"wall_ms": base + 100_000 - i, "logical": 0}
    a[1]["caused_by"] = [a[0]["event_id"]]
    a[2]["caused_by"] = [a[1]["event_id"]]
    b["caused_by"] = [a[2]["event_id"]]
    a[3]["caused_by"] = [b["event_id"]]              # reached only through tenant beta
    a[4]["caused_by"] = [a[2]["event_id"], a[1]["event_id"]]
    a[5]["caused_by"] = [a[4]["event_id"]]
    a[6]["caused_by"] = [a[5]["event_id"]]
    a[7]["write_ts"] = dict(a[6]["write_ts"])         # equal write times: by id
    a[7]["caused_by"] = [a[2]["event_id"]]
    return link(sorted(a + [b], key=lambda r: packed(r["write_ts"])))


@pytest.mark.parametrize("root_index, depth", [(2, 0), (2, 1), (2, 2), (2, 10), (0, 3),
                                               (6, 2), (6, 10), (3, 10)])
def test_cycles_against_a_walk_over_causes_and_effects(store, tmp_path, root_index, depth):
    recs = imported(store, tmp_path, graph_records())
    acme = [r for r in recs if r["tenant_id"] == "acme"]
    store.soft_delete(acme[5]["event_id"])  # soft-deleted records stay in the archive
    known = {r["event_id"]: r for r in recs}
    loaded, verdict = check_cycle(store, known, acme[root_index]["event_id"], depth)
    if depth == 0:
        assert loaded["total"] == 1 and loaded["span_start_packed"] == loaded["span_end_packed"]


def test_chain_verdict_matches_hashlib_over_an_export(store, tmp_path):
    root = store.write(tenant_id="acme", payload='{"text":"root"}')
    child = store.write(tenant_id="acme", payload='{"text":"c"}', caused_by=[root])
    store.write(tenant_id="acme", payload='{"text":"g"}', caused_by=[child])
    store.export(str(tmp_path / "out"), "acme", format="json")
    exported = json.loads((tmp_path / "out" / "records.json").read_text())
    assert all(chain_hash(r) == r["chain_hash"] for r in exported)
    known = {r["event_id"]: r for r in exported}
    _, verdict = check_cycle(store, known, root, 5)
    assert verdict["chain_intact"] is True and verdict["intact"] is True


def hostile(kind):
    """(records, root id, depth, facts the answer must show)."""
    base = now_ms() - 5 * HOUR
    r = [record("acme", base + i * 1000) for i in range(4)]
    ghost = uuid7(base)
    facts = {}
    if kind == "cause_cycle":
        r[0]["caused_by"] = [r[2]["event_id"]]
        r[1]["caused_by"] = [r[0]["event_id"]]
        r[2]["caused_by"] = [r[1]["event_id"]]
        facts = {"causal_order_valid": False}
    elif kind == "self_citing":
        r[1]["caused_by"] = [r[0]["event_id"], r[1]["event_id"]]
        facts = {"causal_order_valid": False}
    elif kind == "missing_cause":
        r[1]["caused_by"] = [r[0]["event_id"], ghost]
        r[2]["caused_by"] = [ghost, r[1]["event_id"]]
        facts = {"dag_intact": False, "missing_parents": [ghost]}
    elif kind == "cause_twice":
        r[1]["caused_by"] = [r[0]["event_id"], r[0]["event_id"]]
        facts = {"intact": True}
    elif kind == "equal_write_ts":
        r[1]["write_ts"] = dict(r[0]["write_ts"])
        r[1]["caused_by"] = [r[0]["event_id"]]
        facts = {"causal_order_valid": False}
    elif kind in ("stripped_hash", "edited_payload"):
        r[1]["caused_by"] = [r[0]["event_id"]]
        r[2]["caused_by"] = [r[1]["event_id"]]
        link(r)
        r[1]["payload"] = {"text": "edited"}
        if kind == "stripped_hash":
            r[1]["chain_hash"] = None
            facts = {"chain_intact": None, "intact": True}
        else:
            facts = {"chain_intact": False, "intact": False}
        return r, r[0]["event_id"], 5, facts
    elif kind == "tenant_between":
        b = record("beta", base + 1500, caused_by=[r[0]["event_id"]])
        r[2]["caused_by"] = [b["event_id"]]
        r.append(b)
        facts = {"orphan_records": [r[2]["event_id"]]}
    elif kind == "wide_root":
        r = [r[0]] + [record("acme", base + 1000 + i, caused_by=[r[0]["event_id"]])
                      for i in range(20_000)]
        facts = {"total_records": 20_001, "intact": True}
        return link(r), r[0]["event_id"], 1, facts
    return link(sorted(r, key=lambda x: packed(x["write_ts"]))), r[0]["event_id"], 5, facts


@pytest.mark.parametrize("kind", ["cause_cycle", "self_citing", "missing_cause", "cause_twice",
                                  "equal_write_ts", "stripped_hash", "edited_payload",
                                  "tenant_between", "wide_root"])
def test_hostile_records_terminate_with_the_answers(store, tmp_path, kind):
    recs, root, depth, facts = hostile(kind)
    imported(store, tmp_path, recs)
    known = {r["event_id"]: r for r in recs}
    _, verdict = check_cycle(store, known, root, depth)
    for key, value in facts.items():
        assert verdict[key] == value, key
    if kind == "edited_payload":
        assert verdict["integrity_issues"] == [
            f"record {recs[1]['event_id']} chain_hash mismatch (record fields tampered)"]


def test_cycle_argument_errors_and_unknown_roots(store):
    unknown = str(uuid.uuid4()).upper()
    for method in (store.load_cycle, store.replay_cycle):
        assert method(unknown) == {"found": False, "root_event_id": unknown}
        with pytest.raises(ValueError, match="^Invalid event_id: "):
            method("not-a-uuid")
        with pytest.raises(OverflowError):
            method(unknown, max_depth=2**32)
        with pytest.raises(OverflowError):
            method("not-a-uuid", max_depth=-1)
        with pytest.raises(TypeError, match="^argument 'max_depth': "):
            method(unknown, max_depth="3")


def test_signatures_and_docstrings(vexl):
    s = vexl.VexlStore
    assert s.summarize.__text_signature__ == (
        '($self, tenant_id, bucket_hours=24, min_records=20, min_total_records=100, '
        'summarize_after_hours=72, gc_strategy="additive_overlay")')
    assert s.summarize.__doc__ == "Summarize old records for a tenant."
    assert s.detect_skills.__text_signature__ == (
        "($self, tenant_id, hours=168, similarity_threshold=0.85, min_occurrences=3)")
    assert s.detect_skills.__doc__ == "Detect recurring patterns that could be saved as skills."
    assert s.load_cycle.__text_signature__ == "($self, root_event_id, max_depth=10)"
    assert s.load_cycle.__doc__.startswith(
        "Load a cycle archive rooted at `root_event_id`.\n\nWalks the causal DAG in both "
        "directions up to `max_depth`,\nreturns a dict with the archive metadata + a record "
        "summary\nlist. Tenant-scoped (any cross-tenant lineage is filtered out\nand counted in "
        "`cross_tenant_excluded`).")
    assert s.replay_cycle.__text_signature__ == "($self, root_event_id, max_depth=10)"
    assert s.replay_cycle.__doc__.startswith(
        "Replay a cycle (load + structurally verify).\n\nConvenience: combines `load_cycle` + "
        "`replay_cycle` into one\nMCP-friendly call. Returns the ReplayResult fields directly.")
