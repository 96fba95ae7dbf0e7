"""checkpoint.json and snapshot files against json.dumps(indent=2)."""
import json
import subprocess

import pytest

from conftest import tool_path


def run(mode: str, text: str) -> str:
    tool = tool_path("vexl_descriptor_tool")
    return subprocess.run(
        [str(tool), mode], input=text.encode(), capture_output=True, check=True
    ).stdout.decode()


CHECKPOINT = {
    "checkpoint_id": 3,
    "sstable_seq": 2**64 - 1,
    "hnsw_saved": False,
    "dag_saved": True,
    "embedding_cache_saved": True,
    "hwm_wall_ms": 1_700_000_000_123,
    "hwm_logical": 65535,
    "frozen_flushed": 2,
    "dag_node_count": 17,
    "hnsw_entry_count": 0,
    "embedding_cache_size": 0,
}

SNAPSHOT = {
    "snapshot_id": "snap-2f1c0e7e-8a55-4c3b-9d4c-0b6f8c1d2e3f",
    "name": "before \"migration\" é",
    "description": None,
    "created_at_wall_ms": 1_700_000_000_000,
    "created_at_logical": 4,
    "tenant_id": "acme",
    "record_count": 12,
}


@pytest.mark.parametrize(
    "mode,obj",
    [
        ("checkpoint", CHECKPOINT),
        ("snapshot", SNAPSHOT),
        ("snapshot", dict(SNAPSHOT, description="line\nbreak \u2028 \U0001f600")),
    ],
)
def test_rendering_matches_json_dumps(mode, obj):
    expected = json.dumps(obj, indent=2, ensure_ascii=False)
    # Any member order, unknown keys and the compact form read the same.
    shuffled = dict(reversed(list(obj.items())), extra={"x": [1]})
    assert run(mode, json.dumps(shuffled)) == expected
    assert run(mode, json.dumps(list(obj.values()))) == expected


@pytest.mark.parametrize(
    "mode,text,fragment",
    [
        ("checkpoint", json.dumps(dict(CHECKPOINT, hwm_logical=65536)), "ERR invalid value"),
        ("checkpoint", json.dumps(dict(CHECKPOINT, dag_saved=1)), "ERR invalid type"),
        ("checkpoint", json.dumps(CHECKPOINT)[:-1] + ',"dag_saved":true}', "duplicate field `dag_saved`"),
        ("checkpoint", json.dumps({k: v for k, v in CHECKPOINT.items() if k != "frozen_flushed"}), "missing field `frozen_flushed`"),
        ("checkpoint", json.dumps(CHECKPOINT) + " x", "ERR trailing characters"),
        ("snapshot", json.dumps({k: v for k, v in SNAPSHOT.items() if k != "tenant_id"}), "missing field `tenant_id`"),
        ("snapshot", json.dumps(dict(SNAPSHOT, record_count=-1)), "ERR invalid value"),
    ],
)
def test_parse_errors(mode, text, fragment):
    out = run(mode, text)
    assert out.startswith("ERR") and fragment in out, out
    assert " at line 1 column " in out


def test_description_may_be_missing():
    obj = {k: v for k, v in SNAPSHOT.items() if k != "description"}
    assert run("snapshot", json.dumps(obj)) == json.dumps(SNAPSHOT, indent=2, ensure_ascii=False)


def summary(n_ids: int, bloom):
    ids = sorted(
        "0190f5a1-7c2e-7d4b-9a3f-%012x" % (i * 7919) for i in range(n_ids)
    )
    return {
        "record_count": n_ids + 1,
        "min_ts": {"wall_ms": 5, "logical": 1},
        "max_ts": {"wall_ms": 9, "logical": 65535},
        "tenants": sorted(["acme", "b-2", "Z_z"]),
        "event_ids": ids,
        "bloom": bloom,
    }


BLOOM_70 = list((70).to_bytes(8, "little")) + list((7).to_bytes(4, "little")) + [0, 255, 3, 4, 5, 6, 7, 8, 1]
MANIFEST = {
    "version": 1,
    "next_seq": 12,
    "flushed_high_water_mark": {"wall_ms": 1_700_000_000_000, "logical": 2},
    "l0": [
        {"filename": "L0-000000000011.sst", "level": 0, "seq": 11, "summary": summary(3, BLOOM_70)},
        {"filename": "L0-000000000010.sst", "level": 0, "seq": 10, "summary": summary(0, None)},
    ],
    "l1": [],
}


def test_manifest_matches_json_dumps():
    expected = json.dumps(MANIFEST, indent=2, ensure_ascii=False)
    assert run("manifest", expected) == expected
    shuffled = dict(reversed(list(MANIFEST.items())))
    assert run("manifest", json.dumps(shuffled)) == expected
    # A summary's bloom may be absent.
    no_bloom = dict(MANIFEST, l0=[dict(e, summary={k: v for k, v in e["summary"].items() if k != "bloom"})
                                  for e in MANIFEST["l0"]])
    expect_no_bloom = dict(MANIFEST, l0=[dict(e, summary=dict(e["summary"], bloom=None)) for e in MANIFEST["l0"]])
    assert run("manifest", json.dumps(no_bloom)) == json.dumps(expect_no_bloom, indent=2)


@pytest.mark.parametrize("level", ["l0", "l1"])
def test_manifest_requires_both_level_lists(level):
    """A missing list would read as a level without tables: their records
    would be gone without an error."""
    text = json.dumps({k: v for k, v in MANIFEST.items() if k != level})
    assert run("manifest", text) == f"ERR missing field `{level}` at line 1 column {len(text)}"


def test_manifest_array_form_needs_all_five_values():
    values = json.dumps(list(MANIFEST.values())[:4])
    assert run("manifest", values) == (
        f"ERR invalid length 4, expected struct ManifestBody with 5 elements at line 1 column {len(values)}")


@pytest.mark.parametrize(
    "name", ["../x", "", ".", "..", "a/b", "/etc/passwd", "x\u0000y"]
)
def test_manifest_refuses_names_outside_the_directory(name):
    bad = json.loads(json.dumps(MANIFEST))
    bad["l0"][0]["filename"] = name
    out = run("manifest", json.dumps(bad))
    assert out.startswith("ERR invalid table filename"), out


@pytest.mark.parametrize(
    "bloom",
    [
        BLOOM_70[:11],  # shorter than its header
        BLOOM_70[:-1],  # shorter than its declared bits
        list((0).to_bytes(8, "little")) + list((7).to_bytes(4, "little")),  # hashes, no bits
        list((2**64 - 1).to_bytes(8, "little")) + list((7).to_bytes(4, "little")),
    ],
)
def test_manifest_refuses_bad_bloom_bytes(bloom):
    bad = json.loads(json.dumps(MANIFEST))
    bad["l0"][0]["summary"]["bloom"] = bloom
    assert run("manifest", json.dumps(bad)).startswith("ERR invalid bloom filter data at line 1")
