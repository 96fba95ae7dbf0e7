"""Replay selection and the replay cycle from Python, against a float32 re-computation of
the replay signals and score."""
import json
import random
import time
import uuid

import numpy as np
import pytest

F = np.float32
WEIGHTS = [F(0.18), F(0.18), F(0.16), F(0.16), F(0.12), F(0.08), F(0.12)]
SIGNALS = ["surprise", "prediction_error", "contradiction", "failure", "consequence", "novelty",
           "rehearsal_deficit"]
REASON_WORDS = ["surprise", "prediction_error", "contradiction", "failure", "high_consequence",
                "novelty", "under_rehearsed"]
REPORT_KEYS = ["tenant_id", "scanned", "typed_current_eligible", "candidates", "promotion_performed",
               "held_out_validation_required"]
CANDIDATE_KEYS = ["event_id", "subject", "kind", "score", "signals", "reasons"]


def envelope(kind="observation", subject="db", status="observed", provenance=None, relationships=(),
             source="agent:triage"):
    now = {"wall_ms": int(time.time() * 1000), "logical": 0}
    return json.dumps({
        "kind": kind, "status": status, "source": source, "subject": subject, "observed_at": now,
        "confidence": 0.9, "validity": {"valid_from": now, "valid_until": None},
        "provenance": provenance,
        "relationships": [{"kind": k, "target": t, "asserted_at": now, "metadata": None}
                          for k, t in relationships],
    })


# ---- the oracle -----------------------------------------------------------------------


def prov_number(provenance, key):
    if not isinstance(provenance, dict):
        return 0.0
    v = provenance.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return 0.0
    return min(max(float(v), 0.0), 1.0)


def oracle_signals(rec, contradicted_by_effect, replay_links, access_count=0):
    prov, status, kind = rec["provenance"], rec["status"], rec["kind"]
    contradiction = (status == "contested" or contradicted_by_effect
                     or any(k in ("contradicts", "invalidates") for k, _ in rec["relationships"]))
    payload = rec["payload"]
    if status == "invalidated":
        failure = 1.0
    elif kind == "outcome" and payload.get("success") is False:
        failure = 1.0
    elif kind == "outcome" and payload.get("status") == "failed":
        failure = 1.0
    else:
        failure = prov_number(prov, "failure")
    deficit = F(1) / (F(1) + F(access_count) + F(2) * F(replay_links))
    return [F(prov_number(prov, "surprise")), F(prov_number(prov, "prediction_error")),
            F(1.0 if contradiction else 0.0), F(failure),
            F(max(prov_number(prov, k) for k in ("consequence", "risk", "loss"))),
            F(prov_number(prov, "novelty")), deficit]


def oracle_score(s):
    with np.errstate(all="raise"):
        score = WEIGHTS[0] * s[0] + WEIGHTS[1] * s[1]
        for w, v in zip(WEIGHTS[2:], s[2:]):
            score = F(score + F(w * v))
    return F(score)


def oracle_selection(typed, max_candidates, max_per_subject, min_score):
    scored = []
    for rec in typed:
        if rec["kind"] in ("skill", "context_map") or rec.get("superseded"):
            continue
        s = oracle_signals(rec, rec["contradicted"], rec["replays"])
        score = oracle_score(s)
        if score >= F(min_score):
            scored.append((rec, s, score))
    scored.sort(key=lambda t: (-t[2], uuid.UUID(t[0]["id"]).bytes))
    taken, per = [], {}
    for rec, s, score in scored:
        if len(taken) >= max_candidates:
            break
        if per.get(rec["subject"], 0) >= max_per_subject:
            continue
        per[rec["subject"]] = per.get(rec["subject"], 0) + 1
        taken.append((rec, s, score))
    return taken


def assert_report_matches(report, expected):
    assert list(report) == REPORT_KEYS
    assert [c["event_id"] for c in report["candidates"]] == [r["id"] for r, _, _ in expected]
    for c, (rec, s, score) in zip(report["candidates"], expected):
        assert list(c) == CANDIDATE_KEYS and list(c["signals"]) == SIGNALS
        assert c["subject"] == rec["subject"] and c["kind"] == rec["kind"]
        # The text holds the shortest float32 form: back to float32 it is exact.
        assert F(c["score"]) == score, (c, rec)
        assert [F(c["signals"][k]) for k in SIGNALS] == s
        assert c["reasons"] == [w for w, v in zip(REASON_WORDS, s) if v >= F(0.5)]
    assert report["promotion_performed"] is False
    assert report["held_out_validation_required"] is True


# ---- a seeded store ------------------------------------------------------------------


KINDS = ["observation", "evidence", "outcome", "plan", "decision", "hypothesis", "skill",
         "context_map"]
STATUSES = ["observed", "asserted", "provisional", "validated", "invalidated", "contested"]


def random_provenance(rng):
    choice = rng.random()
    if choice < 0.2:
        return None
    if choice < 0.3:
        return [0.9]
    keys = ["surprise", "prediction_error", "failure", "consequence", "risk", "loss", "novelty"]
    out = {}
    for k in rng.sample(keys, rng.randint(0, len(keys))):
        out[k] = rng.choice([rng.uniform(-0.5, 1.5), rng.random(), rng.randint(-2, 3), "high", True])
    return out


def build_store(store, rng, n):
    typed = []
    for i in range(n):
        kind = rng.choice(KINDS)
        rec = {
            "kind": kind, "status": rng.choice(STATUSES), "subject": f"topic-{rng.randint(0, 5)}",
            "provenance": random_provenance(rng), "relationships": [], "contradicted": False,
            "replays": 0,
        }
        payload = {}
        if kind == "outcome":
            payload = rng.choice([{"success": False}, {"success": True, "status": "failed"},
                                  {"success": True}, {"status": "ok"}, {}])
        rec["payload"] = payload
        if typed and rng.random() < 0.2:
            target = rng.choice(typed)
            link = rng.choice(["contradicts", "invalidates", "derived_from", "replayed_from"])
            rec["relationships"].append((link, target["id"]))
            if link in ("contradicts", "invalidates"):
                target["contradicted"] = True
            if link == "replayed_from":
                target["replays"] += 1
        rec["id"] = store.write_epistemic(
            "acme", "user", json.dumps(payload),
            envelope(kind, rec["subject"], rec["status"], rec["provenance"], rec["relationships"]),
            "agent")
        typed.append(rec)
        if rng.random() < 0.3:
            store.write(tenant_id="acme", payload=json.dumps({"text": f"note {i}"}))
    return typed


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_selection_matches_a_float32_recomputation(vexl, store, seed):
    rng = random.Random(seed)
    typed = build_store(store, rng, 60)
    plain = len(store.query("acme", limit=1000)) - len(typed)
    cases = [(1000, 1000, 0.0), (16, 2, 0.10), (5, 1, 0.2), (1000, 3, 0.13)]
    for max_candidates, per_subject, min_score in cases:
        report = json.loads(store.select_replay_candidates(
            "acme", max_candidates=max_candidates, max_per_subject=per_subject, min_score=min_score))
        assert report["tenant_id"] == "acme"
        assert report["scanned"] == len(typed) + plain
        assert report["typed_current_eligible"] == sum(
            r["kind"] not in ("skill", "context_map") for r in typed)
        assert_report_matches(report, oracle_selection(typed, max_candidates, per_subject, min_score))


def test_edge_scores_from_the_formula(vexl, store):
    # All seven signals at 1 sum to the float32 just below 1.
    assert oracle_score([F(1)] * 7) == F(0.99999994)
    a = store.write_epistemic("acme", "user", "{}", envelope("observation", "a"), "x")
    b = store.write_epistemic("acme", "user", "{}", envelope(
        "observation", "b", provenance={"surprise": 3, "risk": -1, "loss": 0.7, "novelty": "x"}), "x")
    report = json.loads(store.select_replay_candidates("acme"))
    by_id = {c["event_id"]: c for c in report["candidates"]}
    assert by_id[a]["score"] == 0.12 and by_id[a]["reasons"] == ["under_rehearsed"]
    assert by_id[b]["signals"]["surprise"] == 1.0 and by_id[b]["signals"]["consequence"] == 0.7
    assert by_id[b]["reasons"] == ["surprise", "high_consequence", "under_rehearsed"]
    assert json.loads(store.select_replay_candidates("acme", min_score=0.13))["candidates"] == [
        by_id[b]]
    assert json.loads(store.select_replay_candidates("acme", min_score=1))["candidates"] == []


def test_empty_tenant_text_form(vexl, store):
    store.write(tenant_id="t1")
    assert store.select_replay_candidates("t1") == (
        '{"tenant_id":"t1","scanned":1,"typed_current_eligible":0,"candidates":[],'
        '"promotion_performed":false,"held_out_validation_required":true}')


def test_arguments_and_option_errors(vexl, store):
    sel = store.select_replay_candidates
    bad = [
        (dict(max_candidates=0), "max_candidates must be in 1..=1000"),
        (dict(max_candidates=1001), "max_candidates must be in 1..=1000"),
        (dict(max_candidates=4, max_per_subject=5), "max_per_subject must be in 1..=max_candidates"),
        (dict(min_score=1.5), "min_score must be finite and in [0, 1]"),
        (dict(min_score=float("nan")), "min_score must be finite and in [0, 1]"),
        (dict(min_score=1e300), "min_score must be finite and in [0, 1]"),
        (dict(scan_limit=0), "scan_limit must be greater than zero"),
        (dict(max_candidates=0, scan_limit=0), "max_candidates must be in 1..=1000"),
    ]
    for kwargs, text in bad:
        with pytest.raises(vexl.InputValidationError) as e:
            sel("t1", **kwargs)
        assert str(e.value) == "select_replay_candidates: Input validation failed: " + text
        with pytest.raises(vexl.InputValidationError) as e:
            store.run_replay_cycle("t1", "agent", None, **kwargs)
        assert str(e.value) == "run_replay_cycle: Input validation failed: " + text
    for kwargs in [dict(max_candidates=1, max_per_subject=1), dict(max_candidates=1000, max_per_subject=1000),
                   dict(max_candidates=4, max_per_subject=4), dict(min_score=0), dict(min_score=1),
                   dict(scan_limit=1)]:
        json.loads(sel("t1", **kwargs))
    # Positions follow the signature.
    assert json.loads(sel("t1", 3, 3, 0.5, 10))["candidates"] == []
    # The tenant is checked before any option; conversions before the tenant.
    with pytest.raises(vexl.InvalidTenantIdError) as e:
        sel("t 1", max_candidates=0)
    assert str(e.value).startswith("tenant_id: Invalid tenant ID: ")
    with pytest.raises(OverflowError):
        sel("t 1", max_candidates=-1)
    for kwargs in [dict(min_score=None), dict(min_score="x"), dict(scan_limit=None),
                   dict(max_per_subject=1.5)]:
        with pytest.raises(TypeError):
            sel("t 1", **kwargs)
    with pytest.raises(TypeError):
        store.run_replay_cycle("t1")
    assert store.select_replay_candidates.__text_signature__ == (
        "($self, tenant_id, max_candidates=16, max_per_subject=2, min_score=0.10, scan_limit=50000)")
    assert store.run_replay_cycle.__text_signature__ == (
        "($self, tenant_id, actor, idempotency_key=None, max_candidates=16, max_per_subject=2, "
        "min_score=0.10, scan_limit=50000)")
    assert store.select_replay_candidates.__doc__ == (
        "0.2.14 read-only replay planning for autonomous consolidation.")
    assert store.run_replay_cycle.__doc__ == (
        "0.2.14 immutable replay receipt. Reusing `idempotency_key` returns the\n"
        "original durable receipt, which is safe for autonomous crash retries.")


def test_cycle_receipt_persists_the_selection(vexl, store):
    rng = random.Random(7)
    typed = build_store(store, rng, 30)
    out_text = store.run_replay_cycle("acme", "planner", "cycle-1", max_candidates=8)
    out = json.loads(out_text)
    assert list(out) == ["receipt_event_id", "selection"]
    selection = out["selection"]
    assert_report_matches(selection, oracle_selection(typed, 8, 2, 0.10))
    assert json.dumps(out, separators=(",", ":")) == out_text

    receipt = store.get(out["receipt_event_id"])
    cands = [c["event_id"] for c in selection["candidates"]]
    assert receipt["tenant_id"] == "acme" and receipt["scope"] == "workspace"
    assert receipt["mem_type"] == "artifact" and receipt["actor"] == "planner"
    assert receipt["caused_by"] == cands
    payload = json.loads(receipt["payload"])
    assert list(payload) == sorted(payload)
    assert payload["operation"] == "episodic_replay"
    assert payload["promotion_performed"] is False and payload["held_out_validation_required"] is True
    stored = payload["selection"]
    assert list(stored) == sorted(stored)
    # Stored widened to 64 bits: narrowing gives back the reported float32.
    for got, want in zip(stored["candidates"], selection["candidates"]):
        assert got["event_id"] == want["event_id"] and got["reasons"] == want["reasons"]
        assert F(got["score"]) == F(want["score"])
        assert [F(got["signals"][k]) for k in SIGNALS] == [F(want["signals"][k]) for k in SIGNALS]
    env = payload["_vexl_epistemic"]
    assert env["kind"] == "context_map" and env["source"] == "vexl:replay-selector:v1"
    assert env["subject"] == "replay-cycle:acme" and env["confidence"] == 1.0
    assert env["provenance"] == {"algorithm": "weighted-salience-with-subject-cap",
                                 "held_out_validation_required": True, "promotion_performed": False}
    assert env["validity"]["valid_from"] == env["observed_at"]
    assert [(r["kind"], r["target"]) for r in env["relationships"]] == [
        ("replayed_from", c) for c in cands]
    for r, c in zip(env["relationships"], selection["candidates"]):
        assert r["asserted_at"] == env["observed_at"]
        assert F(r["metadata"]["score"]) == F(c["score"])

    # The same key with other options: the first receipt, nothing new written.
    count = store.total_records()
    again = store.run_replay_cycle("acme", "someone", "cycle-1", max_candidates=1, min_score=0.9)
    assert again == out_text and store.total_records() == count


def test_cycle_key_errors_and_recovery(vexl, tmp_path):
    data = str(tmp_path / "own")
    store = vexl.VexlStore(data, embedding="none")
    store.write(tenant_id="acme", idempotency_key="plain-key")
    count = store.total_records()
    with pytest.raises(vexl.InputValidationError) as e:
        store.run_replay_cycle("acme", "agent", "plain-key")
    assert str(e.value) == ("run_replay_cycle: Input validation failed: idempotency key belongs "
                            "to a non-epistemic record")
    store.write_epistemic("acme", "user", "{}", envelope(source="vexl:replay-selector:v2"), "x",
                          idempotency_key="v2-key")
    with pytest.raises(vexl.InputValidationError) as e:
        store.run_replay_cycle("acme", "agent", "v2-key")
    assert str(e.value).endswith("idempotency key belongs to a non-replay record")
    assert store.total_records() == count + 1

    # Each call without a key writes its own receipt.
    a = json.loads(store.run_replay_cycle("acme", "agent"))["receipt_event_id"]
    b = json.loads(store.run_replay_cycle("acme", "agent", None))["receipt_event_id"]
    assert a != b

    # A key's receipt comes back after a drain and a reopen.
    first = store.run_replay_cycle("acme", "agent", "durable")
    store.drain()
    del store
    reopened = vexl.VexlStore(data, embedding="none")
    assert reopened.run_replay_cycle("acme", "agent", "durable", max_candidates=2) == first


# ---- one case per rule, each in its own tenant -----------------------------------------


def typed_rec(store, tenant, kind="observation", status="observed", provenance=None,
              relationships=(), payload=None, caused_by=None, subject="s"):
    rec = {"kind": kind, "status": status, "subject": subject, "provenance": provenance,
           "relationships": list(relationships), "payload": payload or {}}
    rec["id"] = store.write_epistemic(
        tenant, "user", json.dumps(rec["payload"]),
        envelope(kind, subject, status, provenance, relationships), "agent", caused_by)
    return rec


def effect(store, tenant, links, caused_by=None, kind="evidence"):
    return typed_rec(store, tenant, kind=kind, relationships=links, caused_by=caused_by,
                     subject="effect")["id"]


def case_clamps(store, t):
    return typed_rec(store, t, provenance={"surprise": 3, "prediction_error": -1, "risk": -1,
                                           "loss": 0.7, "novelty": "high"}), {}


def case_outcome_success_false(store, t):
    return typed_rec(store, t, kind="outcome", payload={"success": False}), {}


def case_outcome_status_failed(store, t):
    return typed_rec(store, t, kind="outcome", payload={"success": True, "status": "failed"}), {}


def case_contested(store, t):
    return typed_rec(store, t, status="contested"), {}


def case_invalidated(store, t):
    return typed_rec(store, t, status="invalidated"), {}


def case_contradicts_another(store, t):
    other = typed_rec(store, t, subject="other")["id"]
    return typed_rec(store, t, relationships=[("contradicts", other)]), {}


def case_contradicted_by_effect(store, t):
    rec = typed_rec(store, t)
    effect(store, t, [("contradicts", rec["id"])])
    return rec, {"contradicted": True}


def case_invalidated_by_effect(store, t):
    rec = typed_rec(store, t)
    effect(store, t, [("invalidates", rec["id"])])
    return rec, {"contradicted": True}


def case_deleted_effect_does_not_count(store, t):
    rec = typed_rec(store, t)
    store.soft_delete(effect(store, t, [("contradicts", rec["id"])]))
    return rec, {}


def case_accessed_twice(store, t):
    rec = typed_rec(store, t)
    for _ in range(2):
        store.recall_feedback(t, "q", [rec["id"]], [])
    # Each use reported by feedback is one access.
    return rec, {"access": 2}


def case_replayed_once(store, t):
    rec = typed_rec(store, t)
    effect(store, t, [("replayed_from", rec["id"])], kind="context_map")
    return rec, {"replays": 1}


def case_one_link_caused_three_times(store, t):
    rec = typed_rec(store, t)
    effect(store, t, [("replayed_from", rec["id"])], caused_by=[rec["id"]] * 3, kind="context_map")
    return rec, {"replays": 1}


def case_two_links_caused_three_times(store, t):
    rec = typed_rec(store, t)
    effect(store, t, [("replayed_from", rec["id"])] * 2, caused_by=[rec["id"]] * 3,
           kind="context_map")
    return rec, {"replays": 2}


def case_malformed_effect(store, t):
    rec = typed_rec(store, t)
    store.write(tenant_id=t, payload=json.dumps({"_vexl_epistemic": 1}), caused_by=[rec["id"]])
    return rec, {}


def case_all_signals_at_one(store, t):
    other = typed_rec(store, t, subject="other")["id"]
    return typed_rec(store, t, status="invalidated", relationships=[("contradicts", other)],
                     provenance={"surprise": 1, "prediction_error": 1.0, "consequence": 1,
                                 "novelty": 1}), {}


SIGNAL_CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


@pytest.mark.parametrize("name", sorted(SIGNAL_CASES))
def test_signals_and_score_per_rule(vexl, store, name):
    tenant = "t-" + name.replace("_", "-")
    rec, facts = SIGNAL_CASES[name](store, tenant)
    want = oracle_signals(rec, facts.get("contradicted", False), facts.get("replays", 0),
                          facts.get("access", 0))
    report = json.loads(store.select_replay_candidates(tenant, 1000, 1000, 0.0))
    got = [c for c in report["candidates"] if c["event_id"] == rec["id"]]
    assert len(got) == 1, report
    cand = got[0]
    assert [F(cand["signals"][k]) for k in SIGNALS] == want
    assert F(cand["score"]) == oracle_score(want)
    assert cand["reasons"] == [w for w, v in zip(REASON_WORDS, want) if v >= F(0.5)]
    if name == "all_signals_at_one":
        assert F(cand["score"]) == F(0.99999994) and len(cand["reasons"]) == 7
    if name in ("one_link_caused_three_times", "two_links_caused_three_times"):
        assert len(store.effects_of(rec["id"], tenant)) == 3  # the graph keeps repeats
    if name == "malformed_effect":
        # The malformed record is scanned but never typed.
        assert report["scanned"] == 2 and report["typed_current_eligible"] == 1


def test_report_text_key_order_and_float32_numbers(vexl, store):
    plain_id = typed_rec(store, "acme")["id"]
    text = store.select_replay_candidates("acme")
    pairs = []
    json.loads(text, object_pairs_hook=lambda kv: pairs.append([k for k, _ in kv]) or dict(kv))
    assert REPORT_KEYS in pairs and CANDIDATE_KEYS in pairs and SIGNALS in pairs
    assert f'"event_id":"{plain_id}"' in text
    assert '"score":0.12,' in text and '"rehearsal_deficit":1.0}' in text
    assert '"reasons":["under_rehearsed"]' in text


def test_selection_over_64_candidates_writes_no_receipt(vexl, store):
    for i in range(65):
        typed_rec(store, "acme", subject=f"s{i}")
    before = store.stats()["writes_accepted"]
    with pytest.raises(vexl.InputValidationError) as e:
        store.run_replay_cycle("acme", "agent", "k", max_candidates=65)
    assert "causal parent count 65 exceeds limit of 64" in str(e.value)
    assert store.stats()["writes_accepted"] == before
    # The key was not taken.
    out = json.loads(store.run_replay_cycle("acme", "agent", "k", max_candidates=64))
    assert len(out["selection"]["candidates"]) == 64


def test_receipt_tags_clock_and_readback_across_a_flush(vexl, store):
    cands = [typed_rec(store, "acme", subject=f"s{i}")["id"] for i in range(3)]
    text = store.run_replay_cycle("acme", "agent", "k")
    out = json.loads(text)
    receipt = store.get(out["receipt_event_id"])
    assert receipt["tags"] == ["epistemic", "kind:contextmap", "subject:replay-cycle:acme"]
    assert receipt["caused_by"] == [c["event_id"] for c in out["selection"]["candidates"]]
    assert sorted(receipt["caused_by"]) == sorted(cands)
    env = json.loads(receipt["payload"])["_vexl_epistemic"]
    times = {json.dumps(env["observed_at"]), json.dumps(env["validity"]["valid_from"])}
    times |= {json.dumps(r["asserted_at"]) for r in env["relationships"]}
    assert len(times) == 1
    assert env["validity"]["valid_until"] is None
    store.drain()
    assert store.run_replay_cycle("acme", "other", "k", max_candidates=1) == text


def test_eight_threads_one_key_one_receipt(vexl, store):
    import threading
    for i in range(5):
        typed_rec(store, "acme", subject=f"s{i}")
    results, errors = [None] * 8, []
    barrier = threading.Barrier(8)

    def run(i):
        try:
            barrier.wait()
            results[i] = store.run_replay_cycle("acme", f"agent-{i}", "shared")
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == [] and len(set(results)) == 1
    receipts = [r for r in store.query("acme", limit=100) if "kind:contextmap" in r["tags"]]
    assert len(receipts) == 1


def test_option_error_releases_the_lock_and_bad_input_writes_nothing(vexl, store):
    typed_rec(store, "acme")
    before = store.stats()["writes_accepted"]
    bad = [
        (lambda: store.run_replay_cycle("acme", "agent", "k", max_candidates=0),
         vexl.InputValidationError),
        (lambda: store.run_replay_cycle("a b", "agent", "k"), vexl.InvalidTenantIdError),
        (lambda: store.run_replay_cycle("acme", None, "k"), TypeError),
        (lambda: store.run_replay_cycle("acme", "agent", 5), TypeError),
        (lambda: store.run_replay_cycle("acme", "agent", "k", -1), OverflowError),
        (lambda: store.run_replay_cycle("acme", "agent", "k", min_score=float("inf")),
         vexl.InputValidationError),
        (lambda: store.select_replay_candidates("acme", scan_limit=0), vexl.InputValidationError),
    ]
    for call, exc in bad:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value)
    assert store.stats()["writes_accepted"] == before
    out = json.loads(store.run_replay_cycle("acme", "agent", "k"))
    assert len(out["selection"]["candidates"]) == 1
    assert store.stats()["writes_accepted"] == before + 1


@pytest.mark.parametrize("placement", ["flushed_then_deleted", "deleted_and_drained_again"])
def test_soft_deleted_receipt_is_never_returned(vexl, store, placement):
    typed_rec(store, "acme")
    first = json.loads(store.run_replay_cycle("acme", "agent", "k"))
    store.drain()
    store.soft_delete(first["receipt_event_id"])
    if placement == "deleted_and_drained_again":
        # An unmarked copy now sits in an older table beside the marked one.
        store.drain()
    before = store.stats()["writes_accepted"]
    with pytest.raises(vexl.InputValidationError) as e:
        store.run_replay_cycle("acme", "agent", "k")
    assert str(e.value) == ("run_replay_cycle: Input validation failed: replay-cycle "
                            "idempotency conflict could not be resolved")
    assert store.stats()["writes_accepted"] == before
