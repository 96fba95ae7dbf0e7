"""Held-out consolidation: a skill distilled from replay becomes a skill only on evidence
gathered after it was frozen.

A replay cycle picks the lessons worth consolidating into a receipt; the agent
freezes the skill it distilled from them as a proposal; five later runs from two
independent sources validate it; the gate evaluates it (95 % Wilson lower bound
of the success share), the proposal is promoted, and promoting it again returns
the same skill.

Usage: python examples/consolidation.py [DATA_DIR]
"""
import json
import shutil
import sys
import tempfile
import time
from typing import Any

import vexl_store

TENANT = "acme-ops"


def envelope(kind: str, status: str, source: str, subject: str,
             links: list[tuple[str, str, Any]]) -> str:
    now = {"wall_ms": int(time.time() * 1000), "logical": 0}
    return json.dumps({
        "kind": kind, "status": status, "source": source, "subject": subject,
        "observed_at": now, "confidence": 0.9,
        "validity": {"valid_from": now, "valid_until": None}, "provenance": None,
        "relationships": [{"kind": k, "target": t, "asserted_at": now, "metadata": m}
                          for k, t, m in links],
    })


def main(data_dir: str) -> None:
    store = vexl_store.VexlStore(data_dir, embedding="none")
    subject = "rollback a failed deploy"

    # Lessons from earlier episodes, then a replay cycle that nominates them.
    for lesson in ("the canary caught the bad build", "draining first avoided dropped requests"):
        store.write_epistemic(TENANT, "user", json.dumps({"text": lesson}),
                              envelope("evidence", "observed", "agent:deployer", subject, []),
                              "agent")
    cycle: dict[str, Any] = json.loads(store.run_replay_cycle(TENANT, "agent"))
    receipt = cycle["receipt_event_id"]
    print(f"replay receipt {receipt}: {len(cycle['selection']['candidates'])} candidates")

    # The distilled skill, frozen before any validation.
    proposal = store.propose_consolidated_skill(
        TENANT, receipt, subject, json.dumps({"steps": ["drain", "roll back", "verify canary"]}),
        "agent")
    print(f"proposal {proposal}")

    # Five later runs from two independent sources, each citing the proposal as held out.
    for i in range(5):
        source = "runner:eu" if i % 2 else "runner:us"
        store.write_epistemic(
            TENANT, "workspace", json.dumps({"run": i, "result": "rolled back cleanly"}),
            envelope("outcome", "validated", source, subject,
                     [("validates", proposal, {"held_out": True})]),
            "agent")

    report: dict[str, Any] = json.loads(
        store.evaluate_skill_promotion(TENANT, receipt, proposal))
    stats = report["stats"]
    print(f"gate: eligible={report['eligible']} successful={stats['successful']}/"
          f"{stats['validation_events']} sources={stats['independent_sources']} "
          f"wilson={stats['wilson_lower_bound_95']:.4f}")

    first: dict[str, Any] = json.loads(
        store.promote_consolidated_skill(TENANT, receipt, proposal, "agent"))
    again: dict[str, Any] = json.loads(
        store.promote_consolidated_skill(TENANT, receipt, proposal, "agent"))
    assert first["skill_event_id"] == again["skill_event_id"]
    print(f"promoted skill {first['skill_event_id']}; promoting again returns the same skill")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        tmp = tempfile.mkdtemp()
        try:
            main(tmp + "/data")
        finally:
            shutil.rmtree(tmp)
