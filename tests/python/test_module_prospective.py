"""Prospective memory from Python: evaluation and listing against a re-computation of the
cue rules written here, the stored intention and receipts read back with `get`, argument
errors in checking order, and concurrent claims."""
import json
import threading
import uuid

import pytest

T = "acme"
SOURCE = "vexl:prospective-memory:v1"
EVAL_KEYS = ["intention_event_id", "tenant_id", "state", "eligible", "temporal_cue_satisfied",
             "contextual_cue_satisfied", "expired", "context_event_id", "reasons",
             "side_effect_executed", "biological_equivalence_claimed"]


def ts(wall, logical=0):
    return {"wall_ms": wall, "logical": logical}


def packed(t):
    return t["wall_ms"] << 16 | t["logical"]


def cue(not_before=None, expires_at=None, all_tags=(), any_tags=()):
    return {"not_before": not_before, "expires_at": expires_at,
            "all_context_tags": list(all_tags), "any_context_tags": list(any_tags)}


def intention_json(c, description="pay the invoice", action=None):
    return json.dumps({"description": description,
                       "action": {"tool": "mail"} if action is None else action, "cue": c})


def register(store, c, evidence=(), scope="workspace", **kw):
    return store.register_prospective(T, scope, intention_json(c, **kw), list(evidence), "agent")


def plain(store, tags=(), tenant=T):
    return store.write(tenant_id=tenant, payload=json.dumps({"text": "note"}), tags=list(tags))


def reference(iid, c, ctx_id, ctx_tags, state, now):
    """The cue rules: times compared as (wall_ms, logical); tags by exact bytes."""
    nb, ex = c["not_before"], c["expires_at"]
    temporal = nb is None or now >= packed(nb)
    expired = ex is not None and now > packed(ex)
    all_ok = all(t in ctx_tags for t in c["all_context_tags"])
    any_ok = not c["any_context_tags"] or any(t in ctx_tags for t in c["any_context_tags"])
    ctx_ok = all_ok and any_ok
    reasons = [w for w, failed in (("not_before_not_reached", not temporal),
                                   ("context_cue_not_satisfied", not ctx_ok),
                                   ("cue_window_expired", expired),
                                   ("intention_not_pending", state != "pending")) if failed]
    return {"intention_event_id": iid, "tenant_id": T, "state": state, "eligible": not reasons,
            "temporal_cue_satisfied": temporal, "contextual_cue_satisfied": ctx_ok,
            "expired": expired, "context_event_id": ctx_id, "reasons": reasons,
            "side_effect_executed": False, "biological_equivalence_claimed": False}


def loads_ordered(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


T0, TE = ts(1000, 5), ts(5000, 7)
CUES = [
    cue(not_before=T0),
    cue(not_before=T0, expires_at=TE, all_tags=["kind:task", "Urgent"]),
    cue(any_tags=["x", "y"]),
    cue(not_before=T0, expires_at=TE, all_tags=["a"], any_tags=["X"]),
    cue(not_before=T0, expires_at=T0),
]
CONTEXT_TAGS = [["kind:task", "Urgent", "x", "a", "X"], ["kind:Task", "urgent", " x", "A"],
                ["y", "a"], []]
NOWS = [0, packed(T0) - 1, packed(T0), packed(T0) + 1, packed(TE), packed(TE) + 1]


def test_evaluation_matches_the_reference(vexl, store):
    contexts = [(None, [])] + [(plain(store, tags), tags) for tags in CONTEXT_TAGS]
    full_ctx = contexts[1][0]
    rows = []  # (id, cue, state)
    for c in CUES:
        rows.append((register(store, c), c, "pending"))
        cancelled = register(store, c)
        store.transition_prospective(cancelled, T, "cancelled", [], "agent")
        rows.append((cancelled, c, "cancelled"))
        if c["expires_at"] is None:  # still open at the store clock: can be claimed
            claimed = register(store, c)
            store.transition_prospective(claimed, T, "claimed", [], "agent", full_ctx)
            rows.append((claimed, c, "claimed"))
    seen_reasons = set()
    for iid, c, state in rows:
        for ctx_id, tags in contexts:
            for now in NOWS:
                got = store.evaluate_prospective(iid, T, ctx_id, now)
                want = reference(iid, c, ctx_id, tags, state, now)
                assert [k for k, _ in loads_ordered(got)] == EVAL_KEYS
                assert json.loads(got) == want, (c, tags, state, now)
                assert got == store.evaluate_prospective(iid, T, ctx_id, now_packed=now)
                seen_reasons.update(want["reasons"])
    assert len(seen_reasons) == 4
    # Without a time the store clock decides: the open cue is due now.
    assert json.loads(store.evaluate_prospective(rows[0][0], T))["eligible"] is True


def test_all_four_reasons_in_order(vexl, store):
    # Registration refuses a window that ends before it starts; a record written directly
    # can still carry one, and evaluation does not validate it again.
    c = cue(not_before=ts(9000), expires_at=ts(100))
    stored = {"action": {}, "cue": c, "description": "d"}
    env = {"kind": "task", "status": "provisional", "source": SOURCE, "subject": "d",
           "observed_at": ts(1), "confidence": 1.0,
           "validity": {"valid_from": ts(1), "valid_until": None}, "provenance": None,
           "relationships": []}
    iid = store.write_epistemic(T, "user", json.dumps({"_vexl_prospective": stored}),
                                json.dumps(env), "agent")
    store.transition_prospective(iid, T, "cancelled", [], "agent")
    got = json.loads(store.evaluate_prospective(iid, T, None, packed(ts(5000))))
    assert got["reasons"] == ["not_before_not_reached", "cue_window_expired",
                              "intention_not_pending"]
    tagged = cue(not_before=ts(9000), expires_at=ts(100), all_tags=["t"])
    stored["cue"] = tagged
    iid2 = store.write_epistemic(T, "user", json.dumps({"_vexl_prospective": stored}),
                                 json.dumps(env), "agent")
    store.transition_prospective(iid2, T, "cancelled", [], "agent")
    got = json.loads(store.evaluate_prospective(iid2, T, None, packed(ts(5000))))
    assert got["reasons"] == ["not_before_not_reached", "context_cue_not_satisfied",
                              "cue_window_expired", "intention_not_pending"]
    assert got == reference(iid2, tagged, None, [], "cancelled", packed(ts(5000)))


def test_registration_record(vexl, store):
    e1, e2 = plain(store), plain(store)
    c = cue(not_before=ts(1234, 9), all_tags=[" spaced "])
    text = json.dumps({"description": "  pay  ", "action": {"b": [1, {"z": None}], "a": "x"},
                       "cue": c, "ignored": 1})
    iid = store.register_prospective(T, "workspace", text, [e1, e2, e1], "agent-7", "reg-1")
    rec = store.get(iid)
    assert rec["tenant_id"] == T and rec["scope"] == "workspace" and rec["actor"] == "agent-7"
    assert rec["caused_by"] == [e1, e2, e1]
    assert rec["mem_type"] == "long_term"
    assert rec["tags"] == ["epistemic", "kind:task", "subject:  pay  "]
    payload = loads_ordered(rec["payload"])
    assert [k for k, _ in payload] == ["_vexl_epistemic", "_vexl_prospective", "action", "cue",
                                       "description", "side_effect_executed"]
    p = json.loads(rec["payload"])
    stored_cue = {"all_context_tags": [" spaced "], "any_context_tags": [], "expires_at": None,
                  "not_before": {"logical": 9, "wall_ms": 1234}}
    assert [k for k, _ in dict(payload)["cue"]] == sorted(stored_cue)
    assert p["cue"] == stored_cue
    assert p["_vexl_prospective"] == {"action": {"a": "x", "b": [1, {"z": None}]},
                                      "cue": stored_cue, "description": "  pay  "}
    assert p["action"] == {"a": "x", "b": [1, {"z": None}]} and p["description"] == "  pay  "
    assert p["side_effect_executed"] is False
    env = p["_vexl_epistemic"]
    now = env["observed_at"]
    assert env["kind"] == "task" and env["status"] == "provisional" and env["source"] == SOURCE
    assert env["subject"] == "  pay  " and env["confidence"] == 1.0
    assert env["validity"] == {"valid_from": now, "valid_until": None}
    assert env["provenance"] == {"biological_equivalence_claimed": False,
                                 "prospective_memory": True, "side_effect_free": True}
    assert env["relationships"] == [
        {"asserted_at": now, "kind": "derived_from", "metadata": {"role": "intention_basis"},
         "target": t} for t in (e1, e2, e1)]
    # No evidence: no parents, no relationships.
    bare = json.loads(store.get(register(store, cue(not_before=T0)))["payload"])
    assert bare["_vexl_epistemic"]["relationships"] == []


def test_refusals_write_nothing(vexl, store):
    many = [plain(store) for _ in range(65)]
    store.register_prospective(T, "user", intention_json(cue(not_before=T0)), [], "a", "used")
    deep = {}
    for _ in range(123):
        deep = {"n": deep}
    before = store.stats()["writes_accepted"]
    cases = [
        (lambda: store.register_prospective(T, "user", intention_json(cue(not_before=T0)), many,
                                            "a"), vexl.VexlError),
        (lambda: store.register_prospective(T, "user", intention_json(cue(not_before=T0)), [],
                                            "a", "used"), vexl.IdempotencyConflictError),
        (lambda: register(store, cue(not_before=T0), description="d" * 249),
         vexl.InputValidationError),
        (lambda: register(store, cue(not_before=T0), action={"n": deep}), vexl.InputValidationError),
    ]
    for call, exc in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value).startswith("register_prospective: ")
    assert store.stats()["writes_accepted"] == before
    # 248 bytes still fit under the subject tag limit.
    register(store, cue(not_before=T0), description="d" * 248)


def test_argument_errors_in_checking_order(vexl, store):
    ev = plain(store)
    other = plain(store, tenant="other")
    iid = register(store, cue(not_before=T0))
    ok_json = intention_json(cue(not_before=T0))
    missing = str(uuid.uuid4())
    R, E, L, X = (store.register_prospective, store.evaluate_prospective,
                  store.list_eligible_prospective, store.transition_prospective)
    cases = [
        # register_prospective
        (lambda: R(5, "user", ok_json, [], "a"), TypeError, "tenant_id"),
        (lambda: R("a b", "nowhere", "{", ["bad"], "a"), vexl.InvalidTenantIdError,
         "tenant_id: Invalid tenant ID"),
        (lambda: R(T, "nowhere", "{", ["bad"], "a"), ValueError, "Invalid scope: nowhere"),
        (lambda: R(T, "user", "{", ["bad"], "a"), ValueError, "invalid intention_json: "),
        (lambda: R(T, "user", ok_json + " x", [], "a"), ValueError, "invalid intention_json: "),
        (lambda: R(T, "user", intention_json(cue(expires_at=T0)), ["bad"], "a"), ValueError,
         "Invalid event_id: "),
        (lambda: R(T, "user", ok_json, ev, "a"), TypeError, "evidence"),
        (lambda: R(T, "user", intention_json(cue(expires_at=T0)), [missing], "a"),
         vexl.InputValidationError, "register_prospective: Input validation failed: prospective "
         "memory requires a temporal or contextual cue"),
        (lambda: R(T, "user", intention_json(cue(not_before=T0), action=[]), [], "a"),
         vexl.InputValidationError, "prospective action must be a JSON object"),
        (lambda: R(T, "user", ok_json, [ev, missing], "a"), vexl.EventNotFoundError,
         f"register_prospective: Event {missing} not found"),
        (lambda: R(T, "user", ok_json, [other], "a"), vexl.EventNotFoundError, other),
        # evaluate_prospective
        (lambda: E("nope", "a b", "nope"), ValueError, "Invalid event_id: "),
        (lambda: E(iid, "a b", "nope"), vexl.InvalidTenantIdError, "tenant_id: "),
        (lambda: E(iid, T, "nope"), ValueError, "Invalid event_id: "),
        (lambda: E(iid, T, None, -1), OverflowError, ""),
        (lambda: E(iid, T, None, 2 ** 64), OverflowError, ""),
        (lambda: E(ev, T), vexl.InputValidationError,
         "evaluate_prospective: Input validation failed: event is not a prospective intention"),
        (lambda: E(iid, T, other), vexl.EventNotFoundError, f"Event {other} not found"),
        (lambda: E(iid, "other"), vexl.EventNotFoundError, f"Event {iid} not found"),
        # list_eligible_prospective
        (lambda: L(T), TypeError, "now_packed"),
        (lambda: L(T, 0, None, None), TypeError, "limit"),
        (lambda: L(T, -1), OverflowError, ""),
        (lambda: L("a b", 0, "nope"), vexl.InvalidTenantIdError, "tenant_id: "),
        (lambda: L(T, 0, "nope"), ValueError, "Invalid event_id: "),
        (lambda: L(T, 0, missing), vexl.EventNotFoundError,
         f"list_eligible_prospective: Event {missing} not found"),
        # transition_prospective
        (lambda: X(iid, T, "claimed", ev, "a"), TypeError, "evidence"),
        (lambda: X("nope", "a b", "pending", [], "a"), ValueError, "Invalid event_id: "),
        (lambda: X(iid, "a b", "pending", [], "a"), vexl.InvalidTenantIdError, "tenant_id: "),
        (lambda: X(iid, T, "pending", [], "a", "nope"), ValueError,
         "Invalid prospective state: pending"),
        (lambda: X(iid, T, "Claimed", [], "a"), ValueError, "Invalid prospective state: Claimed"),
        (lambda: X(iid, T, "claimed", ["bad"], "a", "nope"), ValueError, "Invalid event_id: "),
        (lambda: X(iid, T, "claimed", ["bad"], "a"), ValueError, "Invalid event_id: "),
        (lambda: X(iid, T, "completed", [ev], "a"), vexl.InputValidationError,
         "transition_prospective: Input validation failed: invalid prospective transition: "
         "Pending -> Completed"),
        (lambda: X(iid, T, "cancelled", [], "a", missing), vexl.EventNotFoundError,
         f"transition_prospective: Event {missing} not found"),
        (lambda: X(iid, T, "cancelled", [missing], "a"), vexl.EventNotFoundError, missing),
    ]
    before = store.stats()["writes_accepted"]
    for i, (call, exc, text) in enumerate(cases):
        with pytest.raises(exc) as e:
            call()
        assert text in str(e.value), (i, str(e.value))
    assert store.stats()["writes_accepted"] == before
    assert json.loads(E(iid, T))["state"] == "pending"


def test_listing_matches_the_reference_and_skips_bad_records(vexl, store):
    now = packed(ts(3000))
    cues = [cue(not_before=T0), cue(not_before=ts(2999, 3)), cue(not_before=ts(3000, 1)),
            cue(any_tags=["kind:task"]), cue(not_before=T0, expires_at=ts(2000)),
            cue(not_before=T0), cue(not_before=T0), cue(all_tags=["missing"])]
    ids = [register(store, c) for c in cues]
    plain(store)
    store.drain()
    later = [register(store, cue(not_before=T0)) for _ in range(3)]
    cues += [cue(not_before=T0)] * 3
    ids += later
    store.transition_prospective(ids[5], T, "claimed", [], "agent")
    store.transition_prospective(ids[6], T, "cancelled", [], "agent")
    states = {ids[5]: "claimed", ids[6]: "cancelled"}
    # The bad records: an unreadable envelope on a plain write, and intention envelopes
    # whose intention is missing or does not read.
    bad_plain = store.write(tenant_id=T, payload=json.dumps({"_vexl_epistemic": {"kind": 1}}))
    env = json.loads(store.get(ids[0])["payload"])["_vexl_epistemic"]
    env["relationships"] = []
    hollow = store.write_epistemic(T, "user", "{}", json.dumps(env), "agent")
    garbled = store.write_epistemic(T, "user", json.dumps({"_vexl_prospective": [1]}),
                                    json.dumps(env), "agent")
    ctx = ids[0]  # an intention record carries "kind:task"
    ctx_tags = store.get(ctx)["tags"]
    for context, tags in ((None, []), (ctx, ctx_tags)):
        want = [reference(i, c, context, tags, states.get(i, "pending"), now)
                for i, c in zip(ids, cues)]
        want = [w for w in want if w["eligible"]]  # registration order is list order
        for limit in (100, 3, 1, 0):
            got = store.list_eligible_prospective(T, now, context, limit)
            assert json.loads(got) == want[:limit]
            if limit == 0:
                assert got == "[]"
    for bad in (bad_plain, hollow, garbled):
        with pytest.raises(vexl.VexlError):
            store.evaluate_prospective(bad, T, None, now)
    assert store.list_eligible_prospective(T, 0) == "[]"


def test_an_intention_envelope_in_either_stored_form_is_listed(vexl, store):
    """An intention written by hand, its envelope in object form and in array form (the
    fields in declaration order): each is listed exactly as it evaluates."""
    now = packed(ts(3000))
    intention = {"description": "d", "action": {}, "cue": cue(not_before=T0)}
    env = {"kind": "task", "status": "provisional", "source": SOURCE, "subject": "d",
           "observed_at": ts(1), "confidence": 1.0,
           "validity": {"valid_from": ts(1), "valid_until": None}, "provenance": None,
           "relationships": []}
    ids = [store.write(tenant_id=T, payload=json.dumps({"_vexl_epistemic": form,
                                                        "_vexl_prospective": intention}))
           for form in (env, list(env.values()))]
    evaluations = [json.loads(store.evaluate_prospective(i, T, None, now)) for i in ids]
    assert all(e["eligible"] for e in evaluations)
    assert json.loads(store.list_eligible_prospective(T, now)) == evaluations
    store.transition_prospective(ids[1], T, "cancelled", [], "agent")
    assert json.loads(store.list_eligible_prospective(T, now)) == evaluations[:1]


def test_listing_context_naming_no_record(vexl, store):
    missing = str(uuid.uuid4())
    before = store.stats()["writes_accepted"]
    assert store.list_eligible_prospective(T, 1 << 40, missing) == "[]"
    assert store.stats()["writes_accepted"] == before
    register(store, cue(not_before=T0))
    before = store.stats()["writes_accepted"]
    with pytest.raises(vexl.EventNotFoundError):
        store.list_eligible_prospective(T, 1 << 40, missing)
    assert store.stats()["writes_accepted"] == before


def test_bad_effect_envelope_does_not_lock_the_intention(vexl, store):
    iid = register(store, cue(not_before=T0))
    store.write(tenant_id=T, payload=json.dumps({"_vexl_epistemic": 1, "intention_event_id": iid,
                                                 "prospective_state": "completed"}),
                caused_by=[iid])
    assert json.loads(store.evaluate_prospective(iid, T))["state"] == "pending"
    assert [e["intention_event_id"] for e in
            json.loads(store.list_eligible_prospective(T, 1 << 60))] == [iid]
    out = json.loads(store.transition_prospective(iid, T, "cancelled", [], "agent"))
    assert out["previous_state"] == "pending" and out["new_state"] == "cancelled"


def test_another_intentions_receipts_leave_this_one_pending(vexl, store):
    a = register(store, cue(not_before=T0))
    b = register(store, cue(all_tags=["kind:task"]))
    done = plain(store)
    store.transition_prospective(b, T, "claimed", [], "agent", a)
    store.transition_prospective(b, T, "completed", [a, done], "agent")
    assert json.loads(store.evaluate_prospective(a, T))["state"] == "pending"
    assert json.loads(store.evaluate_prospective(b, T))["state"] == "completed"
    assert [e["intention_event_id"] for e in
            json.loads(store.list_eligible_prospective(T, 1 << 60))] == [a]


def test_receipts_read_back(vexl, store):
    a, b = plain(store), plain(store)
    iid = register(store, cue(not_before=T0), scope="workspace")
    out = store.transition_prospective(iid, T, "claimed", [a, a], "claimer", b, "claim-1")
    res = loads_ordered(out)
    assert [k for k, _ in res] == ["transition_event_id", "intention_event_id", "previous_state",
                                   "new_state", "evidence"]
    res = dict(res)
    assert res["intention_event_id"] == iid and res["previous_state"] == "pending"
    assert res["new_state"] == "claimed" and res["evidence"] == [a, a, b]
    rec = store.get(res["transition_event_id"])
    assert rec["scope"] == "workspace" and rec["actor"] == "claimer"
    assert rec["caused_by"] == [a, a, b, iid]
    assert rec["tags"] == ["epistemic", "kind:contextmap", f"subject:prospective:{iid}"]
    p = json.loads(rec["payload"])
    assert {k: v for k, v in p.items() if k != "_vexl_epistemic"} == {
        "context_event_id": b, "evidence": [a, a, b], "intention_event_id": iid,
        "previous_state": "pending", "prospective_state": "claimed",
        "side_effect_executed": False}
    env = p["_vexl_epistemic"]
    now = env["observed_at"]
    assert env["kind"] == "context_map" and env["status"] == "asserted"
    assert env["source"] == SOURCE and env["subject"] == f"prospective:{iid}"
    assert env["validity"] == {"valid_from": now, "valid_until": None}
    assert env["provenance"] == {"biological_equivalence_claimed": False,
                                 "side_effect_free": True}
    assert env["relationships"] == [
        {"asserted_at": now, "kind": "trigger_when", "metadata": {"prospective_transition": True},
         "target": iid}] + [
        {"asserted_at": now, "kind": "derived_from", "metadata": {"role": "prospective_evidence"},
         "target": t} for t in (a, a, b)]
    # Context already among the evidence: listed once.
    done = json.loads(store.transition_prospective(iid, T, "completed", [a, a], "x", a))
    assert done["evidence"] == [a, a]
    rec = store.get(done["transition_event_id"])
    assert rec["caused_by"] == [a, a, iid]
    env = json.loads(rec["payload"])["_vexl_epistemic"]
    assert env["status"] == "validated" and env["relationships"][0]["kind"] == "validates"
    with pytest.raises(vexl.InputValidationError) as e:
        store.transition_prospective(iid, T, "cancelled", [], "x")
    assert str(e.value).endswith("invalid prospective transition: Completed -> Cancelled")
    # Soft-deleting the latest receipt falls back to the one before.
    store.soft_delete(done["transition_event_id"])
    assert json.loads(store.evaluate_prospective(iid, T))["state"] == "claimed"


def test_eight_claims_one_receipt_beside_other_lock_holders(vexl, store):
    iid = register(store, cue(not_before=T0))
    def env(kind):
        return json.dumps({"kind": kind, "status": "observed", "source": "agent",
                           "subject": "s", "observed_at": ts(1), "confidence": 0.5,
                           "validity": {"valid_from": ts(1), "valid_until": None},
                           "provenance": None, "relationships": []})
    base = store.write_epistemic(T, "user", "{}", env("observation"), "agent")
    evidence = plain(store)
    olds = [plain(store) for _ in range(20)]
    news = [plain(store) for _ in range(20)]
    results, errors, other_errors = [], [], []
    # A thread that only runs Python code competes for the interpreter lock
    # with the engine calls the whole time: it is spinning before any of
    # them begins, and spins until they have all returned.
    stop, spinning = threading.Event(), threading.Event()
    barrier = threading.Barrier(11)

    def start():
        barrier.wait()
        spinning.wait()

    def claim():
        start()
        try:
            results.append(store.transition_prospective(iid, T, "claimed", [], "agent"))
        except vexl.InputValidationError as exc:
            errors.append(str(exc))

    def supersede():
        start()
        try:
            for o, n in zip(olds, news):
                store.supersede(o, n)
        except Exception as exc:  # noqa: BLE001 - reported below
            other_errors.append(exc)

    def reconsolidate():
        start()
        try:
            for i in range(10):
                store.reconsolidate(base, T, "{}", env("correction"), [evidence], "agent",
                                    f"rc-{i}")
        except Exception as exc:  # noqa: BLE001 - reported below
            other_errors.append(exc)

    def spin():
        barrier.wait()
        while not stop.is_set():
            spinning.set()

    threads = [threading.Thread(target=claim) for _ in range(8)]
    threads += [threading.Thread(target=f) for f in (supersede, reconsolidate, spin)]
    for th in threads:
        th.start()
    for th in threads[:10]:
        th.join(timeout=120)
    stop.set()
    threads[10].join(timeout=120)
    assert not any(th.is_alive() for th in threads), "deadlock"
    assert len(results) == 1 and other_errors == []
    assert errors == ["transition_prospective: Input validation failed: invalid prospective "
                      "transition: Claimed -> Claimed"] * 7
    assert len(store.effects_of(iid, T)) == 1
