"""No call ends the interpreter: counts far beyond memory, and allocations that fail.

Each case runs in a child interpreter, so a process abort fails the case (with the child's exit
status) instead of ending the test run.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

HUGE = [2**28, 2**62, 2**64 - 1]

# Every method that takes a count: (label, call with N for the count, call with a modest count
# that must give the same answer on this small store, or None when the huge count is refused).
COUNT_CALLS = [
    ("recall top_k", "s.recall('alpha notes', 't', top_k=N)", "s.recall('alpha notes', 't', top_k=1000)"),
    ("recall top_k tag_filter", "s.recall('alpha', 't', top_k=N, tag_filter=['red'])",
     "s.recall('alpha', 't', top_k=1000, tag_filter=['red'])"),
    ("recall top_k empty tag_filter", "s.recall('alpha', 't', top_k=N, tag_filter=[])",
     "s.recall('alpha', 't', top_k=1000, tag_filter=[])"),
    ("recall budget_tokens", "s.recall('alpha', 't', budget_tokens=N, top_k=N)",
     "s.recall('alpha', 't', budget_tokens=10**9, top_k=1000)"),
    ("recall_skills budget_tokens", "s.recall_skills('alpha', 't', budget_tokens=N)",
     "s.recall_skills('alpha', 't', budget_tokens=10**9)"),
    ("Session.recall top_k", "sess.recall('alpha notes', top_k=N)", "sess.recall('alpha notes', top_k=1000)"),
    ("Session.recall top_k tag_filter", "sess.recall('alpha', top_k=N, tag_filter=['red'])",
     "sess.recall('alpha', top_k=1000, tag_filter=['red'])"),
    ("Session.recall_skills budget_tokens", "sess.recall_skills('alpha', budget_tokens=N)",
     "sess.recall_skills('alpha', budget_tokens=10**9)"),
    ("open_session budget_tokens", "s.open_session('t', 'x', budget_tokens=N).recall('alpha', top_k=N)",
     "s.open_session('t', 'x', budget_tokens=10**9).recall('alpha', top_k=1000)"),
    ("recall_epistemic top_k", "s.recall_epistemic('alpha', 't', top_k=N)", None),
    ("recall_epistemic budget_tokens", "s.recall_epistemic('alpha', 't', budget_tokens=N)",
     "s.recall_epistemic('alpha', 't', budget_tokens=10**9)"),
    ("query limit", "s.query('t', limit=N)", "s.query('t', limit=1000)"),
    ("get_summaries limit", "s.get_summaries('t', limit=N)", "s.get_summaries('t', limit=1000)"),
    ("query_observed_time limit", "s.query_observed_time('t', 0, 10**15, limit=N)",
     "s.query_observed_time('t', 0, 10**15, limit=1000)"),
    ("recall_consistency_check max_records", "s.recall_consistency_check('t', max_records=N)",
     "s.recall_consistency_check('t', max_records=1000)"),
]

CHILD = textwrap.dedent("""
    import json, sys, vexl_store
    mode = sys.argv[5]
    if mode == "none":
        s = vexl_store.VexlStore(sys.argv[1], embedding="none")
    else:
        # The local embedder, so that top_k reaches the vector index (flat or graph).
        s = vexl_store.VexlStore(sys.argv[1], hnsw=mode == "hnsw", embedding="eigen")
    for i in range(12):
        s.write(tenant_id="t", payload=json.dumps({"text": f"alpha notes {i}", "observed_at_ms": 5 + i}),
                tags=["red"] if i % 2 else ["skill"])
    sess = s.open_session("t", "trace")
    def answer(expr):
        try:
            got = eval(expr)
        except Exception as e:
            return {"raised": type(e).__name__, "message": str(e)}
        return {"value": json.loads(got) if isinstance(got, str) else got}
    def comparable(a):
        # recall hits carry a recency score that moves with the clock: compare ids and order
        if "value" in a and isinstance(a["value"], list):
            return [h.get("event_id", h) if isinstance(h, dict) else h for h in a["value"]]
        if "value" in a and isinstance(a["value"], dict) and "items" in a["value"]:
            return [i["record"]["event_id"] for i in a["value"]["items"]]
        if "value" in a and isinstance(a["value"], dict):
            return {k: v for k, v in a["value"].items() if k not in ("elapsed_ms",)}
        return a
    outs = []
    for N in json.loads(sys.argv[2]):
        out = {"huge": answer(sys.argv[3])}
        if sys.argv[4] != "-":
            out["same"] = comparable(out["huge"]) == comparable(answer(sys.argv[4]))
        outs.append(out)
    s.write(tenant_id="t", payload='{"text": "still usable"}')
    print(json.dumps({"answers": outs, "count_after": len(s.query("t", limit=100))}, default=str))
""")


# The vector phase runs only with an embedder: top_k through both vector-index strategies.
VECTOR_CALLS = [
    ("recall top_k", "s.recall('alpha notes', 't', top_k=N)", "s.recall('alpha notes', 't', top_k=1000)"),
    ("recall top_k tag_filter", "s.recall('alpha', 't', top_k=N, tag_filter=['red'])",
     "s.recall('alpha', 't', top_k=1000, tag_filter=['red'])"),
    ("Session.recall top_k", "sess.recall('alpha notes', top_k=N)", "sess.recall('alpha notes', top_k=1000)"),
    ("recall_epistemic budget_tokens", "s.recall_epistemic('alpha', 't', budget_tokens=N)",
     "s.recall_epistemic('alpha', 't', budget_tokens=10**9)"),
]


def run_child(args, timeout=120):
    return subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("label,call,reference", COUNT_CALLS, ids=[c[0] for c in COUNT_CALLS])
def test_a_count_beyond_memory_is_answered_not_fatal(tmp_path, label, call, reference):
    check_count_call(tmp_path, label, call, reference, "none")


@pytest.mark.parametrize("mode", ["flat", "hnsw"])
@pytest.mark.parametrize("label,call,reference", VECTOR_CALLS, ids=[c[0] for c in VECTOR_CALLS])
def test_a_count_beyond_memory_reaches_the_vector_index_harmlessly(tmp_path, label, call,
                                                                   reference, mode):
    check_count_call(tmp_path, label, call, reference, mode)


def check_count_call(tmp_path, label, call, reference, mode):
    r = run_child([tmp_path / "data", json.dumps(HUGE), call, reference or "-", mode])
    assert r.returncode == 0, f"{label}: child ended with {r.returncode}: {r.stderr[-2000:]}"
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert len(out["answers"]) == len(HUGE)
    for n, answer in zip(HUGE, out["answers"]):
        if reference is None:
            # More than the method serves is refused as bad input, like any other invalid value.
            assert answer["huge"].get("raised") == "InputValidationError", (n, answer)
        else:
            assert "value" in answer["huge"], (n, answer)
            assert answer["same"] is True, (n, answer)
    assert out["count_after"] == 13


def test_a_count_outside_64_bits_is_a_conversion_error(tmp_path):
    r = run_child([tmp_path / "data", json.dumps([2**64, -1]), "s.recall('alpha', 't', top_k=N)",
                   "-", "none"])
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert [a["huge"]["raised"] for a in out["answers"]] == ["OverflowError", "OverflowError"]


SEQUENCE_CHILD = textwrap.dedent("""
    import json, sys, vexl_store
    class Claims:
        # A sequence whose length is its own claim, far beyond its items.
        def __len__(self):
            return 2**62
        def __getitem__(self, i):
            if i < 2:
                return "tag"
            raise IndexError(i)
    s = vexl_store.VexlStore(sys.argv[1], embedding="none")
    try:
        s.write(tenant_id="t", payload="{}", tags=Claims())
        outcome = "returned"
    except Exception as e:
        outcome = type(e).__name__
    print(json.dumps({"outcome": outcome, "after": s.write(tenant_id="t", payload="{}") != ""}))
""")


def test_a_sequence_claiming_a_huge_length_sizes_nothing(tmp_path):
    r = subprocess.run([sys.executable, "-c", SEQUENCE_CHILD, str(tmp_path / "data")],
                       env=child_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"child ended with {r.returncode}: {r.stderr[-2000:]}"
    out = json.loads(r.stdout.strip().splitlines()[-1])
    # Item 2 is missing: the sequence's own IndexError, then the store goes on.
    assert out == {"outcome": "IndexError", "after": True}


IMPORT_CHILD = textwrap.dedent("""
    import json, os, resource, sys, vexl_store
    data, export_dir, huge_dir = sys.argv[1:4]
    s = vexl_store.VexlStore(data, embedding="none")
    first = s.write(tenant_id="t", payload='{"text": "before the import"}')
    s.sync()
    fds_before = len(os.listdir("/proc/self/fd"))
    vm_kib = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the interpreter to go on, far less than the file to import.
    resource.setrlimit(resource.RLIMIT_AS, (vm_kib * 1024 + 256 * 2**20, hard))
    try:
        s.import_memory(huge_dir)
        outcome = "returned"
    except MemoryError as e:
        outcome = "MemoryError: " + str(e)
    except Exception as e:
        outcome = type(e).__name__ + ": " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    fds_after = len(os.listdir("/proc/self/fd"))
    # The store goes on: reads, writes, a durable sync, an import of a real export.
    second = s.write(tenant_id="t", payload='{"text": "after the import"}')
    s.sync()
    report = json.loads(s.import_memory(export_dir))
    print(json.dumps({"outcome": outcome, "fds": [fds_before, fds_after],
                      "first": s.get(first) is not None, "second": s.get(second) is not None,
                      "imported": report["imported"], "ids": [first, second]}))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory needs more address space than any limit leaves")
def test_an_import_that_cannot_be_allocated_is_a_memory_error(vexl, tmp_path):
    # A real export of one record, to show the store still imports afterwards.
    src = vexl.VexlStore(str(tmp_path / "src"), embedding="none")
    exported_id = src.write(tenant_id="u", payload='{"text": "exported"}')
    src.export(str(tmp_path / "exp"), "u", format="json")
    del src
    huge = tmp_path / "huge"
    huge.mkdir()
    with open(huge / "records.json", "wb") as f:
        f.truncate(3 * 2**30)  # sparse: takes no disk, but reading it whole needs 3 GiB
    r = subprocess.run([sys.executable, "-c", IMPORT_CHILD, str(tmp_path / "data"),
                        str(tmp_path / "exp"), str(huge)],
                       env=child_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"child ended with {r.returncode}: {r.stderr[-2000:]}"
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["outcome"] == "MemoryError: VexlStore.import_memory: not enough memory", out
    assert out["fds"][0] == out["fds"][1], "the records file stayed open"
    assert out["first"] and out["second"] and out["imported"] == 1
    # Everything acknowledged is durable: a fresh open finds it.
    s = vexl.VexlStore(str(tmp_path / "data"), embedding="none")
    assert all(s.get(i) is not None for i in out["ids"])
    assert s.get(exported_id) is not None


EXIT_CHILD = textwrap.dedent("""
    import json, sys, threading, time, vexl_store
    s = vexl_store.VexlStore(sys.argv[1], embedding="none")
    written, started = [], threading.Barrier(5)
    POLICY = ('[meta]\\nid = "p"\\nversion = "1"\\ndescription = "d"\\n[[rules]]\\nname = "r"\\n'
              'message = "m"\\non_violation = "SANDBOX"\\ntype = "field_predicate"\\n'
              'field = "amount"\\noperator = "gte"\\nvalue = 10\\n')

    def work(t):
        started.wait()
        i = 0
        while True:
            # Every other record pinned: its write indexes it as pinned.
            written.append(s.write(tenant_id=f"t{t}", payload=json.dumps({"text": f"note {i}"}),
                                   tags=["a"], importance_hint=0.99 if i % 2 else 0.5))
            s.query(f"t{t}", limit=5)
            if i % 4 == 0:
                s.load_policy_toml_for_tenant(f"t{t}", POLICY)
            i += 1

    for t in range(4):
        threading.Thread(target=work, args=(t,), daemon=True).start()
    started.wait()
    while len(written) < 200:
        time.sleep(0.001)
    # Exits while the daemon threads are inside engine calls, the store still open.
    print(json.dumps(list(written)), flush=True)
""")


def test_the_interpreter_exits_cleanly_while_daemon_threads_are_in_engine_calls(vexl, tmp_path):
    # An exiting interpreter ends a daemon thread that asks for the interpreter lock back; that
    # used to unwind through the module's frames and abort the process.
    for attempt in range(3):
        data = tmp_path / f"data{attempt}"
        r = subprocess.run([sys.executable, "-c", EXIT_CHILD, str(data)], env=child_env(),
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, f"child ended with {r.returncode}: {r.stderr[-2000:]}"
        acknowledged = json.loads(r.stdout.strip().splitlines()[-1])
        assert len(acknowledged) >= 200
        s = vexl.VexlStore(str(data), embedding="none")
        assert [i for i in acknowledged if s.get(i) is None] == []
        del s
