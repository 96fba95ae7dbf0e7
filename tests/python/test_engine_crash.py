"""SIGKILL harness of the storage engine.

Each round starts `vexl_engine_crash child` on one data directory, which
keeps growing from round to round: several threads write records over three
tenants and two scopes (payload texts, tags, vectors, some all zero, causes,
idempotency keys, duplicate keys and writes over the limits) and now and
then remove records (a soft delete of a live record, this round's or an
earlier one's, or a rollback of a tenant to a named snapshot), while small
memtables, log segments and rotation thresholds make rotations, flushes and
L0->L1 compactions happen on the way; the child syncs every few
milliseconds and reports which writes and removals each sync covers. The
engine's clock runs two days further ahead of the system clock each round,
so a round's compactions purge the records removed in earlier rounds. The
round kills the child with SIGKILL at a random moment (now and then while
it is still opening), then reads the directory back with
`vexl_engine_crash verify` on the round's clock and checks it against its
own model:

- every record a sync covered is there, as it was written, and so is every
  record a previous round found, unless it was found removed before: then
  it may be gone (purged), for good; a refused write never is there; no id
  is there twice, and records nobody heard of number at most one per
  writer thread (a write cut off between its log append and its report);
- a record whose removal a sync covered is never live again; a removal no
  sync covered may or may not have survived, but once a verify found a
  record removed it stays removed, with the same deletion stamp, or gone;
  no record is removed that no removal named, and a removal reported done
  carries the stamp the child reported;
- get, scan, the causal graph and the vector index agree with the records:
  scans list the live ones, get any stored one; causes are what was
  written, effects are exactly the stored records naming the cause (oldest
  first), indexed vectors are exactly the nonzero ones of the stored
  records, and a search for a stored vector finds it with similarity ~1
  among the exact top k (numpy);
- hashlib recomputes every stored record's chain hash; in write_ts order,
  each record links to the one before it, or across records that were
  purged, and to nothing only when every record before it was purged; the
  engine's chain tip is the last link and its own chain check finds every
  chain intact;
- no (tenant, idempotency key) is stored twice.

The power-loss variant runs the same rounds on a directory of its own, and
after each kill cuts every partition's newest log segment (a roll flushes
the one it closes) back to a random length, file by file, as a power loss
that writes the page cache back file by file would leave it, but never
below what a sync or a clean close made durable. Recovery may then leave
out records that no sync covered whose chain predecessor the cut took, and
keeps their frames in wal/*.orphans-*; in about half of the rounds the child
first brings those back (imports them) and removes some. The same checks
hold, except that a lost record may come back when a bring-back offered
it, and that a brought-back record's link may name a record lost for good,
so the engine's chain check of its tenant may report a gap.

Rounds: VEXL_ENGINE_CRASH_ROUNDS (default 10); the power-loss variant's:
VEXL_ENGINE_POWER_LOSS_ROUNDS (default half as many, at least 2)."""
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
import zlib

import numpy as np
import pytest

import reference as ref
from conftest import tool_path

ROUNDS = int(os.environ.get("VEXL_ENGINE_CRASH_ROUNDS", "10"))
POWER_LOSS_ROUNDS = int(os.environ.get("VEXL_ENGINE_POWER_LOSS_ROUNDS", max(2, ROUNDS // 2)))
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
    """What the driver knows: every write and removal reported, by outcome,
    and what the verifies found."""

    def __init__(self):
        self.accepted = {}  # id -> W line (dict) plus "synced"
        self.refused = {}  # id -> W line
        self.present = {}  # id -> the record's text as the last verify found it
        self.hashes = {}  # id -> (record text, chain hash hashlib computed from it)
        self.lost = set()  # accepted, never synced, absent after its round
        self.named = set()  # ids an X line named: their removal may have happened
        self.pending = set()  # named by an X line whose D line is still to come
        self.removed = {}  # id -> its latest D line (dict) plus "synced"
        self.removed_synced = set()  # ids a sync covered a removal of
        self.removals = 0  # D lines
        self.seen_deleted = {}  # id -> deletion stamp a verify found
        self.lost_marks = set()  # (id, packed stamp): a D whose record a verify found live
        self.purged = {}  # id -> the record (dict) as last found, before it went
        self.brought = set()  # ids a bring-back may have imported
        # Faults that the summary line counts; any fails the run.
        self.removed_live = []
        self.synced_lost = []


def run_child(tool, data, rnd, rng, bring_back=False):
    threads = rng.choice([2, 3, 4, 6])
    args = [tool, "child", str(data), "--round", str(rnd), "--seed", str(rng.randrange(2**32)),
            "--threads", str(threads), "--bring-back", str(int(bring_back))]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    enough = threading.Event()
    target = rng.randint(20, 400)

    def pump():
        # Enough: `target` writes, and a removal a sync covered, so that
        # every round but those killed early checks one.
        written = counted = 0
        first_removal = None  # its place among the W and D lines
        removal_synced = False
        for raw in child.stdout:
            if not raw.endswith(b"\n"):
                break  # cut by the kill
            lines.append(raw.decode())
            tag = raw[:2]
            if tag == b"D " and first_removal is None:
                first_removal = counted
            elif tag == b"S " and first_removal is not None:
                removal_synced |= int(raw[2:].split(b" ")[0]) > first_removal
            written += tag == b"W "
            counted += tag in (b"W ", b"D ")
            if written >= target and removal_synced:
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
    """Records the round's writes and removals; returns the written ids."""
    written, removed, named = [], [], []
    counted = synced = 0  # W and D lines, in print order; how many a sync covered
    for line in lines:
        tag, body = line[0], line[2:]
        if tag in "WD":
            entry = json.loads(body)
            entry["seq"] = counted
            counted += 1
            (written if tag == "W" else removed).append(entry)
        elif tag == "X":
            named += json.loads(body)["ids"]
        elif tag == "B":
            brought = json.loads(body)["ids"]
            assert not set(brought) & set(model.present), "brings back a stored record"
            model.brought.update(brought)
        elif tag == "S":
            synced = max(synced, int(body.split(" ")[0]))
        else:
            assert tag == "O", line
    ids = []
    for w in written:
        error = None if w["ok"] else w["error"]
        assert error in EXPECTED_ERROR[w["kind"]], w
        assert w["id"] not in model.accepted and w["id"] not in model.refused, w
        w["round"] = rnd
        ids.append(w["id"])
        if w["ok"]:
            w["synced"] = w["seq"] < synced
            model.accepted[w["id"]] = w
        else:
            model.refused[w["id"]] = w
    # A record is named at most once a round (a removal takes it out of the
    # child's pool), before its D line if any: its X line comes first.
    for rid in named:
        assert rid in model.accepted or rid in model.present or rid in model.brought, \
            f"removal of unknown {rid}"
    model.named.update(named)
    model.pending.update(named)
    for d in removed:
        assert d["id"] in named, d
        d["round"] = rnd
        d["synced"] = d["seq"] < synced
        model.pending.discard(d["id"])
        model.removed[d["id"]] = d
        model.removals += 1
        if d["synced"]:
            model.removed_synced.add(d["id"])
    return ids


def run_verify(tool, data, rnd, gets, searches):
    queries = [f"get {i}" for i in gets]
    queries += [f"search {t} {TOP_K} " + " ".join(repr(x) for x in v) for t, v in searches]
    out = subprocess.run([tool, "verify", str(data), "--round", str(rnd)],
                         input="\n".join(queries).encode(), capture_output=True, timeout=300)
    assert out.returncode == 0, out.stderr.decode()
    dump = {"O": None, "R": [], "S": {}, "C": {}, "I": {}, "T": {}, "V": {}, "G": [], "Q": []}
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
        elif tag == "V":
            v = json.loads(body)
            dump["V"][v["tenant"]] = v
        elif tag == "Q":
            dump["Q"].append(json.loads(body)["hits"])
        else:
            assert tag == "O", line
            dump["O"] = json.loads(body)
    assert len(dump["G"]) == len(gets) and len(dump["Q"]) == len(searches)
    return dump


def without_commit(rec):
    # A record replayed from the log is committed at its write stamp, its
    # flushed copy at its commit stamp: the two may show in turn. A removal
    # changes the deletion stamp only (check_removals judges it).
    return {k: v for k, v in rec.items() if k not in ("commit_ts", "deleted_at")}


def note_purged(model, records):
    """Moves the records a previous verify found and this one does not to
    the purged ones: only compaction takes a record, and only a removed one."""
    for rid in [rid for rid in model.present if rid not in records]:
        assert rid in model.seen_deleted, f"record {rid} found live in an earlier round is gone"
        model.purged[rid] = json.loads(model.present.pop(rid))
    for rid in model.purged:
        assert rid not in records, f"purged record {rid} came back"


def check_removals(model, records):
    """Removed records stay removed; nothing else is removed."""
    for rid, r in records.items():
        at = r["deleted_at"]
        if at is None:
            if rid in model.removed_synced or rid in model.seen_deleted:
                model.removed_live.append(rid)
            continue
        assert rid in model.named, f"record {rid} removed by no removal: {r}"
        assert packed(at) > packed(r["write_ts"]), rid
        assert (rid, packed(at)) not in model.lost_marks, f"a lost removal of {rid} came back"
        if rid in model.seen_deleted:
            assert at == model.seen_deleted[rid], f"deletion stamp of {rid} changed"
        elif rid not in model.pending:
            assert at == model.removed[rid]["deleted_at"], f"deletion stamp of {rid}"


def settle_removals(model, records):
    """After a verify, a removal that did not show is gone for good: the
    child that made it is dead."""
    for rid in list(model.named):
        r = records.get(rid)
        if r is None:
            continue  # lost with its write, or purged: the model knows which
        model.pending.discard(rid)
        if r["deleted_at"] is None:
            model.named.discard(rid)
            if rid in model.removed:
                model.lost_marks.add((rid, packed(model.removed[rid]["deleted_at"])))
        else:
            model.seen_deleted[rid] = r["deleted_at"]


def check_records(model, rnd, threads, records, texts):
    """Presence, content, removals and refusals; adopts the writes nobody
    reported."""
    note_purged(model, records)
    for rid, w in model.accepted.items():
        if w["synced"] and rid not in records and rid not in model.purged:
            model.synced_lost.append(rid)
        if rid in model.lost and rid in records:
            assert rid in model.brought, f"lost record {rid} came back"
            model.lost.discard(rid)
    for rid, old in model.present.items():
        if texts[rid] != old:
            assert without_commit(records[rid]) == without_commit(json.loads(old)), rid
    for rid in model.refused:
        assert rid not in records, f"refused write {rid} stored: {model.refused[rid]}"
    check_removals(model, records)

    unknown = [r for rid, r in records.items()
               if rid not in model.accepted and rid not in model.present
               and rid not in model.brought]
    assert len(unknown) <= threads, [r["event_id"] for r in unknown]
    for r in unknown:
        p = r["payload"]
        assert p["r"] == rnd and 0 <= p["w"] < threads, r
    for rid, w in model.accepted.items():
        if rid not in records:
            if rid not in model.purged and not w["synced"]:
                model.lost.add(rid)
            continue
        r = records[rid]
        got = {"tenant": r["tenant_id"], "scope": r["scope"], "payload": r["payload"],
               "tags": r["tags"], "causes": r["caused_by"], "embedding": r["embedding"],
               "key": r["idempotency_key"]}
        want = {k: w[k] for k in got}
        assert got == want, rid
    for r in records.values():
        assert r["superseded_by"] is None, r["event_id"]
        assert r["commit_ts"] != NOT_COMMITTED, r["event_id"]
        assert packed(r["commit_ts"]) >= packed(r["write_ts"]), r["event_id"]
        assert r["timestamp"] == r["write_ts"]
        model.present[r["event_id"]] = texts[r["event_id"]]
    settle_removals(model, records)

    keys = [(r["tenant_id"], r["idempotency_key"]) for r in records.values()
            if r["idempotency_key"] is not None]
    assert len(keys) == len(set(keys)), "an idempotency key is stored twice"


def check_chains(model, records, texts, tips, verdicts):
    """Every tenant's chain over its stored and purged records: a link may
    skip only purged records, and brought-back ones, whose own links may
    name records lost for good (the engine's chain check then reports the
    gap)."""
    by_tenant = {}
    for r in records.values():
        by_tenant.setdefault(r["tenant_id"], []).append((r, True))
    for r in model.purged.values():
        by_tenant.setdefault(r["tenant_id"], []).append((r, False))
    stored_tenants = {r["tenant_id"] for r in records.values()}
    assert set(tips) == stored_tenants and set(verdicts) == stored_tenants
    gaps = set()  # tenants that hold a brought-back record
    for tenant, recs in by_tenant.items():
        recs.sort(key=lambda e: packed(e[0]["write_ts"]))
        # The links the next stored record may name: the last stored one
        # and the purged ones after it (nothing, when none is stored yet).
        links = {None}
        last = None
        for k, (r, stored) in enumerate(recs):
            if k > 0:
                assert packed(r["write_ts"]) > packed(recs[k - 1][0]["write_ts"]), r["event_id"]
            brought = r["event_id"] in model.brought
            if brought:
                gaps.add(tenant)
            if not stored or brought:
                links.add(bytes(r["chain_hash"]))
            if not stored:
                continue
            prev = r["prev_chain_hash"]
            assert brought or (None if prev is None else bytes(prev)) in links, \
                f"chain break at {r['event_id']}"
            text = texts[r["event_id"]]
            known = model.hashes.get(r["event_id"])
            digest = known[1] if known and known[0] == text else chain_hash(r)
            assert bytes(r["chain_hash"]) == digest, f"bad chain hash {r['event_id']}"
            model.hashes[r["event_id"]] = (text, digest)
            if not brought:
                links = {digest}
            last = r
        if last is not None:
            assert tips[tenant] == bytes(last["chain_hash"]).hex()
            assert tenant in gaps or verdicts[tenant]["intact"], verdicts[tenant]


def check_reads(dump, records, texts, gets):
    order = lambda r: (packed(r["timestamp"]), uuid.UUID(r["event_id"]).bytes)  # noqa: E731
    live = [r for r in records.values() if r["deleted_at"] is None]
    for tenant, ids in dump["S"].items():
        want = sorted((r for r in live if r["tenant_id"] == tenant), key=order, reverse=True)
        assert ids == [r["event_id"] for r in want], f"scan of {tenant}"
    assert sum(len(ids) for ids in dump["S"].values()) == len(live)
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
    and removed ones included. Searches: the vector of every synced record
    of this round that has one, and of a sample of earlier ones, none that
    a removal named (compaction may purge it)."""
    def sample(ids):
        return rng.sample(ids, min(len(ids), 300))

    written = {**model.accepted, **model.refused}
    gets = list(new_ids) + sample([i for i, w in written.items() if w["round"] != rnd])
    vectors = [i for i, w in model.accepted.items()
               if w["synced"] and w["embedding"] and any(w["embedding"]) and i not in model.named]
    queried = [i for i in vectors if model.accepted[i]["round"] == rnd]
    queried += sample([i for i in vectors if model.accepted[i]["round"] != rnd])
    return gets, [(model.accepted[i]["tenant"], model.accepted[i]["embedding"], i)
                  for i in queried]


def sync_mark(wal):
    """The stamp wal/sync.mark holds (format in src/wal/sync_mark.h), or
    None."""
    path = wal / "sync.mark"
    data = path.read_bytes() if path.exists() else b""
    if len(data) != 24:
        return None
    assert data[:8] == b"VEXLSYNC" and zlib.crc32(data[:20]) == struct.unpack("<I", data[20:])[0]
    wall, logical = struct.unpack("<QH", data[8:18])
    return (wall << 16) | logical


def end_of_marked(data, mark):
    """Where the last frame stamped at or before `mark` ends: the sync that
    wrote the mark flushed every such frame."""
    pos = end = 0
    while mark is not None and pos + 8 <= len(data):
        n = int.from_bytes(data[pos:pos + 4], "little")
        if pos + n + 8 > len(data):
            break
        if packed(json.loads(data[pos + 4:pos + 4 + n])["timestamp"]) <= mark:
            end = pos + n + 8
        pos += n + 8
    return end


def cut_segments(data, lines, durable, rng):
    """A power loss after the kill: each partition's newest segment (a roll
    flushes the segment it closes) is cut back to a random length, file by
    file, no shorter than what a sync or a clean close made durable: its
    size after the last sync the child reported, after the last verify, or
    up to the frames the sync mark covers. Returns the bytes cut."""
    wal = data / "wal"
    reported = {}
    for line in lines:
        if line.startswith("S "):
            reported = json.loads(line.split(" ", 2)[2])
    newest = {}
    for path in wal.glob("*.wal"):
        partition, number, _ = path.name.rsplit(".", 2)
        if int(number) > newest.get(partition, (-1, None))[0]:
            newest[partition] = (int(number), path)
    mark = sync_mark(wal)
    cut = 0
    for _, path in sorted(newest.values()):
        size = path.stat().st_size
        floor = max(durable.get(path.name, 0), reported.get(path.name, 0),
                    end_of_marked(path.read_bytes(), mark))
        if size > floor:
            keep = rng.randint(floor, size)
            os.truncate(path, keep)
            cut += size - keep
    return cut


def summary(model, rounds, compactions):
    synced = sum(w["synced"] for w in model.accepted.values())
    return (f"{rounds} rounds: {len(model.present)} records stored, {synced} synced, "
            f"{len(model.removed_synced)} removed (synced removals), {len(model.purged)} purged, "
            f"{len(model.removed_live)} removed-but-live, {len(model.synced_lost)} synced-lost; "
            f"{model.removals} removals reported, {compactions} compactions, "
            f"{len(model.lost)} unsynced lost, {len(model.refused)} writes refused")


def run_rounds(tool, data, rounds, rng, power_loss):
    model = Model()
    cut = orphans = 0
    durable = {}  # segment -> its size after the last verify (a clean close)
    for rnd in range(rounds):
        threads, lines = run_child(tool, data, rnd, rng,
                                   bring_back=power_loss and rng.random() < 0.5)
        if power_loss:
            cut += cut_segments(data, lines, durable, rng)
        new_ids = absorb_child_lines(model, rnd, lines)
        gets, searches = pick_queries(model, rnd, new_ids, rng)
        dump = run_verify(tool, data, rnd, gets, [(t, v) for t, v, _ in searches])
        durable = {p.name: p.stat().st_size for p in (data / "wal").glob("*.wal")}
        orphans += dump["O"]["orphans"]

        ids = [rec["event_id"] for _, rec in dump["R"]]
        assert len(ids) == len(set(ids)), "an id is stored twice"
        records = {rec["event_id"]: rec for _, rec in dump["R"]}
        texts = {rec["event_id"]: text for text, rec in dump["R"]}
        check_records(model, rnd, threads, records, texts)
        if model.removed_live or model.synced_lost:
            print(summary(model, rnd + 1, dump["O"]["l1"]))
        assert model.removed_live == [], f"removed records live again: {model.removed_live}"
        assert model.synced_lost == [], f"synced records lost: {model.synced_lost}"
        check_chains(model, records, texts, dump["T"], dump["V"])
        check_reads(dump, records, texts, gets)
        check_vectors(dump, records, searches)
    print(summary(model, rounds, dump["O"]["l1"]))
    assert any(w["synced"] for w in model.accepted.values()) and model.removed_synced
    return model, cut, orphans


def test_sigkill_rounds_lose_no_synced_write(crash_tool, tmp_path):
    rng = random.Random(int(os.environ.get("VEXL_ENGINE_CRASH_SEED", "7")))
    _, _, orphans = run_rounds(crash_tool, tmp_path / "data", ROUNDS, rng, power_loss=False)
    assert orphans == 0, "a SIGKILL loses no write the log holds"


def test_power_loss_rounds_lose_no_synced_write(crash_tool, tmp_path):
    rng = random.Random(int(os.environ.get("VEXL_ENGINE_CRASH_SEED", "7")))
    model, cut, orphans = run_rounds(crash_tool, tmp_path / "data", POWER_LOSS_ROUNDS, rng,
                                     power_loss=True)
    back = sum(i in model.present or i in model.purged for i in model.brought)
    print(f"power loss: {cut} log bytes cut, {orphans} log records left out at the verifies' "
          f"opens (counted at each), "
          f"{len(model.brought)} kept records offered back, {back} of them stored or purged since")
