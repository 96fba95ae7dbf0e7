"""An independent reference for the record's compact JSON text.

Built only from Python's json module (for strings), repr / numpy shortest
digits (for floats) and the layout rules of the record format; it shares no
code with the C++ writer.
"""
import json
from decimal import Decimal

import numpy as np

RECORD_FIELDS = [
    "event_id", "tenant_id", "run_id", "trace_id", "timestamp", "write_ts", "commit_ts",
    "scope", "mem_type", "pack_id", "payload", "tags", "actor", "caused_by", "lineage",
    "risk_score", "decision", "capabilities", "est_cost_cents", "consent", "federable",
    "importance_hint", "importance", "access_count", "last_accessed", "expires_at",
    "embedding", "blob_ref", "idempotency_key", "deleted_at", "chain_hash",
    "prev_chain_hash", "hypothesis", "superseded_by", "schema_version",
]
FREE_FORM = {"payload", "lineage", "consent"}
F64_FIELDS = {"risk_score", "importance_hint", "importance"}
TIMESTAMPS = {"timestamp", "write_ts", "commit_ts", "last_accessed", "expires_at", "deleted_at"}
U64_MAX = 2**64 - 1
I64_MIN = -(2**63)


def layout(shortest: str, lo: int, hi: int) -> str:
    """Lays out a float's shortest digits: plain decimal when the exponent of
    the first significant digit is in [lo, hi], else d[.ddd]e(+|-)x."""
    d = Decimal(shortest)
    sign, digits, exp = d.as_tuple()
    neg = "-" if sign else ""
    digits = "".join(map(str, digits)).rstrip("0") or "0"
    if digits == "0":
        return neg + "0.0"
    # Position of the first significant digit.
    sci = len("".join(map(str, d.as_tuple().digits))) + exp - 1
    if lo <= sci <= hi:
        if sci >= 0:
            ip = digits[: sci + 1].ljust(sci + 1, "0")
            fp = digits[sci + 1 :] or "0"
            return f"{neg}{ip}.{fp}"
        return f"{neg}0.{'0' * (-sci - 1)}{digits}"
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{neg}{mant}e{'-' if sci < 0 else '+'}{abs(sci)}"


def f64(x: float) -> str:
    if x != x or x in (float("inf"), float("-inf")):
        return "null"
    return layout(repr(float(x)), -5, 15)


def f32(x) -> str:
    v = np.float32(x)
    if not np.isfinite(v):
        return "null"
    return layout(str(v), -6, 12)


def text(s: str) -> str:
    return json.dumps(s, ensure_ascii=False)


def value(v) -> str:
    """A free-form value: objects with keys in UTF-8 byte order."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        if v > U64_MAX or v < I64_MIN:
            return f64(float(v))
        return str(v)
    if isinstance(v, float):
        return f64(v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return "[" + ",".join(value(e) for e in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(text(k) + ":" + value(v[k]) for k in keys) + "}"
    raise TypeError(type(v))


def timestamp(ts) -> str:
    return '{"wall_ms":%d,"logical":%d}' % (ts["wall_ms"], ts["logical"])


def opt(v, f):
    return "null" if v is None else f(v)


def hypothesis(h) -> str:
    return (
        "{" + '"prediction":' + text(h["prediction"])
        + ',"expected_outcome":' + value(h["expected_outcome"])
        + ',"resolution_deadline":' + opt(h.get("resolution_deadline"), timestamp)
        + ',"confidence":' + opt(h.get("confidence"), f64) + "}"
    )


def field(name, v) -> str:
    if name in FREE_FORM:
        return value(v)
    if v is None:
        return "null"
    if name in TIMESTAMPS:
        return timestamp(v)
    if name in F64_FIELDS:
        return f64(v)
    if name == "embedding":
        return "[" + ",".join(f32(e) for e in v) + "]"
    if name == "hypothesis":
        return hypothesis(v)
    if name in ("chain_hash", "prev_chain_hash"):
        return "[" + ",".join(str(b) for b in v) + "]"
    if name in ("tags", "capabilities", "caused_by"):
        return "[" + ",".join(text(e) for e in v) + "]"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    return text(v)


def record(rec: dict) -> str:
    """The compact JSON of a record given as a dict of its 35 fields."""
    return "{" + ",".join(text(n) + ":" + field(n, rec.get(n)) for n in RECORD_FIELDS) + "}"


def base_record(**over) -> dict:
    rec = {
        "event_id": "0190f5a1-7c2e-7d4b-9a3f-0123456789ab",
        "tenant_id": "acme",
        "run_id": None,
        "trace_id": None,
        "timestamp": {"wall_ms": 1_700_000_000_000, "logical": 3},
        "write_ts": {"wall_ms": 1_700_000_000_000, "logical": 3},
        "commit_ts": {"wall_ms": 1_700_000_000_001, "logical": 0},
        "scope": "workspace",
        "mem_type": "long_term",
        "pack_id": None,
        "payload": {"text": "hello"},
        "tags": [],
        "actor": "system",
        "caused_by": [],
        "lineage": {},
        "risk_score": None,
        "decision": None,
        "capabilities": [],
        "est_cost_cents": None,
        "consent": {},
        "federable": False,
        "importance_hint": None,
        "importance": 0.5,
        "access_count": 0,
        "last_accessed": {"wall_ms": 1_700_000_000_000, "logical": 0},
        "expires_at": None,
        "embedding": None,
        "blob_ref": None,
        "idempotency_key": None,
        "deleted_at": None,
        "chain_hash": None,
        "prev_chain_hash": None,
        "hypothesis": None,
        "superseded_by": None,
        "schema_version": 4,
    }
    rec.update(over)
    return rec
