"""A short agent episode written to a vexl_store data directory and read back.

An agent investigating a failed deployment records what it observed, what it
decided and a correction of an earlier observation. The correction
supersedes the wrong observation, a scratch note is soft-deleted, the store
is drained, and a second process (a restart) opens the same directory, finds
the whole episode again, follows its causes, recalls by meaning, picks the
typed lessons most worth replaying into a durable replay receipt (a retry
with the same key gets the same receipt) and exports the episode with its
lineage as Markdown.

Usage: python examples/agent_episode.py [DATA_DIR]
Run it twice on one DATA_DIR: the second run adds a second episode and finds
both.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Any, Sequence

import vexl_store

TENANT = "acme-ops"


def text_of(record: dict[str, Any]) -> str:
    payload = json.loads(record["payload"])
    return str(payload.get("text", payload))


def show(title: str, records: Sequence[dict[str, Any]]) -> None:
    print(f"\n{title}")
    for r in records:
        causes = f"  <- caused by {', '.join(c[-8:] for c in r['caused_by'])}" if r["caused_by"] else ""
        print(f"  {r['event_id'][-8:]}  {r['mem_type']:<9} {text_of(r)}{causes}")


def write_episode(store: vexl_store.VexlStore) -> dict[str, str]:
    run = "deploy-incident-42"

    def remember(text: str, mem_type: str = "session", caused_by: Sequence[str] = (),
                 tags: Sequence[str] = (), importance: float | None = None) -> str:
        return store.write(
            tenant_id=TENANT, run_id=run, mem_type=mem_type, scope="workspace",
            payload=json.dumps({"text": text}), tags=list(tags), caused_by=list(caused_by),
            actor="triage-agent", importance_hint=importance,
        )

    ids: dict[str, str] = {}
    ids["alert"] = remember("Alert: checkout error rate 14% since the 10:02 deploy", tags=["alert"])
    ids["logs"] = remember("Logs: payment client times out after 2s against the new gateway",
                           caused_by=[ids["alert"]], tags=["observation"])
    ids["wrong"] = remember("Observation: gateway latency p99 is 3.1s", caused_by=[ids["logs"]],
                            tags=["observation"])
    ids["decision"] = remember("Decision: roll back the 10:02 deploy", mem_type="long_term",
                               caused_by=[ids["alert"], ids["logs"]], tags=["decision"],
                               importance=0.9)
    ids["correction"] = remember(
        "Correction: p99 was 1.3s; the 3.1s figure was a dashboard unit error",
        mem_type="long_term", caused_by=[ids["wrong"]], tags=["correction"], importance=0.8)
    ids["outcome"] = remember("Outcome: error rate back to 0.2% after rollback",
                              caused_by=[ids["decision"]], tags=["outcome"])
    ids["scratch"] = remember("Scratch: maybe DNS? (ruled out)", tags=["scratch"])

    # Typed lessons carry an epistemic envelope: what kind of memory they are,
    # about which subject, and why they matter. Replay picks among these.
    def lesson(kind: str, subject: str, text: str, cause: str, provenance: dict[str, Any],
               payload: dict[str, Any] | None = None) -> str:
        now = {"wall_ms": int(time.time() * 1000), "logical": 0}
        envelope = {"kind": kind, "status": "observed", "source": "triage-agent",
                    "subject": subject, "observed_at": now, "confidence": 0.9,
                    "validity": {"valid_from": now, "valid_until": None},
                    "provenance": provenance, "relationships": []}
        body = json.dumps({"text": text, **(payload or {})})
        return store.write_epistemic(TENANT, "workspace", body, json.dumps(envelope),
                                     "triage-agent", [cause])

    ids["lesson_deploy"] = lesson("outcome", "deploy", "Deploy 10:02 failed its checkout canary",
                                  ids["outcome"], {"consequence": 0.9}, {"success": False})
    ids["lesson_dash"] = lesson("observation", "dashboards",
                                "Dashboard latency panels mixed seconds and milliseconds",
                                ids["correction"], {"surprise": 0.8, "prediction_error": 0.7})
    ids["lesson_timeout"] = lesson("evidence", "payment-client",
                                   "Payment client timeout (2s) is below gateway p99",
                                   ids["logs"], {"risk": 0.4})
    return ids


def first_process(data_dir: str) -> dict[str, str]:
    store = vexl_store.VexlStore(data_dir)  # the local sentence embedder when it loads
    print(f"opened {data_dir}: {store!r}, embedder {store.embedder_model_id()}")
    ids = write_episode(store)
    show("the episode, newest first:", store.query(TENANT, limit=len(ids)))

    # A correction does not edit the wrong record: it cites it and supersedes it,
    # so the history stays and reads follow the newest word.
    store.supersede(ids["wrong"], ids["correction"])
    head = store.resolve_current_head(ids["wrong"], TENANT)
    print(f"\nsupersede: the current head of {ids['wrong'][-8:]} is {head['current_head'][-8:]} "
          f"(chain {' -> '.join(i[-8:] for i in head['chain'])})")
    store.soft_delete(ids["scratch"])
    print(f"soft delete: {ids['scratch'][-8:]} stays on disk but no read or recall returns it")

    flushed = store.drain()  # the clean stop: memory into tables, log trimmed
    print(f"\ndrained: {flushed} table(s) written; {store!r}")
    return ids


def second_process(data_dir: str, ids: dict[str, str]) -> None:
    """Runs in a new process: what a restarted agent sees."""
    store = vexl_store.VexlStore(data_dir)
    print(f"\n-- a new process (pid {os.getpid()}) opens {data_dir}")
    back = {r["event_id"]: r for r in store.query(TENANT, limit=10_000)}
    missing = [name for name, i in ids.items() if name != "scratch" and i not in back]
    assert not missing, f"records lost across the restart: {missing}"
    assert ids["scratch"] not in back, "a soft-deleted record came back"
    mine = [back[i] for name, i in ids.items() if name != "scratch"]
    show(f"all {len(mine)} live records of this episode are back "
         f"({len(back)} in the tenant):", sorted(mine, key=lambda r: r["ts"], reverse=True))

    print(f"\ncausal trace back from the outcome {ids['outcome'][-8:]}:")
    for step in store.trace_cause(ids["outcome"], "backward", 5):
        print(f"  depth {step['depth']}: {step['from'][-8:]} <- {step['to'][-8:]}  "
              f"{text_of(back[step['to']]) if step['to'] in back else ''}")

    weights = store.get_recall_weights(TENANT)
    print("\nrecall weights: " + ", ".join(f"{k} {v:.2f}" for k, v in weights.items()))
    question = "why were customers unable to pay after the release?"
    print(f"recall by meaning: {question!r}")
    for hit in store.recall(question, TENANT, top_k=5, budget_tokens=200)[:3]:
        cosine = hit["score_breakdown"]["similarity"] / weights["similarity"]
        print(f"  score {hit['score']:.3f}  cosine {cosine:.3f}  {text_of(hit)}")

    # Replay: which typed memories most deserve consolidation, made durable as
    # a receipt. The key makes the cycle safe to retry after a crash.
    key = f"replay-after-{ids['outcome']}"
    cycle = json.loads(store.run_replay_cycle(TENANT, "consolidator", key, max_candidates=4))
    print(f"\nreplay cycle {key[-8:]}: receipt {cycle['receipt_event_id'][-8:]}, "
          f"{cycle['selection']['typed_current_eligible']} typed records eligible")
    for c in cycle["selection"]["candidates"]:
        print(f"  {c['event_id'][-8:]}  {c['kind']:<11} {c['subject']:<15} score {c['score']:.3f}  "
              f"{', '.join(c['reasons'])}")
    again = json.loads(store.run_replay_cycle(TENANT, "consolidator", key, max_candidates=1))
    assert again == cycle, "a retry with the key must return the first receipt"
    print(f"rerun with the same key: the same receipt {again['receipt_event_id'][-8:]}, "
          "nothing written")

    out = tempfile.mkdtemp(prefix="vexl-export-")
    summary = store.export(out, TENANT)
    lineage = sorted(os.listdir(os.path.join(out, "lineage")))
    print(f"\nexport to {out}: {json.dumps(summary)}")
    with open(os.path.join(out, "lineage", lineage[0]), encoding="utf-8") as f:
        print("".join(f.readlines()[:8]).rstrip())
    shutil.rmtree(out)
    print(f"\nstats: {json.dumps({k: v for k, v in store.stats().items() if v}, indent=None)}")


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--restarted":
        second_process(sys.argv[2], json.loads(sys.argv[3]))
        return
    keep = len(sys.argv) > 1
    data_dir = sys.argv[1] if keep else tempfile.mkdtemp(prefix="vexl-demo-")
    ids = first_process(data_dir)
    # The store is released when its last reference goes: only then may
    # another process take the directory's lock.
    subprocess.run([sys.executable, os.path.abspath(__file__), "--restarted", data_dir,
                    json.dumps(ids)], check=True)
    if not keep:
        shutil.rmtree(data_dir)


if __name__ == "__main__":
    main()
