#!/usr/bin/env python3
"""Listing open hypotheses and pending adaptation proposals, in one run.

    python bench/decisions_bench.py [--build-dir build] [--rounds 7]

One tenant of 10,000 records, written in a seeded random order through the
module: 2,000 hypotheses (1,000 of them resolved), 2,000 adaptation proposals
(1,000 of them decided), and plain records (outcomes and notes) for the rest.
Each listing scans all 10,000 records and walks the causal graph from each
of the 2,000 items; its result (1,000 open items) is checked.

The reference, timed in the same run and state, is
get_summaries(tenant, limit=1000): a plain scan of the same 10,000 records
that keeps none of them (there are no summaries). Timings are the best of
--rounds rounds, with the records in memory and again after drain() (tables
only); the goal is our own: a listing may cost at most three such scans.

    target pending_hypotheses_10k: ratio <x> (goal <= 3) met|missed
    target pending_adaptations_10k: ratio <x> (goal <= 3) met|missed

The ratios are listing seconds over reference seconds, the worse of the two
states. The exit status is 0 whether or not a goal is met.
"""

import argparse
import os
import random
import sys
import tempfile
import time

TENANT = "bench"
TOTAL, HYPOTHESES, PROPOSALS = 10_000, 2_000, 2_000
GOAL = 3.0


def load_module(build_dir):
    where = os.path.join(build_dir, "python")
    if os.path.isdir(where):
        sys.path.insert(0, where)
    import vexl_store
    return vexl_store


def fill(store, rng):
    """Writes the tenant's 10,000 records; returns nothing, checks the count."""
    plain_count = TOTAL - HYPOTHESES - PROPOSALS - HYPOTHESES // 2 - PROPOSALS // 2
    kinds = ["h"] * HYPOTHESES + ["p"] * PROPOSALS + ["n"] * plain_count
    rng.shuffle(kinds)
    plain, open_h, open_p = [], [], []
    resolve_left, decide_left = HYPOTHESES // 2, PROPOSALS // 2
    for i, kind in enumerate(kinds):
        if kind == "h":
            open_h.append(store.write_hypothesis(TENANT, "prediction %d" % i,
                                                 '{"metric": "p95", "below": %d}' % i,
                                                 confidence=rng.random()))
        elif kind == "p":
            evidence = rng.sample(plain, min(len(plain), 2))
            open_p.append(store.propose_adaptation(TENANT, '{"kind": "recall_weights", "n": %d}' % i,
                                                   evidence_event_ids=evidence,
                                                   confidence=rng.random()))
        else:
            causes = rng.sample(plain, min(len(plain), rng.randint(0, 2)))
            plain.append(store.write(tenant_id=TENANT, caused_by=causes,
                                     payload='{"text": "note %d"}' % i))
        # Settle a random open item now and then, until half of each kind is.
        if resolve_left and open_h and plain and rng.random() < 0.25:
            h = open_h.pop(rng.randrange(len(open_h)))
            store.resolve_hypothesis(h, rng.choice(plain), rng.choice(["validated", "invalidated"]))
            resolve_left -= 1
        if decide_left and open_p and rng.random() < 0.25:
            p = open_p.pop(rng.randrange(len(open_p)))
            store.record_hitl_decision(p, rng.choice(["approved", "rejected"]), "operator")
            decide_left -= 1
    while resolve_left:
        store.resolve_hypothesis(open_h.pop(), plain[0], "validated")
        resolve_left -= 1
    while decide_left:
        store.record_hitl_decision(open_p.pop(), "rejected", "operator")
        decide_left -= 1
    assert len(store.query(TENANT, limit=TOTAL + 1)) == TOTAL


def best(call, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return min(times)


def measure(store, rounds):
    """Seconds of each listing and of the reference, alternating which goes first."""
    calls = {
        "pending_hypotheses_10k": lambda: store.list_pending_hypotheses(TENANT),
        "pending_adaptations_10k": lambda: store.list_pending_adaptations(TENANT),
        "reference": lambda: store.get_summaries(TENANT, limit=1000),
    }
    assert len(calls["pending_hypotheses_10k"]()) == HYPOTHESES // 2
    assert len(calls["pending_adaptations_10k"]()) == PROPOSALS // 2
    assert calls["reference"]() == []
    out = {name: float("inf") for name in calls}
    names = list(calls)
    for r in range(rounds):
        for name in (names if r % 2 == 0 else reversed(names)):
            out[name] = min(out[name], best(calls[name], 1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    vexl = load_module(args.build_dir)

    with tempfile.TemporaryDirectory() as tmp:
        store = vexl.VexlStore(os.path.join(tmp, "data"), embedding="none")
        t = time.perf_counter()
        fill(store, random.Random(26))
        print(f"filled {TOTAL} records in {time.perf_counter() - t:.2f} s")
        results = {"memory": measure(store, args.rounds)}
        store.drain()
        results["tables"] = measure(store, args.rounds)

    print(f"{'state':<8} {'listing':<26} {'ms':>9} {'reference ms':>13} {'ratio':>7}")
    worst = {}
    for state, r in results.items():
        for name in ("pending_hypotheses_10k", "pending_adaptations_10k"):
            ratio = r[name] / r["reference"]
            worst[name] = max(worst.get(name, 0.0), ratio)
            print(f"{state:<8} {name:<26} {r[name] * 1e3:9.2f} {r['reference'] * 1e3:13.2f} "
                  f"{ratio:7.2f}")
    for name, ratio in worst.items():
        verdict = "met" if ratio <= GOAL else "missed"
        print(f"target {name}: ratio {ratio:.2f} (goal <= {GOAL:g}) {verdict}")


if __name__ == "__main__":
    main()
