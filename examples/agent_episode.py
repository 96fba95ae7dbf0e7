"""A short agent episode written to a vexl_store data directory and read back.

An agent investigating a failed deployment records what it observed, what it
decided and a correction of an earlier observation, then the store is
closed, reopened, the whole episode is still there, and a question asked in
other words recalls the memories that answer it.

Usage: python examples/agent_episode.py [DATA_DIR]
"""
import json
import shutil
import sys
import tempfile

import vexl_store


def show(title, records):
    print(f"\n{title}")
    for r in records:
        payload = json.loads(r["payload"])
        causes = f"  <- caused by {', '.join(c[-8:] for c in r['caused_by'])}" if r["caused_by"] else ""
        print(f"  {r['event_id'][-8:]}  {r['mem_type']:<9} {payload.get('text', payload)}{causes}")


def write_episode(store, tenant):
    run = "deploy-incident-42"

    def remember(text, mem_type="session", caused_by=(), tags=(), importance=None):
        return store.write(
            tenant_id=tenant, run_id=run, mem_type=mem_type, scope="workspace",
            payload=json.dumps({"text": text}), tags=list(tags), caused_by=list(caused_by),
            actor="triage-agent", importance_hint=importance,
        )

    alert = remember("Alert: checkout error rate 14% since the 10:02 deploy", tags=["alert"])
    logs = remember("Logs: payment client times out after 2s against the new gateway",
                    caused_by=[alert], tags=["observation"])
    wrong = remember("Observation: gateway latency p99 is 3.1s", caused_by=[logs],
                     tags=["observation"])
    decision = remember("Decision: roll back the 10:02 deploy", mem_type="long_term",
                        caused_by=[alert, logs], tags=["decision"], importance=0.9)
    correction = remember("Correction: p99 was 1.3s; the 3.1s figure was a dashboard unit error",
                          mem_type="long_term", caused_by=[wrong], tags=["correction"],
                          importance=0.8)
    outcome = remember("Outcome: error rate back to 0.2% after rollback", caused_by=[decision],
                       tags=["outcome"])
    return [alert, logs, wrong, decision, correction, outcome]


def main():
    data_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="vexl-demo-")
    tenant = "acme-ops"

    store = vexl_store.VexlStore(data_dir)  # the local sentence embedder when it loads
    print(f"opened {data_dir}: {store!r}, embedder {store.embedder_model_id()}")
    ids = write_episode(store, tenant)
    show("the episode, newest first:", store.query(tenant))

    correction = store.get_scoped(ids[4], tenant)
    corrected = store.get(correction["caused_by"][0])
    print(f"\nthe correction {correction['event_id'][-8:]} cites {corrected['event_id'][-8:]}: "
          f"{json.loads(corrected['payload'])['text']!r}")
    decisions = [r for r in store.query(tenant, limit=100) if "decision" in r["tags"]]
    show("decisions:", decisions)

    flushed = store.drain()  # the clean stop: memory into tables, log trimmed
    print(f"\ndrained: {flushed} table(s) written; {store!r}")
    del store

    reopened = vexl_store.VexlStore(data_dir)
    back = reopened.query(tenant)
    assert {r["event_id"] for r in back} == set(ids), "records lost across the reopen"
    show(f"after reopening, all {len(back)} records are back:", back)
    question = "why were customers unable to pay after the release?"
    print(f"\nrecall by meaning: {question!r}")
    for hit in reopened.recall(question, tenant, top_k=5, budget_tokens=200)[:3]:
        text = json.loads(hit["payload"])["text"]
        print(f"  {hit['score']:.3f}  (similarity {hit['score_breakdown']['similarity']:.3f})  {text}")
    print(f"\nstats: {json.dumps({k: v for k, v in reopened.stats().items() if v}, indent=None)}")
    if len(sys.argv) < 2:
        del reopened
        shutil.rmtree(data_dir)


if __name__ == "__main__":
    main()
