"""Input that would make the store slow or unsafe is refused with a clear
error, and nothing is written."""
import json
import os
import pathlib

import pytest

LIMIT = 64 * 1024


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*"))


TEXT_FIELDS = ["actor", "run_id", "pack_id", "idempotency_key"]


@pytest.mark.parametrize("field", TEXT_FIELDS)
@pytest.mark.parametrize("size,refused", [(LIMIT, False), (LIMIT + 1, True), (64 << 20, True)])
def test_text_fields_have_a_byte_limit(vexl, store, tmp_path, field, size, refused):
    before = files_under(tmp_path / "data")
    stats = store.stats()
    kwargs = {field: "é" * (size // 2) + "a" * (size % 2)}  # bytes, not characters, count
    if not refused:
        eid = store.write(tenant_id="ta", payload="{}", **kwargs)
        if field != "idempotency_key":  # not among the fields a read returns
            assert len(store.get(eid)[field].encode()) == size
        return
    with pytest.raises(vexl.InputValidationError) as e:
        store.write(tenant_id="ta", payload="{}", **kwargs)
    assert str(e.value) == (f"write_auto: Input validation failed: {field} size {size} bytes "
                            f"exceeds limit of {LIMIT} bytes")
    assert store.stats()["wal_appends"] == stats["wal_appends"]
    assert store.query("ta") == []
    assert files_under(tmp_path / "data") == before


@pytest.mark.parametrize("path, refusal", [
    ("dd\x00/../../elsewhere", "must not contain a NUL character"),
    ("", "must not be empty"),  # the file system would take the working directory
], ids=["NUL", "empty"])
def test_a_nul_in_a_path_or_an_empty_path_is_refused(vexl, store, tmp_path, monkeypatch, path, refusal):
    store.write(tenant_id="ta", payload="{}")
    work = tmp_path / "w"
    work.mkdir()
    monkeypatch.chdir(work)  # where a path taken as relative would land
    cases = [
        (lambda: vexl.VexlStore(path, embedding="none"), "data_dir"),
        (lambda: store.export(path, "ta"), "out_dir"),
        (lambda: store.import_memory(path), "in_dir"),
    ]
    for call, name in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"{name} {refusal}"
        assert os.listdir(work) == []


def test_a_policy_error_quotes_a_window_of_a_long_line(store):
    cases = [
        ('a = "' + "x" * (20 << 20) + '" b', 1, (20 << 20) + 8),
        ("k = " + "y" * 300, 1, 5),
        ("[meta]\nid = 1" + " " * 5000 + "z", 2, 5007),
    ]
    for text, line, column in cases:
        with pytest.raises(ValueError) as e:
            store.load_policy_toml(text)
        msg = str(e.value)
        assert len(msg) < 1000, len(msg)
        head, gap, quoted, carets = msg.split("\n")[:4]
        assert head == f"invalid policy TOML: TOML parse error at line {line}, column {column}"
        assert "…" in quoted
        # The caret stands under the character at the reported column.
        shown = quoted[quoted.index("| ") + 2:]
        at = carets.index("^") - carets.index("|") - 2
        assert shown[at] == text.split("\n")[line - 1][column - 1]
    assert not store.has_policy()


def test_policy_keys_limit_depth_not_count(store):
    meta = 'meta.id = "p1"\nmeta.version = "1"\nmeta.description = "d"\n'
    many = meta + "".join("meta.k%d = 1\n" % i for i in range(1100)) + "rules = []\n"
    store.load_policy_toml(many)
    assert store.has_policy()
    store.clear_policy()
    deep = meta + "rules = []\n[" + "a." * 1025 + "b]\n"
    with pytest.raises(ValueError) as e:
        store.load_policy_toml(deep)
    assert str(e.value).endswith("document nests keys too deep: more than 1024 dotted key segments\n")
    assert not store.has_policy()


@pytest.mark.parametrize("fmt", ["json", "markdown", "both"])
def test_export_never_writes_through_a_planted_symlink(store, tmp_path, fmt):
    store.write(tenant_id="ta", payload=json.dumps({"text": "t"}))
    out = tmp_path / "exp"
    out.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("precious")
    for name in ["records.json", "MANIFEST.json", "deleted_records.json",
                 "MANIFEST.json.export-tmp"]:
        os.symlink(victim, out / name)
    result = store.export(str(out), "ta", fmt)
    assert victim.read_text() == "precious"
    manifest = out / "MANIFEST.json"
    assert not manifest.is_symlink() and json.loads(manifest.read_text())["record_count"] == 1
    if fmt != "markdown":
        assert not (out / "records.json").is_symlink()
        assert len(json.loads((out / "records.json").read_text())) == 1
    assert not any(p.name.endswith(".export-tmp") for p in out.iterdir())
    assert result["record_count"] == 1


ID = "01a27373-0000-7000-8000-000000000001"
WORD_ARGUMENTS = {
    "write scope": lambda s, w: s.write(tenant_id="ta", scope=w),
    "write mem_type": lambda s, w: s.write(tenant_id="ta", mem_type=w),
    "query scope": lambda s, w: s.query("ta", scope=w),
    "check_policy mode": lambda s, w: s.check_policy("ta", mode=w),
    "trace_cause direction": lambda s, w: s.trace_cause(ID, w),
    "export format": lambda s, w: s.export("never-made", "ta", w),
    "summarize gc_strategy": lambda s, w: s.summarize("ta", gc_strategy=w),
    "recall_epistemic kind": lambda s, w: s.recall_epistemic("q", "ta", kind=w),
    "resolve_hypothesis status": lambda s, w: s.resolve_hypothesis(ID, ID, w),
    "record_hitl_decision decision": lambda s, w: s.record_hitl_decision(ID, w, "op"),
    "transition_retention new_state": lambda s, w: s.transition_retention(ID, "ta", w, [ID], "op"),
    "transition_prospective new_state":
        lambda s, w: s.transition_prospective(ID, "ta", w, [ID], "op"),
}


# (word, where the message cuts it or None when it repeats it whole)
WORDS = [("bogus", None), ("ж" * 200, None), ("ж" * 201, 200), ("q" * (16 << 20), 200)]


def check_word_shown(msg, word, cut):
    assert len(msg) < 1000, len(msg)
    if cut is None:
        assert word in msg, msg
    else:
        assert word[:cut] + "…" in msg and word[:cut + 1] not in msg, msg[:300]


@pytest.mark.parametrize("name", sorted(WORD_ARGUMENTS))
def test_a_refused_word_is_repeated_whole_or_cut(store, name):
    for word, cut in WORDS:
        with pytest.raises(ValueError) as e:
            WORD_ARGUMENTS[name](store, word)
        check_word_shown(str(e.value), word, cut)


def test_a_refused_skill_state_is_repeated_whole_or_cut(vexl):
    for word, cut in WORDS:
        with pytest.raises(ValueError) as e:
            vexl.skill_available_actions(word)
        check_word_shown(str(e.value), word, cut)
