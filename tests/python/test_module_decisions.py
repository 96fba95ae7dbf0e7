"""Hypotheses, adaptation proposals and human decisions through VexlStore.

The status oracle is a Python re-computation of the deciding rule over
trace_cause(id, "forward", 3) and get(): a record decides an item only when
it carries the decider's tag, is live in the item's tenant, holds a valid
word and names the item (read as a UUID) in its payload; the first such
record in walk order wins. Expiry is kept clear of the clock: deadlines lie
at wall_ms 1 or in the year 2100.
"""
import inspect
import itertools
import json
import random
import threading
import uuid

import pytest

from test_module_maintenance import HOUR, export_dir, link, now_ms, record

PAST = 1 << 16                     # wall_ms 1
FUTURE = 4_102_444_800_000 << 16   # 2100-01-01
INF = float("inf")
NAN = float("nan")


def ordered(payload_text):
    return json.loads(payload_text, object_pairs_hook=lambda pairs: [list(p) for p in pairs])


def plain(store, tenant="acme", causes=(), tags=(), payload=None, mem_type=None):
    return store.write(tenant_id=tenant, caused_by=list(causes), tags=list(tags),
                       payload=None if payload is None else json.dumps(payload),
                       mem_type=mem_type)


_restores = itertools.count()


def restored(store, tmp_path, tenant, causes, tags, payload):
    """A record linked to causes of another tenant. The write path refuses
    such links; an import keeps the causes it is given, so that is how one
    still reaches a store, and the deciding rule must keep to the tenant."""
    r = record(tenant, at=now_ms(), caused_by=list(causes), tags=list(tags), payload=payload)
    store.import_memory(export_dir(tmp_path / ("restore%d" % next(_restores)), link([r])))
    return r["event_id"]


def accepted(store):
    return store.stats()["writes_accepted"]


def names(text, item):
    if not isinstance(text, str):
        return False
    try:
        return uuid.UUID(text) == uuid.UUID(item)
    except ValueError:
        return False


def oracle_decider(store, item, tag, member, word_key, words):
    """The word of the first record in walk order that validly decides item."""
    tenant = store.get(item)["tenant_id"]
    for edge in store.trace_cause(item, "forward", 3):
        r = store.get(edge["to"])
        if r is None or tag not in r["tags"]:
            continue
        if r["tenant_id"] != tenant or r["deleted_at"] is not None:
            continue
        p = json.loads(r["payload"])
        if not isinstance(p, dict) or not names(p.get(member), item):
            continue
        word = p.get(word_key)
        if isinstance(word, str) and word in words:
            return word
    return None


def oracle_hypothesis(store, hid, deadline):
    word = oracle_decider(store, hid, "hypothesis_resolution", "resolves_hypothesis", "status",
                          ("validated", "invalidated"))
    if word:
        return word
    return "expired" if deadline == PAST else "pending"


def oracle_proposal(store, pid):
    word = oracle_decider(store, pid, "hitl_decision", "resolves_proposal", "decision",
                          ("approved", "rejected"))
    return word or "pending_approval"


def found(status):
    return {"found": status is not None, "status": status}


# ------------------------------------------------------------------ records as written

def test_written_records_have_their_forms(vexl, store):
    evidence = [plain(store), plain(store)]
    h = store.write_hypothesis("acme", "deploy is green", '{"b": [1, 2], "a": null}', "org",
                               FUTURE + 7, 0.25)
    # An outcome of another tenant is refused as an unknown id, and nothing is written.
    before = accepted(store)
    with pytest.raises(vexl.EventNotFoundError):
        store.resolve_hypothesis(h, plain(store, "other"), "invalidated")
    assert accepted(store) == before + 1  # only the other tenant's record
    o = plain(store)
    res = store.resolve_hypothesis(h, o, "invalidated")
    p = store.propose_adaptation("acme", '{"kind": "recall_weights", "w": 0.5}', "user",
                                 evidence + evidence[:1], 1.5)
    d = store.record_hitl_decision(p, "approved", "ops@x", "looks right")
    d2 = store.record_hitl_decision(p, "rejected", "", None)

    cases = [  # id, tenant, scope, mem_type, payload, tags, causes, importance
        (h, "acme", "org", "hypothesis",
         [["confidence", 0.25], ["expected_outcome", [["a", None], ["b", [1, 2]]]],
          ["prediction", "deploy is green"]], ["hypothesis"], [], 0.7),
        (res, "acme", "org", "long_term",
         [["outcome_event_id", o], ["resolves_hypothesis", h], ["status", "invalidated"]],
         ["hypothesis_resolution"], [h, o], 0.75),
        (p, "acme", "user", "artifact",
         [["confidence", 1.5], ["kind", "adaptation_proposal"], ["loop", "loop2"],
          ["proposal", [["kind", "recall_weights"], ["w", 0.5]]]],
         ["adaptation_proposal", "loop2"], evidence + evidence[:1], 0.85),
        (d, "acme", "user", "artifact",
         [["decision", "approved"], ["kind", "hitl_decision"], ["loop", "loop2"],
          ["operator", "ops@x"], ["rationale", "looks right"], ["resolves_proposal", p]],
         ["hitl_decision", "loop2"], [p], 0.9),
        (d2, "acme", "user", "artifact",
         [["decision", "rejected"], ["kind", "hitl_decision"], ["loop", "loop2"],
          ["operator", ""], ["rationale", None], ["resolves_proposal", p]],
         ["hitl_decision", "loop2"], [p], 0.9),
    ]
    for eid, tenant, scope, mem_type, payload, tags, causes, importance in cases:
        r = store.get(eid)
        assert (r["tenant_id"], r["scope"], r["mem_type"]) == (tenant, scope, mem_type), eid
        assert ordered(r["payload"]) == payload
        assert (r["tags"], r["caused_by"], r["importance"]) == (tags, causes, importance)
        assert r["actor"] == "system" and r["deleted_at"] is None
    # h is invalidated, so nothing is open until h2; its deadline comes back
    # exactly as packed.
    assert store.list_pending_hypotheses("acme") == []
    h2 = store.write_hypothesis("acme", "p", resolution_deadline_packed=FUTURE + 7)
    [item] = store.list_pending_hypotheses("acme")
    assert (item["event_id"], item["resolution_deadline_packed"]) == (h2, FUTURE + 7)


def test_expected_outcome_and_proposal_accept_any_json(store):
    for text, want in [("null", None), ("42", 42), ('"x"', "x"), ("[1, {}]", [1, {}])]:
        h = store.write_hypothesis("acme", "p", text)
        assert json.loads(store.get(h)["payload"])["expected_outcome"] == want
        p = store.propose_adaptation("acme", text)
        assert json.loads(store.get(p)["payload"])["proposal"] == want
    h = store.write_hypothesis("acme", "p")
    assert json.loads(store.get(h)["payload"])["expected_outcome"] == {}
    assert store.get(h)["scope"] == "workspace"


# ------------------------------------------------------------------ status tables

def test_hypothesis_status_table(store):
    rows = [  # deadline, resolution status or None, expected before, expected after
        (None, None, "pending", "pending"),
        (FUTURE, None, "pending", "pending"),
        (PAST, None, "expired", "expired"),
        (None, "validated", "pending", "validated"),
        (None, "invalidated", "pending", "invalidated"),
        (PAST, "validated", "expired", "validated"),
        (PAST, "invalidated", "expired", "invalidated"),
    ]
    for deadline, word, before, after in rows:
        h = store.write_hypothesis("acme", "p", resolution_deadline_packed=deadline)
        assert store.hypothesis_status(h) == found(before)
        if word:
            store.resolve_hypothesis(h, plain(store), word)
        assert store.hypothesis_status(h) == found(after), (deadline, word)


def test_indirect_resolution_then_a_direct_one_wins(store):
    h = store.write_hypothesis("acme", "p")
    outcome = plain(store, causes=[h])
    plain(store, causes=[outcome], tags=["hypothesis_resolution"],
          payload={"status": "invalidated", "resolves_hypothesis": h})
    assert store.hypothesis_status(h) == found("invalidated")
    store.resolve_hypothesis(h, outcome, "validated")
    store.resolve_hypothesis(h, outcome, "invalidated")
    assert store.hypothesis_status(h) == found("validated")


def test_two_direct_decisions_first_wins_and_a_deleted_one_reopens(store):
    p = store.propose_adaptation("acme", "{}")
    first = store.record_hitl_decision(p, "approved", "a")
    second = store.record_hitl_decision(p, "rejected", "b")
    assert store.adaptation_decision_status(p) == found("approved")
    store.soft_delete(first)
    assert store.adaptation_decision_status(p) == found("rejected")
    store.soft_delete(second)
    assert store.adaptation_decision_status(p) == found("pending_approval")
    assert [i["event_id"] for i in store.list_pending_adaptations("acme")] == [p]


def test_causal_traces_grow_by_one_per_evaluated_status(store):
    h = store.write_hypothesis("acme", "p")
    p = store.propose_adaptation("acme", "{}")
    other = plain(store)
    calls = [  # call, traces it adds
        (lambda: store.hypothesis_status(h), 1),
        (lambda: store.adaptation_decision_status(p), 1),
        (lambda: store.hypothesis_status(other), 0),
        (lambda: store.hypothesis_status(p), 0),
        (lambda: store.adaptation_decision_status(h), 0),
        (lambda: store.adaptation_decision_status(str(uuid.uuid4())), 0),
        (lambda: store.list_pending_hypotheses("acme"), 1),
        (lambda: store.list_pending_adaptations("acme"), 1),
        (lambda: store.list_pending_hypotheses("acme", limit=0), 0),
    ]
    for call, adds in calls:
        before = store.stats()["causal_traces"]
        call()
        assert store.stats()["causal_traces"] == before + adds


def test_status_of_what_is_not_an_item(store):
    h = store.write_hypothesis("acme", "p")
    p = store.propose_adaptation("acme", "{}")
    d = store.record_hitl_decision(p, "approved", "op")
    bare = plain(store, mem_type="hypothesis")  # memory type only, no hypothesis data
    for eid in (d, bare, plain(store), str(uuid.uuid4())):
        assert store.hypothesis_status(eid) == found(None)
        assert store.adaptation_decision_status(eid) == found(None)
    assert store.adaptation_decision_status(h) == found(None)
    assert store.hypothesis_status(p) == found(None)
    assert list(store.hypothesis_status(h)) == ["found", "status"]
    store.soft_delete(p)
    assert store.adaptation_decision_status(p) == found("approved")
    assert [i["event_id"] for i in store.list_pending_hypotheses("acme")] == [h]


# ------------------------------------------------------------------ mended rules

def test_resolving_a_descendant_hypothesis_leaves_the_ancestor_pending(store):
    a = store.write_hypothesis("acme", "a")
    b = store.write_hypothesis("acme", "b")
    outcome_b = plain(store, causes=[plain(store, causes=[a])])  # two hops below a
    store.resolve_hypothesis(b, outcome_b, "validated")
    assert store.hypothesis_status(b) == found("validated")
    assert store.hypothesis_status(a) == found("pending")
    assert [i["event_id"] for i in store.list_pending_hypotheses("acme")] == [a]


def test_approving_a_citing_proposal_leaves_the_cited_one_pending(store):
    a = store.propose_adaptation("acme", "{}")
    b = store.propose_adaptation("acme", "{}", evidence_event_ids=[a])
    store.record_hitl_decision(b, "approved", "op")
    assert store.adaptation_decision_status(b) == found("approved")
    assert store.adaptation_decision_status(a) == found("pending_approval")
    assert [i["event_id"] for i in store.list_pending_adaptations("acme")] == [a]


def test_other_tenants_and_forged_words_do_not_decide(store, tmp_path):
    h = store.write_hypothesis("acme", "p")
    p = store.propose_adaptation("acme", "{}")
    forged = [  # tenant, tag, payload
        ("beta", "hypothesis_resolution", {"status": "validated", "resolves_hypothesis": h}),
        ("acme", "hypothesis_resolution", {"status": "VALIDATED", "resolves_hypothesis": h}),
        ("acme", "hypothesis_resolution", {"status": "pending", "resolves_hypothesis": h}),
        ("acme", "hypothesis_resolution", {"status": ["validated"], "resolves_hypothesis": h}),
        ("acme", "hypothesis_resolution", {"status": "validated"}),
        ("acme", "hypothesis_resolution", {"status": "validated", "resolves_hypothesis": p}),
        ("beta", "hitl_decision", {"decision": "approved", "resolves_proposal": p}),
        ("acme", "hitl_decision", {"decision": "APPROVED", "resolves_proposal": p}),
        ("acme", "hitl_decision", {"decision": None, "resolves_proposal": p}),
        ("acme", "hitl_decision", {"decision": "approved", "resolves_proposal": 7}),
        ("acme", "hitl_decision", {"decision": "approved", "resolves_proposal": h}),
    ]
    for tenant, tag, payload in forged:
        if tenant == "acme":
            plain(store, tenant, causes=[h, p], tags=[tag], payload=payload)
        else:
            restored(store, tmp_path, tenant, [h, p], [tag], payload)
    assert store.hypothesis_status(h) == found("pending")
    assert store.adaptation_decision_status(p) == found("pending_approval")
    # An upper-case id still names the item.
    plain(store, causes=[p], tags=["hitl_decision"],
          payload={"decision": "rejected", "resolves_proposal": p.upper()})
    assert store.adaptation_decision_status(p) == found("rejected")


def test_an_unreadable_envelope_does_not_change_how_a_record_is_judged(store):
    junk = {"_vexl_epistemic": "not an envelope"}
    h = store.write_hypothesis("acme", "p")
    p = plain(store, tags=["adaptation_proposal"], payload=dict(junk, proposal={"kind": "k"}))
    assert [i["proposal_kind"] for i in store.list_pending_adaptations("acme")] == ["k"]
    plain(store, causes=[h], tags=["hypothesis_resolution"],
          payload=dict(junk, status="invalidated", resolves_hypothesis=h))
    plain(store, causes=[p], tags=["hitl_decision"],
          payload=dict(junk, decision="rejected", resolves_proposal=p))
    assert store.hypothesis_status(h) == found("invalidated")
    assert store.adaptation_decision_status(p) == found("rejected")


# A NaN or infinite confidence is refused (see bad_input_rows).
@pytest.mark.parametrize("confidence, stored", [
    (1.5, 1.5), (-0.2, -0.2), (None, None), (2, 2.0), (-0.0, -0.0), (1e308, 1e308)])
def test_a_finite_confidence_is_stored_as_given(vexl, tmp_path, confidence, stored):
    data = str(tmp_path / "d")
    s = vexl.VexlStore(data, embedding="none")
    h = s.write_hypothesis("acme", "p", confidence=confidence)
    p = s.propose_adaptation("acme", "{}", confidence=confidence)

    def check(s):
        for eid in (h, p):
            assert json.loads(s.get(eid)["payload"])["confidence"] == stored
        assert [i["confidence"] for i in s.list_pending_hypotheses("acme")] == [stored]
        assert [i["confidence"] for i in s.list_pending_adaptations("acme")] == [stored]

    check(s)
    s.drain()
    del s
    s = vexl.VexlStore(data, embedding="none")
    check(s)


def imported_store(vexl, tmp_path, records):
    s = vexl.VexlStore(str(tmp_path / "d"), embedding="none")
    s.import_memory(export_dir(tmp_path / "exp", link(records)))
    return s


def test_a_summary_carrying_the_proposal_tag_is_no_proposal(vexl, tmp_path):
    summary = record(mem_type="summary", tags=["adaptation_proposal", "loop2"],
                     payload={"kind": "adaptation_proposal", "proposal": {"kind": "x"}})
    s = imported_store(vexl, tmp_path, [summary])
    sid = summary["event_id"]
    assert s.adaptation_decision_status(sid) == found(None)
    assert s.list_pending_adaptations("acme") == []
    before = accepted(s)
    with pytest.raises(vexl.InternalError) as err:
        s.record_hitl_decision(sid, "approved", "op")
    assert str(err.value) == ("record_hitl_decision: Internal error: record_hitl_decision: event "
                              f"{sid} is not an adaptation_proposal")
    assert accepted(s) == before


def test_a_summary_of_a_day_of_proposals_is_no_proposal(vexl, tmp_path):
    old = now_ms() - 200 * HOUR
    proposals = [record(at=old + i * 1000, mem_type="artifact",
                        tags=["adaptation_proposal", "loop2"], payload={"proposal": {"kind": "k"}})
                 for i in range(25)]
    s = imported_store(vexl, tmp_path, proposals)
    assert s.summarize("acme", min_records=20, min_total_records=20)["summaries_created"] == 1
    [summary] = s.get_summaries("acme")
    assert "adaptation_proposal" in summary["tags"]  # copied from what it summarises
    assert s.adaptation_decision_status(summary["event_id"]) == found(None)
    listed = [i["event_id"] for i in s.list_pending_adaptations("acme")]
    assert listed == [r["event_id"] for r in reversed(proposals)]


def test_gc_sweep_keeps_aged_hypotheses_and_proposals(vexl, tmp_path):
    old = now_ms() - 1000 * HOUR
    evidence = record(at=old)
    hyp = record(at=old, mem_type="hypothesis", tags=["hypothesis"],
                 hypothesis={"prediction": "p", "expected_outcome": {},
                             "resolution_deadline": None, "confidence": None})
    bare = record(at=old, mem_type="hypothesis")  # no hypothesis data: no hypothesis
    proposal = record(at=old, mem_type="artifact", tags=["adaptation_proposal", "loop2"],
                      caused_by=[evidence["event_id"]], payload={"proposal": {"kind": "k"}})
    faded = record(at=old)
    s = imported_store(vexl, tmp_path, [evidence, hyp, bare, proposal, faded])

    report = s.gc_sweep("acme", dry_run=False)
    assert report == {"scanned": 5, "deleted": 2, "protected_by_causal": 1,
                      "protected_by_importance": 0, "failed": 0, "dry_run": False}
    deleted = {r["event_id"] for r in (evidence, hyp, bare, proposal, faded)
               if s.get(r["event_id"])["deleted_at"] is not None}
    assert deleted == {bare["event_id"], faded["event_id"]}
    assert [i["event_id"] for i in s.list_pending_hypotheses("acme")] == [hyp["event_id"]]
    assert [i["event_id"] for i in s.list_pending_adaptations("acme")] == [proposal["event_id"]]


# ------------------------------------------------------------------ the oracle

def build_graph(store, rng, tmp_path, n=300):
    """A random mix of items, outcomes, resolutions, decisions and forgeries.
    Links across tenants come only from imports (the write path refuses them)."""
    ids, tenant_of, hyps, props = [], {}, {}, []

    def pick(k=2, tenant=None):
        pool = [e for e in ids if tenant is None or tenant_of[e] == tenant]
        return rng.sample(pool, min(len(pool), rng.randint(0, k)))

    def forge(writer, causes, tags, payload):
        if all(tenant_of[c] == writer for c in causes):
            return plain(store, writer, causes=causes, tags=tags, payload=payload)
        return restored(store, tmp_path, writer, causes, tags, payload)

    def add(eid, tenant):
        ids.append(eid)
        tenant_of[eid] = tenant

    items = lambda: list(hyps) + props  # noqa: E731
    while len(ids) < n:
        tenant = rng.choice(["acme", "beta"])
        kind = rng.random()
        if kind < 0.18 or not ids:
            deadline = rng.choice([None, PAST, FUTURE])
            h = store.write_hypothesis(tenant, "p%d" % len(ids), resolution_deadline_packed=deadline)
            hyps[h] = deadline
            add(h, tenant)
        elif kind < 0.32:
            add(store.propose_adaptation(tenant, '{"kind": "k"}', evidence_event_ids=pick(tenant=tenant),
                                         confidence=rng.choice([None, 0.5])), tenant)
            props.append(ids[-1])
        elif kind < 0.52:
            add(forge(tenant, pick(3), [], None), tenant)
        elif kind < 0.64 and hyps:
            h = rng.choice(list(hyps))
            outcome = rng.choice([e for e in ids if tenant_of[e] == tenant_of[h]])
            r = store.resolve_hypothesis(h, outcome, rng.choice(["validated", "invalidated"]))
            add(r, tenant_of[h])
        elif kind < 0.76 and props:
            p = rng.choice(props)
            add(store.record_hitl_decision(p, rng.choice(["approved", "rejected"]), "op"),
                tenant_of[p])
        elif items():
            target = rng.choice(items())
            hyp = target in hyps
            tag = "hypothesis_resolution" if hyp else "hitl_decision"
            word_key, words = ("status", ["validated", "invalidated"]) if hyp else \
                ("decision", ["approved", "rejected"])
            named = rng.choice([target, target.upper(), rng.choice(items()), 5, None])
            word = rng.choice(words + [words[0].upper(), 1, None, "pending"])
            payload = {word_key: word, "resolves_" + ("hypothesis" if hyp else "proposal"): named}
            if rng.random() < 0.2:
                tag = rng.choice(["hypothesis_resolution", "hitl_decision", "resolution"])
            causes = [target] if rng.random() < 0.6 else pick(2)
            writer = rng.choice(["acme", "beta"])
            add(forge(writer, causes, [tag], payload), writer)
    for eid in rng.sample(ids, len(ids) // 10):
        store.soft_delete(eid)
    return ids, hyps, props


def check_against_oracle(store, ids, hyps, props):
    for eid in ids:
        want_h = oracle_hypothesis(store, eid, hyps[eid]) if eid in hyps else None
        want_p = oracle_proposal(store, eid) if eid in props else None
        assert store.hypothesis_status(eid) == found(want_h), eid
        assert store.adaptation_decision_status(eid) == found(want_p), eid
    for tenant in ("acme", "beta"):
        visible = [r["event_id"] for r in store.query(tenant, limit=10_000)]
        assert [i["event_id"] for i in store.list_pending_hypotheses(tenant)] == [
            e for e in visible if e in hyps and oracle_hypothesis(store, e, hyps[e]) == "pending"]
        assert [i["event_id"] for i in store.list_pending_adaptations(tenant)] == [
            e for e in visible if e in props and oracle_proposal(store, e) == "pending_approval"]


def test_statuses_agree_with_the_oracle_before_and_after_reopen(vexl, tmp_path):
    data = str(tmp_path / "d")
    s = vexl.VexlStore(data, embedding="none")
    graph = build_graph(s, random.Random(2026), tmp_path)
    statuses = {st["status"] for e in graph[0] for st in
                (s.hypothesis_status(e), s.adaptation_decision_status(e))}
    # The seed reaches every status word.
    assert {"pending", "validated", "invalidated", "expired", "pending_approval", "approved",
            "rejected"} <= statuses
    check_against_oracle(s, *graph)
    s.sync()
    del s
    s = vexl.VexlStore(data, embedding="none")  # the log replayed
    check_against_oracle(s, *graph)
    s.drain()
    del s
    s = vexl.VexlStore(data, embedding="none")  # tables and the saved graph
    check_against_oracle(s, *graph)


def test_eight_threads_deciding_one_proposal(store):
    p = store.propose_adaptation("acme", "{}")
    barrier = threading.Barrier(8)
    written, errors = [], []

    def decide(i):
        barrier.wait()
        try:
            written.append(store.record_hitl_decision(p, ["approved", "rejected"][i % 2], "op%d" % i))
        except Exception as e:  # noqa: BLE001 - collected for the assertion below
            errors.append(e)

    threads = [threading.Thread(target=decide, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(set(written)) == 8
    assert sorted(store.effects_of(p)) == sorted(written)
    assert store.adaptation_decision_status(p) == found(oracle_proposal(store, p))


# ------------------------------------------------------------------ listings

def test_listings_order_limit_deletes_and_tenants(store):
    hs = [store.write_hypothesis("acme", "h%d" % i, confidence=i / 4) for i in range(4)]
    ps = [store.propose_adaptation("acme", '{"kind": "k%d"}' % i, confidence=i / 4)
          for i in range(4)]
    store.write_hypothesis("beta", "elsewhere")
    store.propose_adaptation("beta", "{}")
    store.soft_delete(hs[1])
    store.soft_delete(ps[1])

    lh = store.list_pending_hypotheses("acme")
    assert [i["event_id"] for i in lh] == [hs[3], hs[2], hs[0]]
    assert [list(i) for i in lh[:1]] == [["event_id", "write_ts_packed", "prediction",
                                          "confidence", "resolution_deadline_packed"]]
    assert [(i["prediction"], i["confidence"]) for i in lh] == [("h3", 0.75), ("h2", 0.5),
                                                                ("h0", 0.0)]
    la = store.list_pending_adaptations("acme")
    assert [i["event_id"] for i in la] == [ps[3], ps[2], ps[0]]
    assert list(la[0]) == ["event_id", "write_ts_packed", "confidence", "proposal_kind"]
    assert [(i["proposal_kind"], i["confidence"]) for i in la] == [("k3", 0.75), ("k2", 0.5),
                                                                   ("k0", 0.0)]
    for item in lh + la:
        assert item["write_ts_packed"] >> 16 == store.get(item["event_id"])["ts"]
    packed = [i["write_ts_packed"] for i in lh]
    assert packed == sorted(packed, reverse=True)

    # The limit counts scanned records of every kind, newest first: the
    # proposals (and the beta records, another tenant) do not hide acme's
    # hypotheses from a limit of 6, but a limit of 5 cuts the oldest one.
    assert [i["event_id"] for i in store.list_pending_hypotheses("acme", limit=6)] == [
        hs[3], hs[2], hs[0]]
    assert [i["event_id"] for i in store.list_pending_hypotheses("acme", 5)] == [hs[3], hs[2]]
    assert store.list_pending_adaptations("acme", limit=2) == la[:2]
    assert store.list_pending_adaptations("acme", limit=1) == la[:1]
    assert store.list_pending_hypotheses("acme", limit=0) == []
    for _ in range(3):
        plain(store)
    assert store.list_pending_adaptations("acme", limit=3) == []
    assert len(store.list_pending_hypotheses("beta")) == 1
    assert store.list_pending_adaptations("nobody") == []


def test_proposal_kind_and_confidence_variants(store):
    rows = [  # payload of a record tagged adaptation_proposal, listed kind, listed confidence
        ({"proposal": {"kind": "weights"}, "confidence": 0.5}, "weights", 0.5),
        ({"proposal": {"kind": 3}, "confidence": 2}, None, 2.0),
        ({"proposal": [1, 2], "confidence": -7}, None, -7.0),
        ({"proposal": "kind", "confidence": "high"}, None, None),
        ({"confidence": None}, None, None),
        ({"proposal": {"kind": ""}}, "", None),
    ]
    for payload, _, _ in rows:
        plain(store, tags=["adaptation_proposal"], payload=payload, mem_type="artifact")
    plain(store, tags=["adaptation_proposal"], payload=[1], mem_type="session")
    listed = store.list_pending_adaptations("acme")
    assert [(i["proposal_kind"], i["confidence"]) for i in reversed(listed)] == [
        (k, c) for _, k, c in rows] + [(None, None)]
    assert all(type(i["confidence"]) in (float, type(None)) for i in listed)


# ------------------------------------------------------------------ bad input

def bad_input_rows(store, vexl):
    h = store.write_hypothesis("acme", "p")
    p = store.propose_adaptation("acme", "{}")
    other = plain(store, mem_type="long_term")
    missing = str(uuid.uuid4())
    deep = "[" * 125 + "]" * 125
    internal = "{0}: Internal error: {0}: ".format
    return [  # call, exception class, message pattern (full match)
        (lambda: store.write_hypothesis(1, "p"), TypeError, r"argument 'tenant_id': .*"),
        (lambda: store.write_hypothesis("acme", None), TypeError, r"argument 'prediction': .*"),
        (lambda: store.write_hypothesis("acme", "p", None), TypeError,
         r"argument 'expected_outcome_json': .*"),
        (lambda: store.write_hypothesis("acme", "p", scope=None), TypeError,
         r"argument 'scope': .*"),
        (lambda: store.write_hypothesis("acme", "p", resolution_deadline_packed="1"), TypeError,
         r"argument 'resolution_deadline_packed': .*"),
        (lambda: store.write_hypothesis("acme", "p", resolution_deadline_packed=-1),
         OverflowError, r".*"),
        (lambda: store.write_hypothesis("acme", "p", resolution_deadline_packed=2**64),
         OverflowError, r".*"),
        (lambda: store.write_hypothesis("acme", "p", confidence="x"), TypeError,
         r"argument 'confidence': .*"),
        *[(lambda c=c: store.write_hypothesis("acme", "p", confidence=c), ValueError,
           r"confidence must be finite") for c in (NAN, INF, -INF)],
        *[(lambda c=c: store.propose_adaptation("acme", "{}", confidence=c), ValueError,
           r"confidence must be finite") for c in (NAN, INF, -INF)],
        (lambda: store.write_hypothesis("a b", "p", "{", "nope"), ValueError,
         r"Invalid scope: .*"),
        (lambda: store.write_hypothesis("a b", "p", "{"), ValueError,
         r"invalid expected_outcome_json: .+"),
        (lambda: store.write_hypothesis("acme", "p", ""), ValueError,
         r"invalid expected_outcome_json: .+"),
        (lambda: store.write_hypothesis("a b", "p"), vexl.InvalidTenantIdError, r"tenant_id: .+"),
        (lambda: store.write_hypothesis("acme", "p", deep), vexl.InputValidationError,
         r"write_hypothesis: Input validation failed: .*nests deeper than 126 levels.*"),
        (lambda: store.resolve_hypothesis(missing, "x", "nope"), ValueError,
         r"Invalid event_id: .+"),
        (lambda: store.resolve_hypothesis(missing, h, "Validated"), ValueError,
         r"""status must be 'validated' or 'invalidated', got: "Validated\""""),
        (lambda: store.resolve_hypothesis(h, h, "expired"), ValueError,
         r"""status must be 'validated' or 'invalidated', got: "expired\""""),
        (lambda: store.resolve_hypothesis(h, h, 'a"b\n'), ValueError,
         r"""status must be 'validated' or 'invalidated', got: "a\\"b\\n\""""),
        (lambda: store.resolve_hypothesis(h, h, None), TypeError, r"argument 'status': .*"),
        (lambda: store.resolve_hypothesis(missing, h, "validated"), vexl.InternalError,
         internal("resolve_hypothesis") + f"hypothesis {missing} not found"),
        (lambda: store.resolve_hypothesis(other, h, "validated"), vexl.InternalError,
         internal("resolve_hypothesis") + f"event {other} is not a hypothesis \\(mem_type = LongTerm\\)"),
        (lambda: store.resolve_hypothesis(h, missing, "validated"), vexl.EventNotFoundError,
         f"resolve_hypothesis: Event {missing} not found"),
        (lambda: store.propose_adaptation("a b", "{", "nope", ["x"]), ValueError,
         r"Invalid scope: .*"),
        (lambda: store.propose_adaptation("a b", "{", "org", ["x"]), ValueError,
         r"invalid proposal_json: .+"),
        (lambda: store.propose_adaptation("a b", "", "org", ["x"]), ValueError,
         r"invalid proposal_json: .+"),
        (lambda: store.propose_adaptation("a b", "{}", "org", [h, "x"]), ValueError,
         r"Invalid event_id: .+"),
        (lambda: store.propose_adaptation("a b", "{}", "org", [h]), vexl.InvalidTenantIdError,
         r"tenant_id: .+"),
        (lambda: store.propose_adaptation("acme", "{}", evidence_event_ids=h), TypeError,
         r"argument 'evidence_event_ids': .*"),
        (lambda: store.propose_adaptation("acme", "{}", evidence_event_ids=[1]), TypeError,
         r"argument 'evidence_event_ids': .*"),
        (lambda: store.propose_adaptation("acme", "{}", scope=None), TypeError,
         r"argument 'scope': .*"),
        (lambda: store.propose_adaptation("acme", "{}", confidence=[]), TypeError,
         r"argument 'confidence': .*"),
        (lambda: store.propose_adaptation("acme", deep), vexl.InputValidationError,
         r"propose_adaptation: Input validation failed: .*nests deeper than 126 levels.*"),
        (lambda: store.propose_adaptation("acme", "{}", evidence_event_ids=[h] * 65),
         vexl.InputValidationError,
         r"propose_adaptation: Input validation failed: causal parent count 65 exceeds limit of 64"),
        (lambda: store.propose_adaptation("acme", "{}", evidence_event_ids=[h, missing]),
         vexl.EventNotFoundError, f"propose_adaptation: Event {missing} not found"),
        (lambda: store.record_hitl_decision("x", "nope", "op"), ValueError,
         r"Invalid event_id: .+"),
        (lambda: store.record_hitl_decision(missing, "Approved", "op"), ValueError,
         r"""decision must be 'approved' or 'rejected', got: "Approved\""""),
        (lambda: store.record_hitl_decision(p, "pending_approval", "op"), ValueError,
         r"""decision must be 'approved' or 'rejected', got: "pending_approval\""""),
        (lambda: store.record_hitl_decision(p, "approved", None), TypeError,
         r"argument 'operator': .*"),
        (lambda: store.record_hitl_decision(p, "approved", "op", 5), TypeError,
         r"argument 'rationale': .*"),
        (lambda: store.record_hitl_decision(missing, "approved", "op"), vexl.InternalError,
         internal("record_hitl_decision") + f"proposal {missing} not found"),
        (lambda: store.record_hitl_decision(h, "approved", "op"), vexl.InternalError,
         internal("record_hitl_decision") + f"event {h} is not an adaptation_proposal"),
        (lambda: store.hypothesis_status("x"), ValueError, r"Invalid event_id: .+"),
        (lambda: store.hypothesis_status(None), TypeError, r"argument 'hypothesis_id': .*"),
        (lambda: store.adaptation_decision_status("x"), ValueError, r"Invalid event_id: .+"),
        (lambda: store.list_pending_hypotheses("a b"), vexl.InvalidTenantIdError,
         r"tenant_id: .+"),
        (lambda: store.list_pending_hypotheses("acme", -1), OverflowError, r".*"),
        (lambda: store.list_pending_adaptations("acme", None), TypeError, r"argument 'limit': .*"),
        (lambda: store.list_pending_adaptations("acme", 1.0), TypeError, r"argument 'limit': .*"),
        (lambda: store.list_pending_adaptations(1), TypeError, r"argument 'tenant_id': .*"),
    ]


def test_causes_not_live_in_the_tenant_are_refused_and_nothing_is_written(vexl, store):
    h = store.write_hypothesis("acme", "p")
    outcome = plain(store)
    foreign = plain(store, tenant="beta")
    dead_outcome, dead_h = plain(store), store.write_hypothesis("acme", "p")
    dead_p = store.propose_adaptation("acme", "{}")
    for eid in (dead_outcome, dead_h, dead_p):
        store.soft_delete(eid)
    rows = [  # method, call, the id the refusal names
        ("resolve_hypothesis", lambda: store.resolve_hypothesis(dead_h, outcome, "validated"),
         dead_h),
        ("resolve_hypothesis", lambda: store.resolve_hypothesis(h, foreign, "invalidated"),
         foreign),
        ("resolve_hypothesis", lambda: store.resolve_hypothesis(h, dead_outcome, "validated"),
         dead_outcome),
        ("record_hitl_decision", lambda: store.record_hitl_decision(dead_p, "approved", "op"),
         dead_p),
        ("propose_adaptation",
         lambda: store.propose_adaptation("acme", "{}", evidence_event_ids=[outcome, foreign]),
         foreign),
        ("propose_adaptation",
         lambda: store.propose_adaptation("acme", "{}", evidence_event_ids=[dead_outcome]),
         dead_outcome),
    ]

    def counts():
        return (accepted(store), store.introspect("acme")["total_records"],
                store.introspect("beta")["total_records"])

    for method, call, missing in rows:
        before = counts()
        with pytest.raises(vexl.EventNotFoundError) as e:
            call()
        assert str(e.value) == f"{method}: Event {missing} not found"
        assert counts() == before, method
    assert store.hypothesis_status(h) == found("pending")
    assert store.hypothesis_status(dead_h) == found("pending")
    assert store.adaptation_decision_status(dead_p) == found("pending_approval")


def test_bad_input_raises_and_writes_nothing(vexl, store):
    import re
    for call, cls, pattern in bad_input_rows(store, vexl):
        before = accepted(store)
        with pytest.raises(cls) as err:
            call()
        assert type(err.value) is cls, (pattern, err.value)
        assert re.fullmatch(pattern, str(err.value), re.S), (pattern, str(err.value))
        assert accepted(store) == before, pattern


def test_text_signatures_and_docstrings(vexl):
    cls = vexl.VexlStore
    rows = [
        ("write_hypothesis", "(tenant_id, prediction, expected_outcome_json=Ellipsis, "
         "scope=Ellipsis, resolution_deadline_packed=None, confidence=None)",
         "Write a hypothesis (typed prediction node)."),
        ("resolve_hypothesis", "(hypothesis_id, outcome_id, status)",
         "Resolve a pending hypothesis with a terminal status."),
        ("hypothesis_status", "(hypothesis_id)",
         "Read the current resolution status of a hypothesis."),
        ("list_pending_hypotheses", "(tenant_id, limit=10000)", ""),
        ("propose_adaptation", "(tenant_id, proposal_json, scope='workspace', "
         "evidence_event_ids=None, confidence=None)", ""),
        ("record_hitl_decision", "(proposal_id, decision, operator, rationale=None)", ""),
        ("adaptation_decision_status", "(proposal_id)", ""),
        ("list_pending_adaptations", "(tenant_id, limit=10000)", ""),
    ]
    for name, signature, doc_start in rows:
        method = getattr(cls, name)
        params = list(inspect.signature(method).parameters.values())[1:]
        assert "(" + ", ".join(str(p) for p in params) + ")" == signature, name
        assert method.__doc__.startswith(doc_start)
