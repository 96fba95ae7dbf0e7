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
  writer thread (a write cut off between its log append and its report;
  one found in a later round, back from kept frames or bytes put back,
  counts for its own round);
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
  engine's chain tip is the last link, and its own chain check of every
  tenant is judged after every round: intact when every link is so;
- no (tenant, idempotency key) is stored twice.

The power-loss variant runs the same rounds on a directory of its own, and
after each kill cuts every partition's newest log segment (a roll flushes
the one it closes) back, file by file, to its whole length, to what was
durable or to a length in between, as a power loss that writes the page
cache back file by file would leave it, but never below what a sync, an
open (which flushes what it logs again) or a clean close made durable, nor
below what the tool's flush log says a killed process flushed. Recovery
may then leave out records that no sync covered whose chain predecessor
the cut took, and keeps their frames in wal/*.orphans-*. In a quarter of
the rounds with kept files (never after a tail, which needs its own cut)
the power goes only later: the next open (a verify's, which may replay
kept records and log them again) kills itself at a random write or flush
(--kill-at), and the cut follows, keeping what its flush log says it
flushed; if that open ended first, it is the round's verify. Between a
verify and the next child, the harness then does what the README tells an
operator to do:

- in about a third of the rounds (and in every round where it can bring
  back a record purged since) it puts back bytes a cut took, from copies
  of the log taken before the cut and at each verify: onto the cut
  segment while it still holds what the cut left, or, once the segment
  was collected, the segment whole under its name, with the collected
  ones above it, so that the partition's segment numbers stay unbroken
  (half the time one that brings back the insert of a record purged since
  that only the insert of a removed record marks, or else the record that
  kept records link to, as an operator would pick); the next open (in
  half of those rounds a verify's, run at once and checked as any)
  replays what came back, and the kept records whose predecessor came
  back, logging them again. Deletion marks put back remove their
  records, which then count as found removed (unless a power loss takes
  them before an open completed). The bytes put back are not durable
  until flushed: in half of those rounds, the open
  that replays them is first stopped part way and the power lost, which
  cuts a tail put back (on an older segment, back to a frame's end) and
  takes the whole segments put back, unless that open flushed them and
  the directory. A record logged again must then not outlive the record
  it links to;
- in about a quarter of the rounds (and in every round where a kept file
  beside its segment holds a record whose retry a sync covered) it
  damages one kept file (mostly one beside its segment, when there is
  one, and then half the time one that holds a record a child retried):
  flips a bit inside a frame, cuts the file inside a frame, empties it or
  removes it. Every open must then refuse a file flipped, cut or emptied,
  whatever its segment (the file alone says which frames were left out,
  and once its segment is gone it is their only copy), naming it and the
  offset where the damaged frame starts (0 for an empty one), and saying
  whether its segment is gone or the file lies beside it; the harness then
  cuts the file there (at 0 it removes the file), keeps the rest outside
  wal/ and opens again. The records of the frames lost so were never
  shown and never synced (the open that replays a record logs it again
  first), so they may stay missing; beside its segment, the segment's
  copy of them is judged again, and such a record may come back, never
  acknowledged, with a gap before it; the same holds for the frames of a
  file removed. Nothing a verify found may vanish, and no retry a sync
  covered;
- in about half of the rounds the next child starts by bringing the kept
  records back (importing them) and removing some;
- in every round with kept records the next child first writes again,
  as an application retries a write it never saw acknowledged, about
  half of the kept records the store does not hold and whose idempotency
  key no stored record holds: a new record with the same tenant and key.
  The key is free while the record is out, so the retry must be
  accepted; once a sync covers it, it never vanishes, and the record it
  retries never comes back beside it (no key is stored twice), whatever
  then happens to its kept file;
- in about a third of the rounds the next child also imports a few removed
  records of an earlier export (the texts of records a verify first showed
  removed), most of them purged since: the import stores those again,
  removed a retention or more before its clock, and compaction purges them
  again. A purged record never comes back, live or removed, but by such an
  import, or from bytes put back that hold its insert and nothing that
  marks it removed (the README's case of a copy older than the
  retention): an insert of a removed record (an import's, or one an open
  logged again) marks it removed for recovery once the flush watermark
  covers it, so a put-back is chosen only where the model can say that.

The child reports each import that stored its record, and which kept
records the store held after its open (those the open replayed from their
frames): such a record counts as synced once a sync that began after that
report covers it, and must never be lost from then on. The same checks
hold (a record a verify found live never vanishes, whether written,
imported or replayed), except that a lost record may come back when a
bring-back offered it, its frames were put back, or it was kept when
frames were put back or a kept file was damaged (beside a segment still
there, the segment's copy of its frames is judged again). Records written
while one was missing link past it. A record imported, put back into the
log, or of a kept file damaged beside its segment may link to a record
that is missing (lost or left out); a record replayed from kept frames
never does: the open that replays it does so once its predecessor is
back, and logs it again. A purged record a link may name includes one no
verify saw removed: the model notes the chain place (tenant, write stamp,
chain hash; a W line carries them) of every record a removal named, and
such a record removed in an earlier round, missing since, that may have
come back (lost with its removal, then put back or replayed from kept
frames) may have been purged by the open or the compaction that followed,
before any verify saw it. A break the engine's chain check reports must be
one the model explains: at a record whose predecessor is purged, or that
links past records that came back after it was written; in the power-loss
variant only (a SIGKILL loses nothing the log held: a write cut off
between its log append and its report is still in the log), also at a
record whose predecessor is lost or left out. A predecessor the model
does not know is a write nobody reported, of the round the record at the
break was written in: each writer thread has one write at most between
its log append and its report, so such breaks and that round's unreported
writes a verify found name at most one write a thread. Anything else
fails the round.

The schedule. The power-loss variant forces the events its figures count,
whatever the seed; the rest stays random. Round 0's child syncs a few
times, then stops its writers and writes a tail that no sync covers in
three tenants no writer touches (tail-0, tail-1, tail-2: their segments
roll only when the log's growth rolls every active one): in each, a synced
user record, then a user record it removes at once, and a user record and
two workspace records (the first with an idempotency key). The power loss
cuts each tail's last user record and nothing else, so the open leaves out
the workspace records after it. After the verify, tail-2's cut goes back
(a tail put back) and tail-0's kept file is damaged beside its segment.
Round 1's child meets the refusal, replays tail-2's records from their
kept frames, retries every kept record with a key and brings the rest
back, removing every record it brought back live; a stopped open precedes
its verify and an open that ends first follows it. Tail-1's retried
record, offered back and refused for its key, is then held back from
damage until a child collects its segment: its kept file is damaged before
the next open, which refuses it (its segment gone) and gives the record
up. From round 2 on, while any of these last events is due, each child
writes 250 records: the log grows past its rotation threshold, the tails'
segments go, and compactions purge; a segment that can go back whole then
does, and the open after it is stopped at its first step and the power
lost, which takes the segment again; purged records of the export are
imported again. The tail records removed reach a table only under a later
round's clock, so the first compaction that reads them purges them. Once
one is purged, and its user segment rolled since its removal (until then a
child that writes for volume writes on until the log collected that
segment), a child with no writers imports it again, the last of its
imports, and is killed once a sync covered them: nothing rolls the segment
the import went to, and the harness holds a copy of it as the verify left
it. The next child that writes for volume writes on until the log
collected that segment; once a compaction purged the record again, the
segment goes back whole, the import there the record's only mark, and a
verify opens at once: the record must stay purged. So every figure of the
power-loss summary is forced by round 1, or, waiting on that volume,
within a few rounds after: a run of 8 rounds or more asserts each above 0,
a shorter one those due by its last round (two rounds: all but the
given-up records, the whole segments and their loss, the damage and
refusal whose segment is gone, the imports of purged records and the
segment put back over a purge).

History: before each round, a copy of the data directory goes to
history/round-N beside it, with the lines the round's child printed, and
the last two rounds' are kept; history/steps.log logs every round's steps
(the child's options and how far it got, the cuts, the bytes put back,
the damage, the refusals, the opens stopped, the verifies). A failure
names its round and where these are.

Each variant ends with a line of figures (records stored, synced, removed,
purged; removed records found live and synced ones lost, both 0 when it
passes; chain verdicts judged and the breaks explained, by what explains
them; the harness's peak RSS), the power-loss variant with another (log
bytes cut, records left out, kept records brought back and how many of
them the remedy gave up, tails and segments put back, kept files damaged
and refusals met (and how many beside their segment), the records brought
back then counted synced, retries, records imported again and purged
again, opens stopped part way and segments put back that the power loss
took).

Rounds: VEXL_ENGINE_CRASH_ROUNDS (default 10); the power-loss variant's:
VEXL_ENGINE_POWER_LOSS_ROUNDS (default half as many, at least 8)."""
import hashlib
import json
import os
import pathlib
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
import zlib

import numpy as np
import pytest

import reference as ref
from conftest import tool_path
from test_wal_format import read_run

ROUNDS = int(os.environ.get("VEXL_ENGINE_CRASH_ROUNDS", "10"))
POWER_LOSS_ROUNDS = int(os.environ.get("VEXL_ENGINE_POWER_LOSS_ROUNDS", max(8, ROUNDS // 2)))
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

def run_child(tool, data, rnd, rng, options=(), writes=None, until=None):
    """Runs a child and kills it; returns its thread count and lines.
    Killed at a random moment, or (`writes`) once it reported that many
    writes and a removal a sync covered (and, with `until`, a segment, a
    sync that no longer found that segment, or ROLL_WRITES writes), or
    (--syncs) once it wrote its tail. With `writes` 0 it runs no writer
    and is killed once its first sync returned: the log then holds what it
    did before its writers would start (retries, bring-backs, imports),
    and no more."""
    threads = 0 if writes == 0 else rng.choice([2, 3, 4, 6])
    args = [tool, "child", str(data), "--round", str(rnd), "--seed", str(rng.randrange(2**32)),
            "--threads", str(threads), *options]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    enough = threading.Event()
    target = writes if writes is not None else rng.randint(20, 400)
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
    if not tail and writes is None and rng.random() < 0.15:
        time.sleep(rng.uniform(0, 0.08))  # often still opening or recovering
    else:
        assert enough.wait(120), "child made no progress"
        if not tail and writes is None:
            time.sleep(rng.uniform(0, 0.01))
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
            assert tag in "OH", line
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


def pick_imports(model, rng, path, last=None, leave=frozenset()):
    """Writes to `path` a few removed records of the export for the next
    child to import, most of them purged since (the import stores those
    again, removed a retention or more before the child's clock), none of
    `leave`, and `last` (if any) after them; returns the option that names
    the file."""
    left = leave | {last}
    purged = sorted((model.export.keys() & model.purged.keys()) - left)
    rest = sorted(model.export.keys() - model.purged.keys() - left)
    ids = rng.sample(purged, min(len(purged), 4)) + rng.sample(rest, min(len(rest), 2))
    ids += [last] if last else []
    if not ids:
        return []
    model.importing = ids
    path.write_text("".join(model.export[i] + "\n" for i in ids))
    return ["--import", str(path)]


def export_removed(model, rng, dump, keep=frozenset()):
    """Keeps the text of records a verify shows removed for the first time,
    up to EXPORTED of them (a new one then replaces one at random, never
    one of a tenant in `keep`)."""
    for rid, text in dump.removed_texts.items():
        if rid in model.export or rid in model.seen_deleted:
            continue
        if len(model.export) >= EXPORTED:
            spare = sorted(i for i in model.export if model.export_tenants[i] not in keep)
            if not spare:
                continue
            gone = rng.choice(spare)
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


def end_of_marked(data, mark):
    """Where the last frame stamped at or before `mark` ends: the sync that
    wrote the mark flushed every such frame."""
    return max((end for _, end, e in frame_spans(data)
                if mark is not None and packed(e["timestamp"]) <= mark), default=0)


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
        self.schedule = Schedule()
        self.durable = {}  # segment -> its size after the last verify (a clean close)
        # The segments the last power losses cut, and their bytes before
        # the cut, while they may go back (the last few a partition, and
        # the one the schedule holds), and copies of the tail tenants'.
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

    def after_verify(self):
        self.copies = {n: b for n, b in self.copies.items() if self.copied(n)}
        self.durable = {}
        self.unflushed, self.marks_back = {}, {}
        for path in self.wal.glob("*.wal"):
            self.durable[path.name] = path.stat().st_size
            if self.copied(path.name):
                self.copies[path.name] = path.read_bytes()

    def copied(self, name):
        partition, number = segment_number(name)
        return any(p == partition and n <= number for p, n in self.cuts)


def read_flush_logs(wal, logs):
    """What the flush logs of killed processes say reached stable storage:
    the largest size each file of the log directory was flushed at, and
    whether the directory itself was flushed (then the names of the files
    it held did too)."""
    sizes, named = {}, False
    for log in logs:
        # A last line the kill cut short announced a flush that never began.
        for line in log.read_text().split("\n")[:-1] if log.exists() else []:
            kind, rest = line.split(" ", 1)
            if kind == "D":
                named |= pathlib.Path(rest) == wal
                continue
            path, size = rest.rsplit(" ", 1)
            path = pathlib.Path(path)
            if path.parent == wal:
                sizes[path.name] = max(sizes.get(path.name, 0), int(size))
    return sizes, named


def written_back(rng, floor, length):
    """How much of a file's bytes past what was flushed (`floor`) a power
    loss leaves: the page cache writes a file back whole, or not at all,
    or stops part way."""
    return rng.choice([length, floor, rng.randint(floor, length)])


def cut_segments(loss, lines, rng, logs, tail=None, lose=None):
    """A power loss after the kill: each partition's newest segment (a roll
    flushes the segment it closes) is cut back, file by file, to its whole
    length, or to what was durable, or to a length in between, never
    shorter than what a sync, an open or a clean close made
    durable: its size after the last sync the child reported, after the
    child's open (which flushes the records it logs again), after the last
    verify, up to the frames the sync mark covers, or as the flush logs of
    the processes killed say (`logs`: an open killed part way reports
    nothing). Bytes put back since the last verify are durable only once
    flushed: a tail put back onto an older segment is cut back to a frame's
    end (a closed segment torn inside a frame is damage, not a power loss),
    and the whole segments put back vanish together, in half of the power
    losses (`lose` forces it), unless each was flushed whole and the
    directory after them. With `tail` (partition -> where to cut), the
    power loss of a child's tail: those partitions are cut there, the
    others not at all."""
    reported, opened = {}, {}
    for line in lines:
        if line.startswith("S "):
            reported = json.loads(line.split(" ", 2)[2])
        elif line.startswith("O "):
            opened = json.loads(line[2:])["segments"]
    flushed, named = read_flush_logs(loss.wal, logs)
    if any(line.startswith("O ") for line in lines):
        # An open completed: it may have flushed the records the bytes put
        # back hold into a table; they count as durable from then on.
        loss.unflushed, loss.marks_back = {}, {}
    newest = {}
    for path in loss.wal.glob("*.wal"):
        partition, number = segment_number(path.name)
        if number > newest.get(partition, (-1, None))[0]:
            newest[partition] = (number, path)
    mark = sync_mark(loss.wal)
    for partition, (number, path) in sorted(newest.items()):
        data = path.read_bytes()
        # The sync mark vouches for the frames the write path stamped before
        # it, not for old frames put back since.
        marked = data[:loss.unflushed.get(path.name, len(data))]
        floor = max(loss.durable.get(path.name, 0), reported.get(path.name, 0),
                    opened.get(path.name, 0), end_of_marked(marked, mark),
                    flushed.get(path.name, 0))
        if partition.startswith(TAIL_TENANT_PREFIX):
            keep_copy(loss, partition, number, data)
        if tail is not None and partition not in tail:
            continue
        assert tail is None or len(data) > floor, f"the tail of {path.name} is durable"
        if len(data) > floor:
            keep = written_back(rng, floor, len(data)) if tail is None else tail[partition]
            assert floor <= keep <= len(data), (path.name, floor, keep)
            loss.history.note(f"cut {path.name} from {len(data)} to {keep} bytes (floor {floor})")
            os.truncate(path, keep)
            loss.cut += len(data) - keep
            loss.cuts[partition, number] = data
            drop_old_cuts(loss, partition)
    newest_names = {path.name for _, path in newest.values()}
    # A segment collected since its bytes went back was flushed and done with.
    unflushed = {n: b for n, b in loss.unflushed.items() if (loss.wal / n).exists()}
    whole = [n for n, before in unflushed.items() if before is None]
    if whole and not (named and all(flushed.get(n, 0) >= (loss.wal / n).stat().st_size
                                    for n in whole)) and (rng.random() < 0.5 if lose is None
                                                          else lose):
        loss.history.note(f"the power loss takes the segments put back: {whole}")
        for n in whole:
            (loss.wal / n).unlink()
        loss.figures["segments put back lost"] += len(whole)
    for name, before in unflushed.items():
        if before is None or name in newest_names:
            continue
        data = (loss.wal / name).read_bytes()
        floor = written_back(rng, max(before, flushed.get(name, 0)), len(data))
        keep = min([end for _, end, _ in frame_spans(data) if end >= floor] + [len(data)])
        loss.history.note(f"cut the tail put back onto {name} from {len(data)} to {keep} bytes")
        os.truncate(loss.wal / name, keep)
        loss.cut += len(data) - keep
    loss.unflushed = {}
    lost = [rid for rid, (name, end) in loss.marks_back.items()
            if not (loss.wal / name).exists() or (loss.wal / name).stat().st_size < end]
    loss.marks_back = {}
    return lost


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
    """Keeps a partition's last few cuts, and the one the schedule holds."""
    older = sorted(n for p, n in loss.cuts if p == partition)
    for n in older[:-CUTS_KEPT]:
        if (partition, n) not in loss.schedule.held():
            del loss.cuts[partition, n]


def tail_cuts(loss, lines):
    """Where the power loss of a child's tail cuts (partition -> offset):
    in every tenant, at the start of the tail's last record of the user
    scope, the last frame of its segment. The workspace records written
    after it are then left out."""
    assert lines[-1] == "H {}\n", lines[-3:]
    last_pass = [json.loads(line[2:]) for line in lines[-10:-1]]
    cuts = {}
    for w in last_pass:
        if w["scope"] != "user":
            continue
        partition = f'{w["tenant"]}_user'
        newest = newest_segment(loss.wal, partition)
        start, _, e = frame_spans(newest.read_bytes())[-1]
        assert e["event_id"] == w["id"], (newest, w["id"])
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


def newest_segment(wal, partition):
    return max(wal.glob(f"{partition}.*.wal"), key=lambda p: segment_number(p.name)[1])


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


def put_back(loss, model, rng, rnd, often, wants=(), hold=frozenset()):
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
    the insert of a removed record marks, or when the schedule `wants` one
    (the first of its wishes that some can meet): "over a purge" (one that
    brings back such a record), "whole" (whole segments), or a partition
    (the tail of its segment, which must go back). The cuts in `hold` go
    back only over such a purge. Returns what it put back ("tail", "whole"
    or None) and whether that was over such a purge."""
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
            if effects and ((partition, number) not in hold or effects[2]):
                choices.append(((partition, number), choice[0], choice[1], effects, choice[2]))
    wanted = []
    for want in wants:
        wanted = [c for c in choices if c[3][2]] if want == "over a purge" else \
            [c for c in choices if c[1] is None] if want == "whole" else \
            [c for c in choices if c[0][0] == want and c[1] is not None]
        assert wanted or want in ("whole", "over a purge"), f"no tail of {want} can go back"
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
    cut, now, files, (inserts, marked, purged), entries = rng.choice(
        telling if telling and rng.random() < 0.5 else choices)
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


def retried_beside(loss, model, spare):
    """Whether a kept file beside its segment holds a record whose retry a
    sync covered: its damage is due at once, before the segment goes (but
    for the files of the records the schedule holds back, `spare`)."""
    synced = {rid for rid, retry in model.retries.items() if model.accepted[retry].synced}
    return any(kept_ids([f]) & synced and not kept_ids([f]) & spare
               for f in kept_files(loss.wal) if beside_segment(loss.wal, f))


def damage_kept(loss, model, rng, spare=frozenset(), target=None):
    """Damages one kept file: flips a bit inside a frame, cuts the file
    inside a frame, empties it or removes it. Its records may then stay
    missing for good (never shown, never synced), or, beside a segment
    still there that holds the same frames, be judged again as records no
    open left out: replayed, and the kept records chained after them with
    them. Leaves alone the files of the records in `spare`; with `target`
    (a file and the id of one of its records), flips a bit in that
    record's frame or cuts the file inside it, which every open must
    refuse."""
    files = [f for f in kept_files(loss.wal) if not kept_ids([f]) & spare]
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
    path = rng.choice(retried if retried and rng.random() < 0.5 else
                      beside if beside and rng.random() < 2 / 3 else files)
    data = path.read_bytes()
    spans = frame_spans(data)
    if beside_segment(loss.wal, path):
        model.unlinked |= {e["event_id"] for _, _, e in spans}
        model.figures["kept files damaged beside their segment"] += 1
    picks = [s for s in spans if not target or s[2]["event_id"] == target[1]]
    if target:
        kind = rng.choice(["flip", "cut"])
    else:
        kind = rng.choice(["flip", "cut", "empty", "remove"] if spans else ["empty", "remove"])
    # A file damaged before reads only up to that damage: any frame picked
    # now starts before it, and the open must name that one.
    loss.damaged.pop(path, None)
    if kind in ("flip", "cut"):
        start, end, _ = rng.choice(picks)
        if kind == "flip":
            at = rng.randrange(start, end)
            path.write_bytes(data[:at] + bytes([data[at] ^ 1 << rng.randrange(8)]) + data[at + 1:])
        else:
            os.truncate(path, rng.randrange(start + 1, end))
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


class Schedule:
    """The steps a power-loss run forces so that each event of its summary
    happens, whatever the seed (the module docstring says which, and in
    which rounds). The rest stays random."""

    def __init__(self):
        self.tails = set()  # the rounds whose child wrote a tail
        # Kept records held back, and their files spared from damage, until
        # their segment goes and a damaged file gives them up.
        self.spare = set()
        # A removed record of a tail tenant that a child imported again
        # once it was purged, and the segment that import went to
        # (partition, number), whose copy is held until the segment, once
        # collected and the record purged again, goes back whole: the
        # import is then the record's only mark there.
        self.again = None

    @staticmethod
    def pending(model, loss, figure):
        return power_loss_figures(model, loss)[figure] == 0

    def candidates(self, model, loss):
        """Kept records a bring-back offered that the store never held: a
        damaged file whose segment is gone gives them up for good."""
        return (kept_ids(kept_files(loss.wal)) & model.brought) - model.present.keys() \
            - model.purged.keys() - model.given_up - model.back_now

    def tail(self, rnd, model, loss):
        """Whether the child leaves a tail for the power loss to leave out:
        in round 0, and again when no record is left to give up."""
        if rnd == 0:
            return True
        return rnd - 1 not in self.tails and rnd >= 2 \
            and self.pending(model, loss, "given up") and not self.candidates(model, loss)

    def writes(self, rnd, model, loss, again):
        """How many writes the child is to report before it is killed: none
        when it imports a record `again` (it runs no writer, so that
        nothing rolls the segment the import goes to before a copy of it is
        taken); in the round after a tail, few (the tails' segments must
        stay, for their kept files to be damaged beside them); then, while
        an event that waits on volume is due, enough for the log to grow
        past its rotation threshold, which rolls every active segment (the
        tails' ones too, which then go at the next flush), and for
        compactions."""
        if again:
            return 0
        if rnd - 1 in self.tails:
            return 40
        if rnd >= 1 and any(self.pending(model, loss, f) for f in VOLUME_FIGURES):
            return VOLUME_WRITES
        return None

    def give_up(self, model, loss):
        """A kept file to damage before the next open (which retires the
        frames whose segment the child collected) and the record whose
        frame to damage: one to give up, once its segment is gone, and
        none the child just brought back. Until then the records to give
        up are held back from other damage."""
        if not self.pending(model, loss, "given up"):
            self.spare = set()
            return None
        self.spare = self.candidates(model, loss)
        # First a record a child retried: the retry holds its key, so no
        # bring-back can store it again.
        targets = [(f, sorted(kept_ids([f]) & self.spare)) for f in kept_files(loss.wal)
                   if not beside_segment(loss.wal, f)]
        for f, ids in sorted(targets, key=lambda t: not set(t[1]) & model.retries.keys()):
            if ids:
                return f, sorted(set(ids) & model.retries.keys() or ids)[0]
        return None

    def export_keeps(self, model, loss):
        """The tenants whose removed records the export keeps: the tail
        tenants, while a put-back over a purge is due."""
        return TAIL_TENANTS if self.pending(model, loss, "put back over a purge") else frozenset()

    def import_again(self, model, loss):
        """The record a child with no writers is to import again, if any:
        one of a tail tenant, removed and purged since, whose partition's
        newest segment (where the import goes, and stays, as nothing rolls
        it before a copy is taken) has no kept file beside it and marks it
        removed by no deletion mark, so that once collected and the
        record purged again, the segment can go back whole with the
        import as the record's only mark."""
        if self.again and self.again[1] not in loss.cuts:
            loss.history.note(f"lost the copy of {segment_name(*self.again[1])}")
            self.again = None
        if self.again or not self.pending(model, loss, "put back over a purge"):
            return None
        return next((rid for rid in self.fresh(model, loss) if rid in model.purged), None)

    @staticmethod
    def fresh(model, loss):
        """The removed records of the tail tenants in the export (by id)
        whose partition's newest segment has no kept file beside it and
        marks them removed by no deletion mark."""
        kept = {f.name.split(".orphans-")[0] for f in kept_files(loss.wal)}
        for rid in sorted(model.export):
            if model.export_tenants[rid] not in TAIL_TENANTS:
                continue
            newest = newest_segment(loss.wal, export_partition(model, rid))
            if newest.name not in kept and not any(
                    e["event_id"] == rid and e["operation"] == "SoftDelete"
                    for _, _, e in frame_spans(newest.read_bytes())):
                yield rid

    def until(self, model, loss):
        """The segment a child that writes for volume is to keep writing
        until the log rolled and collected it, while a put-back over a
        purge is due: the segment held, to go back whole once the record
        is purged again; or, while no record can be imported again, the
        newest segment of a removed tail record's partition, which the
        import must not go to."""
        if not self.pending(model, loss, "put back over a purge"):
            return None
        if self.again:
            return segment_name(*self.again[1])
        if next(self.fresh(model, loss), None):
            return None
        tails = [rid for rid in sorted(model.export) if model.export_tenants[rid] in TAIL_TENANTS]
        return newest_segment(loss.wal, export_partition(model, tails[0])).name if tails else None

    def imported(self, model, loss, rid):
        """After the verify of the child that imported `rid` again: holds a
        copy of the segment the import went to, as the verify left it."""
        partition = export_partition(model, rid)
        for path in sorted(loss.wal.glob(f"{partition}.*.wal"),
                           key=lambda p: segment_number(p.name)[1], reverse=True):
            data = path.read_bytes()
            if any(e["event_id"] == rid and e["operation"] == "Insert" and removal_marked(e)
                   for _, _, e in frame_spans(data)):
                self.again = rid, segment_number(path.name)
                keep_copy(loss, *self.again[1], data)
                loss.history.note(f"holds {path.name}, where {rid} was imported again")
                return

    def missed(self, model, loss):
        """Lets go of the segment held once it was collected and the record
        purged again while it could not go back over that purge (a kept
        file, or a record purged unmarked, beside the import): a child
        imports a record again."""
        if self.again and self.again[0] in model.purged \
                and not (loss.wal / segment_name(*self.again[1])).exists():
            loss.history.note(f"{segment_name(*self.again[1])} cannot go back over a purge")
            self.again = None

    def held(self):
        """The cut whose copy is held for a put-back over a purge."""
        return {self.again[1]} if self.again else set()

    def leave(self):
        """The record not to import again while its segment is held: the
        import would mark it removed in a later segment."""
        return {self.again[0]} if self.again else set()

    @staticmethod
    def beside_first(loss):
        """In round 0, the kept file of the first tail tenant, beside its
        segment, and its first record: damaged, the next open refuses it."""
        f = min(f for f in kept_files(loss.wal) if f.name.startswith(TAIL_TENANT_PREFIX + "0_"))
        assert beside_segment(loss.wal, f), f
        return f, frame_spans(f.read_bytes())[0][2]["event_id"]


# The figures of the power-loss summary the schedule forces by the end of
# round 0 or 1; the others (VOLUME_FIGURES) wait on segments that roll and
# go and on compactions, which the rounds from 2 on bring about within a
# few rounds: a run of VOLUME_ROUNDS rounds or more asserts them too.
FORCED_BY_ROUND = {"log bytes cut": 0, "records left out": 0, "tails put back": 0,
                   "records put back": 0, "kept records offered back or replayed": 1,
                   "of those stored or purged since": 1, "imported synced": 1,
                   "replayed synced": 1, "retries": 1, "retries synced": 1,
                   "kept files damaged": 1, "kept files damaged beside their segment": 1,
                   "refusals met": 1, "refusals met beside their segment": 1,
                   "opens stopped": 1, "opens not stopped": 1,
                   "of the records put back stored or purged since": 1}
VOLUME_FIGURES = ("given up", "whole segments put back", "segments put back lost",
                  "kept files damaged whose segment is gone", "refusals met whose segment is gone",
                  "purged records imported again", "of those purged again since",
                  "put back over a purge")
VOLUME_ROUNDS = 8
VOLUME_WRITES = 250
# The tenants a child's tail writes to (and no writer): their segments roll
# only when every active one does.
TAIL_TENANT_PREFIX = "tail-"
TAIL_TENANTS = frozenset(f"{TAIL_TENANT_PREFIX}{n}" for n in range(3))


def run_round(tool, data, rnd, rng, model, loss, power_loss):
    schedule = loss.schedule
    tail = power_loss and schedule.tail(rnd, model, loss)
    after_tail = power_loss and rnd - 1 in schedule.tails
    options = []
    if tail:
        schedule.tails.add(rnd)
        options += ["--syncs", str(rng.randint(2, 6))]
    if power_loss and (after_tail or rng.random() < 0.5):
        options += ["--bring-back", "2" if after_tail else "1"]
    again = power_loss and not tail and schedule.import_again(model, loss)
    imports = power_loss and model.export.keys() & model.purged.keys() \
        and schedule.pending(model, loss, "purged records imported again")
    if power_loss and (again or imports or rng.random() < 1 / 3):
        options += pick_imports(model, rng, data.parent / "import.jsonl", again or None,
                                schedule.leave())
    kept = kept_files(loss.wal)
    model.kept = kept_ids(kept)
    for f in kept:
        note_frame_links(model, [e for _, _, e in frame_spans(f.read_bytes())])
    if model.kept:
        options += ["--retry-kept", "2" if after_tail else "1"]
    if power_loss:
        options += ["--flush-log", str(loss.flushes / "child")]
    writes = schedule.writes(rnd, model, loss, again) if power_loss and not tail else None
    until = schedule.until(model, loss) if writes == VOLUME_WRITES else None
    if until:
        loss.history.note(f"the child writes until the log collected {until}")
    threads, lines = open_damaged(loss, model, rnd,
                                  lambda: run_child(tool, data, rnd, rng, options, writes, until),
                                  lambda child: any(line[0] == "O" for line in child[1]))
    model.threads[rnd] = threads
    loss.history.child(threads, options, lines)
    # Now and then the power goes only once the next open, which may
    # replay kept records, is part way; never after a tail, which only its
    # own cut (at its last user records, at once) leaves out.
    later = power_loss and not tail \
        and (rnd == 1 or bool(kept_files(loss.wal)) and rng.random() < 1 / 4)
    if power_loss and not later:
        cuts = tail_cuts(loss, lines) if tail else None
        marks_lost(model, cut_segments(loss, lines, rng, [loss.flushes / "child"], cuts))
    new_ids = absorb_child_lines(model, rnd, lines)
    if power_loss:
        target = schedule.give_up(model, loss)
        if target:
            damage_kept(loss, model, rng, target=target)
    dump = None
    if later:
        dump = stopped_open(tool, data, rnd, rng, model, loss, threads, new_ids, lines,
                            1 if rnd == 1 else None)
    if dump is None:
        dump = verify_round(tool, data, rnd, rng, model, loss, threads, new_ids)
    if power_loss and rnd == 1:
        # An open that ends before the step it was to stop at is the verify.
        dump = stopped_open(tool, data, rnd, rng, model, loss, threads, [], [], 10**9)
    if again:
        schedule.imported(model, loss, again)
    if power_loss:
        # Round 0 puts back the tail of one tenant: the next child's open
        # replays the records left out after it, which were never shown.
        # Later rounds put back what the schedule still waits for.
        due = schedule.pending(model, loss, "put back over a purge")
        wants = ("tail-2_user",) if rnd == 0 else ("over a purge",) * due + ("whole",) * (
            schedule.pending(model, loss, "whole segments put back")
            or schedule.pending(model, loss, "segments put back lost"))
        kind, purged = put_back(loss, model, rng, rnd, rng.random() < 1 / 3, wants,
                                schedule.held())
        loss.put_back = kind is not None
        # The schedule's put-back over a purge: a verify opens at once, and
        # must find the record still purged.
        checked = due and purged
        if checked:
            schedule.again = None
        elif due:
            schedule.missed(model, loss)
        lose = kind == "whole" and not checked \
            and schedule.pending(model, loss, "segments put back lost")
        if loss.put_back and rnd != 0 and not checked and (lose or rng.random() < 0.5):
            # The open that replays what came back is stopped part way, and
            # the power goes.
            if stopped_open(tool, data, rnd, rng, model, loss, threads, [], [],
                            1 if lose else None, lose or None) is not None:
                loss.put_back = False
        if loss.put_back and rnd != 0 and (checked or rng.random() < 0.5):
            # Now a verify's open replays what came back: it must log the
            # records again, or the next open loses those it showed.
            dump = verify_round(tool, data, rnd, rng, model, loss, threads, [])
            loss.put_back = False
        schedule.give_up(model, loss)
        if rnd == 0:
            damage_kept(loss, model, rng, target=schedule.beside_first(loss))
        elif rng.random() < 1 / 4 or retried_beside(loss, model, schedule.spare):
            damage_kept(loss, model, rng, schedule.spare)
    return dump


def stopped_open(tool, data, rnd, rng, model, loss, threads, new_ids, lines, kill_at=None,
                 lose=None):
    """A verify whose open kills itself at a random write or flush (or the
    `kill_at`th), then a power loss that keeps of each file what a sync, a
    clean close or that open flushed (and what the child's `lines` say;
    `lose`: it takes the whole segments put back that were not). An open
    that replays kept records logs them again: that must never outlive, in
    the log, the records they link to (an import, or bytes put back).
    Returns the verify's dump when its open ended before the step picked
    (it was then checked as any)."""
    log = loss.flushes / "stopped"
    kill_at = kill_at or rng.randint(1, 10)
    dump = verify_round(tool, data, rnd, rng, model, loss, threads, new_ids,
                        ["--kill-at", str(kill_at), "--flush-log", str(log)])
    if dump is not None:
        loss.history.note(f"an open to stop at step {kill_at} ended first")
        loss.figures["opens not stopped"] += 1
        return dump
    loss.history.note(f"an open stopped at step {kill_at}, then the power lost")
    loss.figures["opens stopped"] += 1
    marks_lost(model, cut_segments(loss, lines, rng,
                                   [loss.flushes / "child", log] if lines else [log], lose=lose))
    return None


def marks_lost(model, ids):
    """Deletion marks put back that a power loss took before any open
    completed: their records are live again, as before."""
    for rid in ids:
        del model.named[rid], model.seen_deleted[rid]


def verify_round(tool, data, rnd, rng, model, loss, threads, new_ids, options=()):
    """Runs a verify and checks what it found; None when its open was
    stopped part way (options: --kill-at)."""
    gets, searches = pick_queries(model, rnd, new_ids, rng)
    dump = open_damaged(loss, model, rnd,
                        lambda: run_verify(tool, data, rnd, gets,
                                           [(t, v) for t, v, _ in searches], model.present,
                                           options),
                        lambda dump: dump is not None)
    if dump is None:
        return None
    loss.after_verify()
    model.figures["left out"] += dump.open["orphans"]
    loss.history.note(f"verify: {len(dump.records)} records, {dump.open['orphans']} left out, "
                      f"{dump.open['recovered']} replayed, {dump.open['tail_cuts']} tails cut")

    export_removed(model, rng, dump,
                   loss.schedule.export_keeps(model, loss) if loss.power_loss else frozenset())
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
    """What a failure needs to be traced: a copy of the data directory
    before each of the last two rounds, with the lines their children
    printed, and a log of every round's steps (the child's options and its
    end, the cuts, the bytes put back, the damage, the refusals, the opens
    stopped, the verifies)."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()
        self.steps = folder / "steps.log"
        self.rnd = None

    def before_round(self, rnd, data):
        old = self.folder / f"round-{rnd - 2}"
        if old.exists():
            shutil.rmtree(old)
        (self.folder / f"round-{rnd}").mkdir()
        if data.exists():
            shutil.copytree(data, self.folder / f"round-{rnd}" / "data")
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

    def where(self, rnd):
        return (f"the data directory before round {rnd} and the lines of its child: "
                f"{self.folder / f'round-{rnd}'} (round {rnd - 1}: {self.folder / f'round-{rnd - 1}'}); "
                f"every round's steps: {self.steps}")


def run_rounds(tool, data, rounds, rng, power_loss):
    if rounds == 0:
        pytest.skip("no rounds asked for")
    model = Model()
    loss = PowerLoss(data, power_loss, History(data.parent / "history"))
    loss.flushes.mkdir()
    for rnd in range(rounds):
        loss.history.before_round(rnd, data)
        try:
            dump = run_round(tool, data, rnd, rng, model, loss, power_loss)
        except Exception:
            print(f"failed in round {rnd} (0-based); {loss.history.where(rnd)}")
            raise
    print(summary(model, rounds, dump.open["l1"]))
    assert any(w.synced for w in model.accepted.values()) and model.removed_synced
    return model, loss


def test_sigkill_rounds_lose_no_synced_write(crash_tool, tmp_path):
    rng = random.Random(int(os.environ.get("VEXL_ENGINE_CRASH_SEED", "7")))
    model, _ = run_rounds(crash_tool, tmp_path / "data", ROUNDS, rng, power_loss=False)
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


def test_power_loss_rounds_lose_no_synced_write(crash_tool, tmp_path, capsys):
    rng = random.Random(int(os.environ.get("VEXL_ENGINE_CRASH_SEED", "7")))
    model, loss = run_rounds(crash_tool, tmp_path / "data", POWER_LOSS_ROUNDS, rng,
                             power_loss=True)
    g = power_loss_figures(model, loss)
    print(f"power loss: {g['log bytes cut']} log bytes cut, {g['records left out']} log records "
          f"left out at the verifies' opens (counted at each); "
          f"{g['kept records offered back or replayed']} kept records offered back or replayed, "
          f"{g['of those stored or purged since']} of them stored or purged since, "
          f"{g['given up']} never since, given up with a damaged kept file's remainder; "
          f"{g['tails put back']} segment tails and {g['whole segments put back']} whole segments "
          f"put back ({g['put back over a purge']} times over a purge that only a removed "
          f"record's insert marks), {g['records put back']} records in them, "
          f"{g['of the records put back stored or purged since']} of those stored or purged "
          f"since; {g['kept files damaged']} kept files damaged "
          f"({g['kept files damaged beside their segment']} beside their segment), "
          f"{g['refusals met']} refusals met ({g['refusals met beside their segment']} beside "
          f"their segment); counted synced once back: {g['imported synced']} imported, "
          f"{g['replayed synced']} replayed; {g['retries']} left-out records written again with "
          f"their key, {g['retries synced']} of the retries synced; "
          f"{g['purged records imported again']} purged records imported again, "
          f"{g['of those purged again since']} of them purged again since; "
          f"{g['opens stopped']} opens stopped part way, then the power lost "
          f"({g['opens not stopped']} more ended first), {g['segments put back lost']} segments "
          f"put back lost with it")
    rounds = POWER_LOSS_ROUNDS
    due = [f for f, by in FORCED_BY_ROUND.items() if by < rounds]
    if rounds >= VOLUME_ROUNDS:
        due += VOLUME_FIGURES
    assert [f for f in due if g[f] == 0] == [], f"events the schedule forces did not happen: {g}"
    # Said past the capture, so that a quiet test run shows it too.
    with capsys.disabled():
        print(f"\n{rounds} power-loss rounds met all {len(due)} events they force: "
              + ", ".join(f"{f} {g[f]}" for f in due))
