"""hnsw.snap and embedding.cache against independent references built with
Python's struct (layouts in docs/formats/hnsw_snap.md and
docs/formats/embedding_cache.md) and xxhash; the C++ side is driven through
vexl_vector_tool.
"""

import collections
import random
import struct
import subprocess

import pytest
import xxhash
from conftest import tool_path

TRUNCATED = "failed to fill whole buffer"


@pytest.fixture(scope="module")
def vtool():
    return VectorTool(tool_path("vexl_vector_tool"))


class VectorTool:
    def __init__(self, path):
        self.path = path

    def _run(self, args, stdin=""):
        proc = subprocess.run([str(self.path), *map(str, args)], input=stdin.encode(),
                              capture_output=True)
        # A negative status is a signal: the reader crashed.
        assert proc.returncode == 0, (proc.returncode, proc.stderr.decode())
        return proc.stdout.decode().strip().split("\n")

    def snap_save(self, file, records):
        lines = []
        for tenant, bucket, entries in records:
            lines.append(f"R {tenant.hex() or '-'} {bucket}")
            for eid, wall, logical, vec in entries:
                lines.append(f"E {eid.hex()} {wall} {logical} {_vec(vec)}")
        return self._run(["snap-save", file], "\n".join(lines) + "\n")

    def snap_load(self, file):
        return self._run(["snap-load", file])

    def cache_save(self, file, capacity, ops):
        lines = []
        for op in ops:
            if op[0] == "I":
                lines.append(f"I {op[1].hex() or '-'} {_vec(op[2])}")
            else:
                lines.append(f"G {op[1].hex() or '-'}")
        return self._run(["cache-save", file, capacity], "\n".join(lines) + "\n")

    def cache_load(self, file, capacity):
        return self._run(["cache-load", file, capacity])


def _f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _vec(vec):
    return ",".join(struct.pack(">f", x).hex() for x in vec) if vec else "-"


# ---------------------------------------------------------------- hnsw.snap


def ref_snap(records):
    """The reference writer; a record of mixed lengths becomes runs of one length."""
    out = []
    for tenant, bucket, entries in records:
        runs = []
        for e in entries:
            if runs and len(runs[-1][-1][3]) == len(e[3]):
                runs[-1].append(e)
            else:
                runs.append([e])
        out.extend((tenant, bucket, run) for run in (runs or [[]]))
    b = b"VEXLHNSW" + struct.pack("<II", 1, len(out))
    for tenant, bucket, entries in out:
        dim = len(entries[0][3]) if entries else 0
        b += struct.pack("<I", len(tenant)) + tenant + struct.pack("<QII", bucket, len(entries), dim)
        for eid, wall, logical, vec in entries:
            b += eid + struct.pack("<QH", wall, logical) + struct.pack(f"<{dim}f", *vec)
    return b


def ref_snap_lines(data):
    """The reference reader, printing what vexl_vector_tool snap-load prints."""
    if len(data) < 8:
        return [f"ERR {TRUNCATED}"]
    if data[:8] != b"VEXLHNSW":
        return [f"ERR invalid HNSW magic: expected VEXLHNSW, got {list(data[:8])}"]
    pos = 8

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        if len(data) - pos < size:
            raise EOFError
        v = struct.unpack_from(fmt, data, pos)
        pos += size
        return v

    try:
        (version,) = take("<I")
        if version != 1:
            return [f"ERR unsupported HNSW version: {version}"]
        (count,) = take("<I")
        lines = []
        for _ in range(count):
            (tlen,) = take("<I")
            (tenant,) = take(f"<{tlen}s")
            try:
                tenant.decode("utf-8")
            except UnicodeDecodeError:
                return ["ERR invalid UTF-8 in HNSW snapshot tenant id"]
            bucket, n, dim = take("<QII")
            lines.append(f"R {tenant.hex() or '-'} {bucket}")
            for _ in range(n):
                (eid,) = take("<16s")
                wall, logical = take("<QH")
                raw = take(f"<{4 * dim}s")[0]
                vec = [raw[i:i + 4][::-1].hex() for i in range(0, len(raw), 4)]
                lines.append(f"E {eid.hex()} {wall} {logical} {','.join(vec) or '-'}")
        return lines + [f"OK {count}"]
    except EOFError:
        return [f"ERR {TRUNCATED}"]


def sample_records(rng, tenants=3):
    records = []
    for t in range(tenants):
        tenant = f"tenant-{t}".encode()
        for bucket in sorted(rng.sample(range(0, 1000), 2)):
            dim = rng.choice([0, 1, 3, 384])
            entries = [(rng.randbytes(16), bucket * 3_600_000 + rng.randrange(3_600_000),
                        rng.randrange(65536), [_f32(rng.uniform(-2, 2)) for _ in range(dim)])
                       for _ in range(rng.randrange(0, 4))]
            records.append((tenant, bucket, entries))
    return records


def test_snap_bytes_match_struct_reference(vtool, tmp_path):
    rng = random.Random(1)
    mixed = [(b"t", 5, [(bytes(16), 1, 2, [1.0, 2.0]), (b"\x01" * 16, 3, 4, [0.5]),
                        (b"\x02" * 16, 5, 6, [0.25, -1.0])])]
    cases = {"empty": [], "sample": sample_records(rng), "mixed lengths": mixed,
             "empty record": [(b"t", 0, [])]}
    for name, records in cases.items():
        path = tmp_path / "d" / name / "hnsw.snap"
        assert vtool.snap_save(path, records) == ["OK"], name
        assert path.read_bytes() == ref_snap(records), name
        assert not (path.parent / "hnsw.tmp").exists()
        assert vtool.snap_load(path) == ref_snap_lines(ref_snap(records)), name


def test_snap_reader_agrees_with_reference_on_damage(vtool, tmp_path):
    rng = random.Random(2)
    good = ref_snap(sample_records(rng, tenants=2))
    cases = [good[:cut] for cut in sorted(rng.sample(range(len(good)), 40))]
    cases += [good[:8] + struct.pack("<I", 2) + good[12:], b"VEXLHNSX" + good[8:],
              good + b"trailing bytes"]
    for _ in range(60):
        b = bytearray(good)
        for _ in range(rng.randrange(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    cases.append(bytes(rng.randrange(256) for _ in range(64)))
    path = tmp_path / "hnsw.snap"
    for data in cases:
        path.write_bytes(data)
        assert vtool.snap_load(path) == ref_snap_lines(data), data[:24].hex()


# ---------------------------------------------------------- embedding.cache


def ref_cache(capacity, ops):
    """A reference LRU over XXH3-64 keys; vectors of another length than the
    first stored one are not cached."""
    lru = collections.OrderedDict()
    dim = None
    for op in ops:
        key = xxhash.xxh3_64_intdigest(op[1])
        if capacity == 0:
            continue
        if op[0] == "G":
            if key in lru:
                lru.move_to_end(key)
            continue
        vec = op[2]
        if dim is not None and len(vec) != dim:
            continue
        if key in lru:
            lru[key] = vec
            lru.move_to_end(key)
            continue
        while len(lru) >= capacity:
            lru.popitem(last=False)
        dim = len(vec)
        lru[key] = vec
    d = len(next(iter(lru.values()))) if lru else 0
    b = b"VEXLEMBC" + struct.pack("<III", 1, len(lru), d)
    for key, vec in lru.items():
        b += struct.pack("<Q", key) + struct.pack(f"<{d}f", *vec)
    return b


def test_cache_bytes_match_struct_reference(vtool, tmp_path):
    rng = random.Random(3)
    texts = [b"", b"a", b"a ", b"A", "caf\u00e9".encode(), b"x" * 300] + [
        rng.randbytes(rng.randrange(1, 20)) for _ in range(6)]
    cases = {"empty": (5, []), "capacity 0": (0, [("I", b"a", [1.0])])}
    for n in range(8):
        dim = rng.choice([1, 4, 384])
        ops = []
        for _ in range(40):
            t = rng.choice(texts)
            if rng.random() < 0.3:
                ops.append(("G", t))
            else:
                d = dim if rng.random() < 0.9 else dim + 1
                ops.append(("I", t, [_f32(rng.uniform(-1, 1)) for _ in range(d)]))
        cases[f"random {n}"] = (rng.choice([1, 2, 3, 10]), ops)
    for name, (capacity, ops) in cases.items():
        path = tmp_path / name / "embedding.cache"
        assert vtool.cache_save(path, capacity, ops) == ["OK"], name
        want = ref_cache(capacity, ops)
        assert path.read_bytes() == want, name
        # Loading with the same capacity restores the same file.
        assert vtool.cache_load(path, capacity) == [f"HEX {want.hex()}"], name


def test_cache_reader_is_all_or_nothing(vtool, tmp_path):
    good = ref_cache(4, [("I", b"a", [1.0, 2.0]), ("I", b"b", [3.0, 4.0])])
    path = tmp_path / "embedding.cache"
    cases = {
        "magic": (b"VEXLEMBX" + good[8:], "ERR invalid embedding cache magic"),
        "version": (good[:8] + struct.pack("<I", 3) + good[12:],
                    "ERR unsupported cache version: 3"),
        "forged count": (good[:12] + struct.pack("<I", 0xFFFFFFFF) + good[16:],
                         f"ERR {TRUNCATED}"),
    }
    for cut in range(len(good)):
        if cut >= 8 or good[:cut] == b"VEXLEMBC"[:cut]:
            cases[f"cut {cut}"] = (good[:cut], f"ERR {TRUNCATED}")
    for name, (data, want) in cases.items():
        path.write_bytes(data)
        assert vtool.cache_load(path, 4) == [want], name
    # Capacity 1 keeps the most recent entry; trailing bytes are ignored.
    path.write_bytes(good + b"\0\0\0")
    assert vtool.cache_load(path, 1) == [f"HEX {ref_cache(1, [('I', b'b', [3.0, 4.0])]).hex()}"]
