"""Our record codec against an independent Python reference."""
import json
import random
import struct

import numpy as np
import pytest

import reference as ref

NASTY_STRINGS = [
    "",
    'quote " backslash \\ slash /',
    "controls \x00 \x01 \x08 \x09 \x0a \x0c \x0d \x1f \x7f",
    "non-ascii: é ß 漢字 \u2028 \u2029 emoji 😀 and \U0010ffff",
]

TRICKY_FLOATS = [
    0.0, -0.0, 0.5, 1.0, 0.1, 0.1 + 0.2, 123.25, 1e-5, 1.5e-5, 1e-6, 1e15, 9.999e15, 1e16,
    123456789012345.6, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -2.5e-7,
    -1e300, 3.0e-10,
]
TRICKY_F32 = [
    0.1, -0.0, 1e-6, 1.5e-6, 1e-7, 1e12, 9.9e12, 1e13, 3.4028235e38, 1.4e-45, 16777217.0,
    0.333333343, -123.456,
]
TRICKY_INTS = [0, 1, -1, 2**63 - 1, 2**63, 2**64 - 1, -(2**63), 2**64, -(2**63) - 1, 10**30]


def tricky_records():
    yield "fresh", ref.base_record()
    yield "strings", ref.base_record(
        tenant_id=NASTY_STRINGS[3],
        run_id=NASTY_STRINGS[1],
        actor=NASTY_STRINGS[2],
        tags=NASTY_STRINGS,
        capabilities=["read", "write"],
        payload={s: s for s in NASTY_STRINGS},
    )
    yield "key order by utf8 bytes", ref.base_record(
        payload={"z": 1, "Z": 2, "é": 3, "e": 4, "\U0001f600": 5, "\uffff": 6, "": 7, "a\x00": 8}
    )
    yield "floats", ref.base_record(
        payload={"f": TRICKY_FLOATS},
        importance=1e-5,
        risk_score=1e16,
        importance_hint=-0.0,
    )
    yield "float32 embedding", ref.base_record(embedding=TRICKY_F32)
    yield "integers", ref.base_record(
        payload={"i": TRICKY_INTS}, est_cost_cents=4294967295, access_count=2**64 - 1
    )
    yield "nested", ref.base_record(
        payload={"a": [{"b": [[], {}, [None, True, False]]}, {"c": {"d": {"e": "deep"}}}]},
        lineage={"source": {"tool": "search", "args": [1, 2.5, "x"]}},
        consent={"scope": ["x"], "given": True},
    )
    yield "all optionals set", ref.base_record(
        run_id="r1",
        trace_id="t1",
        pack_id="p1",
        caused_by=["0190f5a1-7c2e-7d4b-9a3f-0123456789aa", "00000000-0000-0000-0000-000000000000"],
        risk_score=0.25,
        decision="SANDBOX",
        est_cost_cents=0,
        federable=True,
        importance_hint=0.75,
        expires_at={"wall_ms": 5, "logical": 65535},
        blob_ref="blob://x",
        idempotency_key="k-1",
        deleted_at={"wall_ms": 281474976710655, "logical": 65535},
        chain_hash=list(range(32)),
        prev_chain_hash=[255] * 32,
        hypothesis={
            "prediction": "it rains",
            "expected_outcome": {"z": [1, {"b": 2, "a": 1}]},
            "resolution_deadline": {"wall_ms": 9, "logical": 1},
            "confidence": 0.9,
        },
        superseded_by="ffffffff-ffff-ffff-ffff-ffffffffffff",
        schema_version=65535,
    )
    yield "payload not an object", ref.base_record(payload=[1, "two", None])
    yield "payload null", ref.base_record(payload=None)


CASES = list(tricky_records())


def messy(rec: dict) -> str:
    """Another text of the same record: pretty-printed, keys in reverse
    order, floats in Python's own spelling, unknown keys added."""
    r = dict(reversed(list(rec.items())))
    r["unknown_key"] = {"ignored": [1, 2, {"x": None}]}

    def reverse_objects(v):
        if isinstance(v, dict):
            return {k: reverse_objects(v[k]) for k in reversed(list(v))}
        if isinstance(v, list):
            return [reverse_objects(e) for e in v]
        return v

    for k in ("payload", "lineage", "consent"):
        r[k] = reverse_objects(r[k])
    return json.dumps(r, ensure_ascii=True, indent=3).replace("\n", " ")


@pytest.mark.parametrize("name,rec", CASES, ids=[c[0] for c in CASES])
def test_round_trip_matches_reference(tool, name, rec):
    expected = ref.record(rec)
    assert tool.one("canon", expected) == expected
    assert tool.one("canon", messy(rec)) == expected


@pytest.mark.parametrize("name,rec", CASES, ids=[c[0] for c in CASES])
def test_array_form_reads_as_object_form(tool, name, rec):
    arr = [rec[f] for f in ref.RECORD_FIELDS]
    assert tool.one("canon", json.dumps(arr)) == ref.record(rec)


def test_array_form_may_omit_the_last_five_fields(tool):
    rec = ref.base_record(schema_version=4, chain_hash=[1] * 32)
    arr = [rec[f] for f in ref.RECORD_FIELDS][:30]
    expected = ref.record(dict(rec, chain_hash=None, schema_version=1))
    assert tool.one("canon", json.dumps(arr)) == expected
    assert tool.one("canon", json.dumps(arr[:29])).startswith(
        "ERR invalid_length invalid length 29, expected struct CausalRecord with 35 elements"
    )
    assert tool.one("canon", json.dumps(arr + [rec[f] for f in ref.RECORD_FIELDS[30:]] + [1])).startswith(
        "ERR invalid_length"
    )


def test_list_of_records_and_pretty_sorted_form(tool):
    recs = [rec for _, rec in CASES]
    # The export form: pretty-printed, every key sorted.
    doc = json.dumps(recs, ensure_ascii=False, indent=2, sort_keys=True)
    # split on "\n" only: U+2028 inside a string is not a line break here.
    out = tool.raw("list", doc.encode()).split("\n")[:-1]
    assert out == [ref.record(r) for r in recs]
    assert tool.raw("list", b"  [ ]  ") == ""
    assert tool.raw("list", (doc + " x").encode()).startswith("ERR trailing_characters")


def test_random_doubles_read_correctly_rounded_and_write_shortest(tool):
    rng = random.Random(7)
    vals = []
    while len(vals) < 3000:
        (x,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
        if x == x and abs(x) != float("inf"):
            vals.append(x)
    vals += [rng.uniform(-1e6, 1e6) for _ in range(1000)]
    lines = ['{"v":%s}' % repr(x) for x in vals]
    # Long digit strings force the slow path of a correctly rounded reader.
    lines += ['{"v":%s}' % ("%.40e" % x) for x in vals[:500]]
    expected = ['{"v":%s}' % ref.f64(x) for x in vals] + ['{"v":%s}' % ref.f64(x) for x in vals[:500]]
    assert tool.run("value", lines) == expected


def test_random_float32_embeddings_round_trip(tool):
    rng = np.random.default_rng(11)
    bits = rng.integers(0, 2**32, size=4000, dtype=np.uint64).astype(np.uint32)
    vals = bits.view(np.float32)
    vals = vals[np.isfinite(vals)]
    vals = np.concatenate([vals, rng.standard_normal(2000).astype(np.float32) / 10])
    lines, expected = [], []
    for chunk in np.array_split(vals, 60):
        rec = ref.base_record(embedding=[float(v) for v in chunk])
        # Input: each element's own shortest float32 text.
        arr = [rec[f] for f in ref.RECORD_FIELDS]
        text = json.dumps(arr[:26]) [:-1] + ",[" + ",".join(str(v) for v in chunk) + "]," + json.dumps(arr[27:])[1:]
        lines.append(text)
        expected.append(ref.record(dict(rec, embedding=list(chunk))))
    assert tool.run("canon", lines) == expected


@pytest.mark.parametrize(
    "text,expected",
    [
        ("1e-400", "0.0"),
        ("-1e-400", "-0.0"),
        ("2e-324", "0.0"),
        ("4.9e-324", "5e-324"),
        ("-0", "0"),
        ("18446744073709551616", "1.8446744073709552e+19"),
        ("-9223372036854775809", "-9.223372036854776e+18"),
        ("1E2", "100.0"),
        ("0.000001", "1e-6"),
        ("0.00001", "0.00001"),
    ],
)
def test_number_holding(tool, text, expected):
    assert tool.one("value", "[%s]" % text) == "[%s]" % expected


@pytest.mark.parametrize(
    "doc,kind",
    [
        ("1e400", "invalid_value"),
        ("-1e309", "invalid_value"),
        ("[1,]", "syntax"),
        ('{"a":1,}', "syntax"),
        ("01", "syntax"),
        ("1.", "syntax"),
        (".5", "syntax"),
        ("+1", "syntax"),
        ("NaN", "syntax"),
        ('"\\ud800"', "syntax"),
        ('"\\udc00"', "syntax"),
        ('"\\ud800\\u0041"', "syntax"),
        ('"\\x"', "syntax"),
        ('"tab\there"', "syntax"),
        ("[1] 2", "trailing_characters"),
        ("", "syntax"),
        ("[", "syntax"),
        ('{"a" 1}', "syntax"),
    ],
)
def test_reader_refuses(tool, doc, kind):
    assert tool.one("value", doc).startswith("ERR " + kind), doc


def test_invalid_utf8_is_refused(tool):
    for bad in (b'"\xff"', b'"\xc0\xaf"', b'"\xed\xa0\x80"', b'"\xe2\x82"'):
        assert tool.raw("value", bad + b"\n").startswith("ERR syntax")


def test_error_positions(tool):
    out = tool.raw("list", b'[\n\n   x]')
    assert out.rstrip() == "ERR syntax expected value at line 3 column 4", out
    out = tool.raw("list", b'[\n  {"event_id": 5}]')
    assert out.startswith("ERR invalid_type invalid type: integer `5`, expected a formatted UUID string at line 2"), out


def nest(levels: int):
    v = "leaf"
    for i in range(levels):
        v = [v] if i % 2 else {"k": v}
    return v


@pytest.mark.parametrize("member", ["payload", "lineage", "consent", "expected_outcome"])
def test_nesting_limit_holds_in_every_stored_form(tool, member):
    def rec_with_depth(total: int) -> dict:
        # The record object is level 1; the hypothesis object adds one more.
        if member == "expected_outcome":
            hyp = {"prediction": "p", "expected_outcome": nest(total - 2)}
            return ref.base_record(hypothesis=hyp)
        return ref.base_record(**{member: nest(total - 1)})

    ok = ref.record(rec_with_depth(126))
    too_deep = ref.record(rec_with_depth(127))
    # 126 levels: stored alone (log entry) and inside an array (row table,
    # records.json) both read back, and the storage check accepts it.
    assert tool.one("canon", ok) == ok
    assert tool.raw("list", ("[" + ok + "]").encode()).strip() == ok
    assert tool.one("check", ok) == "OK"
    # 127 levels: readable alone, but not inside an array, so refused.
    assert tool.one("canon", too_deep) == too_deep
    assert tool.raw("list", ("[" + too_deep + "]").encode()).startswith("ERR depth_limit")
    assert tool.one("check", too_deep).startswith("INVALID Input validation failed:")
    # 128 levels: no form reads it.
    assert tool.one("canon", ref.record(rec_with_depth(128))).startswith("ERR depth_limit")


@pytest.mark.parametrize(
    "field,wall,verdict",
    [
        ("timestamp", 2**48 - 1, "OK"),
        ("timestamp", 2**48, "INVALID"),
        ("write_ts", 2**48 - 1, "OK"),
        ("write_ts", 2**64 - 1, "INVALID"),
        ("commit_ts", 2**64 - 1, "OK"),
    ],
)
def test_packed_time_width(tool, field, wall, verdict):
    rec = ref.base_record(**{field: {"wall_ms": wall, "logical": 0}})
    assert tool.one("check", ref.record(rec)).startswith(verdict)
