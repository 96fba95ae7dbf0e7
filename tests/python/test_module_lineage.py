"""Soft delete, causal lookups, current head, supersede, revoke and reconsolidate."""
import json
import struct
import time
import uuid

import pytest

from test_module_recall import envelope


def siphash(data: bytes, k0: int = 0, k1: int = 0, c: int = 1, d: int = 3) -> int:
    """SipHash-c-d from its published definition (SipHash-1-3 by default)."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = struct.unpack_from("<Q", data, i)[0]
        v[3] ^= m
        for _ in range(c):
            sipround()
        v[0] ^= m
    b = (len(data) & 0xFF) << 56
    for i, byte in enumerate(data[len(data) - tail:]):
        b |= byte << (8 * i)
    v[3] ^= b
    for _ in range(c):
        sipround()
    v[0] ^= b
    v[2] ^= 0xFF
    for _ in range(d):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def test_siphash_reference_matches_the_published_2_4_vector():
    # The reference paper's vector: key 00..0f, message 00..0e, SipHash-2-4.
    k0, k1 = struct.unpack("<QQ", bytes(range(16)))
    assert siphash(bytes(range(15)), k0, k1, c=2, d=4) == 0xA129CA6149BE45E5


# ---- soft delete and causal lookups -------------------------------------------------


def test_soft_delete_and_scoped_lookups(vexl, store):
    a = store.write(tenant_id="acme")
    b = store.write(tenant_id="acme", caused_by=[a])
    c = store.write(tenant_id="acme", caused_by=[a])
    first = store.soft_delete(b)
    assert first.isdigit() and len(first) == 13
    assert int(store.soft_delete(b)) >= int(first)
    assert store.get(b)["deleted_at"] is not None and store.get_scoped(b, "acme") is None
    assert store.causes_of(b) == [a]
    assert store.causes_of(b, "acme") == []
    assert store.effects_of(a) == [b, c]
    assert store.effects_of(a, "acme") == [c]
    assert store.effects_of(a, tenant_id=None) == [b, c]
    assert store.causes_of(c, "other") == []
    with pytest.raises(vexl.InvalidTenantIdError):
        store.causes_of(c, "")
    missing = str(uuid.uuid4())
    with pytest.raises(RuntimeError) as e:
        store.soft_delete(missing)
    assert str(e.value) == (f"Soft delete failed: Internal error: Record {missing} not found "
                            "in memory or SSTables for soft delete")


def test_soft_delete_survives_a_restart(vexl, tmp_path):
    data = str(tmp_path / "d")
    s = vexl.VexlStore(data, embedding="none")
    kept, gone = s.write(tenant_id="acme"), s.write(tenant_id="acme")
    s.drain()
    s.soft_delete(gone)
    s.sync()
    del s
    s = vexl.VexlStore(data, embedding="none")
    assert [r["event_id"] for r in s.query("acme")] == [kept]


def test_trace_cause(vexl, store):
    a = store.write(tenant_id="acme")
    b = store.write(tenant_id="acme", caused_by=[a])
    c = store.write(tenant_id="acme", caused_by=[a])
    d = store.write(tenant_id="acme", caused_by=[b, c])
    fwd = store.trace_cause(a, "forward", 5)
    assert fwd == [{"from": a, "to": b, "depth": 1}, {"from": a, "to": c, "depth": 1},
                   {"from": b, "to": d, "depth": 2}]
    assert all(list(e) == ["from", "to", "depth"] for e in fwd)
    assert store.trace_cause(d) == [{"from": d, "to": b, "depth": 1}, {"from": d, "to": c, "depth": 1},
                                    {"from": b, "to": a, "depth": 2}]
    assert store.trace_cause(a, "forward", 0) == []
    assert [e["depth"] for e in store.trace_cause(a, "forward", 1)] == [1, 1]
    before = store.stats()["causal_traces"]
    assert store.trace_cause(str(uuid.uuid4())) == []
    assert store.trace_cause(a, "forward", tenant_id="other") == []
    assert store.stats()["causal_traces"] == before + 1
    store.soft_delete(b)
    # The walk reached d through b; that edge touches a tombstoned record and
    # goes, and the walk never emits c -> d.
    assert store.trace_cause(a, "forward", tenant_id="acme") == [{"from": a, "to": c, "depth": 1}]
    with pytest.raises(ValueError) as e:
        store.trace_cause(a, "Backward")
    assert str(e.value) == "direction must be 'forward' or 'backward', got: \"Backward\""
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        store.trace_cause("bad", "sideways")
    with pytest.raises(TypeError, match="^argument 'max_depth': "):
        store.trace_cause(a, "forward", None)


# ---- current head ------------------------------------------------------------------------


def test_resolve_current_head(vexl, store):
    a = store.write_epistemic("acme", "user", "{}", envelope(subject="s"), "x")
    e = store.write(tenant_id="acme")
    b = store.write_epistemic("acme", "user", "{}", envelope(subject="s", kind="correction",
                                                             relationships=[("corrects", a)]),
                              "x", caused_by=[a, e])
    dissent = store.write_epistemic("acme", "user", "{}", envelope(relationships=[("contradicts", a)]), "x")
    r = store.resolve_current_head(a, "acme")
    assert list(r) == ["requested", "current_head", "chain", "tenant_id", "supporting_evidence", "dissent"]
    assert (r["requested"], r["current_head"], r["chain"]) == (a, b, [a, b])
    assert r["supporting_evidence"] == [e] and r["dissent"] == [dissent]
    alone = store.resolve_current_head(e, "acme")
    assert alone["chain"] == [e] and alone["current_head"] == e
    with pytest.raises(vexl.EventNotFoundError) as err:
        store.resolve_current_head(a, "other")
    assert str(err.value) == f"resolve_current_head: Event {a} not found"
    fork = store.write_epistemic("acme", "user", "{}", envelope(subject="s", kind="correction",
                                                                relationships=[("supersedes", b)]), "x")
    store.write_epistemic("acme", "user", "{}", envelope(subject="s", kind="correction",
                                                         relationships=[("supersedes", b)]), "x")
    with pytest.raises(vexl.WriteConflictError, match=f"^resolve_current_head: Write conflict on event {b}"):
        store.resolve_current_head(a, "acme")
    assert fork


# ---- supersede -----------------------------------------------------------------------------


def log_bytes(data_dir):
    """Bytes in the log files of a data directory."""
    return sum(p.stat().st_size for p in data_dir.rglob("*.wal"))


def test_supersede(vexl, store, tmp_path):
    a, b, c = (store.write(tenant_id="acme") for _ in range(3))
    appends = store.stats()["wal_appends"]
    t1 = store.supersede(a, b)
    logged = log_bytes(tmp_path / "data")
    t2 = store.supersede(a, b)  # a repeat writes nothing
    assert t1.isdigit() and int(t2) >= int(t1)
    assert log_bytes(tmp_path / "data") == logged
    assert store.stats()["wal_appends"] == appends  # a supersession is no write
    assert store.resolve_current_head(a, "acme")["current_head"] == b
    other = store.write(tenant_id="other")
    gone = store.write(tenant_id="acme")
    store.soft_delete(gone)
    cases = [
        ((a, a), "Input validation failed: a claim cannot supersede itself"),
        ((a, c), f"Write conflict on event {a}: concurrent modification detected"),
        ((b, a), "Input validation failed: supersession would create an authority cycle"),
        ((c, other), "Input validation failed: supersession cannot cross tenant boundaries (acme -> other)"),
        ((c, gone), "Input validation failed: supersession requires two live records"),
    ]
    for args, text in cases:
        with pytest.raises(RuntimeError) as e:
            store.supersede(*args)
        assert str(e.value) == "Supersede failed: " + text, args
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        store.supersede(a, "nope")


def test_supersede_of_a_flushed_record_keeps_its_write_time_and_survives(vexl, tmp_path):
    data = str(tmp_path / "d")
    s = vexl.VexlStore(data, embedding="none")
    a, b = s.write(tenant_id="acme"), s.write(tenant_id="acme")
    s.drain()
    before = s.get(a)
    s.supersede(a, b)
    s.sync()
    del s
    s = vexl.VexlStore(data, embedding="none")
    assert s.resolve_current_head(a, "acme")["current_head"] == b
    assert s.get(a)["ts"] == before["ts"]


def test_supersede_ignores_a_mark_to_a_record_no_longer_live(store):
    a, b, c = (store.write(tenant_id="acme") for _ in range(3))
    store.supersede(a, b)
    store.soft_delete(b)
    store.supersede(a, c)  # b is gone: its mark is no mark
    assert store.resolve_current_head(a, "acme")["current_head"] == c


# ---- revoke ----------------------------------------------------------------------------


def test_revoke_certificate(vexl, store):
    root = store.write(tenant_id="acme")
    b = store.write(tenant_id="acme", caused_by=[root])
    c = store.write(tenant_id="acme", caused_by=[root])
    d = store.write(tenant_id="acme", caused_by=[root])
    store.soft_delete(d)
    cert = store.revoke(root)
    assert list(cert) == ["revoked", "closure", "tombstoned", "residual_direct_references", "at_ms", "digest"]
    assert cert["closure"] == [root, b, c] and cert["tombstoned"] == [root, b, c]
    assert cert["residual_direct_references"] == 0
    raw = b"".join(uuid.UUID(x).bytes for x in [root, *cert["closure"], *cert["tombstoned"]])
    assert cert["digest"] == siphash(raw + struct.pack("<Q", cert["at_ms"]))
    for eid in (root, b, c):
        assert store.get(eid)["deleted_at"] <= cert["at_ms"]
    again = store.revoke(root)
    assert again["closure"] == [root] and again["digest"] != cert["digest"]
    missing = str(uuid.uuid4())
    with pytest.raises(RuntimeError) as e:
        store.revoke(missing)
    assert str(e.value) == f"Revoke failed: Internal error: Record {missing} not found for revoke"


# ---- reconsolidate ---------------------------------------------------------------------------


def test_reconsolidate(vexl, store):
    claim = store.write_epistemic("acme", "org", '{"v": 1}', envelope(subject="latency"), "x")
    evidence = store.write(tenant_id="acme")
    corr = envelope(subject="latency", kind="correction")
    r = store.reconsolidate(claim, "acme", '{"v": 2}', corr, [evidence, evidence], "agent")
    assert list(r) == ["requested", "previous_head", "replacement", "evidence", "tenant_id"]
    assert (r["previous_head"], r["evidence"]) == (claim, [evidence, evidence])
    new = store.get(r["replacement"])
    assert new["caused_by"] == [claim, evidence] and new["scope"] == "org"
    links = json.loads(new["payload"])["_vexl_epistemic"]["relationships"]
    assert [(l["kind"], l["target"], l["metadata"]) for l in links] == [
        ("corrects", claim, {"controlled": True}), ("derived_from", evidence, None),
        ("derived_from", evidence, None)]
    assert store.resolve_current_head(claim, "acme")["current_head"] == r["replacement"]
    second = store.reconsolidate(claim, "acme", "{}", corr, [evidence], "agent")
    assert second["previous_head"] == r["replacement"]
    cases = [
        ((claim, "acme", "{}", envelope(subject="latency"), [evidence], "a"), vexl.InputValidationError,
         "reconsolidate: Input validation failed: controlled reconsolidation requires kind=correction"),
        ((claim, "acme", "{}", corr, [], "a"), vexl.InputValidationError,
         "reconsolidate: Input validation failed: controlled reconsolidation requires new evidence"),
        ((claim, "acme", "{}", envelope(subject="Latency", kind="correction"), [evidence], "a"),
         vexl.InputValidationError,
         "reconsolidate: Input validation failed: reconsolidation subject must match the current claim"),
        ((claim, "acme", "{}", corr, [second["replacement"]], "a"), vexl.InputValidationError,
         "reconsolidate: Input validation failed: new evidence must be distinct from the current claim"),
        ((claim, "acme", "[1]", corr, [evidence], "a"), vexl.InputValidationError,
         "reconsolidate: Input validation failed: epistemic payload must be a JSON object"),
        ((claim, "acme", "{}", corr, ["bad"], "a"), ValueError, "Invalid event_id: "),
    ]
    writes = store.stats()["writes_accepted"]
    for args, exc, text in cases:
        with pytest.raises(exc) as e:
            store.reconsolidate(*args)
        assert str(e.value).startswith(text), args
    assert store.stats()["writes_accepted"] == writes
    with pytest.raises(TypeError, match="^argument 'evidence': "):
        store.reconsolidate(claim, "acme", "{}", corr, evidence, "a")


def test_wal_appends_counts_writes_only(store, tmp_path):
    a, b = store.write(tenant_id="acme"), store.write(tenant_id="acme")
    assert store.stats()["wal_appends"] == 2
    logged = log_bytes(tmp_path / "data")
    for change in (lambda: store.supersede(a, b), lambda: store.soft_delete(a)):
        change()
        assert log_bytes(tmp_path / "data") > logged  # it is logged ...
        logged = log_bytes(tmp_path / "data")
        assert store.stats()["wal_appends"] == 2  # ... but it is no write
