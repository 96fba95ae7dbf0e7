"""The interpreter exits while a daemon thread is inside a module call that runs Python code.

An exiting interpreter (3.11 to 3.13) ends a thread that asks for the interpreter lock with
pthread_exit(), whose forced unwind then goes up through the module's frames. Each case puts a
daemon thread inside a call, stopped in Python code the call runs (an argument's special method,
the json module of the skills functions, a finalizer), and lets it go on only once the exit is under
way: a finalizer of an entry of sys.modules, which the interpreter runs after it stopped letting
other threads in, wakes it and waits until the thread has ended or stopped. The child must exit
with its own status, and the store must keep what was acknowledged.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer does not see an unwind that glibc starts (pthread_exit): the frames it "
           "unwinds leave their stack poisoned, and the first handler below them reports it")

EXIT_STATUS = 7

CHILD = textwrap.dedent("""
    import gc, json, os, signal, sys, threading, time, vexl_store

    case, data = sys.argv[1], sys.argv[2]
    store = vexl_store.VexlStore(data, embedding="none")
    acknowledged = [store.write(tenant_id="t", payload=json.dumps({"text": f"alpha {i}"}),
                                tags=["a"]) for i in range(100)]
    store.sync()
    print(json.dumps(acknowledged), flush=True)

    wake_r, wake_w = os.pipe()
    inside = threading.Event()
    stopped_thread = []

    def stop_here():
        # Called by Python code the module runs, on the daemon thread.
        stopped_thread.append(threading.get_native_id())
        inside.set()
        os.read(wake_r, 1)  # the lock is asked back here, once the exit is under way
        raise AssertionError("the exiting interpreter let the thread go on")

    class Stops:
        def __index__(self):
            stop_here()
        def __float__(self):
            stop_here()

    class StopsAtLen:
        def __len__(self):
            stop_here()
        def __getitem__(self, i):
            return "tag"

    class StopsAtItem:
        def __len__(self):
            return 1
        def __getitem__(self, i):
            stop_here()

    class StopsInItems(dict):
        def items(self):  # json's encoder asks a dict subclass for its items
            stop_here()

    class Nested:
        def __index__(self):
            return store.query("t", limit=Stops())

    class StopsWhenFreed(str):
        def __del__(self):
            stop_here()

    class Garbage:
        def __init__(self):
            self.me = self  # a cycle: only a collection frees it
        def __del__(self):
            stop_here()

    def collection_inside_query():
        gc.disable()
        gc.collect()
        Garbage()
        # The records' dicts and lists count past the threshold inside the call.
        gc.set_threshold(50)
        gc.enable()
        store.query("t", limit=100)

    def loads_stops(text, _loads=json.loads):
        stop_here()

    CASES = {
        "__index__ of an argument": lambda: store.query("t", limit=Stops()),
        "__float__ of an argument": lambda: vexl_store.skill_tier_for_score(Stops()),
        "__len__ of a sequence argument": lambda: store.write(tenant_id="t", payload="{}",
                                                              tags=StopsAtLen()),
        "__getitem__ of a sequence argument": lambda: store.write(tenant_id="t", payload="{}",
                                                                  tags=StopsAtItem()),
        "Session method argument": lambda: store.open_session("t", "x").recall("alpha",
                                                                              top_k=Stops()),
        "a call inside a call": lambda: store.query("t", limit=Nested()),
        "json.dumps of a skills function": lambda: vexl_store.skill_compute_conviction(
            StopsInItems(support=0.5)),
        "json.loads of a skills result": lambda: (setattr(json, "loads", loads_stops),
                                                  vexl_store.skill_default_conviction_weights()),
        "a finalizer run by the module's release": lambda: (
            setattr(json, "dumps", lambda obj: StopsWhenFreed('{"support": 0.5}')),
            vexl_store.skill_compute_conviction({"support": 0.5})),
        "a collection inside an allocation": collection_inside_query,
    }

    def thread_done(tid, open=os.open, read=os.read, close=os.close, OSError=OSError,
                    O_RDONLY=os.O_RDONLY, term=1 << (signal.SIGTERM - 1)):
        # Ended, or stopped by the module for good (it blocks every signal first; the
        # thread blocked none while it waited).
        try:
            fd = open(f"/proc/self/task/{tid}/status", O_RDONLY)
        except OSError:
            return True
        try:
            status = read(fd, 65536)
        finally:
            close(fd)
        for line in status.split(b"\\n"):
            if line.startswith(b"SigBlk:"):
                return bool(int(line.split()[1], 16) & term)
        return False

    class WakesAtExit:
        def __del__(self, write=os.write, wake=wake_w, done=thread_done, tid=stopped_thread,
                    finalizing=sys.is_finalizing, sleep=time.sleep):
            assert finalizing()
            write(wake, b"x")
            while not done(tid[0]):
                sleep(0.001)
            write(1, b"thread done\\n")

    threading.Thread(target=CASES[case], daemon=True).start()
    inside.wait()
    # The interpreter lets go of sys.modules' entries after it stopped letting other threads in;
    # the main module's globals would outlive it, held by the stopped thread's frames.
    sys.modules["wakes at exit"] = WakesAtExit()
    sys.exit(%d)
""" % EXIT_STATUS)

CASES = [
    "__index__ of an argument",
    "__float__ of an argument",
    "__len__ of a sequence argument",
    "__getitem__ of a sequence argument",
    "Session method argument",
    "a call inside a call",
    "json.dumps of a skills function",
    "json.loads of a skills result",
    "a finalizer run by the module's release",
    pytest.param("a collection inside an allocation", marks=pytest.mark.skipif(
        sys.version_info >= (3, 12),
        reason="from 3.12 a collection starts between bytecodes, never inside a C call")),
]


@pytest.mark.parametrize("case", CASES)
def test_exit_with_a_daemon_thread_inside_a_call_that_runs_python(vexl, tmp_path, case):
    for attempt in range(2):
        data = tmp_path / f"data{attempt}"
        r = subprocess.run([sys.executable, "-c", CHILD, case, str(data)], env=child_env(),
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == EXIT_STATUS, f"child ended with {r.returncode}: {r.stderr[-2000:]}"
        lines = r.stdout.splitlines()
        # The thread went on only while the interpreter was exiting, and was done before the end.
        assert lines[-1] == "thread done", r.stdout + r.stderr[-2000:]
        acknowledged = json.loads(lines[0])
        s = vexl.VexlStore(str(data), embedding="none")
        assert [i for i in acknowledged if s.get(i) is None] == []
        del s
