"""Recall, typed epistemic writes, recall feedback and re-embedding through the module."""
import json
import struct
import time

import pytest

RANKED_KEYS = [
    "event_id", "tenant_id", "run_id", "scope", "mem_type", "pack_id", "payload", "tags",
    "actor", "caused_by", "risk_score", "importance", "deleted_at", "ts",
    "score", "pinned", "score_breakdown",
]
BREAKDOWN_KEYS = ["similarity", "recency", "causal_proximity", "importance", "tag_overlap"]

MEMORIES = [
    "The production database ran out of disk space at 3am and writes failed",
    "Customer asked for a refund because the invoice was charged twice",
    "Switched the build to use ninja which cut compile time in half",
    "The payment gateway times out when the request takes longer than two seconds",
    "Team lunch is moved to Thursday this week",
]


def is_f32(x):
    return struct.unpack("f", struct.pack("f", x))[0] == x


def envelope(kind="observation", subject="db", relationships=(), confidence=0.9, source="agent:triage"):
    now = {"wall_ms": int(time.time() * 1000), "logical": 0}
    return json.dumps({
        "kind": kind, "status": "observed", "source": source, "subject": subject,
        "observed_at": now, "confidence": confidence,
        "validity": {"valid_from": now, "valid_until": None}, "provenance": {},
        "relationships": [
            {"kind": k, "target": t, "asserted_at": now, "metadata": {}} for k, t in relationships
        ],
    })


@pytest.fixture(scope="module")
def semantic(vexl, tmp_path_factory):
    """A store with the real local embedder and a few memories."""
    s = vexl.VexlStore(str(tmp_path_factory.mktemp("semantic") / "data"))
    ids = [s.write(tenant_id="acme", payload=json.dumps({"text": t})) for t in MEMORIES]
    return s, ids


def test_a_paraphrase_recalls_the_right_memory(semantic):
    s, ids = semantic
    hits = s.recall("why did checkout payments fail with a timeout?", "acme", top_k=5)
    assert hits and hits[0]["event_id"] == ids[3]
    assert list(hits[0]) == RANKED_KEYS and list(hits[0]["score_breakdown"]) == BREAKDOWN_KEYS
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    assert all(is_f32(h["score"]) and all(is_f32(x) for x in h["score_breakdown"].values())
               for h in hits)
    other = s.recall("disk full on the database server", "acme", top_k=5)
    assert other[0]["event_id"] == ids[0]


def test_recall_budget_keeps_the_first_hit(semantic):
    s, _ = semantic
    assert len(s.recall("payment", "acme", budget_tokens=0)) == 1
    assert s.recall("payment", "nobody") == []


RECALL_ERRORS = [
    (dict(budget_tokens=None), TypeError, "argument 'budget_tokens': "),
    (dict(top_k=None), TypeError, "argument 'top_k': "),
    (dict(include_pinned=None), TypeError, "argument 'include_pinned': "),
    (dict(tag_filter="skill"), TypeError, "argument 'tag_filter': "),
    (dict(as_of_ms="now"), TypeError, "argument 'as_of_ms': "),
]


@pytest.mark.parametrize("kwargs, exc, prefix", RECALL_ERRORS)
def test_recall_argument_errors(store, kwargs, exc, prefix):
    with pytest.raises(exc) as e:
        store.recall("q", "acme", **kwargs)
    assert str(e.value).startswith(prefix)


def test_recall_checks_the_tenant(vexl, store):
    with pytest.raises(vexl.InvalidTenantIdError, match="^tenant_id: "):
        store.recall("q", "a b")
    with pytest.raises(vexl.InvalidTenantIdError):
        store.recall_skills("q", "")


def test_lexical_fallback_without_embedder(store):
    store.write(tenant_id="acme", payload='{"text": "rotate the signing keys every quarter"}')
    store.write(tenant_id="acme", payload='{"text": "order more coffee"}')
    hits = store.recall("when should signing keys rotate", "acme")
    assert hits and "signing keys" in hits[0]["payload"]


def test_tag_filter_and_skills(store):
    store.write(tenant_id="acme", payload='{"text": "deploy with blue green"}', tags=["skill"])
    store.write(tenant_id="acme", payload='{"text": "deploy notes"}', tags=["note"])
    skills = store.recall_skills("deploy", "acme")
    assert [h["tags"] for h in skills] == [["skill"]]
    assert store.recall("deploy", "acme", tag_filter=[]) == []
    assert len(store.recall("deploy", "acme", tag_filter=["note", "skill"])) == 2


def test_as_of_hides_later_records(store):
    first = store.write(tenant_id="acme", payload='{"text": "alpha beta gamma"}')
    cut = store.get(first)["ts"]
    # as_of_ms takes whole milliseconds: the next write must be stamped in a
    # later one, however long that takes to come.
    while time.time_ns() // 1_000_000 <= cut:
        time.sleep(0.001)
    store.write(tenant_id="acme", payload='{"text": "alpha beta delta"}')
    ids = [h["event_id"] for h in store.recall("alpha beta", "acme", as_of_ms=cut)]
    assert ids == [first]


def test_session_recall_fills_the_cache(store):
    for t in ["alpha one", "alpha two", "alpha three"]:
        store.write(tenant_id="acme", payload=json.dumps({"text": t}))
    s = store.open_session("acme", "t")
    hits = s.recall("alpha")
    st = s.cache_stats()
    assert len(hits) == 3 and st["entries"] == 3 and st["step"] == 3
    assert (st["hits"], st["misses"]) == (0, 0)
    assert s.get(hits[0]["event_id"]) is not None and s.cache_stats()["hits"] == 1
    with pytest.raises(TypeError, match="unexpected keyword argument 'tenant_id'"):
        s.recall("alpha", tenant_id="acme")


@pytest.mark.parametrize("hnsw", [False, True])
def test_semantic_recall_after_drain_and_reopen(vexl, tmp_path, hnsw):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, hnsw=hnsw)
    ids = [s.write(tenant_id="acme", payload=json.dumps({"text": t})) for t in MEMORIES]
    s.drain()
    del s
    again = vexl.VexlStore(data, hnsw=hnsw)
    assert again.vector_index_strategy() == ("hnsw" if hnsw else "brute_force")
    hits = again.recall("refund for a double charge", "acme", top_k=5)
    assert hits[0]["event_id"] == ids[1]
    assert hits[0]["score_breakdown"]["similarity"] > 0.1


# ---- typed epistemic write ----------------------------------------------------------


def test_write_epistemic_builds_the_typed_record(store):
    cause = store.write(tenant_id="acme")
    target = store.write(tenant_id="acme")
    eid = store.write_epistemic(
        "acme", "workspace", '{"note": "x", "_vexl_epistemic": "replaced"}',
        envelope(kind="context_map", subject="Billing", relationships=[("corrects", target), ("validates", cause)]),
        "agent", caused_by=[cause],
    )
    rec = store.get(eid)
    assert rec["tags"] == ["epistemic", "kind:contextmap", "subject:Billing"]
    assert rec["mem_type"] == "artifact" and rec["actor"] == "agent"
    assert rec["caused_by"] == [cause, target]
    payload = json.loads(rec["payload"])
    assert payload["note"] == "x" and payload["_vexl_epistemic"]["kind"] == "context_map"
    plain = store.write_epistemic("acme", "user", "{}", envelope(), "a")
    assert store.get(plain)["mem_type"] == "long_term" and store.get(plain)["caused_by"] == []


def test_write_epistemic_errors(vexl, store):
    other = store.write(tenant_id="other")
    cases = [
        (("a b", "user", "{}", envelope(), "a"), vexl.InvalidTenantIdError, "tenant_id: "),
        (("acme", "User", "{}", envelope(), "a"), ValueError, "Invalid scope: User"),
        (("acme", "user", "{", envelope(), "a"), ValueError, "invalid payload_json: "),
        (("acme", "user", "{}", "{}", "a"), ValueError, "invalid envelope_json: "),
        (("acme", "user", "{}", envelope(), "a", ["nope"]), ValueError, "Invalid event_id: "),
        (("acme", "user", "{}", envelope(confidence=1.5), "a", [other]), vexl.InputValidationError,
         "write_epistemic: Input validation failed: "),
        (("acme", "user", "{}", envelope(), "a", [other]), vexl.EventNotFoundError,
         f"write_epistemic: Event {other} not found"),
        (("acme", "user", "[1]", envelope(), "a"), vexl.InputValidationError,
         "write_epistemic: Input validation failed: epistemic payload must be a JSON object"),
    ]
    for call, exc, prefix in cases:
        with pytest.raises(exc) as e:
            store.write_epistemic(*call)
        assert str(e.value).startswith(prefix), call
    assert store.stats()["writes_accepted"] == 1
    store.write_epistemic("acme", "user", "{}", envelope(), "a", idempotency_key="k")
    with pytest.raises(vexl.IdempotencyConflictError):
        store.write_epistemic("acme", "user", "{}", envelope(), "a", idempotency_key="k")


# ---- recall feedback ------------------------------------------------------------------


def test_feedback_moves_importance_durably(vexl, tmp_path):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, embedding="none")
    used = s.write(tenant_id="acme")
    high = s.write(tenant_id="acme", importance_hint=0.98)
    low = s.write(tenant_id="acme", importance_hint=0.005)
    flushed = s.write(tenant_id="acme")
    foreign = s.write(tenant_id="other")
    s.drain()  # `flushed` (and the others) now live in a table
    assert s.recall_feedback("acme", "q", [used, used, high, flushed, "junk", foreign],
                             [low], quality_signal=1) == "Feedback recorded"
    expect = {used: (0.6, 2), high: (1.0, 1), low: (0.0, 0), flushed: (0.55, 1)}
    for eid, (importance, _) in expect.items():
        assert s.get(eid)["importance"] == pytest.approx(importance)
    assert s.get(foreign)["importance"] == 0.5  # another tenant's record is left alone
    s.sync()
    del s
    again = vexl.VexlStore(data, embedding="none")
    for eid, (importance, _) in expect.items():
        assert again.get(eid)["importance"] == pytest.approx(importance)


def test_feedback_argument_errors(vexl, store):
    with pytest.raises(TypeError, match="^argument 'used_event_ids': "):
        store.recall_feedback("acme", "q", "not-a-list", [])
    with pytest.raises(TypeError, match="^argument 'quality_signal': "):
        store.recall_feedback("acme", "q", [], [], quality_signal="good")
    with pytest.raises(vexl.InvalidTenantIdError):
        store.recall_feedback("", "q", [], [])


# ---- re-embedding --------------------------------------------------------------------------


def test_reembed_inactive_without_embedder(store):
    report = json.loads(store.reembed("acme"))
    assert list(report) == ["tenant_id", "embedder_active", "scanned", "embedded",
                            "already_embedded", "skipped_no_text", "errors", "note"]
    assert report["embedder_active"] is False and report["scanned"] == 0
    assert report["note"] == ('No embedder active (embedding disabled). Enable it (e.g. '
                              'embedding="eigen") before backfilling.')


def test_reembed_backfills_records_written_without_embedder(vexl, tmp_path):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, embedding="none")
    ids = [s.write(tenant_id="acme", payload=json.dumps({"text": t})) for t in MEMORIES]
    s.write(tenant_id="acme", payload="[1, 2]")  # nothing to embed
    s.drain()
    del s
    s = vexl.VexlStore(data)
    assert s.recall("refund for a double charge", "acme", top_k=5)[0]["score_breakdown"]["similarity"] == 0
    report = json.loads(s.reembed("acme"))
    assert (report["embedder_active"], report["scanned"], report["embedded"],
            report["skipped_no_text"], report["already_embedded"], report["errors"]) == (True, 6, 5, 1, 0, 0)
    assert report["note"] == ("Backfilled 5 of 6 live records; 0 already embedded. Embedding is "
                              "not in the chain hash, so tamper-evident integrity is preserved.")
    assert s.recall("refund for a double charge", "acme", top_k=5)[0]["event_id"] == ids[1]
    again = json.loads(s.reembed("acme"))
    assert (again["embedded"], again["already_embedded"], again["skipped_no_text"]) == (0, 5, 1)
    s.sync()
    del s
    reopened = vexl.VexlStore(data)
    assert reopened.recall("refund for a double charge", "acme", top_k=5)[0]["event_id"] == ids[1]


# ---- epistemic recall ------------------------------------------------------------------------


def epistemic_store(store):
    ids = {}
    ids["db"] = store.write_epistemic("acme", "workspace", '{"text": "disk full on primary"}',
                                      envelope(subject="Database Outage"), "a")
    ids["db2"] = store.write_epistemic("acme", "workspace", '{"text": "replica lag"}',
                                       envelope(subject="database replica", kind="decision"), "a")
    ids["pay"] = store.write_epistemic("acme", "workspace", '{"text": "gateway timeouts"}',
                                       envelope(subject="payments"), "a")
    return ids


def test_recall_epistemic_exact_subject_wins(store):
    ids = epistemic_store(store)
    report = json.loads(store.recall_epistemic("", "acme", subject="  database outage "))
    assert list(report) == ["items", "coverage", "warnings"]
    assert [i["record"]["event_id"] for i in report["items"]] == [ids["db"]]
    item = report["items"][0]
    assert list(item) == ["record", "envelope", "score", "explanation"]
    assert item["explanation"]["exact_subject_match"] is True
    assert item["explanation"]["reasons"] == ["exact_subject", "current_authority"]
    assert report["coverage"] == {"scanned": 3, "typed_current": 3, "exact_subject_candidates": 1,
                                  "partial_subject_candidates": 1, "returned": 1}
    assert report["warnings"] == ["missing_kind_constraint"]


def test_recall_epistemic_partial_subject_and_kind(store):
    ids = epistemic_store(store)
    report = json.loads(store.recall_epistemic("lag", "acme", subject="database", kind="decision"))
    assert [i["record"]["event_id"] for i in report["items"]] == [ids["db2"]]
    expl = report["items"][0]["explanation"]
    assert expl["reasons"] == ["partial_subject_completion", "cue_content_overlap",
                               "exact_memory_kind", "current_authority"]
    assert "partial_subject_completion" in report["warnings"]
    cue_only = json.loads(store.recall_epistemic("gateway", "acme"))
    assert [i["record"]["event_id"] for i in cue_only["items"]] == [ids["pay"]]
    assert cue_only["warnings"][:2] == ["missing_subject_constraint", "missing_kind_constraint"]


def test_recall_epistemic_skips_a_malformed_envelope(store):
    ids = epistemic_store(store)
    # A record tagged as typed whose envelope does not read.
    store.write(tenant_id="acme", tags=["epistemic"],
                payload='{"_vexl_epistemic": {"kind": "nonsense"}, "text": "payments"}')
    report = json.loads(store.recall_epistemic("", "acme", subject="payments"))
    assert [i["record"]["event_id"] for i in report["items"]] == [ids["pay"]]
    assert report["coverage"]["scanned"] == 4 and report["coverage"]["typed_current"] == 3


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        (("  ", "acme"), {}, "InputValidationError", "recall_epistemic: Input validation failed: epistemic recall requires a cue or subject"),
        (("  ", "acme"), {"subject": "  "}, "InputValidationError", "recall_epistemic: Input validation failed: epistemic recall requires a cue or subject"),
        (("x", "acme"), {"top_k": 0}, "InputValidationError", "recall_epistemic: Input validation failed: epistemic recall top_k must be in 1..=1000"),
        (("x", "acme"), {"top_k": 1001}, "InputValidationError", "recall_epistemic: Input validation failed: epistemic recall top_k must be in 1..=1000"),
        (("x", "acme"), {"budget_tokens": 0}, "InputValidationError", "recall_epistemic: Input validation failed: epistemic recall budget_tokens must be greater than zero"),
        (("x", "acme"), {"kind": "Decision"}, "ValueError", "Invalid memory kind: Decision"),
    ],
)
def test_recall_epistemic_errors(vexl, store, args, kwargs, exc, text):
    cls = getattr(vexl, exc, None) or ValueError
    with pytest.raises(cls) as e:
        store.recall_epistemic(*args, **kwargs)
    assert str(e.value) == text


def test_recall_epistemic_empty_tenant_report(store):
    report = json.loads(store.recall_epistemic("anything", "acme", subject="x", top_k=1000))
    assert report["items"] == [] and report["warnings"] == ["missing_kind_constraint",
                                                            "no_matching_current_episode"]
    assert store.recall_epistemic.__doc__.startswith("0.2.14 subject-aware episodic recall.")
