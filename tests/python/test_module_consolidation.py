"""Held-out consolidation from Python: the promotion gate against a re-computation of the
Wilson bound with `math` and numpy float32, proposals, promotion and its repeats."""
import json
import math
import threading
import time
import uuid

import numpy as np
import pytest

F = np.float32
Z = 1.959963984540054
Z2 = 3.8414588206941254
REPORT_KEYS = ["tenant_id", "replay_receipt_id", "proposal_id", "proposal_subject",
               "validation_event_ids", "stats", "eligible", "rejection_reasons",
               "already_promoted_skill", "biological_equivalence_claimed"]
STATS_KEYS = ["validation_events", "successful", "failed", "independent_sources", "success_rate",
              "wilson_lower_bound_95"]
ALL_FOUR = ["insufficient_independent_sources", "insufficient_validation_events",
            "success_rate_below_threshold", "wilson_lower_bound_below_threshold"]


def wilson(s, n):
    p = s / n
    bound = (p + Z2 / (2 * n) - Z * math.sqrt((Z2 / (4 * n) + p * (1 - p)) / n)) / (1 + Z2 / n)
    return F(min(max(bound, 0.0), 1.0))


def stamp():
    return {"wall_ms": int(time.time() * 1000), "logical": 0}


def envelope(kind, status, source, links, subject="deploy rollback"):
    now = stamp()
    return json.dumps({
        "kind": kind, "status": status, "source": source, "subject": subject, "observed_at": now,
        "confidence": 0.9, "validity": {"valid_from": now, "valid_until": None},
        "provenance": None,
        "relationships": [{"kind": k, "target": t, "asserted_at": now, "metadata": m}
                          for k, t, m in links],
    })


HELD = {"held_out": True}


class Flow:
    def __init__(self, store, tenant="acme"):
        self.store, self.tenant = store, tenant
        # Something for the cycle to replay, so the receipt names a candidate.
        self.memory = store.write_epistemic(tenant, "user", "{}", envelope(
            "evidence", "observed", "agent", []), "agent")
        cycle = json.loads(store.run_replay_cycle(tenant, "agent"))
        self.receipt = cycle["receipt_event_id"]
        assert [c["event_id"] for c in cycle["selection"]["candidates"]] == [self.memory]
        self.proposal = self.propose()

    def propose(self, subject="deploy rollback", body='{"steps":["drain","flip"]}'):
        return self.store.propose_consolidated_skill(self.tenant, self.receipt, subject, body,
                                                     "agent")

    def event(self, links, status="validated", source="a", kind="evidence", caused_by=None):
        return self.store.write_epistemic(self.tenant, "workspace", "{}",
                                          envelope(kind, status, source, links), "agent",
                                          caused_by=caused_by)

    def validate(self, source, proposal=None):
        return self.event([("validates", proposal or self.proposal, HELD)], "validated", source)

    def invalidate(self, source, proposal=None):
        return self.event([("invalidates", proposal or self.proposal, HELD)], "invalidated",
                          source)

    def evaluate(self, proposal=None, **options):
        text = self.store.evaluate_skill_promotion(self.tenant, self.receipt,
                                                   proposal or self.proposal, **options)
        report = json.loads(text)
        assert list(report) == REPORT_KEYS and list(report["stats"]) == STATS_KEYS
        return report

    def promote(self, proposal=None, **options):
        return json.loads(self.store.promote_consolidated_skill(
            self.tenant, self.receipt, proposal or self.proposal, "agent", **options))


def writes(store):
    return store.stats()["writes_accepted"]


# (successes, failures, sources, options): the report's stats and reasons recomputed here.
GATE_TABLE = [
    (5, 0, 2, {}),
    (4, 1, 2, {}),
    (0, 0, 0, {}),
    (6, 0, 1, {}),
    (3, 2, 3, {"min_success_rate": 0.6, "min_wilson_lower_bound": 0.2}),
    (9, 1, 4, {"min_validation_events": 10, "min_independent_sources": 4}),
    (2, 5, 2, {"min_success_rate": 0, "min_wilson_lower_bound": 0}),
    (1, 0, 1, {"min_validation_events": 1, "min_independent_sources": 1}),
]


@pytest.mark.parametrize("successes,failures,sources,options", GATE_TABLE)
def test_gate_matches_a_recomputation(store, successes, failures, sources, options):
    flow = Flow(store)
    for i in range(successes):
        flow.validate(f"src-{i % max(sources, 1)}")
    for i in range(failures):
        flow.invalidate(f"src-{i % max(sources, 1)}")
    report = flow.evaluate(**options)
    n = successes + failures
    rate = F(successes) / F(n) if n else F(0)
    bound = wilson(successes, n) if n else F(0)
    stats = report["stats"]
    assert (stats["validation_events"], stats["successful"], stats["failed"]) == (
        n, successes, failures)
    assert stats["independent_sources"] == (sources if n else 0)
    assert F(stats["success_rate"]) == rate and F(stats["wilson_lower_bound_95"]) == bound
    o = {"min_validation_events": 5, "min_independent_sources": 2, "min_success_rate": 0.8,
         "min_wilson_lower_bound": 0.5, **options}
    want = []
    if n < o["min_validation_events"]:
        want.append("insufficient_validation_events")
    if stats["independent_sources"] < o["min_independent_sources"]:
        want.append("insufficient_independent_sources")
    if F(o["min_success_rate"]) > rate:
        want.append("success_rate_below_threshold")
    if F(o["min_wilson_lower_bound"]) > bound:
        want.append("wilson_lower_bound_below_threshold")
    assert report["rejection_reasons"] == sorted(want)
    assert report["eligible"] is (not want)
    assert report["proposal_subject"] == "deploy rollback"
    assert report["biological_equivalence_claimed"] is False
    ids = report["validation_event_ids"]
    assert ids == sorted(ids, key=lambda t: uuid.UUID(t).bytes) and len(ids) == n


def test_named_cases_of_the_default_gate(store):
    assert abs(float(wilson(5, 5)) - 0.5655) < 1e-4
    flow = Flow(store)
    assert flow.evaluate()["rejection_reasons"] == ALL_FOUR
    for i in range(5):
        flow.validate("ab"[i % 2])
    assert flow.evaluate()["eligible"] is True
    other = flow.propose()
    for i in range(4):
        flow.validate("ab"[i % 2], other)
    flow.invalidate("c", other)
    assert flow.evaluate(other)["rejection_reasons"] == ["wilson_lower_bound_below_threshold"]


def test_held_out_classification(store):
    flow = Flow(store)
    p = flow.proposal
    counted = [flow.validate("a"), flow.invalidate("b"),
               flow.event([("validates", p, HELD)], "validated", "a", kind="outcome")]
    flow.event([("validates", p, {"held_out": "true"})])           # ignored
    flow.event([("validates", p, {"held_out": False})])            # ignored
    flow.event([("validates", p, None)])                           # ignored
    flow.event([("validates", p, {"held_out": 1})])                # ignored
    for _ in range(3):                                             # malformed, once
        flow.event([("validates", p, HELD), ("invalidates", p, HELD)], source="m")
    flow.event([("validates", p, HELD)], "provisional", "m")       # malformed
    flow.event([("validates", p, HELD)], kind="plan", source="z")  # not evidence
    # A record written after the cycle is no candidate of the receipt: held out, counted.
    store.write_epistemic("acme", "user", "{}", envelope("evidence", "validated", "r", [
        ("validates", p, HELD)]), "agent")
    # A plain record under the envelope key, caused by the proposal.
    store.write(tenant_id="acme", payload='{"_vexl_epistemic": 1}', caused_by=[p])
    report = flow.evaluate(min_validation_events=3, min_independent_sources=2,
                           min_success_rate=0.5, min_wilson_lower_bound=0.1)
    # (A replayed candidate carrying held-out links is ignored: promotion_test.cc restores
    # one with its own id, which only the import path can do.)
    assert report["stats"]["successful"] == 3 and report["stats"]["failed"] == 1
    assert report["rejection_reasons"] == ["malformed_held_out_validation"]
    assert set(counted) <= set(report["validation_event_ids"])
    assert flow.memory not in report["validation_event_ids"]


def test_one_event_naming_the_proposal_five_times_counts_once(store):
    flow = Flow(store)
    v = flow.event([("validates", flow.proposal, HELD)], caused_by=[flow.proposal] * 5)
    report = flow.evaluate(min_validation_events=5, min_independent_sources=1,
                           min_wilson_lower_bound=0)
    assert report["stats"]["successful"] == 1 and report["validation_event_ids"] == [v]
    assert report["rejection_reasons"] == ["insufficient_validation_events"]


OPTION_ERRORS = [
    ({"min_validation_events": 0}, "min_validation_events must be in 1..=10000"),
    ({"min_validation_events": 10001}, "min_validation_events must be in 1..=10000"),
    ({"min_independent_sources": 6}, "min_independent_sources must be in 1..=min_validation_events"),
    ({"min_independent_sources": 0}, "min_independent_sources must be in 1..=min_validation_events"),
    ({"min_success_rate": math.nan}, "min_success_rate must be finite and in [0, 1]"),
    ({"min_success_rate": 2}, "min_success_rate must be finite and in [0, 1]"),
    ({"min_wilson_lower_bound": -0.1}, "min_wilson_lower_bound must be finite and in [0, 1]"),
    ({"min_validation_events": 0, "min_success_rate": math.nan},
     "min_validation_events must be in 1..=10000"),
    ({"min_independent_sources": 9, "min_wilson_lower_bound": math.inf},
     "min_independent_sources must be in 1..=min_validation_events"),
]


@pytest.mark.parametrize("options,text", OPTION_ERRORS)
def test_option_refusals_before_any_read(vexl, store, options, text):
    missing = str(uuid.uuid4())
    for call in ("evaluate_skill_promotion", "promote_consolidated_skill"):
        args = ["acme", missing, missing] + (["agent"] if call.startswith("promote") else [])
        with pytest.raises(vexl.InputValidationError) as e:
            getattr(store, call)(*args, **options)
        assert str(e.value) == f"{call}: Input validation failed: {text}"


def test_receipt_and_proposal_refusals(vexl, store):
    flow = Flow(store)
    other = Flow(store, "beta")
    with pytest.raises(vexl.EventNotFoundError):
        store.evaluate_skill_promotion("acme", other.receipt, flow.proposal)
    with pytest.raises(vexl.EventNotFoundError):
        store.propose_consolidated_skill("acme", other.receipt, "s", "{}", "agent")
    with pytest.raises(vexl.EventNotFoundError):
        store.evaluate_skill_promotion("acme", flow.receipt, other.proposal)
    second = json.loads(store.run_replay_cycle("acme", "agent"))["receipt_event_id"]
    with pytest.raises(vexl.InputValidationError, match="proposal is not frozen from the "
                                                        "supplied replay receipt"):
        store.evaluate_skill_promotion("acme", second, flow.proposal)
    # Another source's context map.
    plain_map = store.write_epistemic("acme", "workspace", "{}", envelope(
        "context_map", "observed", "someone", []), "agent")
    with pytest.raises(vexl.InputValidationError,
                       match="promotion proposal must derive from a replay receipt"):
        store.propose_consolidated_skill("acme", plain_map, "s", "{}", "agent")
    with pytest.raises(vexl.InputValidationError,
                       match="promotion requires a replay-selector receipt"):
        store.evaluate_skill_promotion("acme", plain_map, flow.proposal)
    # Superseded.
    old = flow.propose()
    store.supersede(old, flow.propose())
    with pytest.raises(vexl.InputValidationError) as e:
        flow.evaluate(old)
    assert str(e.value) == ("evaluate_skill_promotion: Input validation failed: "
                            "promotion proposal is not current")
    # Soft-deleted proposal, then receipt.
    gone = flow.propose()
    store.soft_delete(gone)
    with pytest.raises(vexl.EventNotFoundError):
        flow.evaluate(gone)
    store.soft_delete(second)
    with pytest.raises(vexl.EventNotFoundError):
        store.propose_consolidated_skill("acme", second, "s", "{}", "agent")


def test_proposal_record_read_back(vexl, store):
    flow = Flow(store)
    p = flow.propose("  lead", '{"steps":[1,2]}')
    rec = store.get(p)
    body = json.loads(rec["payload"])
    env = body.pop("_vexl_epistemic")
    assert body == {"steps": [1, 2]}
    assert (env["kind"], env["status"], env["source"], env["subject"]) == (
        "hypothesis", "provisional", "vexl:consolidation-proposal:v1", "  lead")
    assert env["confidence"] == 0.0
    assert env["provenance"] == {"promotion_performed": False,
                                 "requires_held_out_validation": True}
    assert [(r["kind"], r["target"], r["metadata"]) for r in env["relationships"]] == [
        ("derived_from", flow.receipt, {"frozen_before_validation": True})]
    assert rec["caused_by"] == [flow.receipt] and rec["scope"] == "workspace"
    before = writes(store)
    for subject in ("", " \t ", "\u3000"):
        with pytest.raises(vexl.InputValidationError,
                           match="promotion proposal subject must not be empty"):
            flow.propose(subject)
    for body_text in ("[1]", "3"):
        with pytest.raises(vexl.InputValidationError,
                           match="epistemic payload must be a JSON object"):
            flow.propose(body=body_text)
    with pytest.raises(ValueError, match="invalid proposal_json: "):
        flow.propose(body="{not json")
    assert writes(store) == before


def nested(depth):
    text = "{}"
    for _ in range(depth - 1):
        text = '{"a":' + text + "}"
    return text


def test_deepest_proposal_is_promotable_and_one_deeper_is_refused(vexl, store):
    flow = Flow(store)
    deepest = flow.propose(body=nested(124))
    for i in range(5):
        flow.validate("ab"[i % 2], deepest)
    assert flow.promote(deepest)["skill_event_id"]
    before = writes(store)
    with pytest.raises(vexl.InputValidationError) as e:
        flow.propose(body=nested(125))
    assert str(e.value) == ("propose_consolidated_skill: Input validation failed: "
                            "promotion proposal nests too deep to be promoted")
    assert writes(store) == before
    # The plain typed write takes it.
    store.write_epistemic("acme", "workspace", nested(125),
                          envelope("hypothesis", "provisional", "x", []), "agent")


def test_promotion_writes_one_skill_and_repeats_return_it(vexl, store):
    flow = Flow(store)
    sources = ["a", "b", "a", "b", "a"]
    events = [flow.validate(s) for s in sources[:4]]
    before = writes(store)
    with pytest.raises(vexl.InputValidationError) as e:
        flow.promote()
    assert str(e.value) == ("promote_consolidated_skill: Input validation failed: held-out "
                            "promotion rejected: insufficient_validation_events")
    with pytest.raises(vexl.InputValidationError) as e:
        flow.promote(min_wilson_lower_bound=0.52)
    # Two reasons: joined by a comma, no blank.
    assert str(e.value).endswith("rejected: insufficient_validation_events,"
                                 "wilson_lower_bound_below_threshold")
    assert writes(store) == before
    events.append(flow.validate(sources[4]))
    first_report = flow.evaluate()
    outcome = flow.promote()
    assert list(outcome) == ["skill_event_id", "evaluation"]
    skill = outcome["skill_event_id"]
    assert outcome["evaluation"]["already_promoted_skill"] == skill
    assert outcome["evaluation"]["eligible"] is True

    rec = store.get(skill)
    body = json.loads(rec["payload"])
    assert list(body) == ["_vexl_epistemic", "promotion_evaluation", "proposal"]
    env = body["_vexl_epistemic"]
    assert (env["kind"], env["status"], env["source"], env["subject"]) == (
        "skill", "validated", "vexl:held-out-promotion:v1", "deploy rollback")
    assert env["confidence"] == float(wilson(5, 5))
    assert F(first_report["stats"]["wilson_lower_bound_95"]) == wilson(5, 5)
    assert env["provenance"] == {
        "biological_equivalence_claimed": False, "held_out_validation": True,
        "promotion_policy": {"min_independent_sources": 2, "min_success_rate": float(F(0.8)),
                             "min_validation_events": 5, "min_wilson_lower_bound": 0.5}}
    ordered = sorted(events, key=lambda t: uuid.UUID(t).bytes)
    assert [(r["kind"], r["target"], r["metadata"]) for r in env["relationships"]] == [
        ("derived_from", flow.proposal, {"role": "frozen_proposal"}),
        ("derived_from", flow.receipt, {"role": "replay_receipt"})] + [
        ("derived_from", i, {"role": "held_out_validation"}) for i in ordered]
    stored = body["promotion_evaluation"]
    assert list(stored) == sorted(REPORT_KEYS)
    assert stored["already_promoted_skill"] is None and stored["eligible"] is True
    assert stored["stats"]["success_rate"] == 1.0
    assert stored["validation_event_ids"] == ordered
    assert body["proposal"] == json.loads(store.get(flow.proposal)["payload"])

    # Rate 0.8 is stored widened.
    other = flow.propose()
    for s in "abab":
        flow.validate(s, other)
    flow.invalidate("c", other)
    widened = json.loads(store.get(flow.promote(other, min_wilson_lower_bound=0.3)[
        "skill_event_id"])["payload"])["promotion_evaluation"]["stats"]["success_rate"]
    assert widened == 0.800000011920929

    flow.invalidate("c")
    flow.invalidate("d")
    before = writes(store)
    again = flow.promote()
    assert again["skill_event_id"] == skill and again["evaluation"]["eligible"] is False
    assert writes(store) == before


def test_seventy_events_promote_with_sixty_four_causes(store):
    flow = Flow(store)
    for i in range(70):
        flow.validate("ab"[i % 2])
    outcome = flow.promote(min_validation_events=70)
    rec = store.get(outcome["skill_event_id"])
    assert len(rec["caused_by"]) == 64
    stored = json.loads(rec["payload"])["promotion_evaluation"]
    assert len(stored["validation_event_ids"]) == 70
    assert flow.promote(min_validation_events=70)["skill_event_id"] == outcome["skill_event_id"]


def test_racing_promotions_write_one_skill_and_share_the_receipt_lock(store):
    flow = Flow(store)
    for i in range(5):
        flow.validate("ab"[i % 2])
    got, errors = [], []

    def promote():
        try:
            got.append(flow.promote()["skill_event_id"])
        except Exception as e:  # noqa: BLE001 - collected and asserted below
            errors.append(e)

    def cycle():
        try:
            store.run_replay_cycle("acme", "agent")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=promote) for _ in range(8)]
    threads += [threading.Thread(target=cycle) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(got) == 8 and len(set(got)) == 1
    assert flow.evaluate()["already_promoted_skill"] == got[0]


BAD_INPUT = [
    ("evaluate_skill_promotion", (1, "x", "y"), {}, TypeError),
    ("evaluate_skill_promotion", ("acme", "x", "y"), {"min_validation_events": "5"}, TypeError),
    ("evaluate_skill_promotion", ("acme", "x", "y"), {"min_success_rate": "0.8"}, TypeError),
    ("evaluate_skill_promotion", ("acme", "x", "y"), {"min_validation_events": -1}, None),
    ("evaluate_skill_promotion", ("bad tenant!", "x", "y"), {}, "InvalidTenantIdError"),
    ("evaluate_skill_promotion", ("acme", "not-a-uuid", "y"), {}, ValueError),
    ("propose_consolidated_skill", ("acme", "nope", "s", "{}", "a"), {}, ValueError),
    ("propose_consolidated_skill", ("acme", None, "s", "{}", "a"), {}, TypeError),
    ("propose_consolidated_skill", ("", str(uuid.uuid4()), "s", "{}", "a"), {},
     "InvalidTenantIdError"),
    ("propose_consolidated_skill", ("acme", str(uuid.uuid4()), "s", "{", "a"), {}, ValueError),
    ("propose_consolidated_skill", ("acme", str(uuid.uuid4()), "s", "{}", "a"),
     {"idempotency_key": 3}, TypeError),
    ("promote_consolidated_skill", ("acme", str(uuid.uuid4()), "zz", "a"), {}, ValueError),
    ("promote_consolidated_skill", ("acme", str(uuid.uuid4()), str(uuid.uuid4()), 5), {},
     TypeError),
    ("promote_consolidated_skill", ("acme", str(uuid.uuid4()), str(uuid.uuid4()), "a"), {},
     "EventNotFoundError"),
]


@pytest.mark.parametrize("call,args,kwargs,error", BAD_INPUT)
def test_bad_input_raises_and_writes_nothing(vexl, store, call, args, kwargs, error):
    before = writes(store)
    if error is None:  # a negative count is refused by the unsigned conversion
        with pytest.raises((OverflowError, ValueError, TypeError)):
            getattr(store, call)(*args, **kwargs)
    else:
        cls = getattr(vexl, error) if isinstance(error, str) else error
        with pytest.raises(cls):
            getattr(store, call)(*args, **kwargs)
    assert writes(store) == before


def test_ids_and_the_outcome_are_text(store):
    flow = Flow(store)
    assert str(uuid.UUID(flow.proposal)) == flow.proposal
    for i in range(5):
        flow.validate("ab"[i % 2])
    text = store.promote_consolidated_skill("acme", flow.receipt, flow.proposal, "agent")
    assert text.startswith('{"skill_event_id":"')
    assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
