"""VexlStore: consistency checks, named snapshots and rollback, export."""
import hashlib
import json
import os
import struct
import time
import uuid

import pytest

import reference as ref

VERDICT_KEYS = ["feature_enabled", "tenant_id", "intact", "total", "partial", "broken_at", "reason"]
SNAPSHOT_KEYS = ["snapshot_id", "name", "description", "created_at_wall_ms", "tenant_id",
                 "record_count"]
NOTE = ("Derived indexes (vector/tag/temporal/causal) are rebuilt from the WAL on open(); the "
        "durable WAL + causal store are the source of truth. Deleting the .index directory "
        "loses no memory.")
RECORD_KEYS = sorted([
    "event_id", "tenant_id", "run_id", "trace_id", "timestamp", "write_ts", "commit_ts", "scope",
    "mem_type", "pack_id", "payload", "tags", "actor", "caused_by", "lineage", "risk_score",
    "decision", "capabilities", "est_cost_cents", "consent", "federable", "importance_hint",
    "importance", "access_count", "last_accessed", "expires_at", "embedding", "blob_ref",
    "idempotency_key", "deleted_at", "chain_hash", "prev_chain_hash", "hypothesis",
    "superseded_by", "schema_version",
])


def write_n(store, n, tenant="acme", **kwargs):
    return [store.write(tenant_id=tenant, payload=json.dumps({"i": i}), **kwargs)
            for i in range(n)]


def export_json(store, tmp_path, tenant="acme"):
    out = tmp_path / f"export-{uuid.uuid4().hex}"
    result = store.export(str(out), tenant, "json")
    return result, json.loads((out / "records.json").read_text()), \
        json.loads((out / "MANIFEST.json").read_text(), object_pairs_hook=list)


def hashlib_chain_hash(rec: dict) -> bytes:
    ts = rec["write_ts"]
    prev = bytes(rec["prev_chain_hash"]) if rec["prev_chain_hash"] is not None else bytes(32)
    return hashlib.sha256(
        uuid.UUID(rec["event_id"]).bytes + rec["tenant_id"].encode()
        + struct.pack("<Q", (ts["wall_ms"] << 16) | ts["logical"])
        + ref.value(rec["payload"]).encode() + prev
    ).digest()


# ---- recall_consistency_check -------------------------------------------------


def test_verdict_of_an_empty_tenant(store):
    v = store.recall_consistency_check("acme")
    assert list(v) == VERDICT_KEYS
    assert v == {"feature_enabled": True, "tenant_id": "acme", "intact": True, "total": 0,
                 "partial": False, "broken_at": None, "reason": None}


@pytest.mark.parametrize("cap, total, partial", [
    (None, 4, False), (0, 0, True), (2, 2, True), (4, 4, True), (5, 4, False),
])
def test_cap_sets_total_and_partial(store, cap, total, partial):
    write_n(store, 4)
    v = store.recall_consistency_check("acme", max_records=cap)
    assert (v["intact"], v["total"], v["partial"]) == (True, total, partial)


@pytest.mark.parametrize("value, error", [(-1, OverflowError), ("3", TypeError), (1.5, TypeError)])
def test_bad_cap_is_an_argument_error(store, value, error):
    with pytest.raises(error):
        store.recall_consistency_check("acme", value)


def test_chain_agrees_with_hashlib(store, tmp_path):
    """Every exported record's hash and link, recomputed with hashlib."""
    write_n(store, 3)
    write_n(store, 2, scope="org")
    store.drain()
    write_n(store, 2)
    _, records, manifest = export_json(store, tmp_path)
    records.sort(key=lambda r: (r["write_ts"]["wall_ms"], r["write_ts"]["logical"]))
    prev = None
    for r in records:
        assert bytes(r["chain_hash"]) == hashlib_chain_hash(r)
        if prev is not None:
            assert r["prev_chain_hash"] == prev
        prev = r["chain_hash"]
    assert dict(manifest)["chain_head"] == bytes(prev).hex()
    assert store.recall_consistency_check("acme")["intact"] is True


def test_rolled_back_records_stay_in_the_chain(store):
    write_n(store, 3)
    snap = store.create_snapshot("acme", "s")
    write_n(store, 2)
    store.drain()
    assert store.rollback_to_snapshot(snap) == 2
    write_n(store, 1)
    v = store.recall_consistency_check("acme")
    assert (v["intact"], v["total"], v["broken_at"]) == (True, 6, None)


def test_invalid_tenant_for_the_checks(vexl, store):
    for call in (lambda: store.recall_consistency_check("a b"),
                 lambda: store.verify_rebuildable("a/b")):
        with pytest.raises(vexl.InvalidTenantIdError, match="^tenant_id: Invalid tenant ID: "):
            call()


# ---- verify_rebuildable -------------------------------------------------------


def test_rebuildable_report_of_an_empty_tenant(store):
    assert store.verify_rebuildable("acme") == (
        '{"tenant_id":"acme","record_count":0,"root_count":0,"chain_intact":true,'
        '"chain_feature_enabled":true,"note":' + json.dumps(NOTE) + "}")


def test_rebuildable_counts_roots(store, tmp_path):
    # A write cannot cite another tenant's record; a restore keeps the causes
    # it is given, so the foreign cause arrives by import.
    from test_module_maintenance import export_dir, link, now_ms, record
    at = now_ms() - 3_600_000
    a, b, c, foreign, d = [record(t, at + i) for i, t in
                           enumerate(["acme", "acme", "acme", "other", "acme"])]
    c["caused_by"] = [a["event_id"]]
    d["caused_by"] = [foreign["event_id"]]
    store.import_memory(export_dir(tmp_path / "exp", link([a, b, c, foreign, d])))
    report = json.loads(store.verify_rebuildable("acme"))
    assert list(report) == ["tenant_id", "record_count", "root_count", "chain_intact",
                            "chain_feature_enabled", "note"]
    assert (report["record_count"], report["root_count"], report["chain_intact"]) == (4, 3, True)
    assert report["note"] == NOTE and len(NOTE) == 183


# ---- create_snapshot / list_snapshots -----------------------------------------


@pytest.mark.parametrize("name, description, error", [
    ("n" * 256, "d" * 1024, None),
    ("é" * 100, None, None),
    ("n" * 257, None, "snapshot name must be <= 256 chars"),
    ("é" * 200, None, "snapshot name must be <= 256 chars"),
    ("n", "d" * 1025, "snapshot description must be <= 1024 chars"),
    ("n" * 257, "d" * 1025, "snapshot name must be <= 256 chars"),
])
def test_snapshot_size_limits(store, name, description, error):
    if error is None:
        assert store.create_snapshot("acme", name, description).startswith("snap-")
    else:
        with pytest.raises(ValueError) as e:
            store.create_snapshot("bad tenant", name, description)
        assert str(e.value) == error


def test_snapshot_descriptor_file(store, tmp_path):
    write_n(store, 2)
    write_n(store, 1, tenant="other")
    before = time.time_ns() // 1_000_000
    sid = store.create_snapshot("acme", "before", None)
    after = time.time_ns() // 1_000_000
    assert uuid.UUID(sid[len("snap-"):]).version == 4
    path = tmp_path / "data" / "snapshots" / f"{sid}.json"
    fields = json.loads(path.read_text(), object_pairs_hook=list)
    assert [k for k, _ in fields] == ["snapshot_id", "name", "description", "created_at_wall_ms",
                                      "created_at_logical", "tenant_id", "record_count"]
    d = dict(fields)
    assert (d["snapshot_id"], d["name"], d["description"], d["tenant_id"], d["record_count"]) \
        == (sid, "before", None, "acme", 3)
    assert before <= d["created_at_wall_ms"] <= after


def test_listing(vexl, store, tmp_path):
    assert store.list_snapshots() == []
    # Taken in one millisecond or not, the clock orders them.
    first = store.create_snapshot("acme", "one", "desc")
    other = store.create_snapshot("other", "two")
    last = store.create_snapshot("acme", "three")
    folder = tmp_path / "data" / "snapshots"
    (folder / "note.txt").write_text("{}")
    (folder / "junk.json").write_text("not json")
    listed = store.list_snapshots()
    assert [s["snapshot_id"] for s in listed] == [last, other, first]
    assert all(list(s) == SNAPSHOT_KEYS for s in listed)
    assert listed[2]["description"] == "desc" and listed[0]["description"] is None
    assert [s["snapshot_id"] for s in store.list_snapshots("acme")] == [last, first]
    assert store.list_snapshots(tenant_id="nobody") == []
    with pytest.raises(vexl.InvalidTenantIdError):
        store.list_snapshots("no/such")


# ---- rollback_to_snapshot ---------------------------------------------------------


def test_rollback_deletes_only_the_tenants_newer_records(store):
    old = write_n(store, 2)
    snap = store.create_snapshot("acme", "s")
    newer = write_n(store, 3)
    others = write_n(store, 2, tenant="other")
    assert store.rollback_to_snapshot(snap, "acme") == 3
    assert all(store.get(e)["deleted_at"] is not None for e in newer)
    assert all(store.get(e)["deleted_at"] is None for e in old + others)
    assert store.rollback_to_snapshot(snap) == 0


@pytest.mark.parametrize("snapshot_id, tenant, message", [
    ("{own}", "other", "Internal error: snapshot not found"),
    ("snap-missing", "acme", "Internal error: snapshot not found"),
    ("snap-missing", None, "Internal error: snapshot not found"),
    ("../x", "acme", "Internal error: load snapshot: snapshot_id may only contain alphanumeric "
                     "characters, hyphens, and underscores"),
    ("..", None, "Internal error: load snapshot: invalid snapshot_id"),
])
def test_rollback_refusals_delete_nothing(store, snapshot_id, tenant, message):
    snap = store.create_snapshot("acme", "s")
    newer = write_n(store, 2)
    with pytest.raises(RuntimeError) as e:
        store.rollback_to_snapshot(snapshot_id.format(own=snap), tenant)
    assert str(e.value) == "Rollback failed: " + message
    assert all(store.get(i)["deleted_at"] is None for i in newer)


# ---- export -------------------------------------------------------------------


@pytest.mark.parametrize("fmt, lineage, records", [
    ("both", True, True), ("Both", True, True), ("JSON", False, True), ("md", True, False),
    ("MD", True, False), ("markdown", True, False),
])
def test_export_formats(store, tmp_path, fmt, lineage, records):
    root = store.write(tenant_id="acme", payload='{"b":1,"a":"x"}', tags=["t1"])
    store.write(tenant_id="acme", caused_by=[root])
    out = tmp_path / "new" / "dir"
    result = store.export(str(out), "acme", format=fmt)
    files = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    expected = (["MANIFEST.json"] + (["lineage/" + root[:8] + ".md"] if lineage else [])
                + (["records.json", "deleted_records.json"] if records else []))
    assert files == sorted(expected)
    assert result == {"out_dir": str(out), "files_written": len(expected), "record_count": 2,
                      "root_count": 1, "chain_intact": True}
    assert list(result) == ["out_dir", "files_written", "record_count", "root_count",
                            "chain_intact"]
    if lineage:
        doc = (out / "lineage" / (root[:8] + ".md")).read_text()
        assert doc.startswith(f"# Lineage `{root[:8]}`\n\n_tenant: `acme`_\n\n")
        assert f"- **[0] `{root[:8]}`** `t1`\n  - caused_by: root\n" in doc
        assert '  - payload: {"a":"x","b":1}\n' in doc


def test_records_json_form(store, tmp_path):
    eid = store.write(tenant_id="acme", payload='{"z":{"b":1,"a":2}}')
    out = tmp_path / "e"
    store.export(str(out), "acme", "json")
    text = (out / "records.json").read_text()
    assert not text.endswith("\n") and text.startswith("[\n  {\n    \"access_count\": ")
    [rec] = json.loads(text, object_pairs_hook=list)
    assert [k for k, _ in rec] == RECORD_KEYS
    rec = dict(rec)
    assert rec["event_id"] == eid and rec["embedding"] is None
    assert [k for k, _ in rec["payload"]] == ["z"]
    assert [k for k, _ in dict(rec["payload"])["z"]] == ["a", "b"]
    assert [k for k, _ in rec["write_ts"]] == ["logical", "wall_ms"]
    manifest = json.loads((out / "MANIFEST.json").read_text(), object_pairs_hook=list)
    assert [k for k, _ in manifest] == ["vexl_export_version", "tenant_id", "record_count",
                                        "root_count", "chain_head", "chain_intact", "invariant",
                                        "organization"]


def test_export_of_an_empty_tenant(store, tmp_path):
    out = tmp_path / "e"
    assert store.export(str(out), "acme")["files_written"] == 3
    assert (out / "records.json").read_text() == "[]"
    assert (out / "deleted_records.json").read_text() == "[]"
    manifest = json.loads((out / "MANIFEST.json").read_text())
    assert (manifest["record_count"], manifest["root_count"], manifest["chain_head"]) == (0, 0, None)


def test_roots_sharing_a_short_id_get_distinct_files(store, tmp_path):
    """Ids minted within the same 65,536 ms share their first 8 characters."""
    roots = write_n(store, 3)
    assert len({r[:8] for r in roots}) == 1
    out = tmp_path / "e"
    result = store.export(str(out), "acme", "markdown")
    names = sorted(p.name for p in (out / "lineage").iterdir())
    assert len(names) == 3 and result["files_written"] == 4
    # The first root keeps the 8-character name; later ones take the
    # shortest longer prefix, cut at a group boundary, still free.
    taken = set()
    for r in roots:
        taken.add(next(r[:n] for n in (8, 13, 18, 23, 36) if r[:n] not in taken))
    assert names == sorted(n + ".md" for n in taken)
    assert roots[0][:8] + ".md" in names
    texts = {(out / "lineage" / n).read_text() for n in names}
    assert all(any(f"`{r[:8]}`" in t for t in texts) for r in roots)


def test_rolled_back_records_are_not_exported(store, tmp_path):
    keep = write_n(store, 2)
    snap = store.create_snapshot("acme", "s")
    write_n(store, 2)
    store.rollback_to_snapshot(snap)
    result, records, _ = export_json(store, tmp_path)
    assert sorted(r["event_id"] for r in records) == sorted(keep)
    assert (result["record_count"], result["chain_intact"]) == (2, True)


@pytest.mark.parametrize("fmt", ["xml", "", "Markdown ", "jsonl"])
def test_bad_format(store, tmp_path, fmt):
    with pytest.raises(ValueError) as e:
        store.export(str(tmp_path / "e"), "acme", fmt)
    assert str(e.value) == "format must be 'markdown', 'json', or 'both', got: " + json.dumps(fmt)
    assert not (tmp_path / "e").exists()


def test_export_argument_errors(vexl, store, tmp_path):
    with pytest.raises(TypeError, match="^argument 'format': "):
        store.export(str(tmp_path / "e"), "acme", None)
    with pytest.raises(vexl.InvalidTenantIdError, match="^tenant_id: "):
        store.export(str(tmp_path / "e"), "a.b")
    assert not (tmp_path / "e").exists()


def test_export_into_a_regular_file_fails(store, tmp_path):
    target = tmp_path / "file"
    target.write_text("x")
    with pytest.raises(RuntimeError) as e:
        store.export(str(target), "acme", "json")
    assert str(e.value) == f'export: create_dir "{target}" failed: Not a directory (os error 20)'



def test_export_twice_overwrites(store, tmp_path):
    write_n(store, 2)
    out = tmp_path / "e"
    first = store.export(str(out), "acme")
    (out / "MANIFEST.json").write_text("stale")
    assert store.export(str(out), "acme") == first
    assert json.loads((out / "MANIFEST.json").read_text())["record_count"] == 2


def test_export_stops_at_the_first_file_it_cannot_write(store, tmp_path):
    out = tmp_path / "e"
    (out / "records.json").mkdir(parents=True)
    with pytest.raises(RuntimeError) as e:
        store.export(str(out), "acme", "json")
    assert str(e.value) == \
        f'export: write "{out}/records.json" failed: Is a directory (os error 21)'
    assert not (out / "MANIFEST.json").exists()


def test_export_imports_into_a_fresh_store(vexl, store, tmp_path):
    root = store.write(tenant_id="acme", payload='{"k":"é"}', tags=["a"])
    store.write(tenant_id="acme", caused_by=[root], scope="org")
    store.drain()
    store.write(tenant_id="acme")
    out = tmp_path / "e"
    store.export(str(out), "acme", "both")
    fresh = vexl.VexlStore(str(tmp_path / "fresh"), embedding="none")
    fresh.import_memory(str(out))
    assert fresh.recall_consistency_check("acme") == store.recall_consistency_check("acme")
    _, before, manifest = export_json(store, tmp_path)
    _, after, manifest_after = export_json(fresh, tmp_path)
    assert after == before and manifest_after == manifest
