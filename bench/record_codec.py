#!/usr/bin/env python3
"""Record JSON codec throughput: our C++ codec against Python's json module.

    python bench/record_codec.py [--build-dir build] [--count 2000] [--seconds 1.0]

Generates a deterministic set of agent-memory records, has the C++ bench
rewrite them in our encoder's canonical form, then times on the very same
lines and records:

  ours   encode  write_record_json into a reused buffer
  ours   decode  parse_record of each line
  python encode  json.dumps(d, ensure_ascii=False, separators=(',', ':'))
  python decode  json.loads(line)

Both sides take the best of the same number of rounds of the same length.
The ratios are ours / Python in records per second.
"""

import argparse
import gc
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

ROUNDS = 5  # must match kRounds in record_codec_bench.cc
ENCODE_GOAL = 3.0
DECODE_GOAL = 1.5

SCOPES = ["user", "workspace", "org", "public_template"]
MEM_TYPES = ["ephemeral", "session", "long_term", "artifact", "summary", "hypothesis"]
DECISIONS = ["ALLOW", "CHALLENGE", "DEGRADE", "SANDBOX", "BLOCK"]
TENANTS = ["acme", "globex-eu", "initech_research", "tenant-0042", "umbrella_ops"]
ACTORS = ["system", "agent:planner", "agent:coder", "agent:reviewer", "user:alice", "tool:search"]
TOOLS = ["web_search", "read_file", "run_shell", "sql_query", "http_get", "calendar", "email.send"]
TAGS = ["todo", "fact", "preference", "error", "plan", "retrieval", "draft", "customer", "prod",
        "billing", "onboarding", "incident"]
CAPABILITIES = ["net.read", "fs.read", "fs.write", "exec", "email", "pii.read", "db.query"]

WORDS = (
    "the agent user memory plan step tool result query file service deploy error retry cache "
    "index vector search budget latency request response token context window summary note "
    "customer invoice ticket schedule meeting deadline review branch commit build test release "
    "config policy tenant region cluster node shard replica backup restore alert metric"
).split()
# Real agent transcripts carry accents, other scripts and emoji.
INTL_WORDS = ["naïve", "café", "Zürich", "São Paulo", "façade", "résumé", "Ελλάδα", "Москва",
              "東京", "데이터", "मेमोरी", "→", "✓", "🚀", "😀", "€42", "Łódź", "İstanbul"]
# Quotes, backslashes, newlines and tabs exercise the escaping paths.
ESCAPY = ['say "hello"', "C:\\Users\\agent", "line one\nline two", "col\tcol", 'a "quoted" word',
          "ends with backslash\\", "bell\x07char", "cr\r\nlf"]


def sentence(rng, lo=5, hi=18):
    n = rng.randint(lo, hi)
    words = []
    for _ in range(n):
        r = rng.random()
        if r < 0.07:
            words.append(rng.choice(INTL_WORDS))
        elif r < 0.10:
            words.append(rng.choice(ESCAPY))
        else:
            words.append(rng.choice(WORDS))
    s = " ".join(words)
    return s[0].upper() + s[1:] + rng.choice([".", ".", ".", "?", "!"])


def paragraph(rng, sentences):
    return " ".join(sentence(rng) for _ in range(sentences))


def uuid_text(rng):
    b = bytearray(rng.getrandbits(8) for _ in range(16))
    b[6] = (b[6] & 0x0F) | 0x70  # version 7, as the store generates
    b[8] = (b[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(b)))


def ts(wall_ms, logical=0):
    return {"wall_ms": wall_ms, "logical": logical}


def a_float(rng):
    # Mix of full-precision doubles, rounded values and a few extremes so that
    # both the plain and the exponent forms of numbers occur.
    r = rng.random()
    if r < 0.5:
        return rng.random()
    if r < 0.8:
        return round(rng.uniform(-100, 100), rng.randint(1, 4))
    if r < 0.9:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-9, -5)
    return rng.uniform(1, 10) * 10.0 ** rng.randint(15, 22)


def an_int(rng):
    r = rng.random()
    if r < 0.6:
        return rng.randint(0, 1000)
    if r < 0.8:
        return rng.randint(-100000, 0)
    return rng.randint(0, 2**53)


def observation(rng):
    kind = rng.random()
    if kind < 0.4:
        return sentence(rng, 8, 30)
    if kind < 0.8:
        return {
            "step": rng.randint(1, 200),
            "status": rng.choice(["ok", "error", "timeout", "partial"]),
            "output": paragraph(rng, rng.randint(1, 4)),
            "latency_ms": round(rng.uniform(0.5, 4000), 2),
            "bytes": rng.randint(0, 10**7),
        }
    return {
        "rows": [[an_int(rng), a_float(rng), rng.choice(WORDS)] for _ in range(rng.randint(1, 6))],
        "truncated": rng.random() < 0.3,
        "cursor": None if rng.random() < 0.5 else uuid_text(rng),
    }


def payload(rng, target):
    p = {
        "text": sentence(rng, 4, 10),
        "tool": rng.choice(TOOLS),
        "args": {
            "query": sentence(rng, 2, 6),
            "limit": rng.randint(1, 100),
            "timeout_s": round(rng.uniform(0.1, 30), 1),
            "verbose": rng.random() < 0.5,
        },
        "observations": [],
        "scores": [a_float(rng) for _ in range(rng.randint(1, 4))],
        "nested": {
            "level": 1,
            "meta": {"source": rng.choice(["chat", "api", "batch", "replay"]),
                     "offset": an_int(rng), "ratio": a_float(rng)},
        },
    }
    size = len(json.dumps(p, ensure_ascii=False, separators=(",", ":")).encode())
    # Grow the parts that grow in real transcripts until the target is reached.
    while size < target:
        r = rng.random()
        if r < 0.6:
            o = observation(rng)
            p["observations"].append(o)
            size += len(json.dumps(o, ensure_ascii=False, separators=(",", ":")).encode()) + 1
        elif r < 0.8:
            s = " " + sentence(rng)
            p["text"] += s
            size += len(json.dumps(s, ensure_ascii=False).encode()) - 2
        elif r < 0.9:
            v = a_float(rng)
            p["scores"].append(v)
            size += len(json.dumps(v)) + 1
        else:
            k = "k%d" % len(p["nested"])
            v = {"id": uuid_text(rng), "n": an_int(rng), "tags": rng.sample(TAGS, 2)}
            p["nested"][k] = v
            size += len(k) + 3 + len(json.dumps(v, separators=(",", ":")))
    return p


def embedding(rng):
    # Unit-length 384-d vectors of float32 values, like a sentence encoder's.
    v = np.array([rng.gauss(0.0, 1.0) for _ in range(384)], dtype=np.float64)
    v /= np.linalg.norm(v)
    return [float(x) for x in v.astype(np.float32)]


def record(rng, i, base_ms):
    wall = base_ms + i * 137 + rng.randint(0, 100)
    mem_type = rng.choice(MEM_TYPES)
    target = int(math.exp(rng.uniform(math.log(200), math.log(20000))))
    hypothesis = None
    if mem_type == "hypothesis":
        hypothesis = {
            "prediction": sentence(rng),
            "expected_outcome": {"metric": rng.choice(WORDS), "value": a_float(rng)},
            "resolution_deadline": ts(wall + 86_400_000) if rng.random() < 0.7 else None,
            "confidence": round(rng.random(), 3) if rng.random() < 0.8 else None,
        }
    return {
        "event_id": uuid_text(rng),
        "tenant_id": rng.choice(TENANTS),
        "run_id": ("run-%06d" % rng.randint(0, 999999)) if rng.random() < 0.7 else None,
        "trace_id": uuid_text(rng).replace("-", "") if rng.random() < 0.5 else None,
        "timestamp": ts(wall, rng.randint(0, 3)),
        "write_ts": ts(wall + rng.randint(0, 5), rng.randint(0, 3)),
        "commit_ts": ts(wall + rng.randint(5, 50), rng.randint(0, 3)),
        "scope": rng.choice(SCOPES),
        "mem_type": mem_type,
        "pack_id": ("pack/%s" % rng.choice(WORDS)) if rng.random() < 0.2 else None,
        "payload": payload(rng, target),
        "tags": rng.sample(TAGS, rng.randint(0, 4)),
        "actor": rng.choice(ACTORS),
        "caused_by": [uuid_text(rng) for _ in range(rng.choice([0, 0, 1, 1, 2, 3]))],
        "lineage": {"source": rng.choice(["conversation", "tool", "import", "reflection"]),
                    "depth": rng.randint(0, 6),
                    "parents": [uuid_text(rng) for _ in range(rng.randint(0, 2))]},
        "risk_score": round(rng.random(), 4) if rng.random() < 0.6 else None,
        "decision": rng.choice(DECISIONS) if rng.random() < 0.5 else None,
        "capabilities": rng.sample(CAPABILITIES, rng.randint(0, 3)),
        "est_cost_cents": rng.randint(0, 5000) if rng.random() < 0.5 else None,
        "consent": {"analytics": rng.random() < 0.5, "training": False,
                    "share": rng.choice(["none", "tenant", "org"])},
        "federable": rng.random() < 0.3,
        "importance_hint": rng.random() if rng.random() < 0.3 else None,
        "importance": rng.random(),
        "access_count": rng.randint(0, 500),
        "last_accessed": ts(wall + rng.randint(0, 10**7), 0),
        "expires_at": ts(wall + 30 * 86_400_000) if rng.random() < 0.3 else None,
        "embedding": embedding(rng) if rng.random() < 0.6 else None,
        "blob_ref": ("blob/sha256/%064x" % rng.getrandbits(256)) if rng.random() < 0.1 else None,
        "idempotency_key": ("idem-%d" % rng.getrandbits(40)) if rng.random() < 0.3 else None,
        "deleted_at": ts(wall + 10**6) if rng.random() < 0.05 else None,
        "chain_hash": [rng.randint(0, 255) for _ in range(32)] if rng.random() < 0.8 else None,
        "prev_chain_hash": [rng.randint(0, 255) for _ in range(32)] if rng.random() < 0.7 else None,
        "hypothesis": hypothesis,
        "superseded_by": uuid_text(rng) if rng.random() < 0.05 else None,
        "schema_version": 4,
    }


def best_seconds_per_pass(round_s, pass_fn):
    """Best of ROUNDS rounds, each repeating whole passes for round_s seconds."""
    pass_fn()
    best = float("inf")
    gc_was_on = gc.isenabled()
    gc.disable()  # as timeit does: collector pauses are not the codec's cost
    try:
        for _ in range(ROUNDS):
            passes = 0
            start = time.perf_counter()
            while True:
                pass_fn()
                passes += 1
                elapsed = time.perf_counter() - start
                if elapsed >= round_s:
                    break
            best = min(best, elapsed / passes)
    finally:
        if gc_was_on:
            gc.enable()
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default="build",
                    help="CMake build directory holding bench/record_codec_bench")
    ap.add_argument("--count", type=int, default=2000, help="number of records")
    ap.add_argument("--seconds", type=float, default=1.0,
                    help="time per measurement, split over %d rounds" % ROUNDS)
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--keep", metavar="FILE", help="also save the canonical records here")
    args = ap.parse_args()
    if args.count < 1 or not args.seconds > 0:
        ap.error("--count and --seconds must be positive")

    binary = os.path.join(args.build_dir, "bench", "record_codec_bench")
    if not os.access(binary, os.X_OK):
        print("record_codec: %s not found; build it first:" % binary, file=sys.stderr)
        print("  cmake -S . -B %s -G Ninja && ninja -C %s record_codec_bench"
              % (args.build_dir, args.build_dir), file=sys.stderr)
        print("  (add -DVEXL_BUILD_BENCH=ON if the build directory was configured without "
              "benchmarks)", file=sys.stderr)
        return 1

    rng = random.Random(args.seed)
    base_ms = 1_718_000_000_000
    with tempfile.TemporaryDirectory(prefix="record_codec_") as tmp:
        raw_path = os.path.join(tmp, "raw.jsonl")
        canon_path = os.path.join(tmp, "canonical.jsonl")
        with open(raw_path, "w", encoding="utf-8") as f:
            for i in range(args.count):
                f.write(json.dumps(record(rng, i, base_ms), ensure_ascii=False,
                                   separators=(",", ":")))
                f.write("\n")
        # Our encoder's text is what both sides decode, and what ours must
        # reproduce when encoding, so float digits and key order never differ
        # between the two workloads.
        if subprocess.run([binary, raw_path, "--canonicalize", canon_path]).returncode != 0:
            print("record_codec: our codec refused the generated records", file=sys.stderr)
            return 1
        with open(canon_path, "r", encoding="utf-8") as f:
            lines = [ln.rstrip("\n") for ln in f if ln.strip()]
        if args.keep:
            with open(args.keep, "w", encoding="utf-8") as f:
                f.writelines(ln + "\n" for ln in lines)

        print("record_codec: %d records, timing ours (%s) ..." % (len(lines), binary),
              file=sys.stderr)
        proc = subprocess.run([binary, canon_path, "--seconds", repr(args.seconds)],
                              stdout=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            print("record_codec: the C++ bench failed", file=sys.stderr)
            return 1
    ours = json.loads(proc.stdout.strip().splitlines()[-1])

    nbytes = sum(len(ln.encode("utf-8")) for ln in lines)
    if ours["records"] != len(lines) or ours["bytes"] != nbytes:
        print("record_codec: the C++ bench saw %d records / %d bytes, expected %d / %d"
              % (ours["records"], ours["bytes"], len(lines), nbytes), file=sys.stderr)
        return 1

    dicts = [json.loads(ln) for ln in lines]
    dumps, loads = json.dumps, json.loads
    sink = [0]

    def py_encode():
        n = 0
        for d in dicts:
            n += len(dumps(d, ensure_ascii=False, separators=(",", ":")))
        sink[0] += n

    def py_decode():
        n = 0
        for ln in lines:
            n += len(loads(ln))
        sink[0] += n

    print("record_codec: timing Python json ...", file=sys.stderr)
    round_s = args.seconds / ROUNDS
    py_enc_s = best_seconds_per_pass(round_s, py_encode)
    py_dec_s = best_seconds_per_pass(round_s, py_decode)

    n = len(lines)
    mb = nbytes / 1e6
    rows = [
        ("ours encode (write_record_json)", ours["encode_s_per_pass"]),
        ("ours decode (parse_record)", ours["decode_s_per_pass"]),
        ("python json.dumps", py_enc_s),
        ("python json.loads", py_dec_s),
    ]
    sizes = sorted(len(ln.encode("utf-8")) for ln in lines)
    print("records: %d  bytes: %d  (record size min %d / median %d / max %d)  seconds: %g x %d rounds"
          % (n, nbytes, sizes[0], sizes[len(sizes) // 2], sizes[-1], round_s, ROUNDS))
    print("%-34s %12s %14s %10s" % ("", "s/pass", "records/s", "MB/s"))
    for name, s in rows:
        print("%-34s %12.6f %14.0f %10.1f" % (name, s, n / s, mb / s))
    enc_ratio = py_enc_s / ours["encode_s_per_pass"]
    dec_ratio = py_dec_s / ours["decode_s_per_pass"]
    print("target encode_vs_json_dumps: ratio %.2f (goal >= %g) %s"
          % (enc_ratio, ENCODE_GOAL, "met" if enc_ratio >= ENCODE_GOAL else "missed"))
    print("target decode_vs_json_loads: ratio %.2f (goal >= %g) %s"
          % (dec_ratio, DECODE_GOAL, "met" if dec_ratio >= DECODE_GOAL else "missed"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
