"""A process that opened keyed stores exits with its own status.

A keyed log's open sets its HMAC key up on a worker pool thread, which leaves the crypto library's
per-thread state there. At exit the pool's threads end and free that state while the crypto
library's exit handler frees every thread's state at the same time: a double free, SIGABRT (or
SIGSEGV), in a few exits in a hundred when the crypto library was set up before the module loaded,
as the interpreter's hashlib does (and as pytest has it). The pool's threads now end before any
exit handler runs, so every child exits with its own status however its threads are scheduled; the
children below only make the old race likely (each puts the key's setup on many pool threads and
spreads their ends over the crypto library's cleanup).
"""
import os
import subprocess
import sys
import textwrap

from conftest import child_env

KEY = "00112233445566778899aabbccddeeff"
EXIT_STATUS = 7
# The exit before the pool's threads were waited for killed 64 of 1,500 such children (4.3%), so
# 150 children catch it in 998 runs of 1,000. Under the address sanitizer each child costs twice as
# much, and the plain pass has counted them already; fewer still check that none dies there.
CHILDREN = 40 if "libasan" in os.environ.get("LD_PRELOAD", "") else 150

CHILD = textwrap.dedent("""
    import hashlib  # the crypto library is set up before the module loads
    import os, sys, threading, vexl_store

    data, status = sys.argv[1], int(sys.argv[2])

    def open_keyed(name, writes):
        for _ in range(2):
            s = vexl_store.VexlStore(os.path.join(data, name), embedding="none")
            for _ in range(writes):
                s.write(tenant_id="ta", scope="user", payload='{"n": 1}')
            del s

    # The main thread holds the pool to the end, so that the pool's threads end only as the
    # process exits; threads opening stores at once put the key's setup on many pool threads.
    open_keyed("main", 1)
    threads = [threading.Thread(target=open_keyed, args=(f"t{k}", 0)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("opened", flush=True)

    # The pool's threads share a few CPUs and the main thread has one of its own: as the process
    # exits they end one after another, spread over the time the crypto library's cleanup takes.
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) > 1:
        for tid in map(int, os.listdir("/proc/self/task")):
            try:
                os.sched_setaffinity(tid, {cpus[-1]} if tid == os.getpid()
                                     else set(cpus[:max(1, len(cpus) // 4)]))
            except ProcessLookupError:  # a thread that has ended since the listing
                pass
    sys.exit(status)
""")


def test_a_process_that_opened_keyed_stores_exits_with_its_own_status(tmp_path):
    env = child_env()
    env["VEXL_WAL_HMAC_KEY"] = KEY
    ended_otherwise = {}  # exit status (or minus the signal) -> [children, last words of one]
    for i in range(CHILDREN):
        r = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / str(i)), str(EXIT_STATUS)],
                           env=env, capture_output=True, text=True, timeout=120)
        assert r.stdout == "opened\n", r.stderr[-3000:]
        if r.returncode != EXIT_STATUS:
            ended_otherwise.setdefault(r.returncode, [0, r.stderr[-300:]])[0] += 1
    assert ended_otherwise == {}, f"of {CHILDREN} children"
