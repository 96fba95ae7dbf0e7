"""Damaged table summaries in sstables/manifest.json never make reads miss
records: each is checked against its table at open and rebuilt from it."""
import json

import pytest


def summary_sets(summary):
    """A summary with its unordered lists as sets."""
    return dict(summary, tenants=sorted(summary["tenants"]), event_ids=sorted(summary["event_ids"]))


def clear_bloom(s):
    s["bloom"][12:] = [0] * (len(s["bloom"]) - 12)


def drop_bloom_and_an_id(s):
    s["bloom"] = None
    s["event_ids"] = s["event_ids"][1:]


DAMAGE = [
    ("bloom bits cleared", clear_bloom),
    ("tenant name flipped", lambda s: s.update(tenants=["tq"])),
    ("tenant missing", lambda s: s.update(tenants=[])),
    ("ids missing without bloom", drop_bloom_and_an_id),
    ("record count", lambda s: s.update(record_count=s["record_count"] + 7)),
    ("max_ts lowered", lambda s: s.update(max_ts=s["min_ts"])),
    ("min_ts raised", lambda s: s.update(min_ts=s["max_ts"])),
]


@pytest.mark.parametrize("damage", [d[1] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_a_damaged_summary_is_rebuilt_from_its_table(vexl, tmp_path, damage):
    data = tmp_path / "data"
    s = vexl.VexlStore(str(data), embedding="none")
    ids = [s.write(tenant_id="ta", payload=json.dumps({"n": i})) for i in range(40)]
    s.drain()
    del s
    path = data / "sstables" / "manifest.json"
    original = json.loads(path.read_text())
    doc = json.loads(path.read_text())
    damage(doc["l0"][0]["summary"])
    path.write_text(json.dumps(doc, indent=2))

    s = vexl.VexlStore(str(data), embedding="none")
    assert sum(s.get(i) is not None for i in ids) == len(ids)
    assert sum(s.get_scoped(i, "ta") is not None for i in ids) == len(ids)
    assert sorted(r["event_id"] for r in s.query("ta", limit=1000)) == sorted(ids)
    assert s.total_records() == len(ids)
    # The next persist of the catalogue writes the table's own summary back.
    s.write(tenant_id="ta", payload="{}")
    s.drain()
    del s
    after = json.loads(path.read_text())
    table = next(e for e in after["l0"] + after["l1"] if e["filename"] == original["l0"][0]["filename"])
    assert summary_sets(table["summary"]) == summary_sets(original["l0"][0]["summary"])


SNAPSHOT_DAMAGE = [
    ("created_at past the clock", dict(created_at_wall_ms=2**53 + 1),
     "created_at_wall_ms 9007199254740993 is beyond the clock's range (at most 2^48 - 1)"),
    ("created_at just past", dict(created_at_wall_ms=2**48),
     "created_at_wall_ms 281474976710656 is beyond the clock's range (at most 2^48 - 1)"),
    ("tenant", dict(tenant_id="../ta"), "tenant_id: "),
    ("name", dict(name="n" * 257), "name is 257 bytes (at most 256)"),
    ("description", dict(description="d" * 1025), "description is 1025 bytes (at most 1024)"),
    ("snapshot id", dict(snapshot_id="snap/../x"),
     "snapshot_id may only contain alphanumeric characters, hyphens, and underscores"),
]


@pytest.mark.parametrize("change,fault", [c[1:] for c in SNAPSHOT_DAMAGE],
                         ids=[c[0] for c in SNAPSHOT_DAMAGE])
def test_a_damaged_snapshot_descriptor_is_a_clear_error(vexl, tmp_path, change, fault):
    data = tmp_path / "data"
    s = vexl.VexlStore(str(data), embedding="none")
    [s.write(tenant_id="ta", payload=json.dumps({"n": i})) for i in range(3)]
    snap = s.create_snapshot("ta", "x")
    after = [s.write(tenant_id="ta", payload=json.dumps({"m": i})) for i in range(3)]
    path = data / "snapshots" / (snap + ".json")
    doc = json.loads(path.read_text())
    doc.update(change)
    path.write_text(json.dumps(doc))
    for tenant in ([], ["ta"]):
        with pytest.raises(RuntimeError) as e:
            s.rollback_to_snapshot(snap, *tenant)
        msg = str(e.value)
        prefix = (f"Rollback failed: Internal error: load snapshot: {path}: "
                  "invalid snapshot descriptor: ")
        assert msg.startswith(prefix + fault), msg
    assert all(s.get(i)["deleted_at"] is None for i in after)
    assert len(s.query("ta")) == 6
    assert s.list_snapshots() == []  # skipped, as a file that does not parse


def test_a_sound_descriptor_still_rolls_back(vexl, tmp_path):
    s = vexl.VexlStore(str(tmp_path / "data"), embedding="none")
    s.write(tenant_id="ta", payload="{}")
    snap = s.create_snapshot("ta", "n" * 256, "d" * 1024)
    s.write(tenant_id="ta", payload="{}")
    assert s.rollback_to_snapshot(snap, "ta") == 1
