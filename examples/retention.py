"""A skill that keeps failing is retired, and comes back once it is validated again.

An agent stores a deployment skill, then records outcomes that invalidate it.
assess_salience shows the evidence and recommends retirement;
reconcile_skill_retention writes the retention receipt, after which recall
leaves the skill out. Nothing is deleted: later validations and a second
reconciliation reactivate it, and recall finds it again.

Usage: python examples/retention.py [DATA_DIR]
"""
import json
import sys
import tempfile
import time
from typing import Any

import vexl_store

TENANT = "acme-ops"


def envelope(kind: str, subject: str, relationships: list[tuple[str, str]]) -> str:
    now = {"wall_ms": int(time.time() * 1000), "logical": 0}
    return json.dumps({
        "kind": kind, "status": "observed", "source": "agent:deployer", "subject": subject,
        "observed_at": now, "confidence": 0.9,
        "validity": {"valid_from": now, "valid_until": None}, "provenance": None,
        "relationships": [{"kind": k, "target": t, "asserted_at": now, "metadata": None}
                          for k, t in relationships],
    })


def outcome(store: vexl_store.VexlStore, skill: str, link: str, n: int) -> None:
    for i in range(n):
        store.write_epistemic(TENANT, "workspace", json.dumps({"text": f"canary run {i}"}),
                              envelope("outcome", "blue-green deploy", [(link, skill)]),
                              "agent:deployer")


def recalled(store: vexl_store.VexlStore, event_id: str) -> bool:
    hits: list[dict[str, Any]] = store.recall("blue green deploy skill", TENANT)
    return any(h["event_id"] == event_id for h in hits)


def main() -> None:
    data_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="vexl-retention-")
    store = vexl_store.VexlStore(data_dir, embedding="none")
    skill = store.write_epistemic(
        TENANT, "workspace", json.dumps({"text": "blue green deploy skill: shift traffic slowly"}),
        envelope("skill", "blue-green deploy", []), "agent:deployer")

    outcome(store, skill, "invalidates", 5)
    assessment = json.loads(store.assess_salience(skill, TENANT))
    print("assessment:", assessment["recommendation"], assessment["reasons"],
          "invalidating outcomes:", assessment["invalidating_outcomes"])
    receipt = json.loads(store.reconcile_skill_retention(skill, TENANT, "agent:maintainer"))
    print("reconciled:", receipt["previous_state"], "->", receipt["new_state"],
          "with", len(receipt["evidence"]), "evidence records")
    assert not recalled(store, skill), "a retired skill is left out of recall"

    outcome(store, skill, "validates", 25)
    receipt = json.loads(store.reconcile_skill_retention(skill, TENANT, "agent:maintainer"))
    print("reconciled:", receipt["previous_state"], "->", receipt["new_state"])
    assert recalled(store, skill), "a reactivated skill is recalled again"
    print("again in recall; every transition is a receipt, nothing was deleted")


if __name__ == "__main__":
    main()
