"""The chain hash against a hashlib reference built from its byte layout."""
import hashlib
import struct
import uuid

import pytest

import reference as ref


def reference_hash(rec: dict) -> str:
    ts = rec["write_ts"]
    packed = ((ts["wall_ms"] << 16) | ts["logical"]) & (2**64 - 1)
    prev = bytes(rec["prev_chain_hash"]) if rec["prev_chain_hash"] is not None else bytes(32)
    data = (
        uuid.UUID(rec["event_id"]).bytes
        + rec["tenant_id"].encode("utf-8")
        + struct.pack("<Q", packed)
        + ref.value(rec["payload"]).encode("utf-8")
        + prev
    )
    return hashlib.sha256(data).hexdigest()


CASES = [
    ref.base_record(),
    ref.base_record(payload={"b": [1, 2.5, None], "a": {"y": "é", "x": -0.0}}),
    ref.base_record(tenant_id="t-\u00e9", payload="plain string"),
    ref.base_record(prev_chain_hash=list(range(32)), chain_hash=[9] * 32),
    # wall_ms past 48 bits: its top bits fall off the packed form.
    ref.base_record(write_ts={"wall_ms": 2**48 + 5, "logical": 7}),
    ref.base_record(payload={"big": 2**64, "neg": -(2**63), "tiny": 5e-324, "f": 1e16}),
]


@pytest.mark.parametrize("rec", CASES)
def test_hash_matches_hashlib(tool, rec):
    assert tool.one("hash", ref.record(rec)) == reference_hash(rec)


def test_hash_ignores_payload_key_order_and_other_fields(tool):
    a = ref.base_record(payload={"a": 1, "b": {"d": 2, "c": 3}})
    b = ref.base_record(
        payload={"b": {"c": 3, "d": 2}, "a": 1},
        tags=["x"],
        importance=0.9,
        commit_ts={"wall_ms": 1, "logical": 1},
        deleted_at={"wall_ms": 2, "logical": 2},
        chain_hash=[1] * 32,
    )
    # The messy text keeps the input key order; the reader sorts it.
    import json

    text_b = json.dumps({k: b[k] for k in ref.RECORD_FIELDS})
    assert tool.one("hash", ref.record(a)) == tool.one("hash", text_b)
