"""Executive context assembly, metamemory assessment and their receipts, against Python
re-computations of the admission rules and of the float32 assessment."""
import json
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import child_env

F = np.float32
T0 = {"wall_ms": 1_700_000_000_000, "logical": 0}
DEFAULT_POLICY = {"budget_tokens": 8000, "max_items": 32, "min_relevance_score": 0.10,
                  "min_confidence": 0.5, "max_per_subject": 2, "allow_provisional": True,
                  "allow_contested": False, "prioritize_directives": True}
REASONS = ["invalidated", "contested", "provisional_disallowed", "low_confidence",
           "low_relevance", "subject_diversity_limit", "token_budget", "item_limit"]
BUNDLE_KEYS = ["tenant_id", "query", "goal_event_id", "selected", "excluded", "used_tokens",
               "budget_tokens", "truncated", "side_effect_executed",
               "biological_equivalence_claimed"]
ASSESSMENT_KEYS = ["tenant_id", "query", "goal_event_id", "evidence_items", "independent_actors",
                   "query_terms", "covered_query_terms", "query_coverage", "authority_score",
                   "evidence_sufficiency", "source_diversity", "mean_relevance",
                   "conflict_pressure", "support_confidence", "unknown", "should_abstain",
                   "reasons", "support_confidence_is_not_correctness_probability",
                   "side_effect_executed", "biological_equivalence_claimed"]


def envelope(kind="observation", status="observed", subject="s", confidence=0.9):
    return {"kind": kind, "status": status, "source": "agent", "subject": subject,
            "observed_at": T0, "confidence": confidence,
            "validity": {"valid_from": T0, "valid_until": None}, "provenance": None,
            "relationships": []}


def pin(store, text, env=None, hint=0.95, tenant="acme", actor="agent", payload=None):
    """A pinned record tagged "epistemic": its recall score is float32(1 + 0.15 * hint),
    whatever the time."""
    body = dict(payload) if payload is not None else {"text": text}
    if env is not None:
        body["_vexl_epistemic"] = env
    return store.write(tenant_id=tenant, payload=json.dumps(body), tags=["epistemic"],
                       importance_hint=hint, actor=actor)


# ---- the assembly reference -------------------------------------------------------------


def pinned_score(hint):
    return F(F(hint) * F(0.15)) + F(1)


def reference_bundle(store, cands, policy, query, tenant="acme", goal=None):
    """cands: (id, hint). Sort, then the eight rules in order."""
    rows = []
    for eid, hint in cands:
        rec = store.get(eid)
        payload = json.loads(rec["payload"])
        env = payload.get("_vexl_epistemic") if isinstance(payload, dict) else None
        rows.append((eid, pinned_score(hint), env, rec["payload"]))

    def prio(r):
        return bool(policy["prioritize_directives"] and r[2] and r[2]["kind"] == "directive")

    rows.sort(key=lambda r: (not prio(r), -float(r[1]), r[0]))
    selected, excluded, used, subjects = [], [], 0, {}
    min_rel = F(policy["min_relevance_score"])
    for eid, score, env, payload_text in rows:
        directive = bool(env and env["kind"] == "directive")
        reason = None
        if env and env["status"] == "invalidated":
            reason = ("invalidated", "invalidated epistemic memory")
        elif env and env["status"] == "contested" and not policy["allow_contested"]:
            reason = ("contested", "contested memories are disallowed by policy")
        elif env and env["status"] == "provisional" and not policy["allow_provisional"]:
            reason = ("provisional_disallowed", "provisional memories are disallowed by policy")
        elif env and not directive and env["confidence"] < policy["min_confidence"]:
            reason = ("low_confidence", f"confidence below {policy['min_confidence']:.3f}")
        elif not directive and score < min_rel:
            reason = ("low_relevance", f"relevance below {float(min_rel):.3f}")
        elif env and subjects.get(env["subject"], 0) >= policy["max_per_subject"]:
            reason = ("subject_diversity_limit", f"subject limit {policy['max_per_subject']} reached")
        elif len(selected) >= policy["max_items"]:
            reason = ("item_limit", f"item limit {policy['max_items']} reached")
        else:
            tokens = max(1, (len(payload_text.encode()) + 3) // 4)
            if used + tokens > policy["budget_tokens"]:
                reason = ("token_budget", f"admission would exceed {policy['budget_tokens']} tokens")
        if reason:
            excluded.append({"event_id": eid, "reason": reason[0], "detail": reason[1]})
            continue
        used += tokens
        if env:
            subjects[env["subject"]] = subjects.get(env["subject"], 0) + 1
        selected.append({"id": eid, "relevance_score": score, "estimated_tokens": tokens,
                         "kind": env["kind"] if env else None,
                         "status": env["status"] if env else None,
                         "confidence": env["confidence"] if env else None,
                         "subject": env["subject"] if env else None,
                         "directive_priority": prio((eid, score, env, payload_text))})
    return {"tenant_id": tenant, "query": query, "goal_event_id": goal, "selected": selected,
            "excluded": excluded, "used_tokens": used, "budget_tokens": policy["budget_tokens"],
            "truncated": bool(excluded), "side_effect_executed": False,
            "biological_equivalence_claimed": False}


def comparable(text):
    """The bundle text as the reference shapes it; checks key order and float32 numbers."""
    b = json.loads(text)
    assert list(b) == BUNDLE_KEYS
    items = []
    for item in b["selected"]:
        assert list(item) == ["record", "relevance_score", "estimated_tokens", "kind", "status",
                              "confidence", "subject", "directive_priority"]
        score = item["relevance_score"]
        # The shortest text that reads back as the same float32.
        assert repr(score) == str(F(score))
        items.append({"id": item["record"]["event_id"], "relevance_score": F(score),
                      **{k: item[k] for k in ["estimated_tokens", "kind", "status", "confidence",
                                              "subject", "directive_priority"]}})
    b["selected"] = items
    for e in b["excluded"]:
        assert list(e) == ["event_id", "reason", "detail"]
    return b


def policy_with(**changes):
    return dict(DEFAULT_POLICY, **changes)


# Each case: records (text, envelope or None, hint, payload or None) and a policy.
ASSEMBLY_CASES = {
    "directive with low confidence and score goes first": (
        [("deploy notes", envelope(subject="a"), 0.99, None),
         ("deploy rule", envelope("directive", confidence=0.1, subject="d"), 0.95, None),
         ("deploy more", envelope(subject="b"), 0.97, None)], None),
    "invalidated directive is excluded": (
        [("deploy rule", envelope("directive", "invalidated", "d", 0.1), 0.99, None),
         ("deploy notes", envelope(subject="a"), 0.95, None)], None),
    "provisional and contested under the defaults": (
        [("p", envelope(status="provisional", subject="p"), 0.99, None),
         ("c", envelope(status="contested", subject="c"), 0.98, None)], None),
    "provisional refused, contested allowed": (
        [("p", envelope(status="provisional", subject="p"), 0.99, None),
         ("c", envelope(status="contested", subject="c"), 0.98, None)],
        policy_with(allow_provisional=False, allow_contested=True)),
    "subject cap, letter case counts": (
        [("one", envelope(subject="deploy"), 0.99, None),
         ("two", envelope(subject="deploy"), 0.98, None),
         ("three", envelope(subject="deploy"), 0.97, None),
         ("four", envelope(subject="Deploy"), 0.96, None)], None),
    "confidence equal to the threshold is admitted": (
        [("eq", envelope(subject="a", confidence=0.5), 0.99, None),
         ("below", envelope(subject="b", confidence=0.4999), 0.98, None),
         ("one", envelope(subject="c", confidence=1.0), 0.97, None)],
        policy_with(min_relevance_score=1.0)),
    "budget 10: a 12-token then a 3-token candidate": (
        [("big", None, 0.99, {"t": "x" * 40}), ("small", None, 0.98, {"t": "xy"})],
        policy_with(budget_tokens=10)),
    "item limit after max_items, contested still contested": (
        [("a", envelope(subject="a"), 0.99, None), ("b", envelope(subject="b"), 0.98, None),
         ("c", envelope(subject="c"), 0.97, None),
         ("d", envelope(status="contested", subject="d"), 0.96, None),
         ("e", None, 0.95, None)], policy_with(max_items=2)),
    "no envelope and directives unprioritised": (
        [("plain", None, 0.99, None),
         ("rule", envelope("directive", confidence=0.1, subject="d"), 0.95, None),
         ("obs", envelope(subject="o"), 0.97, None)], policy_with(prioritize_directives=False)),
    "equal scores ordered by id": (
        [("x1", envelope(subject="x1"), 0.96, None), ("x2", envelope(subject="x2"), 0.96, None),
         ("x3", envelope(subject="x3"), 0.96, None)], None),
}


@pytest.mark.parametrize("name", list(ASSEMBLY_CASES))
def test_assembly_matches_the_reference(vexl, store, name):
    records, policy = ASSEMBLY_CASES[name]
    cands = [(pin(store, text, env, hint, payload=payload), hint)
             for text, env, hint, payload in records]
    store.write(tenant_id="acme", payload=json.dumps({"text": "untagged deploy"}))
    before = store.stats()["writes_accepted"]
    args = {"policy_json": json.dumps(policy)} if policy else {}
    got = store.assemble_executive_context("deploy", "acme", **args)
    want = reference_bundle(store, cands, policy or DEFAULT_POLICY, "deploy")
    assert comparable(got) == want
    assert store.stats()["writes_accepted"] == before
    # The same bundle read back by both consumers.
    assert json.loads(store.assess_metamemory(got))["evidence_items"] == len(want["selected"])
    receipt = json.loads(store.record_executive_context(got, "auditor"))
    assert receipt["selected"] == [i["id"] for i in want["selected"]]
    assert receipt["excluded"] == want["excluded"]


def test_empty_recall_and_argument_errors(vexl, store):
    b = json.loads(store.assemble_executive_context("  nothing  ", "acme", trace_id="t"))
    assert b["query"] == "  nothing  " and b["selected"] == [] and b["excluded"] == []
    assert (b["used_tokens"], b["budget_tokens"], b["truncated"]) == (0, 8000, False)
    before = store.stats()["writes_accepted"]
    cases = [
        ({"policy_json": "{}"}, ValueError,
         "invalid executive context policy_json: missing field `budget_tokens`"),
        ({"policy_json": json.dumps(policy_with(max_items=0))}, vexl.InputValidationError,
         "assemble_executive_context: Input validation failed: context budgets and limits must "
         "be greater than zero"),
        ({"policy_json": json.dumps(policy_with(min_relevance_score=1.5))},
         vexl.InputValidationError, "min_relevance_score must be finite and in [0, 1]"),
        ({"policy_json": json.dumps(policy_with(min_confidence=1.5))},
         vexl.InputValidationError, "min_confidence must be finite and in [0, 1]"),
        ({"query": "   "}, vexl.InputValidationError, "executive context query must not be empty"),
        ({"tenant_id": "../x"}, vexl.InvalidTenantIdError, "tenant_id: Invalid tenant ID"),
        ({"goal_event_id": "nope"}, ValueError, "Invalid event_id: "),
        ({"goal_event_id": "018f0000-0000-7000-8000-000000000001"}, vexl.EventNotFoundError,
         "assemble_executive_context: Event 018f0000-0000-7000-8000-000000000001 not found"),
        ({"trace_id": 5}, TypeError, "trace_id"),
    ]
    for changes, exc, text in cases:
        args = dict({"query": "deploy", "tenant_id": "acme"}, **changes)
        with pytest.raises(exc) as e:
            store.assemble_executive_context(**args)
        assert text in str(e.value), (changes, str(e.value))
    assert store.stats()["writes_accepted"] == before
    other = store.write(tenant_id="other")
    gone = store.write(tenant_id="acme")
    store.soft_delete(gone)
    for goal in (other, gone):
        with pytest.raises(vexl.EventNotFoundError):
            store.assemble_executive_context("deploy", "acme", goal_event_id=goal)
    after = store.stats()["writes_accepted"]
    store.assemble_executive_context("deploy", "acme", goal_event_id=store.write(tenant_id="acme"))
    assert store.stats()["writes_accepted"] == after + 1


def test_malformed_envelope_is_skipped_and_named_nowhere(vexl, store):
    good = pin(store, "deploy rollback", envelope(subject="a"), 0.97)
    plain = pin(store, "deploy plain", None, 0.96)
    bad = store.write(tenant_id="acme", tags=["epistemic"], importance_hint=0.99,
                      payload=json.dumps({"text": "deploy rollback",
                                          "_vexl_epistemic": {"kind": "observation"}}))
    got = store.assemble_executive_context("deploy rollback", "acme")
    assert bad not in got
    want = reference_bundle(store, [(good, 0.97), (plain, 0.96)], DEFAULT_POLICY,
                            "deploy rollback")
    assert comparable(got) == want
    # A record the caller's bundle names still reports its envelope error.
    b = json.loads(got)
    b["selected"] = [dict(b["selected"][0], record=dict(b["selected"][0]["record"], event_id=bad))]
    with pytest.raises(vexl.VexlError) as e:
        store.assess_metamemory(json.dumps(b))
    assert str(e.value).startswith("assess_metamemory: ")


def test_signatures_and_docstrings(vexl):
    import inspect
    want = {
        "assemble_executive_context": (
            "(query, tenant_id, goal_event_id=None, trace_id=None, policy_json=None)",
            "Assemble a bounded, authority-aware working context without executing\n"
            "actions or writing an audit receipt."),
        "record_executive_context": (
            "(bundle_json, actor, idempotency_key=None)",
            "Persist an immutable causal audit receipt for an assembled context."),
        "assess_metamemory": (
            "(bundle_json, policy_json=None)",
            "Assess retrieval support, coverage, conflict, unknown state, and\n"
            "abstention need. The returned confidence is not correctness probability."),
        "record_metamemory": (
            "(assessment_json, evidence, actor, idempotency_key=None)",
            "Persist an immutable, causally evidenced metamemory receipt."),
    }
    for name, (signature, doc) in want.items():
        method = getattr(vexl.VexlStore, name)
        assert str(inspect.signature(method)) == "(self, /, " + signature[1:]
        assert method.__doc__ == doc


def test_readers_of_the_bundle_text(vexl, store):
    eid = pin(store, "deploy", envelope(subject="a"), 0.97)
    # Before any receipt is written: receipts are typed records whose recall
    # scores depend on the time.
    with pytest.raises(ValueError) as e:
        store.assemble_executive_context("deploy", "acme", policy_json="[8000,32,0.1,0.5,2,true,false]")
    assert "struct ExecutiveContextPolicy with 8 elements" in str(e.value)
    default = store.assemble_executive_context("deploy", "acme",
                                               policy_json="[8000,32,0.1,0.5,2,true,false,true]")
    assert comparable(default)["selected"] == comparable(
        store.assemble_executive_context("deploy", "acme"))["selected"]
    bundle = json.loads(store.assemble_executive_context("deploy", "acme"))
    bundle["excluded"] = [{"event_id": eid, "reason": "token_budget", "detail": "d"}]
    text = json.dumps(bundle)
    as_array = json.dumps([bundle[k] for k in BUNDLE_KEYS])
    cases = [
        (text, None),
        (as_array, None),
        (text.replace('"goal_event_id": null, ', ""), None),
        (json.dumps({k: v for k, v in bundle.items() if k != "truncated"}),
         "missing field `truncated`"),
        (text[:-1] + ', "query": "again"}', "duplicate field `query`"),
        (text.replace('"token_budget"', '"Token_Budget"'),
         "`invalidated`, `contested`, `provisional_disallowed`, `low_confidence`, "
         "`low_relevance`, `subject_diversity_limit`, `token_budget`, `item_limit`"),
        (json.dumps([bundle[k] for k in BUNDLE_KEYS[:9]]),
         "struct ExecutiveContextBundle with 10 elements"),
        (text + " x", "trailing"),
    ]
    for t, error in cases:
        if error is None:
            assert json.loads(store.assess_metamemory(t))["evidence_items"] == 1
            assert json.loads(store.record_executive_context(t, "a"))["excluded"][0]["event_id"] == eid
            continue
        for call in (lambda: store.assess_metamemory(t),
                     lambda: store.record_executive_context(t, "a")):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value).startswith("invalid bundle_json: ") and error in str(e.value)


# ---- metamemory -------------------------------------------------------------------------

WEIGHT = {"observed": F(0.7), "asserted": F(0.85), "provisional": F(0.5), "validated": F(1.0),
          "invalidated": F(0.0), "contested": F(0.25), None: F(0.5)}
META_DEFAULT = {"min_evidence_items": 2, "min_independent_actors": 2, "min_query_coverage": 0.5,
                "min_authority": 0.55, "min_support_confidence": 0.6,
                "max_conflict_pressure": 0.3}


def oracle_assessment(store, bundle, policy=META_DEFAULT):
    terms = {w.lower() for w in re.findall(r"[^\W_]+", bundle["query"])
             if len(w.lower().encode()) >= 3}
    covered, actors = set(), set()
    auth, rel = F(0), F(0)
    for item in bundle["selected"]:
        rec = store.get(item["record"]["event_id"])
        payload = json.loads(rec["payload"])
        env = payload.get("_vexl_epistemic") if isinstance(payload, dict) else None
        actors.add(rec["actor"])
        text = ((env["subject"] if env else "") + " " + " ".join(rec["tags"]) + " "
                + rec["payload"]).lower()
        covered |= {t for t in terms if t in text}
        conf = F(env["confidence"]) if env else F(0.5)
        auth = F(auth + F(WEIGHT[env["status"] if env else None] * conf))
        rel = F(rel + F(min(max(F(item["relevance_score"]), F(0)), F(1))))
    n = len(bundle["selected"])
    conflicts = sum(e["reason"] in ("invalidated", "contested") for e in bundle["excluded"])
    qc = F(len(covered)) / F(len(terms)) if terms else F(0)
    au = auth / F(n) if n else F(0)
    ev = min(F(n) / F(policy["min_evidence_items"]), F(1))
    div = min(F(len(actors)) / F(policy["min_independent_actors"]), F(1))
    mr = rel / F(n) if n else F(0)
    cp = F(conflicts) / F(n + conflicts) if n + conflicts else F(0)
    s = F(F(0.3) * qc) + F(F(0.25) * au)
    s = F(s + F(F(0.2) * ev))
    s = F(s + F(F(0.15) * div))
    s = F(s + F(F(0.1) * mr))
    s = F(s - F(F(0.25) * cp))
    s = min(max(s, F(0)), F(1))
    reasons = [r for r, holds in [
        ("insufficient_evidence_items", n < policy["min_evidence_items"]),
        ("insufficient_source_diversity", len(actors) < policy["min_independent_actors"]),
        ("query_coverage_gap", qc < F(policy["min_query_coverage"])),
        ("weak_epistemic_authority", au < F(policy["min_authority"])),
        ("conflict_pressure_too_high", cp > F(policy["max_conflict_pressure"])),
        ("support_confidence_below_threshold", s < F(policy["min_support_confidence"]))] if holds]
    return {"tenant_id": bundle["tenant_id"], "query": bundle["query"],
            "goal_event_id": bundle.get("goal_event_id"), "evidence_items": n,
            "independent_actors": len(actors), "query_terms": len(terms),
            "covered_query_terms": len(covered), "query_coverage": qc, "authority_score": au,
            "evidence_sufficiency": ev, "source_diversity": div, "mean_relevance": mr,
            "conflict_pressure": cp, "support_confidence": s,
            "unknown": n == 0 or qc < F(policy["min_query_coverage"])
            or au < F(policy["min_authority"]),
            "should_abstain": n == 0 or bool(reasons), "reasons": reasons,
            "support_confidence_is_not_correctness_probability": True,
            "side_effect_executed": False, "biological_equivalence_claimed": False}


def assessed(text):
    a = json.loads(text)
    assert list(a) == ASSESSMENT_KEYS
    for k in ["query_coverage", "authority_score", "evidence_sufficiency", "source_diversity",
              "mean_relevance", "conflict_pressure", "support_confidence"]:
        assert repr(a[k]) == str(F(a[k]))
        a[k] = F(a[k])
    return a


@pytest.fixture
def meta_store(store):
    ids = {
        "obs": pin(store, "Deployment rollback guide", envelope(subject="Ops"), 0.99, actor="ann"),
        "val": pin(store, "canary checks", envelope(status="validated", subject="q",
                                                   confidence=0.8), 0.98, actor="bob"),
        "inv": pin(store, "old runbook", envelope(status="invalidated", subject="r"), 0.97,
                   actor="ann"),
        "plain": pin(store, "plain deploy words", None, 0.96, actor="ann"),
    }
    bundle = json.loads(store.assemble_executive_context(
        "deploy", "acme", policy_json=json.dumps(policy_with(max_per_subject=9))))
    template = bundle["selected"][0]
    return store, ids, bundle, template


def item(template, eid, relevance=0.5):
    return dict(template, record=dict(template["record"], event_id=eid), relevance_score=relevance)


META_CASES = {
    "empty selection": ("deploy things", [], []),
    "empty selection with a contested exclusion": ("deploy", [], ["contested"]),
    "no terms": ("an of it", [("obs", 0.5)], []),
    "substring and case coverage": ("DEPLOY ROLL zebra", [("obs", 0.5), ("val", 0.5)], []),
    "no envelope and invalidated": ("deploy runbook", [("plain", 0.5), ("inv", 0.5)], []),
    "relevance out of range": ("canary", [("obs", 1.7), ("val", -0.2)], []),
    "one actor twice": ("guide", [("obs", 0.9), ("plain", 0.9)], []),
    "contested exclusion": ("guide", [("obs", 0.9)], ["contested", "token_budget"]),
}


@pytest.mark.parametrize("name", list(META_CASES))
def test_metamemory_matches_the_float32_reference(vexl, meta_store, name):
    store, ids, bundle, template = meta_store
    query, chosen, reasons = META_CASES[name]
    b = dict(bundle, query=query, selected=[item(template, ids[k], r) for k, r in chosen],
             excluded=[{"event_id": ids["obs"], "reason": r, "detail": "x"} for r in reasons])
    before = store.stats()["writes_accepted"]
    got = assessed(store.assess_metamemory(json.dumps(b)))
    assert got == oracle_assessment(store, b)
    assert store.stats()["writes_accepted"] == before
    policy = dict(META_DEFAULT, min_evidence_items=1, min_authority=0, extra="ignored")
    got = assessed(store.assess_metamemory(json.dumps(b), json.dumps(policy)))
    assert got == oracle_assessment(store, b, policy)


def test_metamemory_errors(vexl, meta_store):
    store, ids, bundle, template = meta_store
    other = pin(store, "x", envelope(), tenant="other")
    missing = "018f0000-0000-7000-8000-000000000009"
    good = json.dumps(bundle)
    cases = [
        (json.dumps(dict(bundle, selected=[item(template, other)])),
         json.dumps(dict(META_DEFAULT, min_evidence_items=0)), vexl.EventNotFoundError,
         f"assess_metamemory: Event {other} not found"),
        (json.dumps(dict(bundle, selected=[item(template, missing)])), None,
         vexl.EventNotFoundError, missing),
        (good, json.dumps(dict(META_DEFAULT, min_evidence_items=0)), vexl.InputValidationError,
         "metamemory evidence and actor minima must be greater than zero"),
        (good, json.dumps(dict(META_DEFAULT, min_authority=1.5)), vexl.InputValidationError,
         "min_authority must be finite and in [0, 1]"),
        (good, json.dumps({k: v for k, v in META_DEFAULT.items() if k != "min_authority"}),
         ValueError, "invalid metamemory policy_json: missing field `min_authority`"),
        ("{", None, ValueError, "invalid bundle_json: "),
    ]
    for b, p, exc, text in cases:
        with pytest.raises(exc) as e:
            store.assess_metamemory(b, p)
        assert text in str(e.value)
    a = json.loads(store.assess_metamemory(good))
    assert list(a)[-3:] == ["support_confidence_is_not_correctness_probability",
                            "side_effect_executed", "biological_equivalence_claimed"]


# ---- receipts ---------------------------------------------------------------------------


def envelope_of(store, eid):
    return json.loads(store.get(eid)["payload"])["_vexl_epistemic"]


def test_executive_receipt_contents(vexl, meta_store):
    store, ids, bundle, template = meta_store
    goal = store.write(tenant_id="acme")
    b = dict(bundle, goal_event_id=goal, used_tokens=90000, budget_tokens=5,
             side_effect_executed=True,
             selected=[item(template, ids["obs"]), item(template, goal), item(template, ids["obs"]),
                       item(template, ids["val"])],
             excluded=[{"event_id": "018f0000-0000-7000-8000-00000000000a", "reason": "item_limit",
                        "detail": "gone"}])
    before = store.stats()["writes_accepted"]
    result = json.loads(store.record_executive_context(json.dumps(b), "auditor", "k1"))
    assert store.stats()["writes_accepted"] == before + 1
    sel = [ids["obs"], goal, ids["obs"], ids["val"]]
    assert list(result) == ["receipt_event_id", "goal_event_id", "selected", "excluded",
                            "used_tokens", "budget_tokens"]
    assert result["selected"] == sel and result["goal_event_id"] == goal
    assert result["excluded"] == b["excluded"] and result["used_tokens"] == 90000
    rec = store.get(result["receipt_event_id"])
    payload = json.loads(rec["payload"])
    assert list(payload) == sorted(payload)
    assert {k: v for k, v in payload.items() if k != "_vexl_epistemic"} == {
        "budget_tokens": 5, "excluded": [{"detail": "gone",
                                          "event_id": "018f0000-0000-7000-8000-00000000000a",
                                          "reason": "item_limit"}],
        "goal_event_id": goal, "query": bundle["query"], "selected": sel,
        "side_effect_executed": False, "used_tokens": 90000}
    assert rec["caused_by"] == [goal, ids["obs"], ids["val"]]
    assert sorted(rec["tags"]) == sorted(["epistemic", "kind:contextmap",
                                          f"subject:executive-context:{goal}"])
    assert rec["actor"] == "auditor" and rec["mem_type"] == "artifact"
    env = envelope_of(store, result["receipt_event_id"])
    assert (env["kind"], env["status"], env["source"], env["confidence"]) == (
        "context_map", "asserted", "vexl:executive-context:v1", 1.0)
    assert env["provenance"] == {"biological_equivalence_claimed": False,
                                 "deterministic_gate": True, "side_effect_free": True}
    assert [(r["kind"], r["target"], r["metadata"]) for r in env["relationships"]] == [
        ("derived_from", goal, {"role": "goal_anchor"}),
        ("derived_from", ids["obs"], {"role": "admitted_context"}),
        ("derived_from", ids["val"], {"role": "admitted_context"})]
    # One clock tick for the observation, the validity start and every link.
    ticks = {json.dumps(env["observed_at"]), json.dumps(env["validity"]["valid_from"])}
    ticks |= {json.dumps(r["asserted_at"]) for r in env["relationships"]}
    assert len(ticks) == 1 and env["validity"]["valid_until"] is None
    with pytest.raises(vexl.IdempotencyConflictError):
        store.record_executive_context(json.dumps(b), "auditor", "k1")
    unanchored = json.loads(store.record_executive_context(
        json.dumps(dict(bundle, selected=[], excluded=[])), "a"))
    env = envelope_of(store, unanchored["receipt_event_id"])
    assert env["subject"] == "executive-context:unanchored" and env["relationships"] == []
    assert unanchored["goal_event_id"] is None


def test_metamemory_receipt_contents(vexl, meta_store):
    store, ids, bundle, template = meta_store
    goal = store.write(tenant_id="acme")
    a = json.loads(store.assess_metamemory(json.dumps(dict(bundle, goal_event_id=goal))))
    a.update(support_confidence=0.6, should_abstain=False, side_effect_executed=True,
             reasons=["custom", "custom"])
    evidence = [ids["obs"], ids["val"], ids["obs"], goal]
    result = json.loads(store.record_metamemory(json.dumps(a), evidence, "judge"))
    assert result == {"receipt_event_id": result["receipt_event_id"], "goal_event_id": goal,
                      "evidence": evidence, "support_confidence": 0.6, "unknown": a["unknown"],
                      "should_abstain": False}
    assert list(json.loads(store.record_metamemory(json.dumps(a), evidence, "judge"))) == [
        "receipt_event_id", "goal_event_id", "evidence", "support_confidence", "unknown",
        "should_abstain"]
    rec = store.get(result["receipt_event_id"])
    assert '"support_confidence":0.6000000238418579' in rec["payload"]
    payload = json.loads(rec["payload"])
    assert list(payload) == sorted(payload)
    assert payload["evidence"] == evidence and payload["side_effect_executed"] is False
    assert payload["reasons"] == ["custom", "custom"]
    assert payload["support_confidence_is_not_correctness_probability"] is True
    assert not {"query_terms", "covered_query_terms", "evidence_sufficiency", "source_diversity",
                "mean_relevance"} & set(payload)
    assert rec["caused_by"] == [goal, ids["obs"], ids["val"]]
    env = envelope_of(store, result["receipt_event_id"])
    assert (env["status"], env["source"], env["subject"], env["confidence"]) == (
        "asserted", "vexl:metamemory:v1", f"metamemory:{goal}", 0.6000000238418579)
    assert [r["metadata"]["role"] for r in env["relationships"]] == [
        "goal_anchor", "metamemory_evidence", "metamemory_evidence"]
    assert env["provenance"]["confidence_semantics"] == \
        "retrieval_support_not_correctness_probability"
    a.update(should_abstain=True, goal_event_id=None)
    r2 = json.loads(store.record_metamemory(json.dumps(a), (), "judge"))
    env = envelope_of(store, r2["receipt_event_id"])
    assert (env["status"], env["subject"]) == ("provisional", "metamemory:unanchored")

    before = store.stats()["writes_accepted"]
    other = store.write(tenant_id="other")
    before += 1
    missing_reasons = json.dumps({k: v for k, v in a.items() if k != "reasons"})
    refusals = [
        ((json.dumps(dict(a, support_confidence=1.5)), [], "j"), vexl.InputValidationError,
         "epistemic confidence must be finite and in [0, 1]"),
        ((json.dumps(a), [other], "j"), vexl.EventNotFoundError, other),
        ((json.dumps(a), ["bad"], "j"), ValueError, "Invalid event_id: "),
        ((json.dumps(a), "abc", "j"), TypeError, "evidence"),
        ((missing_reasons, [], "j"), ValueError, "missing field `reasons`"),
        ((json.dumps([a[k] for k in ASSESSMENT_KEYS[:19]]), [], "j"), ValueError,
         "struct MetamemoryAssessment with 20 elements"),
    ]
    for args, exc, text in refusals:
        with pytest.raises(exc) as e:
            store.record_metamemory(*args)
        assert text in str(e.value)
    assert store.stats()["writes_accepted"] == before


def test_65_parents_refused_and_bad_tenants(vexl, meta_store):
    store, ids, bundle, template = meta_store
    goal = store.write(tenant_id="acme")
    many = [store.write(tenant_id="acme", payload=json.dumps({"i": i})) for i in range(64)]
    a = json.loads(store.assess_metamemory(json.dumps(bundle)))
    before = store.stats()["writes_accepted"]
    with pytest.raises(vexl.InputValidationError) as e:
        store.record_executive_context(json.dumps(dict(
            bundle, goal_event_id=goal, selected=[item(template, m) for m in many])), "a")
    assert "causal parent count 65 exceeds limit of 64" in str(e.value)
    with pytest.raises(vexl.InputValidationError):
        store.record_metamemory(json.dumps(dict(a, goal_event_id=goal)), many, "a")
    for tenant in ["../x", "", "a" * 129, "a b"]:
        for goal_id in (None, goal):
            for sel in ([], [item(template, ids["obs"])]):
                b = dict(bundle, tenant_id=tenant, goal_event_id=goal_id, selected=sel)
                with pytest.raises(vexl.InvalidTenantIdError) as e:
                    store.record_executive_context(json.dumps(b), "a")
                assert str(e.value).startswith("tenant_id: Invalid tenant ID")
                m = dict(a, tenant_id=tenant, goal_event_id=goal_id)
                with pytest.raises(vexl.InvalidTenantIdError) as e:
                    store.record_metamemory(json.dumps(m), [ids["obs"]] if sel else [], "a")
                assert str(e.value).startswith("tenant_id: Invalid tenant ID")
    assert store.stats()["writes_accepted"] == before


def test_eight_threads_one_key_and_assembly_beside_writers(vexl, meta_store):
    store, ids, bundle, template = meta_store
    text = json.dumps(bundle)
    outcomes, lock = [], threading.Lock()

    def record():
        try:
            r = ("ok", json.loads(store.record_executive_context(text, "a", "same-key")))
        except vexl.IdempotencyConflictError:
            r = ("conflict", None)
        with lock:
            outcomes.append(r)

    threads = [threading.Thread(target=record) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(o[0] for o in outcomes) == ["conflict"] * 7 + ["ok"]

    stop, failures = threading.Event(), []

    def writer(k):
        i = 0
        while not stop.is_set() and i < 200:
            pin(store, f"deploy {k} {i}", envelope(subject=f"s{k}-{i % 5}"), 0.95 + (i % 5) / 100)
            i += 1

    def assembler():
        for _ in range(30):
            try:
                comparable(store.assemble_executive_context("deploy", "acme"))
            except Exception as exc:  # noqa: BLE001 - any failure is the finding
                failures.append(exc)

    ws = [threading.Thread(target=writer, args=(k,)) for k in range(2)]
    rs = [threading.Thread(target=assembler) for _ in range(2)]
    for t in ws + rs:
        t.start()
    for t in rs:
        t.join()
    stop.set()
    for t in ws:
        t.join()
    assert failures == []


def test_huge_allowances_return_normally(vexl, tmp_path):
    code = f"""
import json, vexl_store
s = vexl_store.VexlStore({str(tmp_path / 'data')!r}, embedding="none")
s.write(tenant_id="acme", tags=["epistemic"], importance_hint=0.99,
        payload=json.dumps({{"text": "deploy"}}))
p = {{"budget_tokens": 2**64 - 1, "max_items": 2**63, "min_relevance_score": 0.1,
     "min_confidence": 0.5, "max_per_subject": 2, "allow_provisional": True,
     "allow_contested": False, "prioritize_directives": True}}
b = json.loads(s.assemble_executive_context("deploy", "acme", policy_json=json.dumps(p)))
hits = s.recall("deploy", "acme", top_k=2**64 - 1, budget_tokens=2**64 - 1)
print(len(b["selected"]), b["budget_tokens"], len(hits))
"""
    out = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", str(2**64 - 1), "1"]
