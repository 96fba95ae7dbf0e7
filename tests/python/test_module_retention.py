"""Salience assessment, retention transitions and skill reconciliation from Python, against
a numpy float32 re-computation of the signals and the score."""
import json
import math
import threading
import time

import numpy as np
import pytest

from test_module_maintenance import DAY, export_dir, link, now_ms, record, ts

F = np.float32
WEEK_MS = 604_800_000
WEIGHTS = [F(0.13), F(0.13), F(0.08), F(0.13), F(0.08), F(0.10), F(0.10), F(0.08), F(0.17)]
SIGNALS = ["surprise", "prediction_error", "novelty", "consequence", "reward_magnitude",
           "access_utility", "causal_centrality", "recency", "validation_support",
           "invalidation_pressure"]
KEYS = ["event_id", "tenant_id", "kind", "current_state", "recommendation", "score", "signals",
        "supporting_outcomes", "invalidating_outcomes", "protected", "reasons",
        "biological_equivalence_claimed"]
DEFAULTS = {"retain_threshold": 0.65, "consolidate_threshold": 0.35, "suppress_threshold": 0.15,
            "min_age_ms_for_suppression": 604800000, "quarantine_min_outcomes": 3,
            "quarantine_failure_rate": 0.40, "retire_min_outcomes": 5, "retire_failure_rate": 0.60,
            "reactivate_min_outcomes": 5, "reactivate_success_rate": 0.80}


def envelope(kind="observation", subject="db", provenance=None, relationships=(), source="agent",
             at=None):
    at = now_ms() if at is None else at
    return {"kind": kind, "status": "observed", "source": source, "subject": subject,
            "observed_at": ts(at), "confidence": 0.9,
            "validity": {"valid_from": ts(at), "valid_until": None}, "provenance": provenance,
            "relationships": [{"kind": k, "target": t, "asserted_at": ts(at), "metadata": None}
                              for k, t in relationships]}


def typed(store, kind="observation", relationships=(), caused_by=None, provenance=None):
    return store.write_epistemic("acme", "user", '{"text": "typed note"}',
                                 json.dumps(envelope(kind, provenance=provenance,
                                                     relationships=relationships)),
                                 "tester", caused_by)


def assess(store, event_id, policy=None):
    text = store.assess_salience(event_id, "acme", policy)
    out = json.loads(text, object_pairs_hook=dict)
    assert list(out) == KEYS and list(out["signals"]) == SIGNALS
    return out


def oracle_score(sig):
    s = [F(sig[k]) for k in SIGNALS]
    score = WEIGHTS[0] * s[0] + WEIGHTS[1] * s[1]
    for w, v in zip(WEIGHTS[2:], s[2:9]):
        score = F(score + w * v)
    score = F(score - F(0.20) * s[9])
    return min(max(score, F(0)), F(1))


def ulps(a, b):
    return abs(int(np.array(F(a)).view(np.int32)) - int(np.array(F(b)).view(np.int32)))


def import_records(store, tmp_path, records, name="exp"):
    out = json.loads(store.import_memory(export_dir(tmp_path / name, link(records))))
    assert out["imported"] == len(records)


# ---- salience against the oracle ---------------------------------------------------------

@pytest.mark.parametrize("access,age_days,prov", [
    (0, 0, None),
    (3, 2, {"surprise": 0.4, "prediction_error": 2, "novelty": 0.25, "consequence": 0.2,
            "risk": 0.9, "reward": -3}),
    (11, 7, {"surprise": "high", "reward": 0.3}),
])
def test_signals_and_score_match_float32(store, tmp_path, access, age_days, prov):
    at = now_ms() - age_days * DAY - 1000
    rec = record("acme", at, access_count=access,
                 payload={"_vexl_epistemic": envelope("evidence", provenance=prov, at=at)})
    import_records(store, tmp_path, [rec])
    before = now_ms()
    out = assess(store, rec["event_id"])
    after = now_ms()
    sig = out["signals"]
    assert ulps(sig["access_utility"], F(1) - np.exp(-F(access) / F(5))) <= 1
    lo, hi = 2.0 ** (-(after - at) / WEEK_MS), 2.0 ** (-(before - at) / WEEK_MS)
    assert ulps(F(lo), F(sig["recency"])) <= 1 or F(lo) <= F(sig["recency"]) <= F(hi)
    assert F(sig["recency"]) <= F(hi) or ulps(F(hi), F(sig["recency"])) <= 1
    p = prov if isinstance(prov, dict) else {}
    num = lambda k: float(p[k]) if isinstance(p.get(k), (int, float)) else 0.0  # noqa: E731
    unit = lambda v: min(max(v, 0.0), 1.0)  # noqa: E731
    assert F(sig["surprise"]) == F(unit(num("surprise")))
    assert F(sig["prediction_error"]) == F(unit(num("prediction_error")))
    assert F(sig["consequence"]) == F(max(unit(num("consequence")), unit(num("risk"))))
    assert F(sig["reward_magnitude"]) == F(min(abs(num("reward")), 1.0))
    assert sig["causal_centrality"] == 0.0
    assert F(out["score"]) == oracle_score(sig)
    assert out["kind"] == "evidence" and out["current_state"] == "active"


def test_fresh_and_week_old_leaves(store, tmp_path):
    fresh = store.write(tenant_id="acme", payload='{"text": "x"}')
    out = assess(store, fresh)
    assert (out["score"], out["recommendation"], out["kind"]) == (0.08, "consolidate", None)
    old = record("acme", now_ms() - 7 * DAY - 60_000)
    import_records(store, tmp_path, [old])
    out = assess(store, old["event_id"])
    assert math.isclose(out["score"], 0.04, abs_tol=1e-4)
    assert (out["recommendation"], out["reasons"]) == ("suppress", ["old_low_salience_leaf"])
    assert F(out["score"]) == oracle_score(out["signals"])


def test_policy_errors(vexl, store):
    event = store.write(tenant_id="acme", payload='{"text": "x"}')
    def timeless(text):  # recency and score move with the clock
        out = json.loads(text)
        del out["signals"]["recency"], out["score"]
        return out
    plain = timeless(store.assess_salience(event, "acme"))
    for policy in (None, json.dumps(DEFAULTS), json.dumps(list(DEFAULTS.values()))):
        assert timeless(store.assess_salience(event, "acme", policy)) == plain
    missing = {k: v for k, v in DEFAULTS.items() if k != "reactivate_success_rate"}
    reader = [
        (json.dumps(missing), "missing field `reactivate_success_rate`"),
        ('{"retain_threshold":0.6,' + json.dumps(DEFAULTS)[1:], "duplicate field `retain_threshold`"),
        (json.dumps(list(DEFAULTS.values())[:9]), "invalid length 9"),
    ]
    for text, want in reader:
        with pytest.raises(ValueError) as e:
            store.assess_salience(event, "acme", text)
        assert str(e.value).startswith("invalid policy_json: " + want), str(e.value)
    engine = [
        ({"suppress_threshold": 0.5, "consolidate_threshold": 0.4},
         "salience thresholds must be suppress <= consolidate <= retain"),
        ({"retire_min_outcomes": 2}, "invalid outcome-count thresholds"),
        ({"retire_failure_rate": 0.3}, "retire_failure_rate must be >= quarantine_failure_rate"),
        ({"retain_threshold": -0.0001}, "retain_threshold must be finite and in [0, 1]"),
    ]
    for edit, want in engine:
        text = json.dumps(dict(DEFAULTS, **edit))
        with pytest.raises(vexl.InputValidationError) as e:
            store.assess_salience(event, "acme", text)
        assert str(e.value) == "assess_salience: Input validation failed: " + want
    huge = json.dumps(DEFAULTS).replace("0.8}", "1e39}")
    with pytest.raises(vexl.InputValidationError) as e:
        store.reconcile_skill_retention(event, "acme", "t", huge)
    assert str(e.value).endswith("reactivate_success_rate must be finite and in [0, 1]")


# ---- transitions ----------------------------------------------------------------------------

def test_python_argument_errors_write_nothing(vexl, store):
    x = store.write(tenant_id="acme", payload='{"text": "x"}')
    ev = store.write(tenant_id="acme", payload='{"text": "e"}')
    other = store.write(tenant_id="beta", payload='{"text": "o"}')
    before = store.stats()["writes_accepted"]
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        store.transition_retention("nope", "bad tenant!", "suppressed", [ev], "t")
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        store.reconcile_skill_retention("nope", "bad tenant!", "t")
    with pytest.raises(vexl.InvalidTenantIdError):
        store.assess_salience(x, "bad tenant!")
    with pytest.raises(ValueError) as e:
        store.transition_retention(x, "acme", "Active", [], "t")
    assert str(e.value) == "Invalid retention state: Active"
    with pytest.raises(TypeError, match="evidence"):
        store.transition_retention(x, "acme", "suppressed", ev, "t")
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        store.transition_retention(x, "acme", "suppressed", [ev, "not-an-id"], "t")
    with pytest.raises(vexl.InputValidationError) as e:
        store.transition_retention(x, "acme", "suppressed", [], "t")
    assert str(e.value) == ("transition_retention: Input validation failed: "
                            "non-active retention transitions require evidence")
    with pytest.raises(vexl.EventNotFoundError, match=other):
        store.transition_retention(x, "acme", "suppressed", [ev, other], "t")
    assert store.stats()["writes_accepted"] == before


def test_recall_lifecycle_and_evidence_state(vexl, store):
    x = store.write(tenant_id="acme", payload='{"text": "kubernetes rollout stalled"}')
    y = store.write(tenant_id="acme", payload='{"text": "kubernetes rollout evidence"}')
    # Receipts may come back as completion hits too; only the two notes matter here.
    hits = lambda: {h["event_id"] for h in store.recall("kubernetes rollout", "acme")} & {x, y}  # noqa: E731,E501
    assert hits() == {x, y}
    receipt = json.loads(store.transition_retention(x, "acme", "suppressed", [y], "t", "k1"))
    assert receipt["target_event_id"] == x and receipt["evidence"] == [y]
    assert (receipt["previous_state"], receipt["new_state"]) == ("active", "suppressed")
    assert hits() == {y}
    assert json.loads(store.assess_salience(y, "acme"))["current_state"] == "active"
    with pytest.raises(vexl.IdempotencyConflictError):
        store.transition_retention(y, "acme", "suppressed", [x], "t", "k1")
    with pytest.raises(vexl.InputValidationError, match="retention transition is already current"):
        store.transition_retention(x, "acme", "suppressed", [y], "t")
    back = json.loads(store.transition_retention(x, "acme", "active", [], "t"))
    assert hits() == {x, y}
    got = store.get(back["transition_event_id"])
    payload = json.loads(got["payload"], object_pairs_hook=list)
    assert [k for k, _ in payload] == ["_vexl_epistemic", "evidence", "previous_state",
                                       "privacy_deletion", "retention_state", "reversible",
                                       "target_event_id"]
    env = dict(payload)["_vexl_epistemic"]
    env = dict(env)
    assert dict(env)["subject"] == "event:" + x and dict(env)["status"] == "validated"
    store.soft_delete(back["transition_event_id"])
    assert hits() == {y}


def test_concurrent_suppressions_write_one_receipt(vexl, store):
    x = store.write(tenant_id="acme", payload='{"text": "x"}')
    ev = store.write(tenant_id="acme", payload='{"text": "e"}')
    results = []

    def run():
        try:
            results.append(store.transition_retention(x, "acme", "suppressed", [ev], "t"))
        except vexl.InputValidationError as e:
            results.append(str(e))
    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    msgs = sorted(r for r in results if r.startswith("transition_retention:"))
    assert len(msgs) == 7 and all(m.endswith("retention transition is already current")
                                  for m in msgs)


def test_aged_receipt_survives_gc(store, tmp_path):
    at = now_ms() - 400 * DAY
    target = record("acme", at)
    receipt = record("acme", at + 1, caused_by=[target["event_id"]], payload={
        "_vexl_epistemic": envelope("context_map", source="vexl:retention-lifecycle:v1", at=at + 1,
                                    relationships=[("invalidates", target["event_id"])]),
        "evidence": [], "previous_state": "active", "privacy_deletion": False,
        "retention_state": "suppressed", "reversible": True,
        "target_event_id": target["event_id"]})
    import_records(store, tmp_path, [target, receipt])
    store.gc_sweep("acme", dry_run=False)
    assert store.get(receipt["event_id"])["deleted_at"] is None
    assert json.loads(store.assess_salience(target["event_id"], "acme")
                      )["current_state"] == "suppressed"


# ---- reconciliation -------------------------------------------------------------------------

def test_skill_reconciliation(vexl, store):
    skill = typed(store, "skill")
    for _ in range(5):
        typed(store, "outcome", [("invalidates", skill)])
    out = assess(store, skill)
    assert (out["recommendation"], out["invalidating_outcomes"]) == ("retire", 5)
    r = json.loads(store.reconcile_skill_retention(skill, "acme", "t"))
    assert (r["previous_state"], r["new_state"], len(r["evidence"])) == ("active", "retired", 5)
    assert skill not in {h["event_id"] for h in store.recall("typed note", "acme")}
    assert store.reconcile_skill_retention(skill, "acme", "t") == "null"
    for _ in range(25):
        typed(store, "outcome", [("validates", skill)])
    r = json.loads(store.reconcile_skill_retention(skill, "acme", "t"))
    assert (r["previous_state"], r["new_state"], len(r["evidence"])) == ("retired", "active", 30)
    directive = typed(store, "directive")
    with pytest.raises(vexl.InputValidationError,
                       match="skill retention reconciliation requires a Skill record"):
        store.reconcile_skill_retention(directive, "acme", "t")


def test_score_equal_to_the_suppress_threshold(store, tmp_path):
    # Years old: recency underflows to 0 and the score is exactly 0.
    leaf = record("acme", now_ms() - 3000 * DAY)
    cause = record("acme", now_ms() - 3000 * DAY + 1)
    caused = record("acme", now_ms() - 3000 * DAY + 2, caused_by=[cause["event_id"]])
    import_records(store, tmp_path, [leaf, cause, caused])
    at_zero = dict(DEFAULTS, suppress_threshold=0.0)
    cases = [
        (leaf, at_zero, "suppress"),
        (leaf, dict(at_zero, consolidate_threshold=0.0), "consolidate"),
        (caused, at_zero, "consolidate"),  # one cause: never suppressed
        (cause, at_zero, "consolidate"),   # one effect: not a leaf either
    ]
    for rec, policy, want in cases:
        out = assess(store, rec["event_id"], json.dumps(policy))
        assert out["signals"]["recency"] == 0.0
        assert out["recommendation"] == want, (policy, out)
