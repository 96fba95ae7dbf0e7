"""VexlStore: constructor, write, get, query, counters, drain and sync."""
import errno
import http.server
import json
import math
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

from conftest import child_env, open_in_child

RECORD_KEYS = [
    "event_id", "tenant_id", "run_id", "scope", "mem_type", "pack_id", "payload", "tags",
    "actor", "caused_by", "risk_score", "importance", "deleted_at", "ts",
]
COUNTERS = [
    "writes_accepted", "writes_rejected_budget", "writes_rejected_idempotency",
    "writes_rejected_other", "txns_committed", "txns_aborted", "reads_get", "reads_scan",
    "rotations_total", "rotations_threshold", "rotations_pressure", "sstable_flushes",
    "wal_appends", "wal_recovery_records", "causal_traces", "hlc_persists",
]
DERIVED = [
    "record_count", "sstable_count", "sstable_record_count", "total_records", "partition_count",
    "vector_index_strategy", "embedder_model_id", "has_policy", "tenant_policy_count",
]
# The store's own, after the keys every store reports: the log's failed
# flushes, the compactions that could not run, then what the open did to
# the log (cut tails, records left out).
LOG_KEYS = ["wal_flush_failures", "compaction_failures", "wal_tail_cuts", "wal_tail_cut_bytes",
            "wal_recovery_orphans"]


def run_child(code: str, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=child_env(), text=True, **kwargs
    )


# ---- constructor -------------------------------------------------------------


@pytest.mark.parametrize("value", ["None", "EIGEN", "Eigen", "local", ""])
def test_unknown_embedding_backend_touches_nothing(vexl, tmp_path, value):
    data = tmp_path / "data"
    with pytest.raises(ValueError) as e:
        vexl.VexlStore(str(data), embedding=value)
    assert str(e.value) == f'unknown embedding backend: "{value}" (expected "eigen" or "none")'
    assert not data.exists()


@pytest.mark.parametrize("hnsw", [None, 1, "yes"])
def test_hnsw_flag_must_be_a_bool(vexl, tmp_path, hnsw):
    with pytest.raises(TypeError, match="^argument 'hnsw': "):
        vexl.VexlStore(str(tmp_path / "d"), hnsw=hnsw, embedding="none")


def test_identity_of_a_new_store(vexl, tmp_path):
    flat = vexl.VexlStore(str(tmp_path / "a"), embedding="none")
    assert repr(flat) == "<VexlStore mem=0 sstables=0 total=0 partitions=0>"
    assert flat.vector_index_strategy() == "brute_force"
    assert flat.embedder_model_id() == "noop"
    graph = vexl.VexlStore(str(tmp_path / "b"), hnsw=True, embedding="none")
    assert graph.vector_index_strategy() == "hnsw"


def test_default_embedder_is_the_local_model(vexl, tmp_path):
    s = vexl.VexlStore(str(tmp_path / "d"))
    assert s.embedder_model_id() == "eigen:sentence-transformers/all-MiniLM-L6-v2"


@pytest.fixture
def no_model(monkeypatch, tmp_path):
    """An empty home and a model hub that refuses connections."""
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    (tmp_path / "home").mkdir()


def test_required_embedder_that_cannot_load_releases_the_directory(vexl, tmp_path, no_model):
    data = str(tmp_path / "data")
    with pytest.raises(RuntimeError) as e:
        vexl.VexlStore(data, embedding="eigen")
    assert str(e.value).startswith("Eigen embedder init failed: failed to load model: ")
    assert not isinstance(e.value, vexl.VexlError)
    s = vexl.VexlStore(data, embedding="none")  # the lock was released
    assert s.embedder_model_id() == "noop"


def test_tried_embedder_that_cannot_load_leaves_one_notice(vexl, tmp_path, no_model, capsys):
    s = vexl.VexlStore(str(tmp_path / "data"))
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1
    assert err[0].startswith("[vexl] embedder unavailable (failed to load model: ")
    assert err[0].endswith(
        "); recall falls back to tag+recency+causal scoring. Set VEXL_EMBEDDING=eigen to "
        "require it, or VEXL_EMBEDDING=none to silence this notice."
    )
    assert s.embedder_model_id() == "noop"
    assert s.get(s.write(tenant_id="acme", payload='{"text": "still works"}'))


def test_directory_held_by_another_process(vexl, tmp_path):
    data = str(tmp_path / "data")
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, vexl_store
            s = vexl_store.VexlStore({data!r}, embedding="none")
            print("open", flush=True)
            sys.stdin.read()
        """)],
        env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline().strip() == "open"
        with pytest.raises(RuntimeError) as e:
            vexl.VexlStore(data, embedding="none")
        text = str(e.value)
        assert text.startswith("Failed to open VExl: Data directory ")
        assert f"pid={child.pid}" in text
        assert not isinstance(e.value, vexl.VexlError)
    finally:
        child.stdin.close()
        child.wait(timeout=120)
    vexl.VexlStore(data, embedding="none")  # released with its holder


def close_with_one_record(vexl, data):
    s = vexl.VexlStore(str(data), embedding="none")
    s.write(tenant_id="acme", payload="{}")
    s.drain()
    s.sync()
    del s


# Each file the open reads, replaced by a FIFO (which blocks a plain open
# until a writer comes): the open fails at once, naming it, or, for the
# checkpoint, which the open may do without, goes on without it.
@pytest.mark.parametrize("name,refused", [
    ("hlc.json", True), ("LOCK", True), ("sstables/manifest.json", True),
    ("wal/acme_user.000000.wal", True), ("checkpoint.json", False)])
def test_a_data_file_that_is_not_a_regular_file_is_refused(vexl, tmp_path, name, refused):
    data = tmp_path / "data"
    close_with_one_record(vexl, data)
    target = data / name
    if target.exists():
        target.unlink()
    os.mkfifo(target)
    said = open_in_child(data)
    if refused:
        assert f"not a regular file: {target}" in said, said
    else:
        assert said == "opened\n"


# A file the store writes in place, replaced by a link to a file that is not
# the store's: nothing is written, truncated or narrowed through the link.
# Each refuses the open, naming the link.
@pytest.mark.parametrize("name,why", [
    ("LOCK", "open {target}: " + os.strerror(errno.ELOOP)),
    ("wal/acme_workspace.*.wal", "open {target}: " + os.strerror(errno.ELOOP)),
    ("wal/sync.mark", "the sync mark {target} is damaged (a symbolic link)")])
def test_a_data_file_replaced_by_a_link_is_never_written_through(vexl, tmp_path, name, why):
    data = tmp_path / "data"
    close_with_one_record(vexl, data)
    [target] = data.glob(name)
    victim = tmp_path / "victim.txt"
    precious = "not the store's\n" * 10
    victim.write_text(precious)
    victim.chmod(0o644)
    target.unlink()
    target.symlink_to(victim)
    with pytest.raises(RuntimeError) as e:
        vexl.VexlStore(str(data), embedding="none")
    assert why.format(target=target) in str(e.value)
    assert victim.read_text() == precious
    assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    assert target.is_symlink()


# Only a data file's own name must not be a link: the data directory itself
# may be reached through one, and its files are still narrowed to the owner.
def test_a_data_directory_reached_through_a_link_opens(vexl, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    alias = tmp_path / "alias"
    alias.symlink_to(real, target_is_directory=True)
    s = vexl.VexlStore(str(alias), embedding="none")
    eid = s.write(tenant_id="acme", payload='{"a": 1}')
    s.sync()
    del s
    s = vexl.VexlStore(str(alias), embedding="none")
    assert s.get(eid)["payload"] == '{"a":1}'
    del s
    files = [real / "LOCK", *(real / "wal").glob("acme_*.wal")]
    assert len(files) >= 2
    assert {stat.S_IMODE(f.stat().st_mode) for f in files} == {0o600}


# ---- write -------------------------------------------------------------------


def test_write_with_only_a_tenant_stores_the_defaults(store):
    before = time.time_ns() // 1_000_000
    rec = store.get(store.write(tenant_id="acme"))
    after = time.time_ns() // 1_000_000
    assert list(rec) == RECORD_KEYS
    assert rec["tenant_id"] == "acme"
    assert (rec["scope"], rec["mem_type"], rec["payload"]) == ("workspace", "session", "{}")
    assert (rec["actor"], rec["tags"], rec["caused_by"]) == ("system", [], [])
    assert (rec["run_id"], rec["pack_id"], rec["risk_score"], rec["deleted_at"]) == (None,) * 4
    assert rec["importance"] == 0.5
    assert before <= rec["ts"] <= after  # the stamp is the wall clock's, in ms


def test_write_round_trips_every_argument(store):
    cause = store.write(tenant_id="acme")
    eid = store.write(
        "run-1", "acme", "long_term", "org", '{"b": [1, 2.5], "a": "x"}', ["t1", "t1", "t2"],
        [cause, "not an id", cause.upper()], None, "agent", "pack-9", 0.25, 0.9,
    )
    assert uuid.UUID(eid).version == 7 and eid == eid.lower()
    rec = store.get(eid)
    assert rec["run_id"] == "run-1" and rec["pack_id"] == "pack-9"
    assert (rec["scope"], rec["mem_type"], rec["actor"]) == ("org", "long_term", "agent")
    assert rec["payload"] == '{"a":"x","b":[1,2.5]}'
    assert rec["tags"] == ["t1", "t1", "t2"]
    assert rec["caused_by"] == [cause, cause]  # the malformed text is dropped
    assert rec["risk_score"] == 0.25 and rec["importance"] == 0.9


@pytest.mark.parametrize("payload", ["[1, 2]", "42", '"text"', "null", "true"])
def test_write_takes_any_json_payload(store, payload):
    rec = store.get(store.write(tenant_id="acme", payload=payload))
    assert json.loads(rec["payload"]) == json.loads(payload)


WRITE_ERRORS = [
    # (arguments, exception, exact message or prefix ending in "...")
    (dict(scope="Workspace"), ValueError, "tenant_id is required"),
    (dict(tenant_id="a", scope="Workspace", payload="{"), ValueError, "Invalid scope: Workspace"),
    (dict(tenant_id="a", scope="user "), ValueError, "Invalid scope: user "),
    (dict(tenant_id="a", mem_type="long-term"), ValueError, "Invalid mem_type: long-term"),
    (dict(tenant_id="a", payload="{"), ValueError, "Invalid JSON payload: ..."),
    (dict(tenant_id="a", payload='{"a":1} x'), ValueError, "Invalid JSON payload: ..."),
    (dict(tenant_id="a", risk_score=math.nan), ValueError, "risk_score must be finite"),
    (dict(tenant_id="a", risk_score=-math.inf), ValueError, "risk_score must be finite"),
    (dict(tenant_id="a", importance_hint=math.inf), ValueError, "importance_hint must be finite"),
    (dict(tenant_id="a", tags="abc"), TypeError, "argument 'tags': ..."),
    (dict(tenant_id="a", tags=["x", 1]), TypeError, "argument 'tags': ..."),
    (dict(tenant_id=5), TypeError, "argument 'tenant_id': ..."),
    (dict(tenant_id="a", risk_score="high"), TypeError, "argument 'risk_score': ..."),
    (dict(tenant_id="a", colour="red"), TypeError, "write() got an unexpected keyword argument 'colour'"),
]


@pytest.mark.parametrize("kwargs, exc, message", WRITE_ERRORS)
def test_write_argument_errors_touch_nothing(store, kwargs, exc, message):
    with pytest.raises(exc) as e:
        store.write(**kwargs)
    if message.endswith("..."):
        assert str(e.value).startswith(message[:-3])
    else:
        assert str(e.value) == message
    assert store.stats()["wal_appends"] == 0 and store.stats()["reads_get"] == 0


# The payload is parsed after the interpreter lock is released, unless a
# check that follows it is to fail: its error still comes first.
ERROR_PRECEDENCE = [
    (dict(tenant_id="a", payload="{", risk_score=math.nan), ValueError, "Invalid JSON payload: "),
    (dict(tenant_id="a", payload="{", importance_hint=math.inf), ValueError,
     "Invalid JSON payload: "),
    (dict(tenant_id="a b", payload="{"), ValueError, "Invalid JSON payload: "),
    (dict(tenant_id="a b", payload="{}", risk_score=math.nan), ValueError,
     "risk_score must be finite"),
    (dict(tenant_id="a b", payload="{}"), "InvalidTenantIdError", ""),
]


@pytest.mark.parametrize("kwargs, exc, prefix", ERROR_PRECEDENCE)
def test_write_argument_errors_keep_their_order(vexl, store, kwargs, exc, prefix):
    if isinstance(exc, str):
        exc = getattr(vexl, exc)
    with pytest.raises(exc) as e:
        store.write(**kwargs)
    assert type(e.value) is exc
    assert str(e.value).startswith(prefix)
    assert store.stats()["wal_appends"] == 0


def test_type_error_keeps_the_interpreters_error_as_cause(store):
    with pytest.raises(TypeError) as e:
        store.write(tenant_id="a", risk_score="high")
    assert isinstance(e.value.__cause__, TypeError)


@pytest.mark.parametrize(
    "tenant, refusal",
    [("", "tenant ID must not be empty"), ("a b", None), ("x" * 129, None)],
)
def test_refused_tenant_ids_map_to_invalid_tenant_id_error(vexl, store, tenant, refusal):
    with pytest.raises(vexl.InvalidTenantIdError) as e:
        store.write(tenant_id=tenant)
    assert str(e.value).startswith("tenant_id: Invalid tenant ID: ")
    if refusal:
        assert str(e.value) == "tenant_id: Invalid tenant ID: " + refusal
    assert e.value.args == (str(e.value),)


def test_engine_errors_map_to_their_classes(vexl, store):
    with pytest.raises(vexl.InputValidationError) as e:
        store.write(tenant_id="a", tags=["t"] * 101)
    assert str(e.value) == "write_auto: Input validation failed: tag count 101 exceeds limit of 100"
    missing = str(uuid.uuid4())
    with pytest.raises(vexl.EventNotFoundError) as e:
        store.write(tenant_id="a", caused_by=[missing])
    assert str(e.value) == f"write_auto: Event {missing} not found"
    store.write(tenant_id="a", idempotency_key="k")
    with pytest.raises(vexl.IdempotencyConflictError):
        store.write(tenant_id="a", idempotency_key="k")
    store.write(tenant_id="b", idempotency_key="k")  # keys are per tenant
    assert store.stats()["writes_rejected_idempotency"] == 1


def _levels_holding(data, event_id):
    """The table levels whose catalogue lists the record (empty: in memory only)."""
    path = data / "sstables" / "manifest.json"
    if not path.exists():
        return []
    doc = json.loads(path.read_text())
    return [level for level in ("l0", "l1")
            if any(event_id in t["summary"]["event_ids"] for t in doc[level])]


def _compact(store, event_id):
    store.drain()
    for i in range(4):  # four more level-0 tables start a compaction
        store.write(tenant_id="ta", payload=json.dumps({"n": i}))
        store.drain()


def _drain(store, event_id):
    store.drain()


def _delete(store, event_id):
    store.soft_delete(event_id)

# Where the record holding the key lives when the retry comes: the steps
# taken after its write, whether the store is reopened after them, and the
# table levels whose catalogue lists the record then.
IDEMPOTENCY_HOLDERS = [
    ("memtable", [], False, []),
    ("replayed from the log", [], True, []),
    ("level-0 table", [_drain], False, ["l0"]),
    ("level-0 table after a reopen", [_drain], True, ["l0"]),
    ("level-1 table after a compaction", [_compact], False, ["l1"]),
    ("soft-deleted in memory", [_delete], False, []),
    ("soft-deleted in a table", [_delete, _drain], False, ["l0"]),
]


@pytest.mark.parametrize("steps, reopen, levels", [c[1:] for c in IDEMPOTENCY_HOLDERS],
                         ids=[c[0] for c in IDEMPOTENCY_HOLDERS])
def test_idempotency_conflict_names_the_stored_record_wherever_it_lives(
        vexl, tmp_path, steps, reopen, levels):
    data = tmp_path / "data"
    s = vexl.VexlStore(str(data), embedding="none")
    first = s.write(tenant_id="ta", payload="{}", idempotency_key="k")
    for step in steps:
        step(s, first)
    if reopen:
        s.sync()
        del s
        s = vexl.VexlStore(str(data), embedding="none")
    assert _levels_holding(data, first) == levels
    with pytest.raises(vexl.IdempotencyConflictError) as e:
        s.write(tenant_id="ta", payload="{}", idempotency_key="k")
    assert str(e.value) == ("write_auto: Idempotency conflict: event with key 'k' already exists "
                            f"(eid: Some(EventId({first})))")


def test_too_deep_payload_is_refused_and_the_store_reopens(vexl, tmp_path):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, embedding="none")
    deep = "[" * 126 + "]" * 126  # reads alone, but not inside a record
    with pytest.raises(vexl.InputValidationError):
        s.write(tenant_id="a", payload=deep)
    kept = s.write(tenant_id="a", payload="[" * 125 + "]" * 125)
    s.sync()
    del s
    again = vexl.VexlStore(data, embedding="none")
    assert again.get(kept)["payload"] == "[" * 125 + "]" * 125


# ---- get and get_scoped --------------------------------------------------------


def test_get_accepts_every_id_form(store):
    eid = store.write(tenant_id="acme")
    for form in [eid, eid.upper(), eid.replace("-", ""), "{" + eid + "}", "urn:uuid:" + eid]:
        assert store.get(form)["event_id"] == eid
    assert store.get(str(uuid.uuid4())) is None


@pytest.mark.parametrize("bad", ["", "xyz", "0" * 31, "g" * 32])
def test_get_refuses_malformed_ids(store, bad):
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        store.get(bad)
    with pytest.raises(ValueError, match="^Invalid event_id: "):
        store.get_scoped(bad, "")  # the id is checked before the tenant


def test_get_scoped_answers_as_if_the_id_did_not_exist(vexl, store):
    eid = store.write(tenant_id="acme")
    assert store.get_scoped(eid, "acme")["event_id"] == eid
    assert store.get_scoped(eid, "other") is None
    assert store.get_scoped(eid, "ACME") is None
    with pytest.raises(vexl.InvalidTenantIdError):
        store.get_scoped(eid, "")


def test_each_read_that_reaches_the_engine_counts_once(store):
    eid = store.write(tenant_id="acme")
    before = store.stats()["reads_get"]
    store.get(eid)
    store.get(str(uuid.uuid4()))
    store.get_scoped(eid, "other")
    with pytest.raises(ValueError):
        store.get("bad")
    assert store.stats()["reads_get"] == before + 3


# ---- query ---------------------------------------------------------------------


def test_query_lists_newest_first_with_limit_and_scope(store):
    ids = [store.write(tenant_id="acme", scope="user" if i % 2 else "org") for i in range(7)]
    store.write(tenant_id="other")
    got = store.query("acme")
    assert [r["event_id"] for r in got] == ids[::-1]
    assert [r["event_id"] for r in store.query("acme", limit=3)] == ids[::-1][:3]
    assert [r["event_id"] for r in store.query("acme", "user")] == ids[1::2][::-1]
    assert store.query("acme", limit=0) == []
    assert store.query("nobody") == []
    assert all(list(r) == RECORD_KEYS for r in got)


def test_query_window_is_inclusive_on_write_milliseconds(store):
    ids = [store.write(tenant_id="acme") for _ in range(3)]
    ts = [store.get(i)["ts"] for i in ids]
    same_ms = [i for i, t in zip(ids, ts) if t == ts[1]]
    got = store.query("acme", start_ms=ts[1], end_ms=ts[1])
    assert sorted(r["event_id"] for r in got) == sorted(same_ms)
    assert len(store.query("acme", start_ms=ts[0], end_ms=ts[2])) == 3
    assert store.query("acme", start_ms=None, end_ms=None) == store.query("acme")


def test_query_windows_past_48_bit_milliseconds_mean_what_they_say(store):
    # Times are kept in 48 bits of milliseconds; a wider bound once wrapped
    # for records still in memory, while tables compared it correctly.
    eid = store.write(tenant_id="acme")
    ts = store.get(eid)["ts"]
    top = 2**48
    windows = [(0, top - 1), (0, top), (0, 2**63), (0, 2**64 - 1), (ts, 2**64 - 1),
               (top, 2**64 - 1), (top + ts, top + ts), (top + ts + 1, 2**49)]
    for where in ("memtable", "table"):
        for lo, hi in windows:
            got = [r["event_id"] for r in store.query("acme", start_ms=lo, end_ms=hi)]
            assert got == ([eid] if lo <= ts <= hi else []), (where, lo, hi)
        store.drain()


QUERY_ERRORS = [
    (dict(limit=None), TypeError, "argument 'limit': ..."),
    (dict(limit="5"), TypeError, "argument 'limit': ..."),
    (dict(limit=-1), OverflowError, "..."),
    (dict(start_ms=5, end_ms=4), ValueError, "start_ms must be <= end_ms"),
    (dict(start_ms=5), ValueError, "start_ms and end_ms must be provided together"),
    (dict(end_ms=5), ValueError, "start_ms and end_ms must be provided together"),
    (dict(scope="Workspace", start_ms=1), ValueError, "Invalid scope: Workspace"),
]


@pytest.mark.parametrize("kwargs, exc, message", QUERY_ERRORS)
def test_query_argument_errors(store, kwargs, exc, message):
    with pytest.raises(exc) as e:
        store.query("", **kwargs)
    if message.endswith("..."):
        assert str(e.value).startswith(message[:-3])
    else:
        assert str(e.value) == message


def test_query_checks_the_tenant_after_the_window(vexl, store):
    with pytest.raises(vexl.InvalidTenantIdError, match="^tenant_id: "):
        store.query("a b", start_ms=1, end_ms=2)


# ---- counters ------------------------------------------------------------------


def test_stats_keys_and_lifecycle(store):
    s = store.stats()
    assert list(s) == COUNTERS + DERIVED + LOG_KEYS
    assert all(s[k] == 0 for k in COUNTERS + DERIVED[:5] + ["tenant_policy_count"] + LOG_KEYS)
    assert (s["vector_index_strategy"], s["embedder_model_id"], s["has_policy"]) == (
        "brute_force", "noop", False)
    store.write(tenant_id="acme")
    s = store.stats()
    for key in ["writes_accepted", "txns_committed", "wal_appends", "record_count",
                "total_records", "partition_count"]:
        assert s[key] == 1, key
    assert store.drain() == 1
    s = store.stats()
    assert (s["record_count"], s["sstable_count"], s["sstable_record_count"]) == (0, 1, 1)
    assert (s["total_records"], s["sstable_flushes"]) == (1, 1)
    assert (store.record_count(), store.sstable_count(), store.total_records()) == (0, 1, 1)
    assert store.partition_count() == 1
    assert (s["txns_aborted"], s["hlc_persists"]) == (0, 0)


# ---- drain and sync --------------------------------------------------------------


def read_checkpoint(data):
    with open(os.path.join(data, "checkpoint.json")) as f:
        return json.load(f)


def test_drain_of_an_empty_store(vexl, tmp_path):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, embedding="none")
    assert s.drain() == 0
    cp = read_checkpoint(data)
    assert list(cp) == [
        "checkpoint_id", "sstable_seq", "hnsw_saved", "dag_saved", "embedding_cache_saved",
        "hwm_wall_ms", "hwm_logical", "frozen_flushed", "dag_node_count", "hnsw_entry_count",
        "embedding_cache_size",
    ]
    assert cp == dict(checkpoint_id=1, sstable_seq=0, hnsw_saved=False, dag_saved=True,
                      embedding_cache_saved=True, hwm_wall_ms=0, hwm_logical=0, frozen_flushed=0,
                      dag_node_count=0, hnsw_entry_count=0, embedding_cache_size=0)
    assert os.path.exists(os.path.join(data, "dag.snap"))
    assert not os.path.exists(os.path.join(data, "hnsw.snap"))
    assert not os.path.exists(os.path.join(data, "embedding.cache"))
    s.drain()
    assert read_checkpoint(data)["checkpoint_id"] == 2
    with open(os.path.join(data, "checkpoint.json"), "w") as f:
        f.write("not json")
    s.drain()
    assert read_checkpoint(data)["checkpoint_id"] == 1
    # Each drain takes a table sequence number: 0, 1, 2 were taken.
    assert read_checkpoint(data)["sstable_seq"] == 1


def test_drain_with_hnsw_saves_its_entries(vexl, tmp_path):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, hnsw=True)  # the real embedder fills the vectors
    for text in ["the deploy failed", "rolled back the release", "tests are green"]:
        s.write(tenant_id="acme", payload=json.dumps({"text": text}))
    s.drain()
    cp = read_checkpoint(data)
    assert cp["hnsw_saved"] and cp["hnsw_entry_count"] == 3
    assert cp["embedding_cache_saved"] and cp["embedding_cache_size"] == 3
    assert cp["dag_node_count"] == 3 and cp["frozen_flushed"] + 1 >= 1


DRAIN_CHILD = """
    import json, sys, vexl_store
    s = vexl_store.VexlStore(sys.argv[1], embedding="none")
    first = s.write(tenant_id="acme", payload='{"n": 0}')
    ids = [first] + [s.write(tenant_id="acme", payload=json.dumps({"n": i}), caused_by=[first])
                     for i in range(1, 50)]
    getattr(s, sys.argv[2])()
    print(json.dumps(ids), flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("barrier", ["sync", "drain"])
def test_acknowledged_writes_survive_sigkill(vexl, tmp_path, barrier):
    data = str(tmp_path / "data")
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(DRAIN_CHILD), data, barrier],
        env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    ids = json.loads(child.stdout.readline())
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=120)
    s = vexl.VexlStore(data, embedding="none")
    for n, eid in enumerate(ids):
        assert json.loads(s.get(eid)["payload"]) == {"n": n}
    assert [r["event_id"] for r in s.query("acme", limit=1000)] == ids[::-1]
    if barrier == "drain":
        assert s.stats()["wal_recovery_records"] == 0  # the tables cover the log
        assert s.sstable_count() >= 1


def test_sync_changes_no_table_and_no_checkpoint(vexl, tmp_path):
    data = str(tmp_path / "data")
    s = vexl.VexlStore(data, embedding="none")
    assert s.sync() is None
    s.write(tenant_id="acme")
    s.sync()
    assert (s.sstable_count(), s.record_count()) == (0, 1)
    assert not os.path.exists(os.path.join(data, "checkpoint.json"))


# ---- threads ----------------------------------------------------------------------


def test_sixteen_threads_write_and_read_one_store(store):
    written = [[] for _ in range(16)]
    errors = []

    def work(t):
        try:
            for i in range(150):
                eid = store.write(tenant_id=f"t{t % 4}", payload=json.dumps({"t": t, "i": i}))
                written[t].append(eid)
                assert store.get(eid) is not None
                store.query(f"t{t % 4}", limit=5)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(16)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    listed = set()
    for tenant in range(4):
        rows = store.query(f"t{tenant}", limit=100_000)
        assert len(rows) == len({r["event_id"] for r in rows})
        listed |= {r["event_id"] for r in rows}
    assert listed == {e for ids in written for e in ids}


def test_threads_returning_from_calls_go_on_while_the_last_one_back_waits_in_python(store):
    """Threads coming back from calls may wait for the thread that took the
    interpreter lock back last to call in again. Here such threads, having
    called in many times in a row, go on to wait in Python code (or end)
    while the others are still inside syncs: they let the lock go where the
    module cannot see it, and the others come back to find it gone. They
    must take the lock anyway, not wait for a call that never comes."""
    first = store.write(tenant_id="t", payload="{}")
    written = []

    def writer(t, r):
        for i in range(10):
            written.append(store.write(tenant_id=f"w{t}", payload=json.dumps({"r": r, "i": i})))
            store.sync()

    def caller(finished):
        for _ in range(500):
            store.get(first)
        finished.wait()

    for r in range(10):
        finished = threading.Event()
        writers = [threading.Thread(target=writer, args=(t, r), daemon=True) for t in range(6)]
        callers = [threading.Thread(target=caller, args=(finished,), daemon=True) for _ in range(2)]
        for th in writers + callers:
            th.start()
        try:
            for th in writers:
                th.join(120)
            assert not any(th.is_alive() for th in writers), f"round {r}: writers stuck"
        finally:
            finished.set()
            for th in callers:
                th.join(120)
    assert len(written) == 600
    assert all(store.get(e) is not None for e in written)


CROWD_ON_ONE_CPU = """
    import json, os, sys, threading, vexl_store
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
    s = vexl_store.VexlStore(sys.argv[1], embedding="none")
    first = s.write(tenant_id="t", payload="{}")
    written, idle = [], threading.Event()

    def writer(t):
        for i in range(200):
            payload = json.dumps({"text": "step %d of agent %d" % (i, t), "k": list(range(50))})
            written.append(s.write(tenant_id=f"w{t}", payload=payload))
            s.get(first)

    def goes_idle():
        # Calls in, then waits in Python: it lets the lock go where the module cannot see it,
        # and no one may wait for its next call for good.
        for _ in range(50):
            s.get(first)
        idle.wait()

    idlers = [threading.Thread(target=goes_idle, daemon=True) for _ in range(2)]
    writers = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
    for th in idlers + writers:
        th.start()
    for th in writers:
        th.join()
    idle.set()
    s.sync()
    print(json.dumps(written))
"""


def test_a_crowd_of_threads_on_one_cpu_all_get_through(vexl, tmp_path):
    """Ten threads share one CPU, where no wait spins: eight writers and two
    that call in and then wait in Python. Every writer finishes and every
    write is there; no clock is read."""
    data = tmp_path / "data"
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(CROWD_ON_ONE_CPU), str(data)],
                       env=child_env(), text=True, capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    written = json.loads(r.stdout.strip().splitlines()[-1])
    assert len(written) == 1600 and len(set(written)) == 1600
    s = vexl.VexlStore(str(data), embedding="none")
    assert [e for e in written if s.get(e) is None] == []


def test_other_threads_run_during_an_engine_call(vexl, tmp_path, monkeypatch):
    """The open waits inside the module for the model hub, and the hub is a
    thread of this process that answers only after this thread has seen the
    request and let it go. The open can get that answer only if it released
    the interpreter lock while it waited; held, it would see no answer at
    all. No clock is read: each step waits for the one before it."""
    asked, answer = threading.Event(), threading.Event()

    class Hub(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_HEAD(self):
            asked.set()
            answer.wait(120)
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_HEAD

    hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
    hub.daemon_threads = True
    serving = threading.Thread(target=hub.serve_forever, daemon=True)
    serving.start()
    endpoint = f"http://127.0.0.1:{hub.server_address[1]}"
    (tmp_path / "home").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))  # no model cached
    monkeypatch.setenv("HF_ENDPOINT", endpoint)
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "*")
    outcome = {}

    def opener():
        try:
            vexl.VexlStore(str(tmp_path / "data"), embedding="eigen")
        except RuntimeError as e:
            outcome["error"] = str(e)

    th = threading.Thread(target=opener)
    th.start()
    try:
        assert asked.wait(120), "the open never asked the hub"
        answer.set()
        th.join(120)
        assert not th.is_alive(), "the open did not return"
    finally:
        answer.set()
        hub.shutdown()
        hub.server_close()
    assert "HTTP status 404 from " + endpoint + "/" in outcome["error"], outcome
