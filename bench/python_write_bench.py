"""VexlStore.write from Python against SQLite and Chroma on the same records.

All three stores get the same JSON records (agent memories of ~300-600 B with
tags), one record per call, made durable every 100 records:

- vexl:   VexlStore(embedding="none").write(...) per record, sync() every 100
- sqlite: sqlite3 in WAL mode with synchronous=FULL, one INSERT per record,
          commit every 100
- chroma: chromadb PersistentClient, a collection created without an
          embedding function, add() of 100 records with precomputed
          384-float embeddings

and the floor: the frames the vexl run logged, written again one call each
and flushed every 100, with no other work.

Then VexlStore.write's records/s, no sync, from 1 Python thread and from 2,
4 and 8 threads each writing its own tenant, and from 8 threads sharing one
tenant (the interpreter lock is released around the engine's part of a
write, so the threads add up as far as the engine lets them).

Last, writers that build each payload in Python before they write it (as an
agent does), in a child confined to two CPUs: the interpreter lock bounds
them, not the store, so 8 of them write little faster than 1, and the CPU
time per record of 8 against 1 shows what their waiting for the lock costs.
A control runs beside them: the same threads with a SHA-256 (which lets go
of the lock too) of as many bytes as hash in a write's time in place of the
write, showing what the interpreter's lock alone costs them. The target
divides the writers' 8-against-1 by the control's, measured in the same
rounds on the same two CPUs: what the module's hand-over of the lock adds.

Target lines, one per target, come last:
    target <name>: ratio <x> (goal <op> <y>) met|missed

Needs chromadb (installed on first use into this interpreter) unless told
--no-chroma:
    .venv/bin/python bench/python_write_bench.py [--count 20000] [--rounds 3] [--no-chroma]
                                                 [--gil-bound-count 20000] [--gil-bound-rounds 5]
"""
import argparse
import json
import os
import random
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BATCH = 100


def make_records(count, seed=7):
    rng = random.Random(seed)
    words = ("deploy rollback latency gateway payment retry timeout alert customer invoice "
             "ticket escalate cache index shard replica quorum token budget plan step").split()
    out = []
    for i in range(count):
        text = " ".join(rng.choice(words) for _ in range(rng.randint(20, 60)))
        payload = {"text": text, "step": i, "score": round(rng.random(), 4),
                   "tool": rng.choice(["search", "sql", "http", "shell"])}
        tags = rng.sample(words, 3)
        out.append((json.dumps(payload), tags))
    return out


def bench_vexl(records, data_dir):
    import vexl_store

    store = vexl_store.VexlStore(data_dir, embedding="none")
    start = time.perf_counter()
    for i, (payload, tags) in enumerate(records, 1):
        store.write(tenant_id="bench", payload=payload, tags=tags, actor="agent")
        if i % BATCH == 0:
            store.sync()
    store.sync()
    return len(records) / (time.perf_counter() - start)


def logged_frames(data_dir):
    """The frames the vexl run left in its log, in file order."""
    frames = []
    for name in sorted(os.listdir(os.path.join(data_dir, "wal"))):
        with open(os.path.join(data_dir, "wal", name), "rb") as f:
            data = f.read()
        at = 0
        while at + 8 <= len(data):
            n = int.from_bytes(data[at:at + 4], "little")
            frames.append(data[at:at + n + 8])
            at += n + 8
    return frames


def bench_log_floor(frames, data_dir):
    """Only the file work of the vexl run: the same frames written one call
    each to a fresh file, flushed every 100 as sync() does. No store is
    faster than this on the same disk with the same log format."""
    fd = os.open(os.path.join(data_dir, "floor.wal"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        start = time.perf_counter()
        for i, frame in enumerate(frames, 1):
            os.write(fd, frame)
            if i % BATCH == 0:
                os.fdatasync(fd)
        os.fdatasync(fd)
        return len(frames) / (time.perf_counter() - start)
    finally:
        os.close(fd)


def bench_sqlite(records, data_dir):
    db = sqlite3.connect(os.path.join(data_dir, "bench.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE memories (id TEXT PRIMARY KEY, tenant TEXT, payload TEXT, "
               "tags TEXT, actor TEXT, ts INTEGER)")
    start = time.perf_counter()
    db.execute("BEGIN")
    for i, (payload, tags) in enumerate(records, 1):
        db.execute("INSERT INTO memories VALUES (?, ?, ?, ?, ?, ?)",
                   (f"r{i}", "bench", payload, json.dumps(tags), "agent", time.time_ns()))
        if i % BATCH == 0:
            db.execute("COMMIT")
            db.execute("BEGIN")
    db.execute("COMMIT")
    rate = len(records) / (time.perf_counter() - start)
    db.close()
    return rate


def ensure_chroma():
    try:
        import chromadb  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "chromadb"], check=True)


def bench_chroma(records, data_dir):
    import chromadb
    import numpy as np

    client = chromadb.PersistentClient(path=os.path.join(data_dir, "chroma"))
    coll = client.create_collection("bench", embedding_function=None)
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((len(records), 384)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    start = time.perf_counter()
    for lo in range(0, len(records), BATCH):
        chunk = records[lo:lo + BATCH]
        coll.add(
            ids=[f"r{lo + j}" for j in range(len(chunk))],
            documents=[p for p, _ in chunk],
            metadatas=[{"tags": ",".join(t), "actor": "agent"} for _, t in chunk],
            embeddings=vectors[lo:lo + len(chunk)],
        )
    return len(records) / (time.perf_counter() - start)


def bench_vexl_threads(records, data_dir, threads, tenants):
    """Records/s of `threads` Python threads writing their share of
    `records` one call each, no sync; thread t writes tenant t % tenants."""
    import vexl_store

    store = vexl_store.VexlStore(data_dir, embedding="none")
    per = len(records) // threads
    go = threading.Barrier(threads + 1)

    def work(t):
        mine = records[t * per:(t + 1) * per]
        tenant = f"bench{t % tenants}"
        go.wait()
        for payload, tags in mine:
            store.write(tenant_id=tenant, payload=payload, tags=tags, actor="agent")

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    go.wait()
    start = time.perf_counter()
    for th in pool:
        th.join()
    elapsed = time.perf_counter() - start
    del store
    return per * threads / elapsed


# (label, threads, tenants) of the thread rows, in the order they run.
THREAD_ROWS = [("1 thread", 1, 1), ("2 threads, 2 tenants", 2, 2),
               ("4 threads, 4 tenants", 4, 4), ("8 threads, 8 tenants", 8, 8),
               ("8 threads, 1 tenant", 8, 1)]


def thread_rates(records, rounds):
    """Best records/s of each thread row over `rounds` rounds, the rows
    taken in turn within a round so that load changes hit all of them."""
    best = {}
    for _ in range(rounds):
        for label, threads, tenants in THREAD_ROWS:
            d = tempfile.mkdtemp(prefix="bench-threads-")
            try:
                rate = bench_vexl_threads(records, d, threads, tenants)
            finally:
                shutil.rmtree(d, ignore_errors=True)
            best[label] = max(best.get(label, 0.0), rate)
    return best


def gil_bound_payload(c, t):
    """The payload a Python-bound writer builds before each write."""
    return json.dumps({"text": "step %d of agent %d" % (c, t), "k": [j for j in range(200)]})


def run_gil_bound_threads(threads, count, write_one):
    """`threads` threads make `count` payloads between them and hand each to
    `write_one(t, payload)`; returns records/s and the process's CPU time
    per record."""
    per = count // threads
    go = threading.Barrier(threads + 1)

    def work(t):
        go.wait()
        for c in range(per):
            write_one(t, gil_bound_payload(c, t))

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    go.wait()
    start = time.perf_counter()
    for th in pool:
        th.join()
    elapsed = time.perf_counter() - start
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime
    return {"rate": per * threads / elapsed, "cpu_us": 1e6 * cpu / (per * threads)}


def gil_bound_child(threads, count):
    """Runs in the child: `threads` threads write `count` records between
    them, one tenant each, building every payload in Python first; prints
    records/s and the process's CPU time per record."""
    import vexl_store

    d = tempfile.mkdtemp(prefix="bench-gil-bound-")
    try:
        store = vexl_store.VexlStore(d, embedding="none")
        result = run_gil_bound_threads(
            threads, count, lambda t, payload: store.write(tenant_id=f"t{t}", payload=payload))
        del store
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print(json.dumps(result))


def control_child(threads, count, hash_bytes):
    """Runs in the child: the same threads and payloads, each payload
    followed by a SHA-256 of `hash_bytes` bytes instead of a write (hashlib
    lets go of the interpreter lock while it hashes, as a write does while
    the engine works); prints what gil_bound_child prints."""
    import hashlib

    block = b"\x5a" * hash_bytes
    print(json.dumps(run_gil_bound_threads(
        threads, count, lambda t, payload: hashlib.sha256(block).digest())))


def control_hash_bytes():
    """Runs in the child: how many bytes SHA-256 hashes (without the
    interpreter lock) in the time a Python-bound writer spends in
    VexlStore.write here, beside building its payload; prints it."""
    import hashlib
    import vexl_store

    count = 2000

    def seconds_each(step):
        start = time.perf_counter()
        for c in range(count):
            step(c)
        return (time.perf_counter() - start) / count

    d = tempfile.mkdtemp(prefix="bench-control-")
    try:
        store = vexl_store.VexlStore(d, embedding="none")
        writes = []
        for _ in range(5):
            both = seconds_each(
                lambda c: store.write(tenant_id="t0", payload=gil_bound_payload(c, 0)))
            writes.append(both - seconds_each(lambda c: gil_bound_payload(c, 0)))
        write_s = max(0.0, statistics.median(writes))
        del store
    finally:
        shutil.rmtree(d, ignore_errors=True)
    block = b"\x5a" * (1 << 16)
    per_byte_s = seconds_each(lambda c: hashlib.sha256(block).digest()) / len(block)
    print(max(1 << 12, int(write_s / per_byte_s)))


def gil_bound_rates(count, rounds):
    """Median records/s and CPU us per record of 1 and of 8 Python-bound
    writers, and of the control (the same threads hashing instead of
    writing, for as long as a write takes), each run in a fresh child
    confined to the first two CPUs this process may use, all four taken in
    turn within a round."""
    cpus = set(sorted(os.sched_getaffinity(0))[:2])

    def child(*args):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), *map(str, args)],
                             check=True, capture_output=True, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        return json.loads(out.stdout)

    hash_bytes = child("--control-hash-bytes")
    runs = {("vexl", 1): [], ("vexl", 8): [], ("control", 1): [], ("control", 8): []}
    for _ in range(rounds):
        for kind, threads in runs:
            if kind == "vexl":
                r = child("--gil-bound-child", threads, "--gil-bound-count", count)
            else:
                r = child("--control-child", threads, "--gil-bound-count", count,
                          "--control-bytes", hash_bytes)
            runs[(kind, threads)].append(r)
    medians = {k: {m: statistics.median(r[m] for r in rs) for m in ("rate", "cpu_us")}
               for k, rs in runs.items()}
    return sorted(cpus), hash_bytes, medians


def cores():
    """The cores this process may run on (under taskset, fewer than the
    machine's)."""
    return len(os.sched_getaffinity(0))


def target(name, ratio, goal, at_least=True):
    met = ratio >= goal if at_least else ratio <= goal
    print(f"target {name}: ratio {ratio:.2f} (goal {'>=' if at_least else '<='} {goal}) "
          f"{'met' if met else 'missed'}")


def figure(name, ratio, where=None):
    """A ratio reported without a goal."""
    print(f"figure {name}: ratio {ratio:.2f}  [{where or f'{cores()} cores'}]")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--no-chroma", action="store_true", help="leave Chroma out (not installed)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the thread rows")
    ap.add_argument("--gil-bound-count", type=int, default=20000,
                    help="records of each Python-bound run")
    ap.add_argument("--gil-bound-rounds", type=int, default=5,
                    help="rounds of the Python-bound runs (a median is kept)")
    ap.add_argument("--gil-bound-child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--control-child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--control-bytes", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--control-hash-bytes", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.gil_bound_child:
        gil_bound_child(args.gil_bound_child, args.gil_bound_count)
        return
    if args.control_child:
        control_child(args.control_child, args.gil_bound_count, args.control_bytes)
        return
    if args.control_hash_bytes:
        control_hash_bytes()
        return
    records = make_records(args.count)
    print(f"cores: {cores()}  records: {args.count}  durable every {BATCH}")

    # Each durable run is repeated `--rounds` times, the stores taken in
    # turn within a round; the best rate of each counts.
    rates = {}
    runs = [("vexl", bench_vexl), ("sqlite", bench_sqlite)]
    if not args.no_chroma:
        ensure_chroma()
        runs.append(("chroma", bench_chroma))
    for _ in range(args.rounds):
        for name, fn in runs:
            d = tempfile.mkdtemp(prefix=f"bench-{name}-")
            try:
                rate = fn(records, d)
                if name == "vexl":
                    frames = logged_frames(d)
                    size = sum(map(len, frames)) / max(1, len(frames))
            finally:
                shutil.rmtree(d, ignore_errors=True)
            rates[name] = max(rates.get(name, 0.0), rate)
            if name == "vexl":
                d = tempfile.mkdtemp(prefix="bench-floor-")
                try:
                    rates["floor"] = max(rates.get("floor", 0.0), bench_log_floor(frames, d))
                finally:
                    shutil.rmtree(d, ignore_errors=True)
    for name, _ in runs:
        print(f"{name:>7}: {rates[name]:>10.0f} records/s (best of {args.rounds})")
    floor = rates["floor"]
    print(f"  floor: {floor:>10.0f} records/s (log file work alone: {len(frames)} frames "
          f"of {size:.0f} B on average, flushed every {BATCH}; "
          f"{floor / rates['sqlite']:.2f}x sqlite)")

    threads = thread_rates(records, args.rounds)
    for label, _, _ in THREAD_ROWS:
        print(f"vexl write, {label:>20}: {threads[label]:>10.0f} records/s (no sync, "
              f"best of {args.rounds})")

    cpus, hash_bytes, bound = gil_bound_rates(args.gil_bound_count, args.gil_bound_rounds)
    for (kind, n), m in bound.items():
        what = ("vexl write" if kind == "vexl"
                else f"control (SHA-256 of {hash_bytes} B for each write)")
        print(f"{what}, Python between writes, {n} thread{'s' if n > 1 else ''} "
              f"on CPUs {','.join(map(str, cpus))}: {m['rate']:>8.0f} records/s, "
              f"{m['cpu_us']:6.1f} CPU us per record (median of {args.gil_bound_rounds})")

    # The durable rates are bounded by the log and record formats: figures to
    # watch, not goals.
    figure("write_vs_sqlite", rates["vexl"] / rates["sqlite"])
    figure("write_vs_floor", rates["vexl"] / floor)
    # The Python-bound writers' CPU a record, 8 threads against 1, and the
    # same for the control: what the interpreter's own lock costs threads
    # that let it go for work that is not the store's. Both move with the
    # machine's load; their quotient is the target.
    vexl_8_vs_1 = bound[("vexl", 8)]["cpu_us"] / bound[("vexl", 1)]["cpu_us"]
    control_8_vs_1 = bound[("control", 8)]["cpu_us"] / bound[("control", 1)]["cpu_us"]
    on_cpus = f"{len(cpus)} CPUs"
    figure("write_cpu_8_gil_bound_vs_1", vexl_8_vs_1, where=on_cpus)
    figure("write_cpu_8_gil_bound_control_vs_1", control_8_vs_1, where=on_cpus)
    target("write_threads_8_vs_1", threads["8 threads, 8 tenants"] / threads["1 thread"], 3.5)
    target("write_threads_8_one_tenant_vs_1",
           threads["8 threads, 1 tenant"] / threads["1 thread"], 1)
    if "chroma" in rates:
        target("write_vs_chroma", rates["vexl"] / rates["chroma"], 10)
    target("write_cpu_8_gil_bound_vs_control", vexl_8_vs_1 / control_8_vs_1, 1.4,
           at_least=False)


if __name__ == "__main__":
    main()
