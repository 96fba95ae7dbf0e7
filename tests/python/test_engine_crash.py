"""Crash harness of the storage engine: a soak and a table of scenarios.

The soak. Each round starts `vexl_engine_crash child` on one data directory
that grows from round to round: threads write records over three tenants
and two scopes (payloads, tags, vectors, causes, idempotency keys, writes
the store must refuse) and now and then remove one or roll a tenant back to
a snapshot; small memtables, segments and thresholds make rotations,
flushes and compactions happen on the way; the child syncs every few
milliseconds and reports what each sync covered. Its clock runs two days
further ahead each round, so compactions purge what earlier rounds
removed. The child is killed with SIGKILL; the power-loss variant then cuts
each partition's newest segment back (and any closed one the flush logs
do not show flushed whole), never below what an earlier power loss left or
the flush logs of the tool's runs show flushed (the sizes the child
reports and the sync mark are the engine's word, and raise nothing), and
may, as the README tells an operator, put cut bytes back, stop the next
open part way and lose the power again, damage a kept file
(wal/*.orphans-*), retry kept records with their keys, bring them back, or
import records of an earlier export. A verify then reads everything back
and the model checks it:

- every record a sync covered is there as written, and every record a
  verify found stays, unless found removed before (then it may be purged,
  for good); refused writes never are; writes nobody reported number at
  most one a writer thread;
- a removal a sync covered never comes undone; a record found removed stays
  removed with the same stamp, or gone; nothing else is removed;
- get, scan, the causal graph and the vector index agree with the records
  (numpy for the exact top k); no id or (tenant, key) is stored twice;
- hashlib recomputes every chain hash; each link names the record before it
  or skips records purged or come back; the engine's chain check of every
  tenant is judged after every verify: a break it reports must be one the
  model explains (check_chains, judge_verdict);
- every open refuses a damaged kept file, naming it, the damaged frame's
  offset and whether its segment is gone.

Each round's choices (thread count, the child's seed, when it is killed,
how each file is cut, what is put back, stopped and damaged) come from a
Plan: streams seeded by (seed, variant, round, purpose) alone, never by an
earlier round's outcome or by the round counts. Every round prints its
plan and the run its figures (asserted above zero only from LONG_SOAK
power-loss rounds on). Rounds: VEXL_ENGINE_CRASH_ROUNDS (default 10) and
VEXL_ENGINE_POWER_LOSS_ROUNDS (default half as many, at least 2); seed:
VEXL_ENGINE_CRASH_SEED (default 7).

Replaying a failure. Before each round the harness keeps, in
history/round-N beside the data directory, a copy of the directory and its
own state (the last two rounds'), and history/steps.log logs every step. A
failure prints two commands: VEXL_ENGINE_CRASH_REPLAY=<history/round-N>
runs round N alone from that copy, with the same plan; the other runs the
seed's rounds up to N. The writer threads interleave differently from run
to run, so the bytes on disk (and what a draw lands on) may differ: a
failure that hangs on one interleaving is reached by replaying the round
from its copy until it shows again; the copy, the round's child.txt and
steps.log say what the failing run did.

The scenarios (SCENARIOS), each on a fresh directory, script with the same
steps (a child, a script of the tool's steps, a cut, a put-back, damage,
an open stopped part way, a verify) one event the soak meets only by
chance, assert it where it happens, and make every check of the soak after
it:

- tail_put_back_and_replayed: records after a tail a power loss cut are
  left out and kept; the cut put back, the next open replays them and a
  sync covers them;
- kept_records_retried_and_brought_back: kept records retried with their
  keys (accepted) and imported back, synced, then a power loss;
- damaged_beside_segment_refused: a kept file damaged beside its segment is
  refused by every open until cut at the damaged frame;
- open_stopped_then_power_lost: an open stopped at its first step, the
  power lost; one asked to stop past its end is the verify;
- damaged_without_segment_given_up: a kept file damaged once its segment
  was collected is refused as such, and cutting it gives its record up;
- whole_segments_put_back_lost: a collected segment put back whole, then
  lost with the power before an open flushed it;
- purged_records_imported_again: removed records purged, imported again
  from an export, purged again;
- deletion_in_a_table_stays: write-ahead; a removal no sync covered reaches
  a table, the power goes, compactions purge the record while its insert is
  still logged: it stays removed;
- syncs_then_power_lost: writes, each acknowledged by a sync, then a power
  loss that keeps only what the flush log shows flushed: it cuts nothing;
- failed_log_flush_then_syncs, failed_log_flush_then_table: a log flush
  fails once and the kernel would report the next one done; every sync
  (and table flush) after it fails; the power goes, keeping of the file
  only what flushed before the failure: nothing acknowledged is lost, no
  removal reported durable comes undone, and the reopened store writes.

The harness trusts no claim of the engine about durability, so it catches
a sync that acknowledges without flushing: make WalPartition's
flush_file_locked return once its segment was flushed once (`if
(flushed_bytes_) return {};` in place of the equal-size test), build, and
run this file with VEXL_ENGINE_CRASH_ROUNDS=3: the power-loss soak fails in
its first round and 9 of the 11 scenarios fail.

A segment put back whole over a purge that only an insert of a removed
record marks is PurgeForGoodTest's (tests/cpp/engine_purge_for_good_test.cc)."""
import hashlib
import json
import os
import pathlib
import pickle
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import uuid

import numpy as np
import pytest

import reference as ref
from conftest import tool_path
from test_wal_format import read_run

ROOT = pathlib.Path(__file__).resolve().parents[2]
ROUNDS = int(os.environ.get("VEXL_ENGINE_CRASH_ROUNDS", "10"))
POWER_LOSS_ROUNDS = int(os.environ.get("VEXL_ENGINE_POWER_LOSS_ROUNDS", max(2, ROUNDS // 2)))
SEED = int(os.environ.get("VEXL_ENGINE_CRASH_SEED", "7"))
REPLAY = os.environ.get("VEXL_ENGINE_CRASH_REPLAY")  # a round's history folder
TOP_K = 5
RETENTION_MS = 86_400_000  # how long compaction keeps a removed record
CUTS_KEPT = 3  # a partition's last power-loss cuts that may go back
EXPORTED = 64  # removed records the harness keeps to import again
# How many writes a child makes at most while it waits for the log to roll
# and collect a segment (the log rolls every active segment once it grew
# by its rotation threshold, a few hundred writes).
ROLL_WRITES = 1000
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
    "retry": {None},  # of a left-out record: its key is free while it is out
}
# The lines of the child that S lines count.
COUNTED_LINES = (b"W ", b"D ", b"K ", b"L ")
# The fields of a record its W line names, by the W line's names.
WRITTEN_FIELDS = {"tenant": "tenant_id", "scope": "scope", "payload": "payload", "tags": "tags",
                  "causes": "caused_by", "embedding": "embedding", "key": "idempotency_key"}


@pytest.fixture(scope="module")
def crash_tool():
    return str(tool_path("vexl_engine_crash"))


def packed(ts) -> int:
    return ((ts["wall_ms"] << 16) | ts["logical"]) & (2**64 - 1)


def digest(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=16).digest()


def fields_digest(fields: dict) -> bytes:
    """One digest of parsed JSON values, whatever order their text had."""
    return digest(json.dumps(fields, sort_keys=True, ensure_ascii=False).encode())


def chain_hash(rec) -> bytes:
    prev = bytes(rec["prev_chain_hash"]) if rec["prev_chain_hash"] is not None else bytes(32)
    return hashlib.sha256(
        uuid.UUID(rec["event_id"]).bytes
        + rec["tenant_id"].encode("utf-8")
        + struct.pack("<Q", packed(rec["write_ts"]))
        + ref.value(rec["payload"]).encode("utf-8")
        + prev
    ).digest()


def vector_bytes(embedding):
    """A vector the index must hold, as float32 bytes; None for none or all
    zero (multiples of 1/8: exact in float32)."""
    if embedding is None or not any(x != 0 for x in embedding):
        return None
    return np.asarray(embedding, dtype=np.float32).tobytes()


class Written:
    """An accepted write, as much as later checks read of its W line: the
    chain hash the store gave it is how a record linking to it names it,
    should it be lost, and its write stamp where it stands in its tenant's
    chain, should it be purged unseen."""
    __slots__ = ("round", "synced", "tenant", "want", "vector", "chain", "write_ts")

    def __init__(self, w, rnd, synced):
        self.round, self.synced, self.tenant = rnd, synced, w["tenant"]
        self.want = fields_digest({k: w[k] for k in WRITTEN_FIELDS})
        self.vector = vector_bytes(w["embedding"])
        self.chain = bytes.fromhex(w["chain"])
        self.write_ts = packed(w["write_ts"])


class Stored:
    """A record as a verify found it: digests of its text (`text`) and of
    the fields that must not change (`fields`: all but the commit and
    deletion stamps), and the fields the reads, the chains and the index
    are checked against. Stamps are packed."""
    __slots__ = ("text", "fields", "tenant", "write_ts", "deleted_at", "causes", "vector", "key",
                 "chain", "prev")

    def __init__(self, text, rec):
        self.text = text
        self.fields = fields_digest({k: v for k, v in rec.items()
                                     if k not in ("commit_ts", "deleted_at")})
        self.tenant = rec["tenant_id"]
        self.write_ts = packed(rec["write_ts"])
        self.deleted_at = None if rec["deleted_at"] is None else packed(rec["deleted_at"])
        self.causes = tuple(rec["caused_by"])
        self.vector = vector_bytes(rec["embedding"])
        self.key = rec["idempotency_key"]
        self.chain = bytes(rec["chain_hash"])
        self.prev = None if rec["prev_chain_hash"] is None else bytes(rec["prev_chain_hash"])


class Model:
    """What the driver knows: every write and removal reported, by outcome,
    and what the verifies found. It keeps digests and the few fields later
    checks read, not records' texts: a long run holds hundreds of thousands."""

    def __init__(self):
        self.accepted = {}  # id -> Written
        self.refused = {}  # id -> round of its W line
        self.present = {}  # id -> Stored, as the last verify found it
        self.lost = set()  # accepted, never synced, absent after its round
        # Ids an X line named (or whose deletion mark went back into the
        # log), and that round: their removal may have happened, and once
        # a round is over, compaction may purge them.
        self.named = {}
        self.pending = set()  # named by an X line whose D line is still to come
        self.removed = {}  # id -> deletion stamp (packed) of its latest D line
        self.removed_synced = set()  # ids a sync covered a removal of
        self.removals = 0  # D lines
        self.seen_deleted = {}  # id -> deletion stamp (packed) a verify found
        self.lost_marks = set()  # (id, packed stamp): a D whose record a verify found live
        self.purged = {}  # id -> (tenant, write_ts, chain hash) as last found, before it went
        # Every record a removal named (id -> tenant, write_ts, chain hash),
        # whether a verify saw it or not: one no verify saw (lost with its
        # removal, then back from bytes put back or kept frames) may be
        # purged by the open that brings it back, and a record linking to
        # it then names a purged record the model must know.
        self.removed_links = {}
        # The same of records the harness read from log frames (kept files,
        # bytes put back) or import files, where no W or R line gave them.
        self.frame_links = {}
        self.brought = set()  # kept records a bring-back offered, or an open replayed
        # Those the running child's store may hold: imported (its K lines,
        # or all it offered when killed while importing) or replayed.
        self.back_now = set()
        # Ids that may come back after a verify found them missing: those
        # brought back, those of frames put back into the log, and those of
        # kept frames when their predecessors may have come back.
        self.returning = set()
        self.put_back = set()  # ids of the inserts put back into the log
        # Records whose chain link may name a record that is missing (lost,
        # or left out): those imported (an import brings a record back
        # without its predecessor), those of inserts put back into the log
        # (recovery replays one a sync mark now covers, and reports the
        # gap), and those of a kept file damaged or removed beside its
        # segment (the segment's copy of their frames is judged again). A
        # record replayed from kept frames is none of these: the open
        # replays it only once its predecessor is back, and the log must
        # never keep it without that predecessor.
        self.unlinked = set()
        # The engine's chain verdicts judged, and the breaks it reported,
        # by what explains them.
        self.verdicts = 0
        self.breaks = {"came back": 0, "purged": 0, "purged unseen": 0, "lost": 0,
                       "lost unreported": 0, "left out": 0}
        # Writes nobody heard of: per round, the writer threads it ran, those
        # whose unreported write a verify found, and the chain hashes of
        # those lost (breaks name them): each thread has one write at most
        # between its log append and its report when the child is killed.
        self.threads = {}
        self.unreported_found = {}
        self.unreported_lost = {}
        self.unreported_round = {}  # id of an unreported write a verify found -> its round
        self.synced_back = set()  # ids imported or replayed, then covered by a sync
        # Removed records as a verify first printed them (id -> JSON text),
        # a bounded sample: an earlier export that a child imports again.
        self.export = {}
        self.export_tenants = {}  # id -> tenant, of the export's records
        self.importing = []  # the ids of the records the running child imports
        # Purged records an import may have stored again, until the next
        # verify: then they are stored, or purged again.
        self.reimported = set()
        self.imported_again = set()  # every record an E line named
        self.given_up = set()  # kept records whose only frames a remedy cut off
        self.kept = set()  # ids of the kept files' frames as the running child found them
        self.retries = {}  # id of a kept record that a child wrote again -> the retry's id
        self.figures = {"left out": 0, "imported synced": 0, "replayed synced": 0,
                        "tails put back": 0, "segments put back": 0, "kept files damaged": 0,
                        "kept files damaged beside their segment": 0, "refusals met": 0,
                        "refusals met beside their segment": 0, "put back over a purge": 0}
        # Faults that the summary line counts; any fails the run.
        self.removed_live = []
        self.synced_lost = []

def run_child(tool, data, rnd, plan, options=(), writes=None, until=None):
    """Runs a child and kills it where the plan says; returns its thread
    count and lines. Killed at a random moment, or (`writes`) once it
    reported that many writes and a removal a sync covered (and, with
    `until`, a segment, a sync that no longer found that segment, or
    ROLL_WRITES writes), or (--syncs) once it wrote its tail. With `writes`
    0 it runs no writer and is killed once its first sync returned: the log
    then holds what it did before its writers would start (retries,
    bring-backs, imports), and no more."""
    threads = 0 if writes == 0 else plan.threads
    args = [tool, "child", str(data), "--round", str(rnd), "--seed", str(plan.child_seed),
            "--threads", str(threads), *options]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    enough = threading.Event()
    target = writes if writes is not None else plan.kill_writes
    tail = "--syncs" in options

    def pump():
        # Enough: `target` writes, and a removal a sync covered, so that
        # every round but those killed early checks one; or the tail.
        written = counted = 0
        first_removal = None  # its place among the counted lines
        removal_synced = False
        gone = until is None
        for raw in child.stdout:
            if not raw.endswith(b"\n"):
                break  # cut by the kill
            lines.append(raw.decode())
            tag = raw[:2]
            if tag == b"D " and first_removal is None:
                first_removal = counted
            elif tag == b"S " and first_removal is not None:
                removal_synced |= int(raw[2:].split(b" ")[0]) > first_removal
            if tag == b"S " and not gone:
                gone = until not in json.loads(raw.split(b" ", 2)[2])
            written += tag == b"W "
            counted += tag in COUNTED_LINES
            if (tag == b"H ") if tail else (tag == b"S ") if threads == 0 else (
                    written >= target and removal_synced and (gone or written >= ROLL_WRITES)):
                enough.set()
        enough.set()

    t = threading.Thread(target=pump)
    t.start()
    if not tail and writes is None and plan.kill_early is not None:
        time.sleep(plan.kill_early)  # often still opening or recovering
    else:
        assert enough.wait(120), "child made no progress"
        if not tail and writes is None:
            time.sleep(plan.kill_delay)
    child.send_signal(signal.SIGKILL)
    child.wait()
    t.join()
    check_refusal(child.returncode, child.stderr.read().decode(), lines)
    assert child.returncode == -signal.SIGKILL, (child.returncode, lines[-3:])
    return threads, lines


class Refused(Exception):
    """An open refused the data directory; the message says why."""


def check_refusal(status, stderr, lines):
    """Raises Refused when the tool's open refused the directory (status 2,
    before any output)."""
    if status == 2 and stderr.startswith("open failed: "):
        assert lines == [], lines
        raise Refused(stderr[len("open failed: "):].strip())


def absorb_child_lines(model, rnd, lines):
    """Records the round's writes, removals and the records brought back;
    returns the written ids."""
    written, removed, named, back = [], [], [], []
    counted = synced = 0  # W, D, K and L lines, in print order; how many a sync covered
    offered = imported = None  # the ids of the B line, and of its K lines
    writing = False  # whether the writers started: every import had returned
    for line in lines:
        tag, body = line[0], line[2:]
        writing |= tag == "W" and '"kind":"retry"' not in line
        if offered is not None and tag in "WXDE":
            # The bring-back removes what came back once it imported, and
            # the writers start once it is done.
            model.unlinked.update(imported)
            offered = None
        if tag in "WDKL":
            entry = json.loads(body)
            entry["seq"] = counted
            counted += 1
            {"W": written, "D": removed}.get(tag, back).append(entry)
        elif tag == "X":
            named += json.loads(body)["ids"]
        elif tag == "B":
            brought = json.loads(body)["ids"]
            assert not set(brought) & set(model.present), "brings back a stored record"
            model.brought.update(brought)
            model.returning.update(brought)
            offered, imported = brought, []
        elif tag == "S":
            synced = max(synced, int(body.split(" ")[0]))
        elif tag == "E":
            rid = json.loads(body)["id"]
            assert rid in model.importing, line
            note_imported(model, [rid])
            model.imported_again.add(rid)
        else:
            assert tag in "OHMF", line  # a script's tables, and its steps that failed
        if tag == "K":
            imported.append(back[-1]["id"])
    model.back_now = set()
    if offered is not None:
        # Killed while importing: any record offered may have been imported
        # without its K line.
        model.unlinked.update(offered)
        model.back_now.update(offered)
    if not writing:
        note_imported(model, model.importing)  # likewise
    model.importing = []
    ids = []
    for w in written:
        error = None if w["ok"] else w["error"]
        assert error in EXPECTED_ERROR[w["kind"]], w
        if w["kind"] == "retry":
            assert w["of"] in model.kept and w["of"] not in model.present, w
            model.retries[w["of"]] = w["id"]
        assert w["id"] not in model.accepted and w["id"] not in model.refused, w
        ids.append(w["id"])
        if w["ok"]:
            model.accepted[w["id"]] = Written(w, rnd, w["seq"] < synced)
        else:
            model.refused[w["id"]] = rnd
    # A record is named at most once a round (a removal takes it out of the
    # child's pool), before its D line if any: its X line comes first.
    for rid in named:
        assert rid in model.accepted or rid in model.present or rid in model.returning, \
            f"removal of unknown {rid}"
        link = chain_link(model, rid)
        if link is not None:
            model.removed_links[rid] = link
    model.named.update((rid, rnd) for rid in named)
    model.pending.update(named)
    for d in removed:
        assert d["id"] in named, d
        model.pending.discard(d["id"])
        model.removed[d["id"]] = packed(d["deleted_at"])
        model.removals += 1
        if d["seq"] < synced:
            model.removed_synced.add(d["id"])
    # Imported (K), or held by the store after its open replayed them from
    # kept frames (L): a sync that began after the line was printed covered
    # them.
    for b in back:
        # Those a verify found already were not replayed by this open.
        ids_back = [i for i in b["ids"] if i not in model.present] if "ids" in b else [b["id"]]
        model.brought.update(ids_back)
        model.back_now.update(ids_back)
        model.returning.update(ids_back)
        if b["seq"] < synced:
            fresh = [i for i in ids_back if i not in model.synced_back]
            model.synced_back.update(fresh)
            model.figures["replayed synced" if "ids" in b else "imported synced"] += len(fresh)
    return ids


def chain_link(model, rid):
    """(tenant, write_ts, chain hash) of a record, as the model knows it."""
    w = model.accepted.get(rid)
    if w is not None:
        return w.tenant, w.write_ts, w.chain
    r = model.present.get(rid)
    if r is not None:
        return r.tenant, r.write_ts, r.chain
    return model.frame_links.get(rid)


def note_frame_links(model, entries):
    """Notes the chain place of the records whose inserts the harness read
    (kept frames, bytes put back)."""
    for e in entries:
        if e["operation"] == "Insert":
            note_record_link(model, json.loads(bytes(e["data"])))


def note_record_link(model, rec):
    model.frame_links[rec["event_id"]] = (rec["tenant_id"], packed(rec["write_ts"]),
                                          bytes(rec["chain_hash"]))


def note_imported(model, ids):
    """Records of an earlier export imported again (removed, and maybe
    purged since): they may be stored again, removed, and link as they did."""
    model.reimported.update(ids)
    model.returning.update(ids)
    model.unlinked.update(ids)


def pick_imports(model, rng, path):
    """Writes to `path` a few removed records of the export for the next
    child to import, most of them purged since (the import stores those
    again, removed a retention or more before the child's clock); returns
    the option that names the file."""
    purged = sorted(model.export.keys() & model.purged.keys())
    rest = sorted(model.export.keys() - model.purged.keys())
    ids = rng.sample(purged, min(len(purged), 4)) + rng.sample(rest, min(len(rest), 2))
    if not ids:
        return []
    model.importing = ids
    path.write_text("".join(model.export[i] + "\n" for i in ids))
    return ["--import", str(path)]


def export_removed(model, rng, dump):
    """Keeps the text of records a verify shows removed for the first time,
    up to EXPORTED of them (a new one then replaces one at random)."""
    for rid, text in dump.removed_texts.items():
        if rid in model.export or rid in model.seen_deleted:
            continue
        if len(model.export) >= EXPORTED:
            gone = rng.choice(sorted(model.export))
            del model.export[gone], model.export_tenants[gone]
        model.export[rid] = text
        model.export_tenants[rid] = dump.records[rid].tenant


class Dump:
    """What a verify printed, read line by line: records are parsed only
    when their text changed since the last verify (`changed`: id -> the
    parsed record); the others keep their Stored form."""

    def __init__(self):
        self.open = None
        self.records = {}  # id -> Stored
        self.changed = {}
        self.scans = {}  # tenant -> ids in scan order
        self.graph = {}  # id -> the text of its C line
        self.index = {}  # tenant -> hits
        self.tips = {}
        self.verdicts = {}
        self.gets = []  # (id, digest of the record's text, or None)
        self.removed_texts = {}  # id -> text, of the changed records that are removed
        self.searches = []


def read_record(dump, body, present):
    # Every R line begins {"event_id":"<36 characters>".
    rid, text = body[13:49].decode(), digest(body)
    known = present.get(rid)
    if known is not None and known.text == text:
        dump.records[rid] = known
        return
    rec = json.loads(body)
    assert rec["event_id"] == rid and rid not in dump.records, f"an id is stored twice: {rid}"
    dump.records[rid] = Stored(text, rec)
    dump.changed[rid] = rec
    if rec["deleted_at"] is not None:
        dump.removed_texts[rid] = body.decode()


def run_verify(tool, data, rnd, gets, searches, present, options=()):
    """The verify's dump; None when its open was stopped (--kill-at)."""
    queries = [f"get {i}" for i in gets]
    queries += [f"search {t} {TOP_K} " + " ".join(repr(x) for x in v) for t, v in searches]
    dump = Dump()
    with tempfile.TemporaryFile() as stdin, tempfile.TemporaryFile() as stderr:
        stdin.write("\n".join(queries).encode())
        stdin.seek(0)
        verify = subprocess.Popen([tool, "verify", str(data), "--round", str(rnd), *options],
                                  stdin=stdin, stdout=subprocess.PIPE, stderr=stderr)
        for raw in verify.stdout:
            tag, body = raw[:1], raw[2:-1]
            if tag == b"R":
                read_record(dump, body, present)
            elif tag == b"S":
                tenant, *ids = body.decode().split(" ")
                dump.scans[tenant] = ids
            elif tag == b"C":
                dump.graph[body[7:43].decode()] = body
            elif tag == b"I":
                i = json.loads(body)
                dump.index[i["tenant"]] = i["hits"]
            elif tag == b"T":
                tenant, tip = body.decode().split(" ")
                dump.tips[tenant] = None if tip == "none" else tip
            elif tag == b"G":
                gid, text = body.split(b" ", 1)
                dump.gets.append((gid.decode(), None if text == b"null" else digest(text)))
            elif tag == b"V":
                v = json.loads(body)
                dump.verdicts[v["tenant"]] = v
            elif tag == b"Q":
                dump.searches.append(json.loads(body)["hits"])
            else:
                assert tag == b"O", raw
                dump.open = json.loads(body)
        verify.wait(timeout=300)
        stderr.seek(0)
        errors = stderr.read().decode()
        check_refusal(verify.returncode, errors, [])
        if verify.returncode == -signal.SIGKILL and "--kill-at" in options:
            assert dump.open is None, "killed after its open"
            return None
        assert verify.returncode == 0, errors
    assert len(dump.gets) == len(gets) and len(dump.searches) == len(searches)
    return dump


def note_purged(model, records):
    """Moves the records a previous verify found and this one does not to
    the purged ones: only compaction takes a record, and only a removed one."""
    for rid in [rid for rid in model.present if rid not in records]:
        assert rid in model.seen_deleted, f"record {rid} found live in an earlier round is gone"
        r = model.present.pop(rid)
        model.purged[rid] = (r.tenant, r.write_ts, r.chain)
    for rid in model.purged.keys() & records.keys():
        assert rid in model.reimported, f"purged record {rid} came back"
        del model.purged[rid]
    model.reimported.clear()


def check_removals(model, records):
    """Removed records stay removed; nothing else is removed."""
    for rid, r in records.items():
        at = r.deleted_at
        if at is None:
            if rid in model.removed_synced or rid in model.seen_deleted:
                model.removed_live.append(rid)
            continue
        assert rid in model.named, f"record {rid} removed by no removal"
        assert at > r.write_ts, rid
        assert (rid, at) not in model.lost_marks, f"a lost removal of {rid} came back"
        if rid in model.seen_deleted:
            assert at == model.seen_deleted[rid], f"deletion stamp of {rid} changed"
        elif rid not in model.pending:
            assert at == model.removed[rid], f"deletion stamp of {rid}"


def settle_removals(model, records):
    """After a verify, a removal that did not show is gone for good: the
    child that made it is dead."""
    for rid in list(model.named):
        r = records.get(rid)
        if r is None:
            continue  # lost with its write, or purged: the model knows which
        model.pending.discard(rid)
        if r.deleted_at is None:
            del model.named[rid]
            if rid in model.removed:
                model.lost_marks.add((rid, model.removed[rid]))
        else:
            model.seen_deleted[rid] = r.deleted_at


def check_records(model, rnd, threads, dump):
    """Presence, content, removals and refusals; adopts the writes nobody
    reported."""
    records, changed = dump.records, dump.changed
    note_purged(model, records)

    def kept(rid):
        # There, or purged: as a verify saw, or unseen when a removal of an
        # earlier round took effect since the last verify (the record came
        # back removed) and this round's compactions purged it.
        return rid in records or rid in model.purged or model.named.get(rid, rnd) < rnd

    for rid, w in model.accepted.items():
        if w.synced and not kept(rid):
            model.synced_lost.append(rid)
        if rid in model.lost and rid in records:
            assert rid in model.returning, f"lost record {rid} came back"
            model.lost.discard(rid)
    model.synced_lost += [rid for rid in model.synced_back if not kept(rid)]
    for rid in changed:
        old = model.present.get(rid)
        # A record replayed from the log is committed at its write stamp,
        # its flushed copy at its commit stamp: the two may show in turn. A
        # removal changes the deletion stamp only (check_removals judges it).
        assert old is None or records[rid].fields == old.fields, rid
    for rid in model.refused.keys() & records.keys():
        assert False, f"refused write {rid} stored"
    check_removals(model, records)

    unknown = [r for rid, r in changed.items()
               if rid not in model.accepted and rid not in model.present
               and rid not in model.returning]
    assert len(unknown) <= threads, [r["event_id"] for r in unknown]
    for r in unknown:
        p = r["payload"]
        assert p["r"] == rnd and 0 <= p["w"] < threads, r
        model.unreported_found.setdefault(rnd, set()).add(p["w"])
        model.unreported_round[r["event_id"]] = rnd
    # A write nobody heard of that a verify finds only once it came back
    # (from kept frames or bytes put back), in its round or a later one:
    # its round's unreported write of its thread, which a break may name.
    for rid, r in changed.items():
        if rid in model.returning and rid not in model.accepted \
                and rid not in model.unreported_round:
            p = r["payload"]
            assert p["r"] <= rnd and 0 <= p["w"] < model.threads[p["r"]], r
            model.unreported_found.setdefault(p["r"], set()).add(p["w"])
            model.unreported_round[rid] = p["r"]
    for rid, w in model.accepted.items():
        if rid not in records and rid not in model.purged and not w.synced:
            model.lost.add(rid)
    for rid, r in changed.items():
        w = model.accepted.get(rid)
        assert w is None or fields_digest({k: r[f] for k, f in WRITTEN_FIELDS.items()}) == w.want, \
            rid
        assert r["superseded_by"] is None, rid
        assert r["commit_ts"] != NOT_COMMITTED, rid
        assert packed(r["commit_ts"]) >= packed(r["write_ts"]), rid
        assert r["timestamp"] == r["write_ts"]
    model.present = records
    settle_removals(model, records)

    keys = [(r.tenant, r.key) for r in records.values() if r.key is not None]
    assert len(keys) == len(set(keys)), "an idempotency key is stored twice"


def purged_unseen(model, rnd, records):
    """The records that may have been purged though no verify saw them
    removed (id -> tenant, write_ts, chain hash): removed by the
    application in an earlier round (so a retention or more before this
    round's clock), missing at a verify since, and then maybe back (from
    bytes put back or kept frames) with their removal, only to be purged
    by the open or the compaction that followed, before any verify."""
    return {rid: link for rid, link in model.removed_links.items()
            if rid not in records and rid not in model.purged and rid in model.returning
            and model.named.get(rid, rnd) < rnd}


def check_chains(model, rnd, dump, kept_chains, power_loss):
    """Every tenant's chain over its stored and purged records. A link
    names the stored record before it, or skips purged records and
    records that came back after a verify found them missing (brought
    back, put back into the log, replayed from kept frames once their
    predecessor was: records written meanwhile link past them). Purged
    records include those purged unseen (purged_unseen). A link
    may name a record that is missing only from a record that may have
    come back without its predecessor (Model.unlinked), or when a purge
    could explain the gap, as recovery and the engine's chain check take
    it: nothing is stored before the record, or the record stored before
    it is at least the retention older (so is the first record a round
    writes to a tenant, whose clock runs two days ahead). A record
    replayed from kept frames whose predecessor is missing is a break: the
    open that replayed it logged it again, and the log kept that while it
    lost the record it links to. A chain hash is recomputed when its
    record's text changed. Then the engine's own check of each tenant is
    judged (judge_verdict)."""
    records, tips, verdicts = dump.records, dump.tips, dump.verdicts
    unseen = purged_unseen(model, rnd, records)
    by_tenant = {}
    for rid, r in records.items():
        by_tenant.setdefault(r.tenant, []).append((r.write_ts, rid, r.chain, r))
    for rid, (tenant, write_ts, chain) in [*model.purged.items(), *unseen.items()]:
        by_tenant.setdefault(tenant, []).append((write_ts, rid, chain, None))
    assert set(tips) == {r.tenant for r in records.values()} == set(verdicts)
    purged = {chain for _, _, chain in [*model.purged.values(), *unseen.values()]}
    unseen = {chain for _, _, chain in unseen.values()}
    for tenant, recs in by_tenant.items():
        recs.sort(key=lambda e: e[0])
        stored = {chain: k for k, (_, _, chain, r) in enumerate(recs) if r is not None}
        # The links the next stored record may name: the last stored one
        # and the purged ones and those that came back after it (nothing,
        # when none is stored yet).
        links = {None}
        last = before = None  # the last stored record's chain hash and write_ts
        odd = False  # a link the engine's check may report as a break
        for k, (write_ts, rid, chain, r) in enumerate(recs):
            assert k == 0 or write_ts > recs[k - 1][0], rid
            back = rid in model.returning
            if r is None or back:
                links.add(chain)
            if r is None:
                continue
            missing = r.prev is not None and r.prev not in stored and r.prev not in purged
            purge = r.prev not in stored and (
                before is None or (write_ts >> 16) - (before >> 16) >= RETENTION_MS)
            if not (r.prev in links or purge or (missing and rid in model.unlinked)):
                why = "its predecessor is missing" if missing else "it skips a stored record"
                if missing and rid in model.returning:
                    why += " (it came back from kept frames, and outlived the record it links to)"
                assert False, f"chain break at {rid}: {why}"
            odd |= r.prev != last and not (r.prev in purged and r.prev not in stored)
            if rid in dump.changed:
                assert chain == chain_hash(dump.changed[rid]), f"bad chain hash {rid}"
            if not back:
                links = {chain}
            last, before = chain, write_ts
        if last is not None:
            assert tips[tenant] == last.hex()
            judge_verdict(model, verdicts[tenant], recs, stored, (purged, unseen), odd, kept_chains,
                          records, power_loss)


# What the engine's chain check reports at a link that names another stored
# record, and (the same words, then why) at one that names none.
LINK_MISMATCH = "prev_chain_hash does not match previous record's chain_hash"
LINK_TO_MISSING = LINK_MISMATCH + " (records are missing before this record"


def judge_verdict(model, verdict, recs, stored, purged, odd, kept_chains, stored_ids,
                  power_loss):
    """The engine's chain check of a tenant (`recs`: its stored and purged
    records, oldest first; `purged`: the chain hashes of the purged ones,
    and of those purged unseen; `odd`: whether any link does not name the
    record stored before it, or purged ones only). Intact, when no link is
    odd. Otherwise a break it reports is at a record whose predecessor the
    model can name: a stored record, all those after it up to the break
    having come back once records linking past them were written; a purged
    one; or, in power-loss rounds only (a SIGKILL loses nothing the log
    held), a record lost or left out, from a record that may have come back
    without it (check_chains judged that). Lost are the writes reported,
    and those cut off between their log append and their report: one a
    writer thread at most, so a record it names is of the round the
    record at the break was written in, and that round's unreported
    writes a verify found, and those breaks named, number at most its
    threads. Counts the breaks by what explains them."""
    purged, unseen = purged
    model.verdicts += 1
    if verdict["intact"]:
        return
    assert odd, f"the engine's chain check reports a break no link shows: {verdict}"
    at = next(k for k, e in enumerate(recs) if e[1] == verdict["broken_at"] and e[3] is not None)
    r, reason = recs[at][3], verdict["reason"]
    if r.prev in stored or r.prev is None:
        since = stored[r.prev] + 1 if r.prev is not None else 0
        assert since <= at and reason == LINK_MISMATCH, verdict
        between = [rid for _, rid, _, s in recs[since:at] if s is not None]
        assert between and all(rid in model.returning for rid in between), verdict
        model.breaks["came back"] += 1
        return
    assert reason.startswith(LINK_TO_MISSING), verdict
    if r.prev in unseen:
        model.breaks["purged unseen"] += 1
        return
    if r.prev in purged:
        model.breaks["purged"] += 1
        return
    assert power_loss, f"a break names a record neither stored nor purged: {verdict}"
    if r.prev in kept_chains():
        model.breaks["left out"] += 1
    elif r.prev in {w.chain for rid, w in model.accepted.items() if rid not in stored_ids}:
        model.breaks["lost"] += 1
    else:
        # A write cut off between its log append and its report, then lost.
        rid = verdict["broken_at"]
        rnd = model.accepted[rid].round if rid in model.accepted else \
            model.unreported_round.get(rid)
        assert rnd is not None, f"a break names a record nobody wrote: {verdict}"
        lost = model.unreported_lost.setdefault(rnd, set())
        lost.add(r.prev)
        assert len(lost) + len(model.unreported_found.get(rnd, ())) <= model.threads[rnd], \
            f"more writes of round {rnd} lost unreported than it had threads: {verdict}"
        model.breaks["lost unreported"] += 1


def check_reads(dump, gets):
    records = dump.records
    order = sorted(records, key=lambda rid: (records[rid].write_ts, rid))  # ids: UUID byte order
    live = [rid for rid in order if records[rid].deleted_at is None]
    want = {}
    for rid in reversed(live):
        want.setdefault(records[rid].tenant, []).append(rid)
    for tenant, ids in dump.scans.items():
        assert ids == want.get(tenant, []), f"scan of {tenant}"
    assert want.keys() <= dump.scans.keys(), "a tenant with live records is not scanned"
    for gid, text in dump.gets:
        assert text == (records[gid].text if gid in records else None), f"get {gid}"
    assert [g for g, _ in dump.gets] == gets

    effects = {rid: [] for rid in records}
    for rid in order:
        for cause in records[rid].causes:
            if cause in effects:
                effects[cause].append(rid)
    assert dump.graph.keys() == records.keys()

    def ids(ids):
        return ",".join(f'"{i}"' for i in ids)

    for rid, line in dump.graph.items():
        text = f'{{"id":"{rid}","causes":[{ids(records[rid].causes)}],' \
               f'"effects":[{ids(effects[rid])}]}}'
        assert line.decode() == text, f"causal graph of {rid}: {line}"


def unit_rows(vectors):
    m = np.frombuffer(b"".join(vectors), dtype=np.float32).astype(np.float64).reshape(-1, 16)
    return m / np.linalg.norm(m, axis=1, keepdims=True)


def check_vectors(dump, searches):
    """The index against numpy: float64 cosines of the stored vectors."""
    records = dump.records
    probe = np.ones(16) / 4.0
    indexed = {}
    for rid, r in records.items():
        indexed.setdefault(r.tenant, {})
        if r.vector is not None:
            indexed[r.tenant][rid] = r.vector
    rows = {t: unit_rows(list(vecs.values())) for t, vecs in indexed.items()}
    for tenant, vecs in indexed.items():
        hits = dump.index.get(tenant, [])
        assert [h for h, _ in hits if h not in vecs] == [], "an unindexable vector is indexed"
        assert len(hits) == len(vecs) and {h for h, _ in hits} == vecs.keys(), tenant
        if hits:
            got = np.array([s for _, s in hits])
            exact = unit_rows([vecs[h] for h, _ in hits]) @ probe
            assert np.abs(got - exact).max() < 1e-5
    for (tenant, vec, rid), hits in zip(searches, dump.searches):
        query = unit_rows([vector_bytes(vec)])[0]
        pool = np.sort(rows[tenant] @ query)[::-1]
        assert len(hits) == min(TOP_K, len(pool))
        got = np.array([s for _, s in hits])
        assert (np.diff(got) <= 0).all(), "hits out of order"
        assert all(records[h].tenant == tenant for h, _ in hits)
        exact = unit_rows([records[h].vector for h, _ in hits]) @ query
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

    earlier = [i for i, w in model.accepted.items() if w.round != rnd]
    gets = list(new_ids) + sample(earlier + [i for i, r in model.refused.items() if r != rnd])
    vectors = [i for i, w in model.accepted.items()
               if w.synced and w.vector is not None and i not in model.named]
    queried = [i for i in vectors if model.accepted[i].round == rnd]
    queried += sample([i for i in vectors if model.accepted[i].round != rnd])
    return gets, [(model.accepted[i].tenant,
                   np.frombuffer(model.accepted[i].vector, dtype=np.float32).tolist(), i)
                  for i in queried]


def frame_spans(data):
    """(start, end, entry) of each frame read from the start of an unkeyed
    log file, up to the first that does not read."""
    entries, stop = read_run(data)
    spans, pos = [], 0
    for e in entries:
        end = pos + 8 + int.from_bytes(data[pos:pos + 4], "little")
        spans.append((pos, end, e))
        pos = end
    assert pos == stop
    return spans


def segment_number(name):
    partition, number, _ = name.rsplit(".", 2)
    return partition, int(number)


def kept_files(wal):
    # A name ending in .tmp is a rewrite a crash cut short: never read.
    return sorted(p for p in wal.glob("*.orphans-*") if not p.name.endswith(".tmp"))


def kept_chains(wal):
    """The chain hashes of the records whose frames the kept files hold."""
    return {bytes(json.loads(bytes(e["data"]))["chain_hash"])
            for f in kept_files(wal) for _, _, e in frame_spans(f.read_bytes())
            if e["operation"] == "Insert"}


def kept_ids(files):
    """The ids of the records whose frames the kept files hold: any of them
    may come back once its predecessor does."""
    return {e["event_id"] for f in files for _, _, e in frame_spans(f.read_bytes())}


class PowerLoss:
    """What the power-loss rounds keep between rounds."""

    def __init__(self, data, power_loss, history):
        self.data, self.wal = data, data / "wal"
        self.power_loss, self.history = power_loss, history
        # segment -> how many of its bytes are on the disk: what the last
        # power loss left, and what a verify flushed since.
        self.durable = {}
        # The segments the last power losses cut, and their bytes before
        # the cut, while they may go back (the last few a partition), and
        # copies of the tail tenants'.
        self.cuts = {}  # (partition, number) -> bytes
        # The bytes of each segment from that number up as the last verify
        # left them (a copy taken then), collected ones included.
        self.copies = {}  # segment -> bytes
        self.cut = 0  # bytes cut
        self.put_back = False  # before the child's open
        self.damaged = {}  # path -> Damage: kept files to be refused once their segment is gone
        self.aside = data.parent / "aside"  # what a remedy cut off kept files
        # The segments bytes were put back onto since the last verify, and
        # their length before (None: put back whole): not durable until
        # flushed.
        self.unflushed = {}
        # Deletion marks of live records put back since: id -> (segment,
        # where the mark's frame ends).
        self.marks_back = {}
        self.flushes = data.parent / "flushes"  # the flush logs of the tool's runs
        self.figures = {"opens stopped": 0, "opens not stopped": 0,
                        "segments put back lost": 0}

    def moved(self, data, history):
        """The same state for a copy of the directory at `data` (a replay)."""
        self.data, self.wal, self.history = data, data / "wal", history
        self.aside, self.flushes = data.parent / "aside", data.parent / "flushes"
        for d in self.damaged.values():
            d.path = self.wal / d.path.name
        self.damaged = {d.path: d for d in self.damaged.values()}

    def after_verify(self, log):
        """A verify completed: what it flushed (its flush log `log`) is on
        the disk too. It showed what the bytes put back before it hold:
        losing any of that from now on is the store's fault, not a power
        loss's."""
        flushed, _ = read_flush_logs(self.wal, [log])
        self.copies = {n: b for n, b in self.copies.items() if self.copied(n)}
        durable, self.durable = self.durable, {}
        self.unflushed, self.marks_back = {}, {}
        for path in self.wal.glob("*.wal"):
            self.durable[path.name] = min(path.stat().st_size, max(durable.get(path.name, 0),
                                                                   flushed.get(path.name, 0)))
            if self.copied(path.name):
                self.copies[path.name] = path.read_bytes()

    def copied(self, name):
        partition, number = segment_number(name)
        return any(p == partition and n <= number for p, n in self.cuts)


def read_flush_logs(wal, logs):
    """What the flush logs of the tool's runs say reached stable storage:
    the largest size each file of the log directory was flushed at, and
    whether the directory itself was flushed (then the names of the files
    it held did too). Once a flush of a file failed (an E line), the
    kernel may have dropped the bytes it held past the file's last good
    flush while marking them clean: no later flush of that file counts."""
    sizes, named, failed = {}, False, set()
    for log in logs:
        # A last line the kill cut short announced a flush that never began.
        for line in log.read_text().split("\n")[:-1] if log.exists() else []:
            kind, rest = line.split(" ", 1)
            if kind == "D":
                named |= pathlib.Path(rest) == wal
                continue
            path, size = rest.rsplit(" ", 1)
            path = pathlib.Path(path)
            if path.parent != wal or path.name in failed:
                continue
            if kind == "E":
                failed.add(path.name)
                continue
            sizes[path.name] = max(sizes.get(path.name, 0), int(size))
    return sizes, named


def written_back(draw, floor, length):
    """How much of a file's bytes past what was flushed (`floor`) a power
    loss leaves, by a draw (Cuts): the page cache writes a file back whole,
    or not at all, or stops part way."""
    mode, fraction = draw
    return length if mode == "whole" else floor if mode == "durable" else \
        floor + int(fraction * (length - floor + 1)) if length > floor else floor


def cut_segments(loss, cuts, logs, tail=None):
    """A power loss after the kill: each partition's newest segment, and
    each closed segment the flush logs do not show flushed whole, is cut
    back, file by file, to its whole length, or to what was durable, or to
    a length in between, never shorter than what is known to be on the
    disk: what the last power loss or verify left there (`loss.durable`),
    and what the flush logs of the processes run since say was flushed
    (`logs`). Nothing the engine says of itself counts: not the sizes a
    child reports after a sync or an open, nor the frames the sync mark
    covers, nor that a roll flushes the segment it closes. A sync that
    returned without flushing then loses records the application was told
    are durable, and a roll that did not flush leaves its segment torn.
    Bytes put back since the last verify are durable only once flushed: a
    tail put back onto an older segment is cut back to a frame's end
    (torn inside a frame, a closed segment is damage the open refuses, and
    no fault of the store's here), and the whole segments put back vanish
    together, in half of the power losses (`cuts.lose`), unless each was
    flushed whole and the directory after them. How far each file is
    written back, the draws of `cuts` say. With `tail` (partition -> where
    to cut), the power loss of a child's tail: those partitions are cut
    there, the others not at all. Returns the deletion marks put back that
    the power loss took."""
    flushed, named = read_flush_logs(loss.wal, logs)
    # A segment collected since bytes went back onto it was flushed into
    # tables and done with: the power loss takes nothing of it.
    there = {path.name for path in loss.wal.glob("*.wal")}
    newest = newest_segments(loss.wal)
    for partition, path in sorted(newest.items()):
        number = segment_number(path.name)[1]
        data = path.read_bytes()
        floor = max(loss.durable.get(path.name, 0), flushed.get(path.name, 0))
        if partition.startswith(TAIL_TENANT_PREFIX):
            keep_copy(loss, partition, number, data)
        if tail is not None and partition not in tail:
            continue
        assert tail is None or len(data) > floor, f"the tail of {path.name} is durable"
        if len(data) > floor:
            keep = written_back(cuts.draw(partition), floor, len(data)) if tail is None \
                else tail[partition]
            assert floor <= keep <= len(data), (path.name, floor, keep)
            loss.history.note(f"cut {path.name} from {len(data)} to {keep} bytes (floor {floor})")
            os.truncate(path, keep)
            loss.cut += len(data) - keep
            loss.cuts[partition, number] = data
            drop_old_cuts(loss, partition)
    newest_names = {path.name for path in newest.values()}
    closed = [path for path in sorted(loss.wal.glob("*.wal"))
              if path.name not in newest_names and path.name not in loss.unflushed]
    for path in closed if tail is None else []:
        size = path.stat().st_size
        floor = max(loss.durable.get(path.name, 0), flushed.get(path.name, 0))
        if size > floor:
            # Closed without a flush: the next open finds the segment torn,
            # or frames missing from it.
            keep = written_back(cuts.draw(path.name), floor, size)
            loss.history.note(f"cut the closed {path.name} from {size} to {keep} bytes "
                              f"(floor {floor})")
            os.truncate(path, keep)
            loss.cut += size - keep
    unflushed = {n: b for n, b in loss.unflushed.items() if n in there}
    whole = [n for n, before in unflushed.items() if before is None]
    if whole and not (named and all(flushed.get(n, 0) >= (loss.wal / n).stat().st_size
                                    for n in whole)) and cuts.lose:
        loss.history.note(f"the power loss takes the segments put back: {whole}")
        for n in whole:
            (loss.wal / n).unlink()
        loss.figures["segments put back lost"] += len(whole)
    for name, before in unflushed.items():
        if before is None or name in newest_names:
            continue
        data = (loss.wal / name).read_bytes()
        floor = written_back(cuts.draw(segment_number(name)[0]), max(before, flushed.get(name, 0)),
                             len(data))
        keep = min([end for _, end, _ in frame_spans(data) if end >= floor] + [len(data)])
        loss.history.note(f"cut the tail put back onto {name} from {len(data)} to {keep} bytes")
        os.truncate(loss.wal / name, keep)
        loss.cut += len(data) - keep
    loss.unflushed = {}
    lost = [rid for rid, (name, end) in loss.marks_back.items() if name in there and (
        not (loss.wal / name).exists() or (loss.wal / name).stat().st_size < end)]
    loss.marks_back = {}
    loss.durable = on_disk(loss.wal)
    return lost


def newest_segments(wal):
    """partition -> the path of its newest segment."""
    newest = {}
    for path in wal.glob("*.wal"):
        partition, number = segment_number(path.name)
        if partition not in newest or number > segment_number(newest[partition].name)[1]:
            newest[partition] = path
    return newest


def on_disk(wal):
    """What a power loss leaves is on the disk: segment -> its bytes that
    no later open changes, all of them but a frame a cut tore at the end of
    a partition's newest segment, which the next open cuts off."""
    sizes = {path.name: path.stat().st_size for path in wal.glob("*.wal")}
    for path in newest_segments(wal).values():
        spans = frame_spans(path.read_bytes())
        sizes[path.name] = spans[-1][1] if spans else 0
    return sizes


def keep_copy(loss, partition, number, data):
    """Keeps a copy of a tail tenant's segment, which changes seldom, for
    an operator to put back whole once it was collected: taken again when
    the segment was written since (an import appended, say), but not while
    what a cut took off it may still go back."""
    copy = loss.cuts.get((partition, number))
    if not (copy and copy.startswith(data)):
        loss.cuts[partition, number] = data
        drop_old_cuts(loss, partition)


def drop_old_cuts(loss, partition):
    """Keeps a partition's last few cuts."""
    older = sorted(n for p, n in loss.cuts if p == partition)
    for n in older[:-CUTS_KEPT]:
        del loss.cuts[partition, n]


def tail_cuts(loss, lines):
    """Where the power loss of a child's tail cuts (partition -> offset):
    in every tenant, at the start of the tail's last record of the user
    scope, the last frame of its segment. The workspace records written
    after it are then left out."""
    assert lines[-1] == "H {}\n", lines[-3:]
    last_pass = [json.loads(line[2:]) for line in lines[-10:-1]]
    cuts = {}
    newest = newest_segments(loss.wal)
    for w in last_pass:
        if w["scope"] != "user":
            continue
        partition = f'{w["tenant"]}_user'
        start, _, e = frame_spans(newest[partition].read_bytes())[-1]
        assert e["event_id"] == w["id"], (newest[partition], w["id"])
        cuts[partition] = start
    assert len(cuts) == 3, last_pass
    return cuts


def removal_marked(entry):
    """Whether a log entry marks its record removed, for recovery's rule on
    purged records: a deletion mark, or an insert of a record removed
    already (an import of one, or one an open logged again)."""
    if entry["operation"] == "SoftDelete":
        return True
    return (entry["operation"] == "Insert"
            and json.loads(bytes(entry["data"]))["deleted_at"] is not None)


def put_back_effects(model, entries, marked_in_log, watermark):
    """What putting `entries` back into the log does to the records the
    model knows: the ids of their inserts, and the live records they mark
    removed (id -> stamp). None when the model could not say. An insert of
    a record that is removed now, or purged, would bring the record back
    once purged, unless the log marks it removed: in `entries`, or in a
    segment still there (`marked_in_log`), which is never collected before
    the ones put back, whose numbers are lower. Recovery takes such a
    record for purged only when the insert is at or below the flush
    `watermark` (packed; the removal is a retention older than the clock
    by then). A deletion mark on a record a verify found removed with
    another stamp may or may not win."""
    inserts = {e["event_id"] for e in entries if e["operation"] == "Insert"}
    marks = {e["event_id"]: packed(e["timestamp"]) for e in entries
             if e["operation"] == "SoftDelete"}
    removed = {e["event_id"] for e in entries if removal_marked(e)} | marked_in_log
    for rid in inserts - removed:
        if rid in model.seen_deleted or rid in model.purged:
            return None
    if any(e["operation"] == "Insert" and e["event_id"] in model.purged
           and packed(e["timestamp"]) > watermark for e in entries):
        return None
    # Purged records whose only marks are inserts of removed records.
    telling = any(rid in model.purged and rid not in marks and rid not in marked_in_log
                  for rid in inserts)
    marked = {}
    for rid, at in marks.items():
        r = model.present.get(rid)
        if r is None:
            continue  # lost (then put back with it, or kept), purged or never reported
        if r.deleted_at is None:
            assert rid not in model.named, rid  # the last verify settled its removals
            marked[rid] = at
        elif r.deleted_at != at:
            return None
    return inserts, marked, telling


def segment_name(partition, number):
    return f"{partition}.{number:06d}.wal"


def export_partition(model, rid):
    """The log partition of a record of the export."""
    rec = json.loads(model.export[rid])
    return f'{rec["tenant_id"]}_{rec["scope"]}'


def put_back_choices(loss, partition, number, lowest, kept):
    """How the bytes a cut took off the segment can go back: each a (the
    length the segment has now, or None when it was collected; segment ->
    bytes to write; the entries those bring back). Once it was collected,
    the segment goes back whole as it was before the cut, or as the last
    verify left it (with what was appended since the cut: an import, say),
    with the collected ones above it as the last verify left them."""
    before = loss.cuts[partition, number]
    name = segment_name(partition, number)
    spans = frame_spans(before)
    whole = before[:spans[-1][1]] if spans else b""
    if (loss.wal / name).exists():
        now = (loss.wal / name).read_bytes()
        if not (whole.startswith(now) or now.startswith(whole)):
            del loss.cuts[partition, number]  # written since
            return []
        if len(now) >= len(whole):
            return []  # nothing to put back onto it, maybe the whole once collected
        return [(len(now), {name: whole}, [e for start, _, e in spans if start >= len(now)])]
    above = {segment_name(partition, n): loss.copies.get(segment_name(partition, n), b"")
             for n in range(number + 1, lowest.get(partition, number + 1))}
    if any(k.name.startswith(f + ".orphans-") for k in kept for f in [name, *above]):
        return []
    choices = []
    copy = loss.copies.get(name, whole)
    for first in [whole] + ([copy] if copy != whole else []):
        files = {name: first, **above}
        entries = []
        for data in files.values():
            spans = frame_spans(data)
            # Below the newest, a segment holds frames and reads to its end.
            if not spans or spans[-1][1] != len(data):
                break
            entries += [e for _, _, e in spans]
        else:
            choices.append((None, files, entries))
    return choices


def put_back(loss, model, pick, rnd, often, wants=()):
    """Puts back the bytes one of the last power losses cut off a segment,
    as from copies of the log taken before the cut and at each verify: onto
    the segment while it holds what the cut left of it (or less: an open
    cuts a torn frame off); or, once it was collected, the segment whole
    under its name, with the collected ones above it (as the last verify
    left them) up to the lowest the partition keeps, so that its numbers
    stay unbroken (a gap would say segments were lost by hand), when no
    kept file names any of them. The next open replays what came back and
    the kept records whose predecessor did. Puts bytes back when `often`
    says so, or when some would bring back a record purged since that only
    the insert of a removed record marks, or when a scenario `wants` one
    (the first of its wishes that some can meet): "whole" (whole
    segments), or a partition (the tail of its segment, which must go
    back). `pick`: two draws, whether to aim and which to take. Returns
    what it put back ("tail", "whole" or None) and whether that was over
    such a purge."""
    lowest = {}
    for path in loss.wal.glob("*.wal"):
        partition, number = segment_number(path.name)
        lowest[partition] = min(lowest.get(partition, number), number)
    kept = kept_files(loss.wal)
    marked_in_log = {e["event_id"] for p in loss.wal.glob("*.wal")
                     for _, _, e in frame_spans(p.read_bytes()) if removal_marked(e)}
    manifest = loss.data / "sstables" / "manifest.json"
    watermark = packed(json.loads(manifest.read_text())["flushed_high_water_mark"]) \
        if manifest.exists() else 0
    choices = []
    for partition, number in sorted(loss.cuts):
        for choice in put_back_choices(loss, partition, number, lowest, kept):
            effects = put_back_effects(model, choice[2], marked_in_log, watermark)
            if effects:
                choices.append(((partition, number), choice[0], choice[1], effects, choice[2]))
    wanted = []
    for want in wants:
        wanted = [c for c in choices if c[1] is None] if want == "whole" else \
            [c for c in choices if c[0][0] == want and c[1] is not None]
        assert wanted, f"no {want} can go back"
        if wanted:
            break
    if wanted:
        choices = wanted
    elif not choices or not (often or any(c[3][2] for c in choices)):
        return None, False
    # Half the time, one that brings back the insert of a record purged
    # since that only the insert of a removed record marks (the purge must
    # hold all the same), or else one that brings back a record that kept
    # records link to, as an operator would pick (the open then replays
    # them, logging them again).
    linked_to = {bytes(json.loads(bytes(e["data"]))["prev_chain_hash"] or b"")
                 for f in kept for _, _, e in frame_spans(f.read_bytes())
                 if e["operation"] == "Insert"}
    telling = [c for c in choices if c[3][2]] or [
        c for c in choices
        if any(e["operation"] == "Insert"
               and bytes(json.loads(bytes(e["data"]))["chain_hash"]) in linked_to
               for data in c[2].values() for _, _, e in frame_spans(data))]
    aim, at = pick
    pool = telling if telling and aim else choices
    cut, now, files, (inserts, marked, purged), entries = pool[int(at * len(pool))]
    loss.history.note(f"put back {'whole ' if now is None else ''}"
                      f"{', '.join(f'{n} ({len(d)} bytes)' for n, d in files.items())}"
                      + (f" from {now}" if now is not None else "")
                      + (" over a purge" if purged else ""))
    note_frame_links(model, entries)
    model.figures["put back over a purge"] += purged
    for name, data in files.items():
        if now is None:
            fd = os.open(loss.wal / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, data)
            os.close(fd)
        else:
            with open(loss.wal / name, "r+b") as f:
                f.seek(now)
                f.write(data[now:])
        # Not flushed: until an open flushes them, a power loss may take
        # them (cut_segments).
        loss.unflushed[name] = now
        loss.durable[name] = now or 0
    model.figures["tails put back" if now is not None else "segments put back"] += len(files)
    del loss.cuts[cut]
    model.put_back |= inserts
    model.returning |= inserts
    model.unlinked |= inserts
    model.returning |= kept_ids(kept)
    # The next open replays those marks: the records are removed from then
    # on, as if a verify had found them so (compaction may purge them
    # before the next verify).
    for rid, at in marked.items():
        model.named[rid] = rnd
        model.lost_marks.discard((rid, at))
        model.seen_deleted[rid] = at
    # Unless a power loss takes the marks first (cut_segments).
    for name, data in files.items():
        for start, end, e in frame_spans(data):
            if e["event_id"] in marked and e["operation"] == "SoftDelete" and start >= (now or 0):
                loss.marks_back[e["event_id"]] = (name, end)
    return "whole" if now is None else "tail", purged


class Damage:
    """A kept file flipped, cut inside a frame or emptied: it alone says
    which frames were left out (and once its segment is gone it is their
    only copy), so every open must refuse it, naming it and the offset
    where the damaged frame starts (0 for an empty one), until it is cut
    there (moved out of wal/, at 0)."""

    def __init__(self, path, kind, offset, ids):
        self.path, self.kind, self.offset = path, kind, offset
        self.ids = ids  # of the frames from the offset on: what a cut there gives up
        self.bytes = digest(path.read_bytes())  # nothing else writes it

    def beside(self, wal):
        """Whether its segment is still there (the refusal says so)."""
        assert digest(self.path.read_bytes()) == self.bytes, f"{self.path} changed"
        return (wal / self.path.name.split(".orphans-")[0]).exists()


# The message of an open that refused a kept file; the README's remedy
# cuts the file at the offset, whichever way it ends.
KEPT_REFUSAL = re.compile(r"WAL corruption detected at offset (\d+) in (.+) \((.+) in a file of "
                          r"kept frames (whose segment is gone|beside its segment)\)")


def beside_segment(wal, path):
    """Whether a kept file's segment is still there."""
    return (wal / path.name.split(".orphans-")[0]).exists()


def retried_beside(loss, model):
    """Whether a kept file beside its segment holds a record whose retry a
    sync covered: its damage is due at once, before the segment goes."""
    synced = {rid for rid, retry in model.retries.items() if model.accepted[retry].synced}
    return any(kept_ids([f]) & synced for f in kept_files(loss.wal) if beside_segment(loss.wal, f))


class DamagePick:
    """The draws of a kept file's damage: whether to aim at a file beside
    its segment and at one holding a retried record, which file, which
    kind, which frame, where in it and which bit."""

    def __init__(self, rng):
        self.retried, self.beside = rng.random() < 0.5, rng.random() < 2 / 3
        self.file, self.kind, self.frame, self.at = (rng.random() for _ in range(4))
        self.bit = rng.randrange(8)

    def __repr__(self):
        return f"(file {self.file:.2f}, kind {self.kind:.2f}, frame {self.frame:.2f}, " \
               f"at {self.at:.2f}, bit {self.bit})"


def pick(items, fraction):
    return items[int(fraction * len(items))]


def damage_kept(loss, model, draws, target=None):
    """Damages one kept file: flips a bit inside a frame, cuts the file
    inside a frame, empties it or removes it. Its records may then stay
    missing for good (never shown, never synced), or, beside a segment
    still there that holds the same frames, be judged again as records no
    open left out: replayed, and the kept records chained after them with
    them. `draws`: a DamagePick. With `target` (a file and the id of one
    of its records), flips a bit in that record's frame or cuts the file
    inside it, which every open must refuse."""
    files = kept_files(loss.wal)
    if target:
        files = [target[0]]
    if not files:
        return
    model.returning |= kept_ids(files)
    # Mostly one beside its segment, if any: what it says then decides
    # which of the segment's frames count as left out.
    beside = [f for f in files if (loss.wal / f.name.split(".orphans-")[0]).exists()]
    # Among those, half the time one that holds a record a child retried:
    # its retry must hold the key whatever the file says now.
    retried = [f for f in beside if kept_ids([f]) & model.retries.keys()]
    path = pick(retried if retried and draws.retried else
                beside if beside and draws.beside else files, draws.file)
    data = path.read_bytes()
    spans = frame_spans(data)
    if beside_segment(loss.wal, path):
        model.unlinked |= {e["event_id"] for _, _, e in spans}
        model.figures["kept files damaged beside their segment"] += 1
    picks = [s for s in spans if not target or s[2]["event_id"] == target[1]]
    kind = pick(["flip", "cut"] if target else
                ["flip", "cut", "empty", "remove"] if spans else ["empty", "remove"], draws.kind)
    # A file damaged before reads only up to that damage: any frame picked
    # now starts before it, and the open must name that one.
    loss.damaged.pop(path, None)
    if kind in ("flip", "cut"):
        start, end, _ = pick(picks, draws.frame)
        if kind == "flip":
            at = start + int(draws.at * (end - start))
            path.write_bytes(data[:at] + bytes([data[at] ^ 1 << draws.bit]) + data[at + 1:])
        else:
            os.truncate(path, start + 1 + int(draws.at * (end - start - 1)))
        loss.damaged[path] = Damage(path, kind, start,
                                    {e["event_id"] for at, _, e in spans if at >= start})
    elif kind == "empty":
        # The store never leaves one empty: it lost what it held.
        os.truncate(path, 0)
        loss.damaged[path] = Damage(path, kind, 0, {e["event_id"] for _, _, e in spans})
    else:
        path.unlink()
    loss.history.note(f"damaged {path.name} ({kind}"
                      + (f" in the frame at {start})" if kind in ("flip", "cut") else ")")
                      + (" beside its segment" if beside_segment(loss.wal, path) else ""))
    model.figures["kept files damaged"] += 1


def open_damaged(loss, model, rnd, run, opened):
    """Runs an open (a child's or a verify's). It must refuse each damaged
    kept file, whatever its segment; a refusal must name such a file and
    the offset where its damaged frame starts, and say whether its segment
    is gone or the file lies beside it; and then, as the README says, the
    file is cut there, the rest kept outside wal/, and the open runs
    again. Only an open that completed (`opened` says whether it did: a
    child may be killed first) is judged for what it did not refuse."""
    while True:
        due = {d.path: d.beside(loss.wal) for d in loss.damaged.values()}
        try:
            result = run()
        except Refused as refusal:
            m = KEPT_REFUSAL.search(str(refusal))
            assert m and pathlib.Path(m[2]) in due, str(refusal)
            beside = due[pathlib.Path(m[2])]
            assert (m[4] == "beside its segment") == beside, str(refusal)
            damage = loss.damaged.pop(pathlib.Path(m[2]))
            assert int(m[1]) == damage.offset, str(refusal)
            model.figures["refusals met"] += 1
            model.figures["refusals met beside their segment"] += beside
            if not beside:
                model.given_up |= damage.ids  # their only copy goes with the remainder
            loss.aside.mkdir(exist_ok=True)
            (loss.aside / f"{model.figures['refusals met']}-r{rnd}-{damage.path.name}").write_bytes(
                damage.path.read_bytes()[damage.offset:])
            loss.history.note(f"refused {damage.path.name} at {damage.offset}"
                              + (" beside its segment" if beside else "") + "; cut there")
            if damage.offset:
                os.truncate(damage.path, damage.offset)
            else:
                damage.path.unlink()  # nothing is left before the offset
            continue
        assert not (due and opened(result)), f"an open accepted damaged kept files: {due}"
        return result


def summary(model, rounds, compactions):
    synced = sum(w.synced for w in model.accepted.values())
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    return (f"{rounds} rounds: {len(model.present)} records stored, {synced} synced, "
            f"{len(model.removed_synced)} removed (synced removals), {len(model.purged)} purged, "
            f"{len(model.removed_live)} removed-but-live, {len(model.synced_lost)} synced-lost; "
            f"{model.removals} removals reported, {compactions} compactions, "
            f"{len(model.lost)} unsynced lost, {len(model.refused)} writes refused; "
            f"{model.verdicts} chain verdicts judged, {sum(model.breaks.values())} breaks "
            f"explained ({', '.join(f'{n} {why}' for why, n in model.breaks.items())}); "
            f"harness peak RSS {peak} MiB")


# The tenants a child's tail writes to (and no writer): their segments roll
# only when every active one does.
TAIL_TENANT_PREFIX = "tail-"


class Cuts:
    """The draws of one power loss: per partition, whether the page
    cache writes it back whole, not at all past what was flushed, or part
    way (and how far); and whether the whole segments put back since are
    lost. A scenario may fix the mode for every file."""

    def __init__(self, plan, purpose, mode=None, lose=None):
        self.plan, self.purpose, self.mode = plan, purpose, mode
        self.lose = plan.rng(purpose).random() < 0.5 if lose is None else lose

    def draw(self, name):
        rng = self.plan.rng(f"{self.purpose} {name}")
        mode, fraction = rng.choice(["whole", "durable", "part"]), rng.random()
        return (self.mode or mode), fraction


# The partitions of the soak's writers, whose cut draws a round prints.
SOAK_PARTITIONS = [f"{t}_{s}" for t in ("acme", "beta-co", "gamma_2") for s in ("user", "workspace")]


class Plan:
    """A round's choices. Each purpose draws from a stream of its own,
    seeded by (seed, variant, round, purpose) alone, so no choice depends
    on an earlier round's outcome, on another purpose's draws or on the
    round counts: a round replays with the choices it first had. What a
    draw lands on (the file a fraction picks) depends on the directory the
    round starts from, which its history copy keeps."""

    def __init__(self, seed, variant, rnd):
        self.key = f"{seed}/{variant}/{rnd}"
        self.queries = 0
        r = self.rng("child")
        self.threads, self.child_seed = r.choice([2, 3, 4, 6]), r.randrange(2**32)
        r = self.rng("kill")
        # Now and then at once: often while the child is still opening.
        self.kill_early = r.uniform(0, 0.08) if r.random() < 0.15 else None
        self.kill_writes, self.kill_delay = r.randint(20, 400), r.uniform(0, 0.01)
        r = self.rng("options")
        self.bring_back, self.imports = r.random() < 0.5, r.random() < 1 / 3
        self.later, self.later_step = r.random() < 1 / 4, r.randint(1, 10)
        r = self.rng("put back")
        self.put_back, self.put_back_pick = r.random() < 1 / 3, (r.random() < 0.5, r.random())
        self.replay_stopped, self.replay_step = r.random() < 0.5, r.randint(1, 10)
        self.replay_verify = r.random() < 0.5
        r = self.rng("damage")
        self.damage, self.damage_pick = r.random() < 1 / 4, DamagePick(r)

    def rng(self, purpose):
        return random.Random(f"{self.key}/{purpose}")

    def next_queries(self):
        self.queries += 1
        return self.rng(f"queries {self.queries}")

    def describe(self, power_loss):
        kill = f"at {self.kill_early * 1000:.1f} ms" if self.kill_early is not None else \
            f"after {self.kill_writes} writes and {self.kill_delay * 1000:.1f} ms"
        text = f"{self.threads} threads, child seed {self.child_seed}, killed {kill}"
        if not power_loss:
            return text
        cuts = Cuts(self, "power")
        aim, at = self.put_back_pick
        return (f"{text}; bring-back {self.bring_back}, imports {self.imports}, "
                f"power lost later {self.later} (step {self.later_step}); cuts "
                + " ".join(f"{p} {m}/{f:.2f}" for p in SOAK_PARTITIONS
                           for m, f in [cuts.draw(p)]) + f", put-backs lost {cuts.lose}; "
                f"put back {self.put_back} (aim {aim}, at {at:.2f}, its open stopped "
                f"{self.replay_stopped} at step {self.replay_step}, verified "
                f"{self.replay_verify}); damage {self.damage} {self.damage_pick}")


def run_round(tool, data, rnd, plan, model, loss):
    """One round of the soak: a child killed, a power loss (power-loss
    variant) and a verify, then the operator's steps the plan picks."""
    power_loss = loss.power_loss
    options = []
    if power_loss and plan.bring_back:
        options += ["--bring-back", "1"]
    if power_loss and plan.imports:
        options += pick_imports(model, plan.rng("imports"), data.parent / "import.jsonl")
    kept = kept_files(loss.wal)
    model.kept = kept_ids(kept)
    for f in kept:
        note_frame_links(model, [e for _, _, e in frame_spans(f.read_bytes())])
    if model.kept:
        options += ["--retry-kept", "1"]
    child_log = loss.flushes / "child"
    if power_loss:
        options += ["--flush-log", str(child_log)]
    threads, lines = open_damaged(loss, model, rnd,
                                  lambda: run_child(tool, data, rnd, plan, options),
                                  lambda child: any(line[0] == "O" for line in child[1]))
    model.threads[rnd] = threads
    loss.history.child(threads, options, lines)
    # Now and then the power goes only once the next open, which may
    # replay kept records, is part way.
    later = power_loss and plan.later and bool(kept_files(loss.wal))
    if power_loss and not later:
        marks_lost(model, cut_segments(loss, Cuts(plan, "power"), [child_log]))
    new_ids = absorb_child_lines(model, rnd, lines)
    dump = None
    if later:
        dump = stopped_open(tool, data, rnd, plan, model, loss, threads, new_ids, lines,
                            plan.later_step, Cuts(plan, "power"))
    if dump is None:
        dump = verify_round(tool, data, rnd, plan, model, loss, threads, new_ids)
    if not power_loss:
        return dump
    kind, _ = put_back(loss, model, plan.put_back_pick, rnd, plan.put_back)
    loss.put_back = kind is not None
    if loss.put_back and plan.replay_stopped:
        # The open that replays what came back is stopped part way, and the
        # power goes.
        if stopped_open(tool, data, rnd, plan, model, loss, threads, [], [], plan.replay_step,
                        Cuts(plan, "replay power")) is not None:
            loss.put_back = False
    if loss.put_back and plan.replay_verify:
        # Now a verify's open replays what came back: it must log the
        # records again, or the next open loses those it showed.
        dump = verify_round(tool, data, rnd, plan, model, loss, threads, [])
        loss.put_back = False
    if plan.damage or retried_beside(loss, model):
        damage_kept(loss, model, plan.damage_pick)
    return dump


def stopped_open(tool, data, rnd, plan, model, loss, threads, new_ids, lines, kill_at, cuts):
    """A verify whose open kills itself at its `kill_at`th write or flush,
    then a power loss (`cuts`) that keeps of each file what was on the disk
    and what that open flushed (and, after a child's `lines`, what the
    child flushed). An open that replays kept records logs them again:
    that must never outlive, in the log, the records they link to (an
    import, or bytes put back). Returns the verify's dump when its open
    ended before that step (it was then checked as any)."""
    log = loss.flushes / "stopped"
    dump = verify_round(tool, data, rnd, plan, model, loss, threads, new_ids,
                        ["--kill-at", str(kill_at)], log)
    if dump is not None:
        loss.history.note(f"an open to stop at step {kill_at} ended first")
        loss.figures["opens not stopped"] += 1
        return dump
    loss.history.note(f"an open stopped at step {kill_at}, then the power lost")
    loss.figures["opens stopped"] += 1
    marks_lost(model, cut_segments(loss, cuts, [loss.flushes / "child", log] if lines else [log]))
    return None


def marks_lost(model, ids):
    """Deletion marks put back that a power loss took before any verify
    completed or a flush reached them: their records are live again, as
    before."""
    for rid in ids:
        del model.named[rid], model.seen_deleted[rid]


def verify_round(tool, data, rnd, plan, model, loss, threads, new_ids, options=(), log=None):
    """Runs a verify, its flushes logged to `log`, and checks what it found;
    None when its open was stopped part way (options: --kill-at)."""
    log = log or loss.flushes / "verify"
    gets, searches = pick_queries(model, rnd, new_ids, plan.next_queries())
    dump = open_damaged(loss, model, rnd,
                        lambda: run_verify(tool, data, rnd, gets,
                                           [(t, v) for t, v, _ in searches], model.present,
                                           [*options, "--flush-log", str(log)]),
                        lambda dump: dump is not None)
    if dump is None:
        return None
    loss.after_verify(log)
    model.figures["left out"] += dump.open["orphans"]
    loss.history.note(f"verify: {len(dump.records)} records, {dump.open['orphans']} left out, "
                      f"{dump.open['recovered']} replayed, {dump.open['tail_cuts']} tails cut")

    export_removed(model, plan.rng(f"export {plan.queries}"), dump)
    check_records(model, rnd, threads, dump)
    if model.removed_live or model.synced_lost:
        print(summary(model, rnd + 1, dump.open["l1"]))
    assert model.removed_live == [], f"removed records live again: {model.removed_live}"
    assert model.synced_lost == [], f"synced records lost: {model.synced_lost}"
    check_chains(model, rnd, dump, lambda: kept_chains(loss.wal), loss.power_loss)
    check_reads(dump, gets)
    check_vectors(dump, searches)
    return dump


class History:
    """What a failure needs to be replayed and traced: before each of the
    last two rounds, a copy of the data directory and the harness's state
    (state.pickle), then the lines the round's child printed; and a log of
    every round's steps (the plan, the child's options and its end, the
    cuts, the bytes put back, the damage, the refusals, the opens stopped,
    the verifies)."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()
        self.steps = folder / "steps.log"
        self.rnd = None

    def before_round(self, rnd, data, state=None):
        old = self.folder / f"round-{rnd - 2}"
        if old.exists():
            shutil.rmtree(old)
        here = self.folder / f"round-{rnd}"
        here.mkdir()
        if data.exists():
            shutil.copytree(data, here / "data")
        if state is not None:
            with open(here / "state.pickle", "wb") as f:
                pickle.dump(state, f, protocol=pickle.HIGHEST_PROTOCOL)
        self.rnd = rnd

    def note(self, text):
        with open(self.steps, "a") as f:
            f.write(f"round {self.rnd}: {text}\n")

    def child(self, threads, options, lines):
        (self.folder / f"round-{self.rnd}" / "child.txt").write_text("".join(lines))
        counts = {tag: sum(line.startswith(tag + " ") for line in lines) for tag in "WDSKE"}
        self.note(f"child of {threads} threads, {' '.join(options)}: killed after "
                  + ", ".join(f"{n} {tag}" for tag, n in counts.items())
                  + (" lines, its tail written" if lines and lines[-1] == "H {}\n" else " lines"))


def soak_variant(power_loss):
    return "power loss" if power_loss else "sigkill"


def replay_command(power_loss, folder, rnd):
    test = "test_power_loss_soak" if power_loss else "test_sigkill_soak"
    rounds = "VEXL_ENGINE_POWER_LOSS_ROUNDS" if power_loss else "VEXL_ENGINE_CRASH_ROUNDS"
    env = f"VEXL_BUILD_DIR={os.environ.get('VEXL_BUILD_DIR', 'build')} VEXL_ENGINE_CRASH_SEED={SEED}"
    where = f"python -m pytest -s {pathlib.Path(__file__).relative_to(ROOT)}::{test}"
    return (f"replay round {rnd} alone from the state before it: "
            f"{env} VEXL_ENGINE_CRASH_REPLAY={folder} {where}\n"
            f"or the run up to it: {env} {rounds}={rnd + 1} {where}")


def run_rounds(tool, data, rounds, power_loss):
    """The soak: `rounds` rounds on one directory, or (VEXL_ENGINE_CRASH_REPLAY
    names a round's history folder) that round alone, from the directory
    and the state the folder holds."""
    variant = soak_variant(power_loss)
    first = 0
    if REPLAY:
        with open(pathlib.Path(REPLAY) / "state.pickle", "rb") as f:
            state = pickle.load(f)
        if state["variant"] != variant:
            pytest.skip(f"the round to replay is of the {state['variant']} soak")
        assert state["seed"] == SEED, f"the round to replay is of seed {state['seed']}"
        first, rounds = state["round"], state["round"] + 1
        model, loss = state["model"], state["loss"]
        # Round 0 starts from no directory at all, and its history holds none.
        if (pathlib.Path(REPLAY) / "data").exists():
            shutil.copytree(pathlib.Path(REPLAY) / "data", data)
        loss.moved(data, History(data.parent / "history"))
    else:
        if rounds == 0:
            pytest.skip("no rounds asked for")
        model = Model()
        loss = PowerLoss(data, power_loss, History(data.parent / "history"))
    loss.flushes.mkdir()
    for rnd in range(first, rounds):
        plan = Plan(SEED, variant, rnd)
        history, loss.history = loss.history, None
        history.before_round(rnd, data, {"variant": variant, "seed": SEED, "round": rnd,
                                         "model": model, "loss": loss})
        loss.history = history
        history.note(f"plan: {plan.describe(power_loss)}")
        print(f"round {rnd}: {plan.describe(power_loss)}")
        for log in loss.flushes.iterdir():
            log.unlink()  # a child killed before it opened its log must not read an old one
        try:
            dump = run_round(tool, data, rnd, plan, model, loss)
        except Exception:
            print(f"failed in round {rnd} (0-based) of seed {SEED}; "
                  f"{replay_command(power_loss, history.folder / f'round-{rnd}', rnd)}\n"
                  f"every round's steps: {history.steps}")
            raise
    print(summary(model, rounds - first, dump.open["l1"]))
    assert any(w.synced for w in model.accepted.values()) and model.removed_synced
    return model, loss


def test_sigkill_soak(crash_tool, tmp_path):
    model, _ = run_rounds(crash_tool, tmp_path / "data", ROUNDS, power_loss=False)
    assert model.figures["left out"] == 0, "a SIGKILL loses no write the log holds"


def power_loss_figures(model, loss):
    """The figures of the power-loss summary, by name."""
    f = model.figures

    def found(ids):
        return sum(i in model.present or i in model.purged for i in ids)

    given_up = {i for i in model.brought & model.given_up
                if i not in model.present and i not in model.purged}
    return {
        "log bytes cut": loss.cut,
        "records left out": f["left out"],
        "kept records offered back or replayed": len(model.brought),
        "of those stored or purged since": found(model.brought),
        "given up": len(given_up),
        "tails put back": f["tails put back"],
        "whole segments put back": f["segments put back"],
        "put back over a purge": f["put back over a purge"],
        "records put back": len(model.put_back),
        "of the records put back stored or purged since": found(model.put_back),
        "kept files damaged": f["kept files damaged"],
        "kept files damaged beside their segment": f["kept files damaged beside their segment"],
        "kept files damaged whose segment is gone":
            f["kept files damaged"] - f["kept files damaged beside their segment"],
        "refusals met": f["refusals met"],
        "refusals met beside their segment": f["refusals met beside their segment"],
        "refusals met whose segment is gone":
            f["refusals met"] - f["refusals met beside their segment"],
        "imported synced": f["imported synced"],
        "replayed synced": f["replayed synced"],
        "retries": len(model.retries),
        "retries synced": sum(model.accepted[i].synced for i in model.retries.values()),
        "purged records imported again": len(model.imported_again),
        "of those purged again since": len(model.imported_again & model.purged.keys()),
        "opens stopped": loss.figures["opens stopped"],
        "opens not stopped": loss.figures["opens not stopped"],
        "segments put back lost": loss.figures["segments put back lost"],
    }


# The figures a long power-loss soak must meet above zero whatever its seed
# (each comes up in most rounds of some kind); a short one only prints them.
LONG_SOAK = 40
SOAK_FIGURES = ("log bytes cut", "records left out", "kept records offered back or replayed",
                "of those stored or purged since", "tails put back", "records put back",
                "kept files damaged", "kept files damaged beside their segment", "refusals met",
                "imported synced", "retries", "opens stopped")


def test_power_loss_soak(crash_tool, tmp_path, capsys):
    model, loss = run_rounds(crash_tool, tmp_path / "data", POWER_LOSS_ROUNDS, power_loss=True)
    g = power_loss_figures(model, loss)
    with capsys.disabled():  # said past the capture, so that a quiet run shows it too
        print("\npower loss: " + ", ".join(f"{name} {n}" for name, n in g.items()))
    if POWER_LOSS_ROUNDS >= LONG_SOAK and not REPLAY:
        assert [f for f in SOAK_FIGURES if g[f] == 0] == [], f"a long soak missed events: {g}"


# ---- scenarios


VOLUME_WRITES = 250  # a child's writes that make flushes and compactions
L0_TABLES = 4  # level 0 compacts once it holds that many tables
# Steps that fill level 0 twice with tables of a tenant of its own: every
# table of level 0 is compacted, and nothing of the other tenants' logs
# rolls or goes.
FILL_LEVEL_0 = [step for _ in range(2 * L0_TABLES) for step in ("write beta-co user", "flush")]


class Scenario:
    """A scripted sequence on a fresh directory, built from the soak's
    steps: each round runs a child (or a script), then a power loss, a
    verify (every check of the soak) and the operator's steps the sequence
    names. The draws a step leaves open come from the scenario's plan."""

    def __init__(self, tool, folder, name):
        self.tool, self.data, self.name = tool, folder / "data", name
        self.model = Model()
        self.loss = PowerLoss(self.data, True, History(folder / "history"))
        self.loss.flushes.mkdir()
        self.rnd, self.threads, self.lines, self.new_ids = -1, 0, [], []
        self.absorbed = True

    def figure(self, name):
        return power_loss_figures(self.model, self.loss)[name]

    def next_round(self):
        self.rnd += 1
        self.plan = Plan(SEED, self.name, self.rnd)
        self.loss.history.before_round(self.rnd, self.data)
        for log in self.loss.flushes.iterdir():
            log.unlink()
        self.lines, self.new_ids, self.absorbed = [], [], True

    def child(self, options=(), writes=None, until=None):
        """A child killed once it reported `writes` writes (run_child)."""
        self.next_round()
        kept = kept_files(self.loss.wal)
        self.model.kept = kept_ids(kept)
        for f in kept:
            note_frame_links(self.model, [e for _, _, e in frame_spans(f.read_bytes())])
        options = [*options, "--flush-log", str(self.loss.flushes / "child")]
        self.ran(open_damaged(self.loss, self.model, self.rnd,
                              lambda: run_child(self.tool, self.data, self.rnd, self.plan, options,
                                                writes, until),
                              lambda child: any(line[0] == "O" for line in child[1])), options)

    def script(self, steps):
        """A script's steps (vexl_engine_crash script), then a kill."""
        self.next_round()
        self.ran((1, run_script(self.tool, self.data, self.rnd, steps,
                                self.loss.flushes / "child")), steps)

    def ran(self, result, options):
        self.threads, self.lines = result
        self.model.threads[self.rnd] = self.threads
        self.loss.history.child(self.threads, options, self.lines)
        self.absorbed = False

    def absorb(self):
        if not self.absorbed:
            self.new_ids = absorb_child_lines(self.model, self.rnd, self.lines)
            self.absorbed = True

    def power_loss(self, mode=None, tail=False):
        """The power goes after the kill (cut_segments; `tail`: at the
        child's tail)."""
        cuts = tail_cuts(self.loss, self.lines) if tail else None
        marks_lost(self.model, cut_segments(self.loss, Cuts(self.plan, "power", mode),
                                            [self.loss.flushes / "child"], cuts))
        self.absorb()

    def verify(self):
        self.absorb()
        dump = verify_round(self.tool, self.data, self.rnd, self.plan, self.model, self.loss,
                            self.threads, self.new_ids)
        self.lines, self.new_ids = [], []
        return dump

    def stopped(self, step, lose=None):
        """An open stopped at its `step`th write or flush, then the power
        lost; the verify's dump when the open ended first."""
        self.absorb()
        dump = stopped_open(self.tool, self.data, self.rnd, self.plan, self.model, self.loss,
                            self.threads, self.new_ids, self.lines, step,
                            Cuts(self.plan, "stopped power", lose=lose))
        self.lines, self.new_ids = [], []
        return dump

    def put_back(self, want):
        kind, _ = put_back(self.loss, self.model, (False, 0.0), self.rnd, True, (want,))
        self.loss.put_back = kind is not None

    def damage(self, target=None):
        damage_kept(self.loss, self.model, DamagePick(self.plan.rng("damage")), target)

    def tail(self):
        """A child's tail (--syncs), cut by the power loss at each tail
        tenant's last user record: the open leaves out what follows it."""
        self.child(["--syncs", "3"])
        self.power_loss(tail=True)
        assert self.figure("log bytes cut") > 0
        self.verify()
        assert self.figure("records left out") >= 3, "the tail's records after the cut are kept"


def run_script(tool, data, rnd, steps, flush_log):
    """Runs `vexl_engine_crash script` through its steps and kills it;
    returns its lines."""
    script = subprocess.Popen([tool, "script", str(data), "--round", str(rnd), "--seed", str(rnd),
                               "--flush-log", str(flush_log)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    script.stdin.write("".join(step + "\n" for step in steps).encode())
    script.stdin.close()
    lines = []
    for raw in script.stdout:
        lines.append(raw.decode())
        if raw == b"H {}\n":
            break
    script.send_signal(signal.SIGKILL)
    script.wait()
    check_refusal(script.returncode, script.stderr.read().decode(), lines)
    assert lines and lines[-1] == "H {}\n", (script.returncode, lines[-3:])
    return lines


def kept_file_of(s, tenant, keyed):
    """A tail tenant's kept file holding the insert of a record with (or
    without) an idempotency key, and that record's id."""
    for f in kept_files(s.loss.wal):
        if f.name.startswith(tenant + "_"):
            for _, _, e in frame_spans(f.read_bytes()):
                if e["operation"] == "Insert" and \
                        (json.loads(bytes(e["data"]))["idempotency_key"] is not None) == keyed:
                    return f, e["event_id"]
    raise AssertionError(f"no kept record of {tenant}")


def tail_put_back_and_replayed(s):
    """A tail cut by a power loss: the records after the cut are left out,
    kept beside their segment; the cut bytes put back, the next open
    replays them and the kept records they lead to, and a sync covers
    them."""
    s.tail()
    s.put_back("tail-2_user")
    assert s.figure("tails put back") == 1 and s.figure("records put back") > 0
    s.child(writes=40)
    s.power_loss()
    s.verify()
    assert s.figure("of the records put back stored or purged since") > 0
    assert s.figure("replayed synced") > 0


def kept_records_retried_and_brought_back(s):
    """Kept records written again with their keys (the retries must be
    accepted), and the rest imported back and removed: all synced, then a
    power loss."""
    s.tail()
    s.child(["--retry-kept", "2", "--bring-back", "2"], writes=40)
    s.power_loss()
    s.verify()
    for figure in ("retries", "retries synced", "kept records offered back or replayed",
                   "of those stored or purged since", "imported synced"):
        assert s.figure(figure) > 0, figure


def damaged_beside_segment_refused(s):
    """A kept file damaged while its segment is there: every open refuses
    it, naming the file and the damaged frame's offset, until it is cut
    there."""
    s.tail()
    s.damage(kept_file_of(s, "tail-0", keyed=False))
    assert s.figure("kept files damaged beside their segment") == 1
    s.verify()
    assert s.figure("refusals met beside their segment") == 1


def open_stopped_then_power_lost(s):
    """The open after a child is stopped at its first step and the power
    lost; the next, asked to stop past its end, ends first and is the
    verify."""
    s.tail()
    s.child(writes=40)
    assert s.stopped(1) is None and s.figure("opens stopped") == 1
    assert s.stopped(10**9) is not None and s.figure("opens not stopped") == 1


def damaged_without_segment_given_up(s):
    """A kept record retried with its key, then offered back (refused for
    the key), stays kept until the log collected its segment; its kept
    file damaged then, the open refuses it, saying its segment is gone,
    and cutting the file gives the record up."""
    s.tail()
    f, rid = kept_file_of(s, "tail-1", keyed=True)
    segment = f.name.split(".orphans-")[0]
    s.child(["--retry-kept", "2", "--bring-back", "2"], writes=40, until=segment)
    s.power_loss()
    assert rid in s.model.retries and rid in s.model.brought
    assert not (s.loss.wal / segment).exists(), f"{segment} was not collected"
    # Before the next open, which retires kept frames whose segment is gone.
    s.damage((f, rid))
    assert s.figure("kept files damaged whose segment is gone") == 1
    s.verify()
    assert s.figure("refusals met whose segment is gone") == 1 and s.figure("given up") == 1


def whole_segments_put_back_lost(s):
    """A segment a power loss cut, collected since, goes back whole; the
    open that would flush it is stopped at its first step and the power
    takes it again."""
    s.script(["write tail-0 user"] * 6 + ["sync"] + ["write tail-0 user"] * 3)
    s.power_loss("durable")
    assert s.loss.cuts, "the power loss cut nothing"
    s.verify()
    segment = segment_name(*min(s.loss.cuts))
    s.script(["write tail-0 user", "roll", "flush"])
    s.power_loss()
    s.verify()
    assert not (s.loss.wal / segment).exists(), f"{segment} was not collected"
    s.put_back("whole")
    assert s.figure("whole segments put back") > 0
    assert s.stopped(1, lose=True) is None and s.figure("segments put back lost") > 0
    s.verify()


def purged_records_imported_again(s):
    """Records removed in one round are purged by the next round's
    compactions (the clock runs two days ahead a round); imported again
    from an export, they are stored again removed, and purged again."""
    s.script(["write acme user"] * 6 + [f"remove {n}" for n in range(3)] + ["sync", "flush"])
    s.power_loss()
    s.verify()
    assert len(s.model.export) == 3, "the verify exports the records it first saw removed"
    s.script(FILL_LEVEL_0)
    s.power_loss()
    s.verify()
    assert s.model.export.keys() <= s.model.purged.keys(), "no compaction purged the records"
    imports = pick_imports(s.model, s.plan.rng("imports"), s.data.parent / "import.jsonl")
    s.script([f"import {imports[1]}"] + FILL_LEVEL_0)
    s.power_loss()
    s.verify()
    assert s.figure("purged records imported again") == 3
    assert s.figure("of those purged again since") == 3


def purged_with_insert_logged(s, rid):
    """Two days after `rid` was removed, level 0 fills with tables of
    another tenant: compactions purge the record, while nothing rolls or
    collects the segment holding its insert. Then the power goes, and two
    opens follow."""
    s.script(FILL_LEVEL_0)
    s.power_loss("durable")
    s.verify()
    assert rid in s.model.purged, "no compaction purged the record"
    assert any(e["event_id"] == rid and e["operation"] == "Insert"
               for p in s.loss.wal.glob("acme_user.*.wal")
               for _, _, e in frame_spans(p.read_bytes())), "the insert's segment is gone"
    s.script([])
    s.power_loss("durable")
    s.verify()


def deletion_in_a_table_stays(s):
    """Write-ahead: a removal no sync covered reaches a table by a memtable
    flush, which makes the log durable first; the power goes at once,
    keeping of the log only what was flushed. Two days later compactions
    purge the record while its insert entry is still in its segment: the
    removal the verify showed must hold, and the record stay purged."""
    s.script(["write acme user", "write acme user", "sync", "remove 0", "flush"])
    s.power_loss("durable")
    s.verify()
    rid = next(iter(s.model.named))
    assert s.model.seen_deleted.get(rid), "the table holds the removal"
    purged_with_insert_logged(s, rid)


def syncs_then_power_lost(s):
    """Writes, each acknowledged by a sync, in a segment a sync flushed
    before and in one a roll began; then the power goes, keeping of every
    file only what the flush log shows reached the disk. Nothing was
    written after the last sync, so nothing may be cut: a sync that
    returned without flushing would lose what it acknowledged."""
    s.script(["write acme user", "sync", "write acme user", "sync", "roll", "write acme user",
              "sync"])
    s.power_loss("durable")
    assert s.figure("log bytes cut") == 0, "a sync acknowledged writes it did not flush"
    s.verify()


def failed_log_flush(s, flush):
    """A flush of a log segment fails once; the kernel has dropped what it
    held of the file past its last good flush and would report the next
    flush done. The syncs (and with `flush`, a table flush) that follow
    must all fail: none may vouch for bytes that are gone, and no table may
    hold what the log may have lost. Then the power goes, keeping of that
    file only what its flushes before the failure covered: nothing
    acknowledged is lost, no removal reported durable comes undone, and
    the reopened store writes again (with `flush`, two days later, while
    compactions run and the record's insert is still logged)."""
    s.script(["write acme user"] * 3 + ["sync", "remove 0", "fail-flush", "sync", "sync"]
             + ["flush", "sync"] * flush)
    failed = next((k for k, line in enumerate(s.lines) if line.startswith("F ")), None)
    assert failed is not None and json.loads(s.lines[failed][2:])["op"] == "sync", \
        "the injected failure reached no sync"
    assert [line for line in s.lines[failed:] if line[0] in "SM"] == [], \
        "a sync or a table flush was reported done after a flush of the log failed"
    s.power_loss("durable")
    s.verify()
    if flush:
        s.script(FILL_LEVEL_0)
        s.power_loss("durable")
        s.verify()


def failed_log_flush_then_syncs(s):
    failed_log_flush(s, False)


def failed_log_flush_then_table(s):
    failed_log_flush(s, True)


# The sequences, each on a fresh directory; the soak meets each event only
# by chance. A segment put back whole over a purge that only an insert of
# a removed record marks is left to PurgeForGoodTest
# (tests/cpp/engine_purge_for_good_test.cc), which sets it up directly.
SCENARIOS = [tail_put_back_and_replayed, kept_records_retried_and_brought_back,
             damaged_beside_segment_refused, open_stopped_then_power_lost,
             damaged_without_segment_given_up, whole_segments_put_back_lost,
             purged_records_imported_again, deletion_in_a_table_stays, syncs_then_power_lost,
             failed_log_flush_then_syncs, failed_log_flush_then_table]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda f: f.__name__)
def test_scenario(crash_tool, tmp_path, scenario):
    s = Scenario(crash_tool, tmp_path, scenario.__name__)
    try:
        scenario(s)
    except Exception:
        print(f"failed in round {s.rnd}; every round's steps: {s.loss.history.steps}")
        raise
