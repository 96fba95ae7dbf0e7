"""Record texts with awkward content, against Python's json module and a
hashlib chain hash: every byte that needs an escape at every offset of short
and long strings, multi-byte UTF-8 across word edges, extreme numbers and
every byte value in the chain hashes."""
import json

import pytest

import reference as ref
from test_chain_hash import reference_hash

CONTROLS = "".join(chr(c) for c in range(0x20))
MARKED = [chr(c) for c in range(0x20)] + ['"', "\\"]
# Bytes that stay as they are, next to ones that do not.
PLAIN_EDGE = ["\x7f", " ", "!", "#", "[", "]", "/", "é", "漢", "😀", "\u2028"]


def strings_with_one_mark():
    """Each marked character at each offset of texts from 0 to 24 bytes long,
    so every position within and across eight-byte words is reached."""
    out = []
    for n in range(0, 25):
        for mark in MARKED if n < 9 else ['"', "\\", "\x00", "\x1f", "\n"]:
            for i in range(n + 1):
                out.append("a" * i + mark + "b" * (n - i))
    return out


def utf8_across_words():
    # Multi-byte characters starting at every offset mod 8.
    return ["x" * i + ch + "y" * 9 for i in range(9) for ch in ("é", "漢", "😀")]


def hashes_covering_every_byte():
    values = list(range(256))
    return [values[i : i + 32] for i in range(0, 256, 32)] + [
        [0, 9, 10, 99, 100, 255] * 5 + [0, 255],
        [0] * 32,
        [255] * 32,
    ]


def awkward_records():
    yield "all controls", ref.base_record(
        tenant_id="t" + CONTROLS,
        actor=CONTROLS,
        tags=list(CONTROLS) + ['"', "\\", "", CONTROLS + '"\\'],
        payload={CONTROLS: CONTROLS, '"\\': ['"', "\\", "\\\\", '""'], "k\x00": "v\x1f"},
    )
    marked = strings_with_one_mark()
    for start in range(0, len(marked), 200):
        chunk = marked[start : start + 200]
        yield f"one mark {start}", ref.base_record(
            tags=chunk,
            capabilities=chunk[::-1],
            payload={"s": chunk, "by_key": {s: i for i, s in enumerate(chunk[:60])}},
        )
    yield "plain edge bytes", ref.base_record(
        tags=PLAIN_EDGE + ["".join(PLAIN_EDGE) * 3],
        payload={"t": "".join(PLAIN_EDGE), "u": utf8_across_words()},
        run_id="ünïcode run",
        trace_id="\u2029",
    )
    yield "long clean and long dirty", ref.base_record(
        payload={"clean": "abcdefgh" * 300, "dirty": ('x"' + "\\" + "\n" * 3 + "y" * 13) * 50},
        actor="a" * 1000,
    )
    yield "numbers", ref.base_record(
        payload={
            "ints": [0, 1, 9, 10, 99, 100, 255, 256, 65535, 2**32, 2**53 + 1, 2**63 - 1, 2**64 - 1,
                     -1, -9, -10, -(2**31), -(2**63)],
            "floats": [0.0, -0.0, 1.5, -2.25, 1e-5, 9.5e-6, 1e15, 1e16, 5e-324,
                       1.7976931348623157e308, -1e-300, 0.1 + 0.2],
        },
        access_count=2**64 - 1,
        est_cost_cents=2**32 - 1,
        importance=1e-7,
        risk_score=-0.0,
        importance_hint=123456789012345.6,
        schema_version=65535,
        timestamp={"wall_ms": 0, "logical": 0},
        write_ts={"wall_ms": 2**48 - 1, "logical": 65535},
        commit_ts={"wall_ms": 2**64 - 1, "logical": 9},
        last_accessed={"wall_ms": 10, "logical": 100},
    )
    yield "empty payloads", ref.base_record(payload={}, lineage=[], consent="")
    yield "empty strings", ref.base_record(
        tenant_id="", actor="", run_id="", trace_id="", pack_id="", blob_ref="",
        idempotency_key="", tags=[""], capabilities=["", ""],
    )
    yield "nested payload", ref.base_record(
        payload={"a": [[[[{"b": [{}, [], None, True, False, "", 0, -0.5]}]]]],
                 "z": {"y": {"x": {"w": '"\\\n'}}}},
    )
    for i, h in enumerate(hashes_covering_every_byte()):
        yield f"hash bytes {i}", ref.base_record(chain_hash=h, prev_chain_hash=h[::-1])
    yield "optionals present", ref.base_record(
        run_id="r", trace_id="t", pack_id="p", blob_ref="b", idempotency_key="i\n",
        caused_by=["00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"],
        decision="BLOCK", expires_at={"wall_ms": 1, "logical": 2},
        deleted_at={"wall_ms": 3, "logical": 4}, embedding=[0.0, -1.5, 3.4028235e38, 1e-45],
        hypothesis={"prediction": 'say "x"\t', "expected_outcome": {"b": 1, "a": [CONTROLS]},
                    "resolution_deadline": None, "confidence": 1e-9},
        superseded_by="0190f5a1-7c2e-7d4b-9a3f-0123456789ab", chain_hash=[10] * 32,
        prev_chain_hash=[100] * 32,
    )
    yield "optionals absent", ref.base_record(embedding=[], hypothesis=None, chain_hash=None)


CASES = list(awkward_records())


def test_reference_agrees_with_json_module():
    # The oracle's strings are Python's own json.dumps; the rest of the
    # record text must parse back to the same fields.
    for _, rec in CASES:
        doc = json.loads(ref.record(rec))
        assert list(doc) == ref.RECORD_FIELDS
        for name in ("tenant_id", "actor", "tags", "capabilities", "chain_hash", "payload"):
            assert doc[name] == rec[name]


def test_writer_matches_reference(tool):
    expected = [ref.record(rec) for _, rec in CASES]
    assert tool.run("canon", expected) == expected
    # From another spelling of the same records (escapes written as \\u,
    # spaces, keys in another order), the writer still gives the reference.
    messy = [json.dumps(dict(reversed(list(rec.items()))), ensure_ascii=True, indent=1)
             .replace("\n", " ") for _, rec in CASES]
    assert tool.run("canon", messy) == expected


def test_chain_hash_matches_hashlib(tool):
    lines = [ref.record(rec) for _, rec in CASES]
    assert tool.run("hash", lines) == [reference_hash(rec) for _, rec in CASES]


@pytest.mark.parametrize(
    "s,expected",
    [
        ("", '""'),
        ("\x00", '"\\u0000"'),
        ("\x1f\x7f", '"\\u001f\x7f"'),
        ("\b\f\n\r\t", '"\\b\\f\\n\\r\\t"'),
        ('1234567"', '"1234567\\""'),
        ('12345678"', '"12345678\\""'),
        ("\\" * 9, '"' + "\\\\" * 9 + '"'),
        ("é\x0b", '"é\\u000b"'),
    ],
)
def test_hand_written_string_texts(tool, s, expected):
    rec = ref.base_record(actor=s)
    out = tool.one("canon", ref.record(rec))
    assert ',"actor":' + expected + ',"caused_by":' in out
