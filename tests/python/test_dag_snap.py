"""dag.snap against an independent reference built with Python's struct.

The reference writer and reader below follow the byte layout in
docs/formats/dag_snap.md; the C++ side is driven through vexl_dag_tool.
"""

import os
import pathlib
import random
import struct
import subprocess

import pytest
from conftest import tool_path

TRUNCATED = "failed to fill whole buffer"



class DagTool:
    def __init__(self, path: pathlib.Path):
        self.path = path

    def _run(self, args, stdin=""):
        proc = subprocess.run(
            [str(self.path), *args], input=stdin.encode(), capture_output=True
        )
        # A negative status is a signal: the reader crashed.
        assert proc.returncode == 0, (proc.returncode, proc.stderr.decode())
        return proc.stdout.decode()

    def save(self, file, generation, nodes):
        lines = [f"generation {generation}"]
        for n in nodes:
            lines.append(
                f"{n['id'].hex()} {n['wall']} {n['logical']} "
                f"{_ids(n['effects'])} {_ids(n['causes'])}"
            )
        return self._run(["save", str(file)], "\n".join(lines) + "\n").strip()

    def register(self, file, generation, records):
        lines = [f"{i.hex()} {w} {l} {_ids(c)}" for (i, w, l, c) in records]
        return self._run(["register", str(file), str(generation)], "\n".join(lines) + "\n").strip()

    def load(self, file):
        return self._run(["load", str(file)]).strip().split("\n")


def _ids(ids):
    return ",".join(i.hex() for i in ids) if ids else "-"


@pytest.fixture(scope="session")
def dag_tool() -> DagTool:
    return DagTool(tool_path("vexl_dag_tool"))


# ------------------------------------------------------------ the reference


def ref_bytes(generation, nodes):
    out = struct.pack("<8sIQI", b"VEXLCDAG", 1, generation, len(nodes))
    for n in nodes:
        out += struct.pack("<16sQHI", n["id"], n["wall"], n["logical"], len(n["effects"]))
        out += b"".join(n["effects"])
        out += struct.pack("<I", len(n["causes"]))
        out += b"".join(n["causes"])
    return out


def ref_load(data: bytes):
    """The reader's answer as the tool prints it: node lines and OK, or ERR."""
    if len(data) < 8:
        return [f"ERR {TRUNCATED}"]
    if data[:8] != b"VEXLCDAG":
        got = ", ".join(str(b) for b in data[:8])
        return [f"ERR invalid DAG magic: expected VEXLCDAG, got [{got}]"]
    if len(data) < 12:
        return [f"ERR {TRUNCATED}"]
    (version,) = struct.unpack_from("<I", data, 8)
    if version != 1:
        return [f"ERR unsupported DAG version: {version}"]
    if len(data) < 24:
        return [f"ERR {TRUNCATED}"]
    (count,) = struct.unpack_from("<I", data, 20)
    pos, lines = 24, []
    try:
        for _ in range(count):
            ident, wall, logical, e = struct.unpack_from("<16sQHI", data, pos)
            pos += 30
            if len(data) - pos < 16 * e:
                raise struct.error("short")
            effects = [data[pos + 16 * k : pos + 16 * k + 16] for k in range(e)]
            pos += 16 * e
            (c,) = struct.unpack_from("<I", data, pos)
            pos += 4
            if len(data) - pos < 16 * c:
                raise struct.error("short")
            causes = [data[pos + 16 * k : pos + 16 * k + 16] for k in range(c)]
            pos += 16 * c
            lines.append(
                f"node {ident.hex()} {wall} {logical} effects {_ids(effects)} causes {_ids(causes)}"
            )
    except struct.error:
        return [f"ERR {TRUNCATED}"]
    return lines + [f"OK {count}"]


class RefGraph:
    """The registration rules, kept apart from the C++ code."""

    def __init__(self):
        self.nodes, self.causes, self.effects = {}, {}, {}

    def register(self, ident, wall, logical, causes):
        self.nodes[ident] = (wall, logical)
        if not causes:
            return
        self.causes[ident] = list(causes)
        for c in causes:
            self.effects.setdefault(c, []).append(ident)

    def snapshot(self):
        return [
            {
                "id": i,
                "wall": self.nodes[i][0],
                "logical": self.nodes[i][1],
                "effects": self.effects.get(i, []),
                "causes": self.causes.get(i, []),
            }
            for i in sorted(self.nodes)
        ]


def rid(n: int) -> bytes:
    return bytes([n]) + bytes(range(1, 15)) + bytes([n ^ 0xA5])


def node(n, wall, logical, effects=(), causes=()):
    return {
        "id": rid(n),
        "wall": wall,
        "logical": logical,
        "effects": [rid(e) for e in effects],
        "causes": [rid(c) for c in causes],
    }


SAVE_CASES = [
    ("empty graph", 0, []),
    ("one bare node", 7, [node(1, 1, 0)]),
    (
        "lists and extreme values",
        2**64 - 1,
        [
            node(0x00, 0, 0, effects=[0xFF], causes=[]),
            node(0x10, 2**64 - 1, 65535, effects=[], causes=[0x00, 0x20, 0x00]),
            node(0xFF, 1_700_000_000_123, 3, effects=[0x10, 0x10], causes=[0x10]),
        ],
    ),
    # The file holds nodes in the order given: sorting is the collector's job.
    ("file order as given", 1, [node(9, 5, 5), node(3, 4, 4, causes=[9])]),
]


@pytest.mark.parametrize("what,generation,nodes", SAVE_CASES, ids=[c[0] for c in SAVE_CASES])
def test_saved_bytes_equal_struct_reference(dag_tool, tmp_path, what, generation, nodes):
    target = tmp_path / "sub" / "dag.snap"
    assert dag_tool.save(target, generation, nodes) == "OK"
    data = target.read_bytes()
    assert data == ref_bytes(generation, nodes)
    assert not (tmp_path / "sub" / "dag.tmp").exists()
    assert dag_tool.load(target) == ref_load(data)


def test_sizes_of_empty_and_single_node(dag_tool, tmp_path):
    f = tmp_path / "dag.snap"
    dag_tool.save(f, 0, [])
    assert f.stat().st_size == 24
    dag_tool.save(f, 0, [node(1, 0, 0)])
    assert f.stat().st_size == 24 + 34


def test_registered_graph_snapshot_equals_reference(dag_tool, tmp_path):
    rng = random.Random(1109)
    ref = RefGraph()
    records = []
    for step in range(120):
        ident = rid(rng.randrange(60))
        # Causes include ids never registered, repeats and self-causes.
        causes = [rid(rng.randrange(70)) for _ in range(rng.choice([0, 0, 1, 2, 3]))]
        wall, logical = rng.randrange(2**48), rng.randrange(2**16)
        records.append((ident, wall, logical, causes))
        ref.register(ident, wall, logical, causes)
    target = tmp_path / "dag.snap"
    assert dag_tool.register(target, 4242, records) == "OK"
    assert target.read_bytes() == ref_bytes(4242, ref.snapshot())


def test_trailing_bytes_are_ignored(dag_tool, tmp_path):
    _, generation, nodes = SAVE_CASES[2]
    data = ref_bytes(generation, nodes)
    f = tmp_path / "dag.snap"
    f.write_bytes(data + b"\x00garbage\xff" * 3)
    assert dag_tool.load(f) == ref_load(data)
    assert dag_tool.load(f)[-1] == "OK 3"


HEADER_CASES = [
    (b"", f"ERR {TRUNCATED}"),
    (b"VEXLCDA", f"ERR {TRUNCATED}"),
    (b"VEXLCDAGX", f"ERR {TRUNCATED}"),
    (b"xexlcdag" + bytes(16), "ERR invalid DAG magic: expected VEXLCDAG, got [120, 101, 120, 108, 99, 100, 97, 103]"),
    (b"\x00" * 8, "ERR invalid DAG magic: expected VEXLCDAG, got [0, 0, 0, 0, 0, 0, 0, 0]"),
    (struct.pack("<8sI", b"VEXLCDAG", 2), "ERR unsupported DAG version: 2"),
    (struct.pack("<8sIQI", b"VEXLCDAG", 0xFFFFFFFF, 0, 0), "ERR unsupported DAG version: 4294967295"),
    (struct.pack("<8sIQ", b"VEXLCDAG", 1, 0), f"ERR {TRUNCATED}"),
    (struct.pack("<8sIQI", b"VEXLCDAG", 1, 0, 1), f"ERR {TRUNCATED}"),
    (struct.pack("<8sIQI", b"VEXLCDAG", 1, 0, 0xFFFFFFFF), f"ERR {TRUNCATED}"),
    (struct.pack("<8sIQI16sQHI", b"VEXLCDAG", 1, 0, 1, rid(1), 0, 0, 0xFFFFFFFF), f"ERR {TRUNCATED}"),
]


@pytest.mark.parametrize("data,answer", HEADER_CASES)
def test_header_errors(dag_tool, tmp_path, data, answer):
    f = tmp_path / "dag.snap"
    f.write_bytes(data)
    assert dag_tool.load(f) == [answer]
    assert ref_load(data) == [answer]


def test_every_truncation_is_reported(dag_tool, tmp_path):
    _, generation, nodes = SAVE_CASES[2]
    data = ref_bytes(generation, nodes)
    f = tmp_path / "dag.snap"
    for cut in range(len(data)):
        f.write_bytes(data[:cut])
        assert dag_tool.load(f) == [f"ERR {TRUNCATED}"], cut


def test_flipped_bytes_match_the_reference_reader(dag_tool, tmp_path):
    _, generation, nodes = SAVE_CASES[2]
    data = ref_bytes(generation, nodes)
    rng = random.Random(int(os.environ.get("VEXL_DAG_FLIP_SEED", "7")))
    rounds = int(os.environ.get("VEXL_DAG_FLIPS", "200"))
    f = tmp_path / "dag.snap"
    cases = [(at, 0xFF) for at in range(len(data))]
    cases += [(rng.randrange(len(data)), 1 << rng.randrange(8)) for _ in range(rounds)]
    for at, mask in cases:
        bad = bytearray(data)
        bad[at] ^= mask
        f.write_bytes(bytes(bad))
        assert dag_tool.load(f) == ref_load(bytes(bad)), (at, mask)


def test_missing_file_and_directory_target(dag_tool, tmp_path):
    missing = dag_tool.load(tmp_path / "nope.snap")
    assert len(missing) == 1 and missing[0].startswith("ERR ") and "(os error 2)" in missing[0]
    (tmp_path / "dag.snap").mkdir()
    answer = dag_tool.save(tmp_path / "dag.snap", 0, [])
    assert answer.startswith("ERR ") and "(os error" in answer
