"""Everything the store exports, it imports back: the same records, byte for
byte, and a chain the fresh store's check passes."""
import hashlib
import json

import pytest

from test_module_recall import envelope


def exported(store, out, tenant="acme"):
    store.export(str(out), tenant, "both")
    return {name: (out / name).read_bytes()
            for name in ("records.json", "deleted_records.json", "MANIFEST.json")}


def chain_of(records):
    """The links of records listed in any order, in write_ts order (the
    chain's own order), from the exported files alone."""
    ordered = sorted(records, key=lambda r: (r["write_ts"]["wall_ms"], r["write_ts"]["logical"]))
    return [(r["prev_chain_hash"], r["chain_hash"]) for r in ordered]


def build_source(store):
    """A tenant with every kind of record an export meets."""
    ids = {}
    ids["plain"] = store.write(tenant_id="acme", payload=json.dumps({"text": "plain"}))
    ids["no_envelope"] = store.write(tenant_id="acme", payload=json.dumps(
        {"_vexl_epistemic": {"kind": 5}, "text": "user data"}))
    ids["odd_envelope"] = store.write(tenant_id="acme", payload=json.dumps({"_vexl_epistemic": "x"}))
    ids["old"] = store.write(tenant_id="acme", payload=json.dumps({"text": "old claim"}))
    ids["new"] = store.write(tenant_id="acme", payload=json.dumps({"text": "new claim"}))
    store.supersede(ids["old"], ids["new"])
    ids["epistemic"] = store.write_epistemic("acme", "user", "{}", envelope(), "why")
    ids["deleted"] = store.write(tenant_id="acme", payload=json.dumps({"text": "gone"}))
    store.soft_delete(ids["deleted"])
    ids["revoked_root"] = store.write(tenant_id="acme", payload=json.dumps({"text": "revoke me"}))
    ids["revoked_child"] = store.write(tenant_id="acme", caused_by=[ids["revoked_root"]])
    store.revoke(ids["revoked_root"])
    ids["last"] = store.write(tenant_id="acme", payload=json.dumps({"text": "after all"}))
    store.write(tenant_id="other", payload="{}")  # another tenant stays out
    return ids


@pytest.mark.parametrize("drained", [False, True], ids=["memtable", "tables"])
def test_export_then_import_gives_the_same_records_and_an_intact_chain(vexl, store, tmp_path, drained):
    ids = build_source(store)
    if drained:
        store.drain()
    assert store.recall_consistency_check("acme")["intact"]
    before = exported(store, tmp_path / "a")
    live = json.loads(before["records.json"])
    deleted = json.loads(before["deleted_records.json"])
    # The projection keeps to live records; the chain's deleted links travel beside it.
    assert {r["event_id"] for r in deleted} == {ids["deleted"], ids["revoked_root"], ids["revoked_child"]}
    assert all(r["deleted_at"] is not None for r in deleted)
    assert all(r["deleted_at"] is None for r in live)
    assert json.loads(before["MANIFEST.json"])["record_count"] == len(live)
    # The two files together are one unbroken chain (checked from the files alone).
    links = chain_of(live + deleted)
    assert all(prev == links[i - 1][1] for i, (prev, _) in enumerate(links) if i)

    fresh = vexl.VexlStore(str(tmp_path / "fresh"), embedding="none")
    report = json.loads(fresh.import_memory(str(tmp_path / "a")))
    assert report["imported"] == len(live) + len(deleted)
    assert report["chain_intact_after"] is True
    check = fresh.recall_consistency_check("acme")
    assert check["intact"] and check["total"] == len(links) and check["reason"] is None
    assert json.loads(fresh.verify_rebuildable("acme"))["chain_intact"] is True
    # Exported again from the fresh store: the same bytes.
    after = exported(fresh, tmp_path / "b")
    for name in before:
        assert hashlib.sha256(after[name]).hexdigest() == hashlib.sha256(before[name]).hexdigest(), name
    # Deleted records come back deleted: hidden from scoped reads.
    assert fresh.get_scoped(ids["deleted"], "acme") is None
    assert fresh.get_scoped(ids["no_envelope"], "acme") is not None
    # The chain keeps growing after the import.
    fresh.write(tenant_id="acme", payload="{}")
    assert fresh.recall_consistency_check("acme")["intact"]


def test_deleted_records_file_holds_only_deleted_records(vexl, store, tmp_path):
    store.write(tenant_id="acme", payload="{}")
    out = tmp_path / "exp"
    store.export(str(out), "acme", "json")
    records = (out / "records.json").read_text()
    assert (out / "deleted_records.json").read_text() == "[]"
    (out / "deleted_records.json").write_text(records)
    fresh = vexl.VexlStore(str(tmp_path / "fresh"), embedding="none")
    live_id = json.loads(records)[0]["event_id"]
    with pytest.raises(ValueError) as e:
        fresh.import_memory(str(out))
    assert str(e.value) == (f"import_memory: deleted_records.json record 0 ({live_id}) "
                            "is not soft-deleted")
    assert fresh.total_records() == 0


def test_export_files_per_format(store, tmp_path):
    store.write(tenant_id="acme", payload="{}")
    cases = [("markdown", False), ("json", True), ("both", True)]
    for fmt, with_json in cases:
        out = tmp_path / fmt
        result = store.export(str(out), "acme", fmt)
        names = sorted(p.name for p in out.iterdir() if p.is_file())
        want = sorted(["MANIFEST.json"] + (["records.json", "deleted_records.json"] if with_json else []))
        assert names == want, fmt
        assert result["files_written"] == len(want) + (1 if fmt != "json" else 0), fmt
