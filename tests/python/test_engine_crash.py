"""SIGKILL harness of the storage engine.

Each round starts `vexl_engine_crash child` on one data directory, which
keeps growing from round to round: several threads write records over three
tenants and two scopes (payload texts, tags, vectors, some all zero, causes,
idempotency keys, duplicate keys and writes over the limits) while small
memtables, log segments and rotation thresholds make rotations, flushes and
L0->L1 compactions happen on the way; the child syncs every few
milliseconds and reports which records each sync covers. The round kills it
with SIGKILL at a random moment (now and then while it is still opening),
then reads the directory back with `vexl_engine_crash verify` and checks it
against its own model:

- every record a sync covered is there, as it was written, and so is every
  record a previous round found; a refused write never is; no id is there
  twice, and records nobody heard of number at most one per writer thread
  (a write cut off between its log append and its report);
- get, scan, the causal graph and the vector index agree with the records:
  causes are what was written, effects are exactly the records naming the
  cause (oldest first), indexed vectors are exactly the nonzero ones, and a
  search for a stored vector finds it with similarity ~1 among the exact
  top k (numpy);
- hashlib recomputes every tenant's chain in write_ts order without a break,
  and the engine's chain tip is the last link;
- no (tenant, idempotency key) is stored twice.

Rounds: VEXL_ENGINE_CRASH_ROUNDS (default 10)."""
import hashlib
import json
import os
import random
import signal
import struct
import subprocess
import threading
import time
import uuid

import numpy as np
import pytest

import reference as ref
from conftest import tool_path

ROUNDS = int(os.environ.get("VEXL_ENGINE_CRASH_ROUNDS", "10"))
TOP_K = 5
NOT_COMMITTED = {"wall_ms": 2**48 - 1, "logical": 0xFFFF}
# The errors each kind of write must get (plain writes must be accepted,
# a race for a key may go either way).
EXPECTED_ERROR = {
    "dup": {"IdempotencyConflict"},
    "race": {None, "IdempotencyConflict"},
    "tags": {"InputValidation"},
    "payload": {"InputValidation"},
    "cause": {"EventNotFound"},
    "plain": {None},
}


@pytest.fixture(scope="module")
def crash_tool():
    return str(tool_path("vexl_engine_crash"))


def packed(ts) -> int:
    return ((ts["wall_ms"] << 16) | ts["logical"]) & (2**64 - 1)


def chain_hash(rec) -> bytes:
    prev = bytes(rec["prev_chain_hash"]) if rec["prev_chain_hash"] is not None else bytes(32)
    return hashlib.sha256(
        uuid.UUID(rec["event_id"]).bytes
        + rec["tenant_id"].encode("utf-8")
        + struct.pack("<Q", packed(rec["write_ts"]))
        + ref.value(rec["payload"]).encode("utf-8")
        + prev
    ).digest()


def indexable(rec) -> bool:
    return rec["embedding"] is not None and any(x != 0 for x in rec["embedding"])


class Model:
    """What the driver knows: every write reported, by outcome."""

    def __init__(self):
        self.accepted = {}  # id -> W line (dict) plus "synced"
        self.refused = {}  # id -> W line
        self.present = {}  # id -> the record's text as a verify found it (stays forever)
        self.hashes = {}  # id -> (record text, chain hash hashlib computed from it)
        self.lost = set()  # accepted, never synced, absent after its round


def run_child(tool, data, rnd, rng):
    threads = rng.choice([2, 3, 4, 6])
    args = [tool, "child", str(data), "--round", str(rnd), "--seed", str(rng.randrange(2**32)),
            "--threads", str(threads)]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    enough = threading.Event()
    target = rng.randint(20, 400)

    def pump():
        written = 0
        for raw in child.stdout:
            if not raw.endswith(b"\n"):
                break  # cut by the kill
            lines.append(raw.decode())
            written += raw.startswith(b"W ")
            if written >= target:
                enough.set()
        enough.set()

    t = threading.Thread(target=pump)
    t.start()
    if rng.random() < 0.15:
        time.sleep(rng.uniform(0, 0.08))  # often still opening or recovering
    else:
        assert enough.wait(120), "child made no progress"
        time.sleep(rng.uniform(0, 0.01))
    child.send_signal(signal.SIGKILL)
    child.wait()
    t.join()
    assert child.returncode == -signal.SIGKILL, (child.returncode, lines[-3:],
                                                 child.stderr.read().decode())
    return threads, lines


def absorb_child_lines(model, rnd, lines):
    """Records the round's writes; returns their ids."""
    written = []
    synced = 0
    for line in lines:
        tag, body = line[0], line[2:]
        if tag == "W":
            written.append(json.loads(body))
        elif tag == "S":
            synced = max(synced, int(body))
        else:
            assert tag == "O", line
    ids = []
    for i, w in enumerate(written):
        error = None if w["ok"] else w["error"]
        assert error in EXPECTED_ERROR[w["kind"]], w
        assert w["id"] not in model.accepted and w["id"] not in model.refused, w
        w["round"] = rnd
        ids.append(w["id"])
        if w["ok"]:
            w["synced"] = i < synced
            model.accepted[w["id"]] = w
        else:
            model.refused[w["id"]] = w
    return ids


def run_verify(tool, data, gets, searches):
    queries = [f"get {i}" for i in gets]
    queries += [f"search {t} {TOP_K} " + " ".join(repr(x) for x in v) for t, v in searches]
    out = subprocess.run([tool, "verify", str(data)], input="\n".join(queries).encode(),
                         capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()
    dump = {"R": [], "S": {}, "C": {}, "I": {}, "T": {}, "G": [], "Q": []}
    for line in out.stdout.decode().split("\n")[:-1]:
        tag, body = line[0], line[2:]
        if tag == "R":
            dump["R"].append((body, json.loads(body)))
        elif tag == "S":
            tenant, *ids = body.split(" ")
            dump["S"][tenant] = ids
        elif tag == "C":
            c = json.loads(body)
            dump["C"][c["id"]] = c
        elif tag == "I":
            i = json.loads(body)
            dump["I"][i["tenant"]] = i["hits"]
        elif tag == "T":
            tenant, tip = body.split(" ")
            dump["T"][tenant] = None if tip == "none" else tip
        elif tag == "G":
            gid, text = body.split(" ", 1)
            dump["G"].append((gid, text))
        elif tag == "Q":
            dump["Q"].append(json.loads(body)["hits"])
        else:
            assert tag == "O", line
    assert len(dump["G"]) == len(gets) and len(dump["Q"]) == len(searches)
    return dump


def without_commit(rec):
    # A record replayed from the log is committed at its write stamp, its
    # flushed copy at its commit stamp: the two may show in turn.
    return {k: v for k, v in rec.items() if k != "commit_ts"}


def check_records(model, rnd, threads, records, texts):
    """Presence, content and refusals; adopts the writes nobody reported."""
    for rid, w in model.accepted.items():
        if w["synced"]:
            assert rid in records, f"synced record {rid} lost: {w}"
        if rid in model.lost:
            assert rid not in records, f"lost record {rid} came back"
    for rid, old in model.present.items():
        assert rid in records, f"record {rid} found in an earlier round is gone"
        if texts[rid] != old:
            assert without_commit(records[rid]) == without_commit(json.loads(old)), rid
    for rid in model.refused:
        assert rid not in records, f"refused write {rid} stored: {model.refused[rid]}"

    unknown = [r for rid, r in records.items()
               if rid not in model.accepted and rid not in model.present]
    assert len(unknown) <= threads, [r["event_id"] for r in unknown]
    for r in unknown:
        p = r["payload"]
        assert p["r"] == rnd and 0 <= p["w"] < threads, r
    for rid, w in model.accepted.items():
        if rid not in records:
            assert not w["synced"]
            model.lost.add(rid)
            continue
        r = records[rid]
        got = {"tenant": r["tenant_id"], "scope": r["scope"], "payload": r["payload"],
               "tags": r["tags"], "causes": r["caused_by"], "embedding": r["embedding"],
               "key": r["idempotency_key"]}
        want = {k: w[k] for k in got}
        assert got == want, rid
    for r in records.values():
        assert r["deleted_at"] is None and r["superseded_by"] is None
        assert r["commit_ts"] != NOT_COMMITTED, r["event_id"]
        assert packed(r["commit_ts"]) >= packed(r["write_ts"]), r["event_id"]
        assert r["timestamp"] == r["write_ts"]
        model.present[r["event_id"]] = texts[r["event_id"]]

    keys = [(r["tenant_id"], r["idempotency_key"]) for r in records.values()
            if r["idempotency_key"] is not None]
    assert len(keys) == len(set(keys)), "an idempotency key is stored twice"


def check_chains(model, records, texts, tips):
    by_tenant = {}
    for r in records.values():
        by_tenant.setdefault(r["tenant_id"], []).append(r)
    assert set(tips) == set(by_tenant)
    for tenant, recs in by_tenant.items():
        recs.sort(key=lambda r: packed(r["write_ts"]))
        prev = None
        for r in recs:
            if prev is not None:
                assert packed(r["write_ts"]) > packed(prev["write_ts"]), r["event_id"]
            want_prev = None if prev is None else prev["chain_hash"]
            assert r["prev_chain_hash"] == want_prev, f"chain break at {r['event_id']}"
            text = texts[r["event_id"]]
            known = model.hashes.get(r["event_id"])
            digest = known[1] if known and known[0] == text else chain_hash(r)
            assert bytes(r["chain_hash"]) == digest, f"bad chain hash {r['event_id']}"
            model.hashes[r["event_id"]] = (text, digest)
            prev = r
        assert tips[tenant] == bytes(prev["chain_hash"]).hex()


def check_reads(dump, records, texts, gets):
    order = lambda r: (packed(r["timestamp"]), uuid.UUID(r["event_id"]).bytes)  # noqa: E731
    for tenant, ids in dump["S"].items():
        want = sorted((r for r in records.values() if r["tenant_id"] == tenant), key=order,
                      reverse=True)
        assert ids == [r["event_id"] for r in want], f"scan of {tenant}"
    assert sum(len(ids) for ids in dump["S"].values()) == len(records)
    for gid, text in dump["G"]:
        assert text == texts.get(gid, "null"), f"get {gid}"
    assert [g for g, _ in dump["G"]] == gets

    effects = {rid: [] for rid in records}
    for r in sorted(records.values(), key=order):
        for cause in r["caused_by"]:
            if cause in effects:
                effects[cause].append(r["event_id"])
    assert set(dump["C"]) == set(records)
    for rid, c in dump["C"].items():
        assert c["causes"] == records[rid]["caused_by"], f"causes of {rid}"
        assert c["effects"] == effects[rid], f"effects of {rid}"


def unit_rows(vectors):
    m = np.asarray(vectors, dtype=np.float64).reshape(len(vectors), 16)
    return m / np.linalg.norm(m, axis=1, keepdims=True)


def check_vectors(dump, records, searches):
    """The index against numpy: float64 cosines of the stored vectors."""
    probe = np.ones(16) / 4.0
    tenants = {r["tenant_id"] for r in records.values()}
    indexed = {t: [r for r in records.values() if r["tenant_id"] == t and indexable(r)]
               for t in tenants}
    rows = {t: unit_rows([r["embedding"] for r in recs]) for t, recs in indexed.items()}
    for tenant, recs in indexed.items():
        hits = dump["I"].get(tenant, [])
        want = {r["event_id"] for r in recs}
        assert [h[0] for h in hits if h[0] not in want] == [], "an unindexable vector is indexed"
        assert len(hits) == len(want) and {h[0] for h in hits} == want, tenant
        if hits:
            got = np.array([s for _, s in hits])
            exact = unit_rows([records[h]["embedding"] for h, _ in hits]) @ probe
            assert np.abs(got - exact).max() < 1e-5
    for (tenant, vec, rid), hits in zip(searches, dump["Q"]):
        query = unit_rows([vec])[0]
        pool = np.sort(rows[tenant] @ query)[::-1]
        assert len(hits) == min(TOP_K, len(pool))
        got = np.array([s for _, s in hits])
        assert (np.diff(got) <= 0).all(), "hits out of order"
        assert all(records[h]["tenant_id"] == tenant for h, _ in hits)
        exact = unit_rows([records[h]["embedding"] for h, _ in hits]) @ query
        assert np.abs(got - exact).max() < 1e-5
        assert abs(got[-1] - pool[len(hits) - 1]) < 1e-5, "not the exact top k"
        assert any(h == rid and s > 0.9999 for h, s in hits), f"search misses {rid}"


def pick_queries(model, rnd, new_ids, rng):
    """Gets: every id of this round and a sample of earlier ones, refused
    ones included. Searches: the vector of every synced record of this
    round that has one, and of a sample of earlier ones."""
    def sample(ids):
        return rng.sample(ids, min(len(ids), 300))

    written = {**model.accepted, **model.refused}
    gets = list(new_ids) + sample([i for i, w in written.items() if w["round"] != rnd])
    vectors = [i for i, w in model.accepted.items()
               if w["synced"] and w["embedding"] and any(w["embedding"])]
    queried = [i for i in vectors if model.accepted[i]["round"] == rnd]
    queried += sample([i for i in vectors if model.accepted[i]["round"] != rnd])
    return gets, [(model.accepted[i]["tenant"], model.accepted[i]["embedding"], i)
                  for i in queried]


def test_sigkill_rounds_lose_no_synced_write(crash_tool, tmp_path):
    rng = random.Random(int(os.environ.get("VEXL_ENGINE_CRASH_SEED", "7")))
    data = tmp_path / "data"
    model = Model()
    for rnd in range(ROUNDS):
        threads, lines = run_child(crash_tool, data, rnd, rng)
        new_ids = absorb_child_lines(model, rnd, lines)
        gets, searches = pick_queries(model, rnd, new_ids, rng)
        dump = run_verify(crash_tool, data, gets, [(t, v) for t, v, _ in searches])

        ids = [rec["event_id"] for _, rec in dump["R"]]
        assert len(ids) == len(set(ids)), "an id is stored twice"
        records = {rec["event_id"]: rec for _, rec in dump["R"]}
        texts = {rec["event_id"]: text for text, rec in dump["R"]}
        check_records(model, rnd, threads, records, texts)
        check_chains(model, records, texts, dump["T"])
        check_reads(dump, records, texts, gets)
        check_vectors(dump, records, searches)
    synced = sum(w["synced"] for w in model.accepted.values())
    print(f"{ROUNDS} rounds: {len(model.present)} records stored, {synced} synced, "
          f"{len(model.lost)} unsynced lost, {len(model.refused)} writes refused")
    assert synced > 0
