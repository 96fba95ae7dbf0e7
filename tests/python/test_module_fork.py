"""A store used after fork(): the child is refused, the parent's data and lock stay whole.

The scenarios run in a child interpreter of their own (which then forks), so the forked process
is a plain Python program that may exit normally, running its interpreter's teardown.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

REFUSAL = "open the store in the process that uses it"

# Calls made in the forked child; each must be refused before it reaches the store.
CHILD_CALLS = [
    "s.write(tenant_id='t', payload='{\"text\": \"child\"}')",
    "s.get(keep)",
    "s.query('t')",
    "s.recall('written', 't')",
    "s.recall('written', 't', tag_filter=['x'])",
    "s.sync()",
    "s.drain()",
    "s.stats()",
    "s.record_count()",
    "s.open_session('t', 'child')",
    "s.import_memory(data)",
    "s.soft_delete(keep)",
    "repr(s)",
    "sess.write(payload='{\"text\": \"child\"}')",
    "sess.get(keep)",
    "sess.recall('written')",
    "sess.recall_skills('written')",
    "sess.cache_stats()",
    "repr(sess)",
]

SCENARIO = textwrap.dedent("""
    import gc, hashlib, json, os, sys, vexl_store
    data, child_exit = sys.argv[1], sys.argv[2]
    calls = json.loads(sys.argv[3])

    def tree():
        # Every file of the data directory with the hash of its bytes.
        out = {}
        for root, _, files in os.walk(data):
            for f in files:
                p = os.path.join(root, f)
                out[os.path.relpath(p, data)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
        return out

    s = vexl_store.VexlStore(data, embedding="none")
    keep = s.write(tenant_id="t", payload='{"text": "written and synced before the fork"}')
    s.sync()
    sess = s.open_session("t", "trace")
    before = tree()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        answers = []
        for call in calls:
            try:
                eval(call)
                answers.append("returned")
            except RuntimeError as e:
                answers.append(str(e))
            except Exception as e:
                answers.append(type(e).__name__ + ": " + str(e))
        os.write(w, json.dumps(answers).encode())
        os.close(w)
        if child_exit == "del":
            del sess, s
            gc.collect()
            os._exit(0)
        sys.exit(0)  # the interpreter's own teardown releases the objects
    os.close(w)
    answers = json.loads(os.fdopen(r).read())
    _, status = os.waitpid(pid, 0)
    after_child = tree()
    # The lock is still the parent's: a second opener is refused.
    try:
        vexl_store.VexlStore(data, embedding="none")
        second_open = "opened"
    except RuntimeError as e:
        second_open = str(e)
    mine = [s.write(tenant_id="t", payload=json.dumps({"text": f"parent {i}"})) for i in range(100)]
    s.sync()
    via_session = sess.write(payload='{"text": "parent session"}')
    s.sync()
    del sess, s
    gc.collect()
    s = vexl_store.VexlStore(data, embedding="none")
    print(json.dumps({
        "answers": answers, "status": status, "pid": pid, "parent": os.getpid(),
        "unchanged": before == after_child, "second_open": second_open,
        "missing": sum(s.get(i) is None for i in mine + [keep, via_session]),
        "live": len(s.query("t", limit=1000)),
    }))
""")


@pytest.mark.parametrize("child_exit", ["del", "interpreter-exit"])
def test_the_forked_child_is_refused_and_the_parent_keeps_everything(tmp_path, child_exit):
    r = subprocess.run([sys.executable, "-c", SCENARIO, str(tmp_path / "data"), child_exit,
                        json.dumps(CHILD_CALLS)],
                       env=child_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["status"] == 0
    for call, answer in zip(CHILD_CALLS, out["answers"]):
        assert answer.endswith(REFUSAL), (call, answer)
        assert f"opened in process {out['parent']} " in answer, (call, answer)
        assert f"cannot be used in process {out['pid']}," in answer, (call, answer)
    method = {c: a.split(":", 1)[0] for c, a in zip(CHILD_CALLS, out["answers"])}
    assert method["s.write(tenant_id='t', payload='{\"text\": \"child\"}')"] == "VexlStore.write"
    assert method["sess.recall('written')"] == "Session.recall"
    assert method["repr(s)"] == "VexlStore.__repr__"
    # Nothing of the parent's was written, flushed, truncated or replaced by the child.
    assert out["unchanged"] is True
    assert out["second_open"].startswith("Failed to open VExl: ")
    assert out["missing"] == 0
    assert out["live"] == 102


POOL = textwrap.dedent("""
    import json, multiprocessing as mp, sys, vexl_store
    D = sys.argv[1]
    store = vexl_store.VexlStore(D, embedding="none")

    def work(k):
        try:
            ids = [store.write(tenant_id="t", payload=json.dumps({"text": f"worker {k} {i}"}))
                   for i in range(50)]
            store.sync()
            return {"ids": ids}
        except RuntimeError as e:
            return {"refused": str(e)}

    if __name__ == "__main__":
        mine = [store.write(tenant_id="t", payload=json.dumps({"text": f"main {i}"})) for i in range(20)]
        store.sync()
        with mp.get_context("fork").Pool(4) as pool:
            results = pool.map(work, range(8))
        mine += [store.write(tenant_id="t", payload=json.dumps({"text": f"main after {i}"}))
                 for i in range(20)]
        store.sync()
        del store
        s = vexl_store.VexlStore(D, embedding="none")
        print(json.dumps({"results": results, "missing": sum(s.get(i) is None for i in mine),
                          "live": len(s.query("t", limit=10**6))}))
""")


def test_a_module_level_store_in_a_fork_pool_refuses_the_workers(tmp_path):
    script = tmp_path / "pool.py"
    script.write_text(POOL)
    r = subprocess.run([sys.executable, str(script), str(tmp_path / "data")],
                       env=child_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert len(out["results"]) == 8
    for result in out["results"]:
        assert "ids" not in result, result
        assert result["refused"].startswith("VexlStore.write: this store was opened in process ")
        assert result["refused"].endswith(REFUSAL)
    assert out["missing"] == 0
    assert out["live"] == 40


def test_a_store_opened_in_the_child_works_there(tmp_path):
    # The refusal is about the opener, not about forking: a child that opens its own store uses
    # it freely, and the parent's store keeps working after the fork.
    script = textwrap.dedent("""
        import json, os, sys, vexl_store
        a, b = sys.argv[1:3]
        s = vexl_store.VexlStore(a, embedding="none")
        pid = os.fork()
        if pid == 0:
            t = vexl_store.VexlStore(b, embedding="none")
            i = t.write(tenant_id="t", payload='{"text": "child store"}')
            t.sync()
            os._exit(0 if t.get(i) is not None else 3)
        _, status = os.waitpid(pid, 0)
        i = s.write(tenant_id="t", payload='{"text": "parent store"}')
        print(json.dumps({"status": status, "parent": s.get(i) is not None,
                          "child_store": len(vexl_store.VexlStore(b, embedding="none").query("t"))}))
    """)
    r = subprocess.run([sys.executable, "-c", script, str(tmp_path / "a"), str(tmp_path / "b")],
                       env=child_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == {"status": 0, "parent": True,
                                                             "child_store": 1}


BUSY_PARENT = textwrap.dedent("""
    import json, os, signal, sys, threading, vexl_store
    base = sys.argv[1]
    s = vexl_store.VexlStore(os.path.join(base, "parent"), embedding="none")
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            ids = [s.write(tenant_id="t", payload='{"text": "parent"}') for _ in range(20)]
            s.revoke(ids[0])  # its certificate's SipHash uses the crypto library too
            s.drain()

    writer = threading.Thread(target=busy)
    writer.start()
    statuses = []
    for k in range(3):
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child that hangs ends with SIGALRM instead
            t = vexl_store.VexlStore(os.path.join(base, f"child{k}"), embedding="none")
            i = t.write(tenant_id="t", payload='{"text": "child"}')
            t.revoke(t.write(tenant_id="t", payload='{"text": "withdrawn"}'))
            t.drain()
            os._exit(0 if t.get(i) is not None else 3)
        statuses.append(os.waitpid(pid, 0)[1])
    stop.set()
    writer.join()
    print(json.dumps(statuses))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not kept whole across fork(): a child made while "
                           "another thread allocates can wait for ever in malloc")
def test_a_child_forked_while_another_thread_writes_and_drains_uses_a_store_of_its_own(tmp_path):
    # The children are made while the other thread holds whatever the process shares (the
    # drain's lock, the id generator's, the worker pool, the crypto library's first use): none
    # of it may keep a child waiting. The first fork comes as the writer starts.
    for run in range(3):
        base = tmp_path / str(run)
        base.mkdir()
        r = subprocess.run([sys.executable, "-W", "ignore", "-c", BUSY_PARENT, str(base)],
                           env=child_env(), capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr[-3000:]
        assert json.loads(r.stdout.strip().splitlines()[-1]) == [0, 0, 0]


def test_a_holder_that_dies_leaves_no_lock_behind_in_its_living_forked_child(vexl, tmp_path):
    # The holder forks a child that lives on (until its standard input closes), then dies
    # without any teardown, as a crash would.
    script = textwrap.dedent("""
        import os, sys, vexl_store
        s = vexl_store.VexlStore(sys.argv[1], embedding="none")
        keep = s.write(tenant_id="t", payload='{"text": "before the fork"}')
        s.sync()
        r, w = os.pipe()
        if os.fork() == 0:
            os.write(w, b"r")  # running here means the fork handlers have run in this child
            sys.stdin.buffer.read()
            os._exit(0)
        os.read(r, 1)
        open(sys.argv[2], "w").write(keep)
        os._exit(0)
    """)
    holder = subprocess.Popen([sys.executable, "-c", script, str(tmp_path / "data"),
                               str(tmp_path / "id")], env=child_env(), stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert holder.wait(timeout=120) == 0
        s = vexl.VexlStore(str(tmp_path / "data"), embedding="none")
        assert s.get((tmp_path / "id").read_text()) is not None
    finally:
        holder.stdin.close()  # the living child reads end of file and exits
