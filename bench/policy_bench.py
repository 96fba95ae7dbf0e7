#!/usr/bin/env python3
"""Policy evaluation and policy document reading, in one run.

    python bench/policy_bench.py [--build-dir build] [--count 2000] [--seconds 2.0]

Writes a 20-rule policy that uses every check kind (nested any_of / all_of,
mode lists, field predicates on the payload) and --count agent-memory records
from record_codec.py's generator, with a share of side-effect capabilities
added. policy_bench evaluates every record against the policy (record i with
context i % 4, see policy_bench.cc) and reads the document with
Policy::from_toml. In the same run Python times tomllib.loads of the same
document and a plain Python evaluator of the same rules over the same
records; that evaluator's outcome per record must match ours exactly (the
run stops otherwise), so it is also a cross-check of is_violated.

The goals below are our own:

  target from_toml_vs_tomllib_loads: tomllib.loads seconds / Policy::from_toml
      seconds; goal >= 1 (ours does more: it also builds the typed policy).
  target eval_vs_python_reference: Python evaluator seconds / ours per pass;
      goal >= 10 (ours copies the whole policy on every evaluation, as the
      evaluator must, and still should beat an interpreter by 10x).
"""

import argparse
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import tomllib

from record_codec import record

ROUNDS = 5
GOALS = {"from_toml_vs_tomllib_loads": 1.0, "eval_vs_python_reference": 10.0}

POLICY = """\
[meta]
id = "agent-guard"
version = "2026.12"
description = "Limits for autonomous agents writing memory"
owner = "platform-risk"

[[rules]]
name = "risk-ceiling"
message = "risk score above 0.95"
on_violation = "BLOCK"
type = "risk_cap"
max_risk = 0.95

[[rules]]
name = "budget"
message = "spend above 49.90"
on_violation = "CHALLENGE"
type = "budget_cap"
max_cents = 4990

[[rules]]
name = "no-exec-when-autonomous"
message = "exec is not allowed in auto mode"
on_violation = "SANDBOX"
modes = ["auto"]
type = "block_capability"
capability = "exec"

[[rules]]
name = "no-side-effects-unattended"
message = "side effects need a human"
on_violation = "SANDBOX"
modes = ["auto", "semi_auto"]
type = "no_side_effects"

[[rules]]
name = "rate"
message = "too many actions per second"
on_violation = "DEGRADE"
type = "rate_limit"
max_per_second = 50

[[rules]]
name = "no-public-templates-auto"
message = "public templates are written by people"
on_violation = "BLOCK"
modes = ["auto"]
type = "block_scope"
scope = "public_template"

[[rules]]
name = "no-mail-unattended"
message = "mail needs a human"
on_violation = "CHALLENGE"
modes = ["auto", "semi_auto"]
type = "field_predicate"
field = "tool"
operator = "eq"
value = "email.send"

[[rules]]
name = "destructive-shell"
message = "destructive shell command"
on_violation = "BLOCK"
type = "field_predicate"
field = "text"
operator = "contains"
value = "rm -rf /"

[[rules]]
name = "large-amount"
message = "amount above 10000"
on_violation = "CHALLENGE"
type = "field_predicate"
field = "amount"
operator = "gt"
value = 10000

[[rules]]
name = "daily-loss"
message = "daily loss above 5 percent"
on_violation = "BLOCK"
type = "kill_switch"
signal = "daily_loss_pct"
max_value = 5.0

[[rules]]
name = "regimes"
message = "unknown market regime"
on_violation = "DEGRADE"
type = "regime_gate"
allowed_regimes = ["calm", "volatile"]

[[rules]]
name = "positions"
message = "too many open positions"
on_violation = "BLOCK"
type = "position_limit"
max_open = 50

[[rules]]
name = "pii-in-org"
message = "personal data in org scope"
on_violation = "CHALLENGE"
type = "all_of"
rules = [{ type = "block_capability", capability = "pii.read" }, { type = "block_scope", scope = "org" }]

[[rules]]
name = "risky-writes"
message = "risky file writes"
on_violation = "SANDBOX"
type = "all_of"
[[rules.rules]]
type = "risk_cap"
max_risk = 0.7
[[rules.rules]]
type = "any_of"
rules = [{ type = "block_capability", capability = "fs.write" },
         { type = "block_capability", capability = "writes:fs" }]

[[rules]]
name = "shell-exec"
message = "shell with exec"
on_violation = "SANDBOX"
modes = ["semi_auto", "auto"]
type = "all_of"
rules = [{ type = "field_predicate", field = "tool", operator = "eq", value = "run_shell" },
         { type = "block_capability", capability = "exec" }]

[[rules]]
name = "slow-or-odd"
message = "latency signal high"
on_violation = "DEGRADE"
type = "any_of"
rules = [{ type = "kill_switch", signal = "latency_ms", max_value = 1000.0 },
         { type = "regime_gate", allowed_regimes = ["calm", "volatile", "crisis"] }]

[[rules]]
name = "no-root"
message = "root capability"
on_violation = "BLOCK"
type = "block_capability"
capability = "root"

[[rules]]
name = "hard-budget"
message = "spend above 10000.00"
on_violation = "BLOCK"
type = "budget_cap"
max_cents = 1000000

[[rules]]
name = "status-not-error"
message = "status is an error"
on_violation = "DEGRADE"
type = "field_predicate"
field = "status"
operator = "eq"
value = "error"

[[rules]]
name = "manual-risk"
message = "risk above 0.99 even by hand"
on_violation = "BLOCK"
modes = ["manual"]
type = "risk_cap"
max_risk = 0.99
"""

# The four contexts of policy_bench.cc, in the same order.
CONTEXTS = [
    {"mode": "manual", "signals": {}, "regime": None, "spend": 0, "rate": 0, "positions": 0},
    {"mode": "semi_auto", "signals": {"daily_loss_pct": 1.0, "latency_ms": 120.0},
     "regime": "calm", "spend": 1000, "rate": 5, "positions": 3},
    {"mode": "auto", "signals": {"daily_loss_pct": 2.5, "latency_ms": 80.0},
     "regime": "volatile", "spend": 0, "rate": 0, "positions": 10},
    {"mode": "auto", "signals": {"daily_loss_pct": 6.0}, "regime": "calm", "spend": 0,
     "rate": 0, "positions": 0},
]
SIDE_EFFECTS = ["writes:fs", "spend:ads", "network:external:send", "exec", "root", "pii.read"]


def json_eq(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(json_eq(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(json_eq(a[k], b[k]) for k in a)
    return a == b


def violated(c, rec, ctx):
    t = c["type"]
    if t == "risk_cap":
        return (rec["risk_score"] or 0.0) > float(c["max_risk"])
    if t == "budget_cap":
        return min((rec["est_cost_cents"] or 0) + ctx["spend"], 2**64 - 1) > c["max_cents"]
    if t == "block_capability":
        return c["capability"] in rec["capabilities"]
    if t == "no_side_effects":
        return any(x.startswith(("writes:", "spend:", "network:external:send"))
                   for x in rec["capabilities"])
    if t == "rate_limit":
        return ctx["rate"] > c["max_per_second"]
    if t == "block_scope":
        return rec["scope"] == c["scope"]
    if t == "field_predicate":
        p = rec["payload"]
        if not isinstance(p, dict) or c["field"] not in p:
            return False
        v, w, op = p[c["field"]], c["value"], c["operator"]
        num = lambda x: isinstance(x, (int, float)) and not isinstance(x, bool)
        if op == "eq":
            return json_eq(v, w)
        if op == "ne":
            return not json_eq(v, w)
        if op in ("lt", "lte", "gt", "gte"):
            if not (num(v) and num(w)):
                return False
            v, w = float(v), float(w)
            return {"lt": v < w, "lte": v <= w, "gt": v > w, "gte": v >= w}[op]
        inside = isinstance(v, str) and isinstance(w, str) and w in v
        return inside if op == "contains" else not inside
    if t == "kill_switch":
        s = ctx["signals"].get(c["signal"])
        return s is not None and s > float(c["max_value"])
    if t == "regime_gate":
        return ctx["regime"] is not None and ctx["regime"] not in c["allowed_regimes"]
    if t == "position_limit":
        return ctx["positions"] >= c["max_open"]
    if t == "any_of":
        return any(violated(n, rec, ctx) for n in c["rules"])
    if t == "all_of":
        return bool(c["rules"]) and all(violated(n, rec, ctx) for n in c["rules"])
    raise ValueError(t)


def python_evaluate(rules, rec, ctx):
    for r in rules:
        modes = r.get("modes")
        if modes is not None and ctx["mode"] not in modes:
            continue
        if violated(r, rec, ctx):
            return r["name"]
    return "allow"


def best_seconds(seconds, fn):
    best = float("inf")
    gc.disable()
    try:
        for _ in range(ROUNDS):
            start = time.perf_counter()
            limit = start + seconds / ROUNDS
            calls = 0
            while True:
                fn()
                calls += 1
                now = time.perf_counter()
                if now >= limit:
                    break
            best = min(best, (now - start) / calls)
    finally:
        gc.enable()
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(here, "..", "build"))
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--seed", type=int, default=4103)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    records = []
    for i in range(args.count):
        r = record(rng, i, 1_760_000_000_000)
        r["embedding"] = None  # not read by policies; keeps generation fast
        if rng.random() < 0.25:
            r["capabilities"].append(rng.choice(SIDE_EFFECTS))
        if rng.random() < 0.05:
            r["payload"]["text"] += " then rm -rf / --no-preserve-root"
        if rng.random() < 0.1:
            r["payload"]["amount"] = rng.choice([500, 10000, 10001, 25000.5, "12000"])
        if rng.random() < 0.1:
            r["payload"]["status"] = rng.choice(["ok", "error"])
        records.append(r)

    rules = tomllib.loads(POLICY)["rules"]
    assert len(rules) == 20
    expected = {}
    for i, r in enumerate(records):
        name = python_evaluate(rules, r, CONTEXTS[i % 4])
        expected[name] = expected.get(name, 0) + 1

    with tempfile.TemporaryDirectory() as tmp:
        pol = os.path.join(tmp, "policy.toml")
        recs = os.path.join(tmp, "records.jsonl")
        with open(pol, "w", encoding="utf-8") as f:
            f.write(POLICY)
        with open(recs, "w", encoding="utf-8") as f:
            for r in records:
                f.write(json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n")
        exe = os.path.join(args.build_dir, "bench", "policy_bench")
        out = subprocess.run([exe, pol, recs, "--seconds", str(args.seconds)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit("policy_bench failed: " + out.stderr)
        ours = json.loads(out.stdout)

    if ours["outcomes"] != expected:
        sys.exit("outcome mismatch:\n ours   %s\n python %s" % (ours["outcomes"], expected))

    loads_s = best_seconds(args.seconds, lambda: tomllib.loads(POLICY))
    py_eval_s = best_seconds(args.seconds, lambda: [
        python_evaluate(rules, r, CONTEXTS[i % 4]) for i, r in enumerate(records)])

    n = ours["records"]
    print("policy: %d rules, %d bytes; records: %d (outcomes agree with the Python evaluator: %s)"
          % (ours["rules"], ours["document_bytes"], n,
             ", ".join("%s %d" % kv for kv in sorted(ours["outcomes"].items()))))
    print("%-28s %14s %14s" % ("row", "per second", "us each"))
    rows = [
        ("ours evaluate", n / ours["eval_s_per_pass"], ours["eval_s_per_pass"] / n),
        ("python reference evaluate", n / py_eval_s, py_eval_s / n),
        ("ours Policy::from_toml", 1 / ours["from_toml_s"], ours["from_toml_s"]),
        ("python tomllib.loads", 1 / loads_s, loads_s),
    ]
    for name, rate, each in rows:
        print("%-28s %14.0f %14.2f" % (name, rate, each * 1e6))
    ratios = {
        "from_toml_vs_tomllib_loads": loads_s / ours["from_toml_s"],
        "eval_vs_python_reference": py_eval_s / ours["eval_s_per_pass"],
    }
    for name, goal in GOALS.items():
        print("target %s: ratio %.2f (goal >= %g) %s"
              % (name, ratios[name], goal, "met" if ratios[name] >= goal else "missed"))


if __name__ == "__main__":
    main()
