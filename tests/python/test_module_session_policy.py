"""Sessions, policy slots, the pre-flight policy check and recall weights."""
import json
import math
import struct
import uuid

import pytest

RECORD_KEYS = [
    "event_id", "tenant_id", "run_id", "scope", "mem_type", "pack_id", "payload", "tags",
    "actor", "caused_by", "risk_score", "importance", "deleted_at", "ts",
]
STATS_KEYS = ["entries", "used_tokens", "budget_tokens", "hits", "misses", "evictions", "step"]


def policy(rule: str, pid: str = "p1") -> str:
    return f'[meta]\nid = "{pid}"\nversion = "1"\ndescription = "test"\n[[rules]]\n{rule}\n'


RISK_RULE = 'name = "risk"\nmessage = "too risky"\non_violation = "BLOCK"\ntype = "risk_cap"\nmax_risk = 0.5'


def tokens(payload: str) -> int:
    return max(1, -(-len(json.dumps(json.loads(payload), separators=(",", ":"), sort_keys=True)) // 4))


# ---- sessions -------------------------------------------------------------------


def test_new_session_state(store):
    s = store.open_session("acme", "trace-1")
    assert s.cache_stats() == dict.fromkeys(STATS_KEYS, 0) | {"budget_tokens": 16000}
    assert list(s.cache_stats()) == STATS_KEYS
    assert repr(s) == "<Session tenant=acme trace=trace-1 entries=0 used=0/16000 tokens>"
    assert (s.tenant_id(), s.trace_id()) == ("acme", "trace-1")


def test_open_session_argument_errors(vexl, store):
    with pytest.raises(TypeError, match="^argument 'budget_tokens': "):
        store.open_session("acme", "t", None)
    with pytest.raises(vexl.InvalidTenantIdError, match="^tenant_id: Invalid tenant ID: "):
        store.open_session("a b", "t")
    assert store.open_session("acme", "", 0).cache_stats()["budget_tokens"] == 0


def test_session_write_is_read_back_from_the_cache(store):
    s = store.open_session("acme", "t")
    eid = s.write(payload='{"text": "hello"}', caused_by=["junk"], tags=["a"])
    reads = store.stats()["reads_get"]
    rec = s.get(eid)
    assert list(rec) == RECORD_KEYS
    assert (rec["tenant_id"], rec["scope"], rec["mem_type"], rec["actor"]) == (
        "acme", "workspace", "session", "system")
    assert rec["caused_by"] == [] and rec["tags"] == ["a"]
    assert store.stats()["reads_get"] == reads  # a hit does not reach the engine
    st = s.cache_stats()
    assert (st["entries"], st["hits"], st["misses"], st["step"]) == (1, 1, 0, 2)
    assert st["used_tokens"] == tokens('{"text": "hello"}')


def test_session_get_reads_through_only_its_tenants_live_records(store):
    s = store.open_session("acme", "t")
    mine = store.write(tenant_id="acme", payload='{"a": 1}')
    theirs = store.write(tenant_id="other")
    assert s.get(mine)["event_id"] == mine
    st = s.cache_stats()
    assert (st["misses"], st["step"], st["entries"]) == (1, 2, 1)
    assert s.get(theirs) is None
    assert s.get(str(uuid.uuid4())) is None
    st = s.cache_stats()
    assert (st["misses"], st["entries"]) == (3, 1)
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        s.get("nope")
    assert s.cache_stats() == st


def test_session_write_errors(vexl, store):
    s = store.open_session("acme", "t")
    cases = [
        (dict(scope="nope"), ValueError, "Invalid scope: nope"),
        (dict(mem_type="x"), ValueError, "Invalid mem_type: x"),
        (dict(payload="{"), ValueError, "Invalid JSON payload: "),
        (dict(risk_score=math.nan), ValueError, "risk_score must be finite"),
        (dict(importance_hint=math.inf), ValueError, "importance_hint must be finite"),
        (dict(tenant_id="acme"), TypeError, "write() got an unexpected keyword argument 'tenant_id'"),
        (dict(tags=["t"] * 101), vexl.InputValidationError, "session.write_auto: Input validation failed: "),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc) as e:
            s.write(**kwargs)
        assert str(e.value).startswith(text), kwargs
    assert s.cache_stats()["entries"] == 0
    assert store.stats()["wal_appends"] == 0


def test_session_budget_eviction_and_evict(store):
    s = store.open_session("acme", "t", budget_tokens=10)
    small = '{"t":"aaaaaaaaaaaa"}'  # 20 bytes: 5 tokens
    ids = [s.write(payload=small) for _ in range(3)]
    st = s.cache_stats()
    assert (st["entries"], st["used_tokens"], st["evictions"]) == (2, 10, 1)
    assert s.get(ids[0]) is not None  # evicted, read through again (a miss)
    assert s.cache_stats()["misses"] == 1
    big = s.write(payload=json.dumps({"t": "x" * 200}))  # larger than the budget
    st = s.cache_stats()
    assert st["entries"] == 1 and st["used_tokens"] > st["budget_tokens"]
    step = st["step"]
    assert s.evict(big) is True
    assert s.evict(big) is False
    st = s.cache_stats()
    assert (st["entries"], st["used_tokens"], st["step"]) == (0, 0, step)
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        s.evict("zzz")


def test_sessions_are_isolated_and_with_blocks_change_nothing(store):
    a, b = store.open_session("acme", "1"), store.open_session("acme", "2")
    eid = a.write()
    assert b.cache_stats()["entries"] == 0
    with pytest.raises(KeyError):
        with a as inside:
            assert inside is a
            before = a.cache_stats()
            raise KeyError("propagates")
    assert a.cache_stats() == before
    assert a.__exit__(None, None, None) is False
    assert a.get(eid) is not None


def test_session_keeps_the_store_open(vexl, tmp_path):
    data = str(tmp_path / "d")
    s = vexl.VexlStore(data, embedding="none").open_session("acme", "t")
    eid = s.write()
    with pytest.raises(RuntimeError, match="locked"):
        vexl.VexlStore(data, embedding="none")
    assert s.get(eid) is not None
    del s
    vexl.VexlStore(data, embedding="none")


# ---- policy slots ---------------------------------------------------------------------


def test_policy_slots_lifecycle(vexl, store):
    assert not store.has_policy() and store.tenant_policy_count() == 0
    store.load_policy_toml(policy(RISK_RULE))
    with pytest.raises(vexl.PolicyViolationError) as e:
        store.write(tenant_id="acme", risk_score=0.9)
    assert str(e.value) == "write_auto: Policy violation: Block — too risky"
    with pytest.raises(ValueError, match="^invalid policy TOML: "):
        store.load_policy_toml("not [toml")
    with pytest.raises(vexl.PolicyViolationError):  # the old policy stays in force
        store.write(tenant_id="acme", risk_score=0.9)
    store.load_policy_toml_for_tenant("acme", policy('name = "free"\nmessage = "m"\non_violation = "BLOCK"\ntype = "risk_cap"\nmax_risk = 1.0', "p2"))
    store.write(tenant_id="acme", risk_score=0.9)  # the tenant's own slot replaces the global one
    assert store.has_policy_for_tenant("acme") and not store.has_policy_for_tenant("ACME")
    assert store.tenant_policy_count() == 1
    assert store.clear_policy_for_tenant("acme") is True
    assert store.clear_policy_for_tenant("acme") is False
    store.clear_policy()
    store.clear_policy()
    assert not store.has_policy()
    store.write(tenant_id="acme", risk_score=0.9)
    s = store.stats()
    assert (s["has_policy"], s["tenant_policy_count"], s["writes_rejected_other"]) == (False, 0, 2)


def test_tenant_policy_document_is_checked_before_the_tenant(vexl, store):
    with pytest.raises(ValueError, match="^invalid policy TOML: "):
        store.load_policy_toml_for_tenant("", "not toml")
    with pytest.raises(vexl.InvalidTenantIdError):
        store.load_policy_toml_for_tenant("", policy(RISK_RULE))


# ---- pre-flight check -------------------------------------------------------------------


def test_check_policy_reports(store):
    allow = store.check_policy("acme")
    assert allow == {"decision": "allow", "policies_applied": [], "violated_rule": None,
                     "message": None, "latency_us": allow["latency_us"]}
    store.load_policy_toml(policy(RISK_RULE))
    assert store.check_policy("acme", risk_score=0.1)["policies_applied"] == ["p1"]
    blocked = store.check_policy("acme", risk_score=0.9)
    assert (blocked["decision"], blocked["violated_rule"], blocked["message"]) == (
        "block", "risk", "too risky")
    assert blocked["policies_applied"] == []
    assert store.stats()["wal_appends"] == 0 and store.stats()["reads_get"] == 0


@pytest.mark.parametrize(
    "rule, kwargs, fires",
    [
        ('type = "position_limit"\nmax_open = 0', {}, True),
        ('type = "kill_switch"\nsignal = "panic"\nmax_value = 1.0', {"kill_switch_signals_json": '{"other": 5}'}, False),
        ('type = "kill_switch"\nsignal = "panic"\nmax_value = 1.0', {"kill_switch_signals_json": '{"panic": 5}'}, True),
        ('type = "rate_limit"\nmax_per_second = 0', {}, False),
        ('type = "risk_cap"\nmax_risk = 0.5\nmodes = ["auto"]', {"risk_score": 0.9}, False),
        ('type = "risk_cap"\nmax_risk = 0.5\nmodes = ["auto"]', {"risk_score": 0.9, "mode": "auto"}, True),
    ],
)
def test_check_policy_context_reaches_the_checks(store, rule, kwargs, fires):
    store.load_policy_toml(policy(f'name = "r"\nmessage = "m"\non_violation = "SANDBOX"\n{rule}'))
    got = store.check_policy("acme", **kwargs)
    assert got["decision"] == ("sandbox" if fires else "allow"), got


CHECK_ERRORS = [
    (dict(payload_json=None), TypeError, "argument 'payload_json': "),
    (dict(scope=None), TypeError, "argument 'scope': "),
    (dict(open_position_count=None), TypeError, "argument 'open_position_count': "),
    (dict(open_position_count=-1), OverflowError, ""),
    (dict(est_cost_cents=2**32), OverflowError, ""),
    (dict(scope="Org", payload_json="{"), ValueError, "Invalid scope: Org"),
    (dict(payload_json="{"), ValueError, "invalid payload_json: "),
    (dict(risk_score=math.nan), ValueError, "risk_score must be finite"),
    (dict(mode="approval"), ValueError, "mode must be 'manual' | 'semi_auto' | 'auto', got: \"approval\""),
    (dict(mode="Manual"), ValueError, "mode must be "),
    (dict(mode=""), ValueError, "mode must be "),
    (dict(kill_switch_signals_json="[1]"), ValueError, "invalid kill_switch_signals_json: "),
    (dict(kill_switch_signals_json='{"a": "x"}'), ValueError, "invalid kill_switch_signals_json: "),
]


@pytest.mark.parametrize("kwargs, exc, prefix", CHECK_ERRORS)
def test_check_policy_errors(store, kwargs, exc, prefix):
    with pytest.raises(exc) as e:
        store.check_policy("acme", **kwargs)
    assert str(e.value).startswith(prefix)


def test_check_policy_order_of_errors(vexl, store):
    with pytest.raises(vexl.InvalidTenantIdError):
        store.check_policy("a b", mode="bad")  # the tenant comes before the mode
    assert store.check_policy("acme", payload_json="[1, 2]", mode="semi_auto")["decision"] == "allow"


# ---- recall weights -------------------------------------------------------------------------


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_recall_weights_defaults_and_rounding(store):
    defaults = store.get_recall_weights("acme")
    assert list(defaults) == ["similarity", "recency", "causal_proximity", "importance", "tag_overlap"]
    assert list(defaults.values()) == [f32(x) for x in (0.40, 0.20, 0.15, 0.15, 0.10)]
    store.set_recall_weights("acme")
    assert store.get_recall_weights("acme") == defaults
    store.set_recall_weights("acme", 0.3, 0.3, 0.2, 0.1, 0.1)
    assert store.get_recall_weights("acme")["similarity"] == 0.30000001192092896
    assert store.get_recall_weights("ACME") == defaults


@pytest.mark.parametrize(
    "weights, ok",
    [
        ((0.5, 0.5, 0, 0, 0), True), ((0.2,) * 5, True), ((1, 0, 0, 0, 0), True),
        ((0.995, 0, 0, 0, 0), True), ((0.98, 0, 0, 0, 0), False), ((0.4, 0.3, 0.15, 0.15, 0.1), False),
    ],
)
def test_recall_weights_sum_rule(store, weights, ok):
    if ok:
        store.set_recall_weights("acme", *weights)
        assert list(store.get_recall_weights("acme").values()) == [f32(w) for w in weights]
    else:
        total = f32(0.0)
        for w in weights:
            total = f32(total + f32(w))
        with pytest.raises(ValueError) as e:
            store.set_recall_weights("acme", *weights)
        assert str(e.value).startswith("Invalid weights: Internal error: weights must sum to ~1.0, got ")
        assert f32(float(str(e.value).rsplit(" ", 1)[1])) == total


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(similarity=1.5), "similarity weight must be in [0.0, 1.0], got 1.5"),
        (dict(recency=-0.1, importance=2.0), "recency weight must be in [0.0, 1.0], got -0.1"),
        (dict(tag_overlap=math.nan), "tag_overlap weight must be in [0.0, 1.0], got NaN"),
        (dict(similarity=2), "similarity weight must be in [0.0, 1.0], got 2"),
    ],
)
def test_recall_weight_range(store, kwargs, text):
    with pytest.raises(ValueError) as e:
        store.set_recall_weights("acme", **kwargs)
    assert str(e.value) == "Invalid weights: Internal error: " + text


def test_recall_weight_argument_errors(vexl, store):
    with pytest.raises(TypeError, match="^argument 'recency': "):
        store.set_recall_weights("acme", recency=None)
    with pytest.raises(vexl.InvalidTenantIdError):
        store.set_recall_weights("", similarity=5)  # the tenant is checked first
