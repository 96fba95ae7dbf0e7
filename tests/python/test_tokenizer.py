"""Our tokenizer against the PyPI `tokenizers` package (the reference).

The reference is configured as the local embedder uses the model's file:
truncation to 512 tokens (longest first, on the right, stride 0) and no
padding. Our side runs through tools/vexl_tokenizer_tool (one hex-encoded
text per line in, the ids per line out).
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest
from tokenizers import Tokenizer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from conftest import ROOT, tool_path  # noqa: E402
from tokenizer_corpus import corpus  # noqa: E402

MODEL_DIR = (pathlib.Path(os.environ.get("HOME", "/root")) / ".cache" / "huggingface" / "hub"
             / "models--sentence-transformers--all-MiniLM-L6-v2")


@pytest.fixture(scope="module")
def tokenizer_json() -> pathlib.Path:
    ref = MODEL_DIR / "refs" / "main"
    if not ref.is_file():
        pytest.fail(f"{ref} is missing: run scripts/bootstrap.sh (it places the model files)")
    path = MODEL_DIR / "snapshots" / ref.read_text() / "tokenizer.json"
    assert path.is_file(), path
    return path


@pytest.fixture(scope="module")
def tok_tool() -> pathlib.Path:
    return tool_path("vexl_tokenizer_tool")


def reference(json_text: str, max_length: int = 512) -> Tokenizer:
    t = Tokenizer.from_str(json_text)
    t.no_padding()
    t.enable_truncation(max_length, stride=0, strategy="longest_first", direction="right")
    return t


def ours(tool, json_path, texts, max_length=512):
    data = "".join(t.encode("utf-8", "surrogatepass").hex() + "\n" for t in texts)
    p = subprocess.run([str(tool), str(json_path), str(max_length)], input=data,
                       capture_output=True, text=True)
    assert p.returncode == 0, (p.returncode, p.stdout[-300:], p.stderr[-300:])
    assert "runtime error" not in p.stderr, p.stderr[-500:]  # sanitizer reports
    lines = p.stdout.split("\n")[:-1]
    assert len(lines) == len(texts)
    return [l if l.startswith("ERR ") else [int(x) for x in l.split()] for l in lines]


def assert_same(texts, got, want):
    bad = [i for i in range(len(texts)) if got[i] != want[i]]
    assert not bad, "\n".join(f"{texts[i][:80]!r}: ours {got[i]} ref {want[i]}" for i in bad[:5])


def test_corpus_ids_match_reference(tok_tool, tokenizer_json):
    texts = corpus()
    assert len(texts) >= 2000
    want = [e.ids for e in reference(tokenizer_json.read_text()).encode_batch(texts)]
    # The corpus reaches the limit, so truncation is exercised.
    assert sum(len(w) == 512 for w in want) >= 40
    assert_same(texts, ours(tok_tool, tokenizer_json, texts), want)


def words_per_text(code_points, per_text=16):
    """The words "a{c}b{c}" of the code points, per_text to a text joined by
    spaces. Whitespace ends a word for every pre-tokenizer used here, so each
    word tokenizes as it would alone, while the reference builds one Python
    object per text instead of one per code point."""
    words = [f"a{chr(c)}b{chr(c)}" for c in code_points if not 0xD800 <= c <= 0xDFFF]
    return [" ".join(words[i:i + per_text]) for i in range(0, len(words), per_text)]


def test_every_code_point_matches_reference(tok_tool, tokenizer_json):
    # Each code point after a letter and at a word start: covers the class
    # tables, lowercase mappings and canonical decomposition of all of Unicode.
    texts = words_per_text(range(0x110000))
    want = [e.ids for e in reference(tokenizer_json.read_text()).encode_batch(texts)]
    assert max(map(len, want)) < 512  # no word lost to truncation
    assert_same(texts, ours(tok_tool, tokenizer_json, texts), want)


def test_compatibility_forms_match_reference_on_planes_0_and_1(tok_tool, tokenizer_json, tmp_path):
    # The reference knows an older Unicode than utf8proc; characters it cannot
    # decompose must stay whole on our side too.
    doc = json.loads(tokenizer_json.read_text())
    doc["normalizer"] = {"type": "NFKC"}
    doc["pre_tokenizer"] = {"type": "WhitespaceSplit"}
    text = json.dumps(doc)
    path = tmp_path / "tokenizer.json"
    path.write_text(text)
    texts = words_per_text(range(0x20000))
    want = [e.ids for e in reference(text).encode_batch(texts)]
    assert max(map(len, want)) < 512  # no word lost to truncation
    assert_same(texts, ours(tok_tool, path, texts), want)


@pytest.mark.parametrize("max_length", [2, 3, 5, 17, 128])
def test_truncation_matches_reference(tok_tool, tokenizer_json, max_length):
    texts = corpus()[::7]
    want = [e.ids for e in reference(tokenizer_json.read_text(), max_length).encode_batch(texts)]
    assert_same(texts, ours(tok_tool, tokenizer_json, texts, max_length), want)


BERT_NORMALIZER = {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                   "strip_accents": None, "lowercase": True}
# Other components our reader supports, each swapped into the real file.
VARIANTS = {
    "normalizer sequence": ("normalizer", {"type": "Sequence", "normalizers": [
        {"type": "NFD"}, {"type": "Lowercase"}, {"type": "StripAccents"}]}),
    "nfkc + strip": ("normalizer", {"type": "Sequence", "normalizers": [
        {"type": "NFKC"}, {"type": "Strip", "strip_left": True, "strip_right": True},
        {"type": "Lowercase"}]}),
    "nfc": ("normalizer", {"type": "NFC"}),
    "nfkd": ("normalizer", {"type": "NFKD"}),
    "bert keeps accents and case": ("normalizer", dict(BERT_NORMALIZER, strip_accents=False,
                                                       lowercase=False, clean_text=False,
                                                       handle_chinese_chars=False)),
    "bert strips accents, keeps case": ("normalizer", dict(BERT_NORMALIZER, strip_accents=True,
                                                           lowercase=False)),
    "no normalizer": ("normalizer", None),
    "whitespace split": ("pre_tokenizer", {"type": "WhitespaceSplit"}),
    "punctuation then split": ("pre_tokenizer", {"type": "Sequence", "pretokenizers": [
        {"type": "WhitespaceSplit"}, {"type": "Punctuation", "behavior": "Contiguous"}]}),
    "split regex isolated": ("pre_tokenizer", {"type": "Split", "pattern": {"Regex": "[0-9]+|\\s+"},
                                               "behavior": "Isolated", "invert": False}),
    "split regex merged with previous": ("pre_tokenizer", {
        "type": "Split", "pattern": {"Regex": "[,.!?]"}, "behavior": "MergedWithPrevious",
        "invert": False}),
    "split regex merged with next": ("pre_tokenizer", {
        "type": "Split", "pattern": {"Regex": "\\s"}, "behavior": "MergedWithNext",
        "invert": False}),
    "split string removed": ("pre_tokenizer", {"type": "Split", "pattern": {"String": " "},
                                               "behavior": "Removed", "invert": False}),
    "split inverted": ("pre_tokenizer", {"type": "Split", "pattern": {"Regex": "[a-z]+"},
                                         "behavior": "Removed", "invert": True}),
    "no pre-tokenizer": ("pre_tokenizer", None),
    "bert processing": ("post_processor", {"type": "BertProcessing", "sep": ["[SEP]", 102],
                                           "cls": ["[CLS]", 101]}),
    "no post-processor": ("post_processor", None),
}


@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_supported_components_match_reference(tok_tool, tokenizer_json, tmp_path, name):
    field, value = VARIANTS[name]
    doc = json.loads(tokenizer_json.read_text())
    doc[field] = value
    text = json.dumps(doc)
    path = tmp_path / "tokenizer.json"
    path.write_text(text)
    texts = corpus()[::5]
    want = [e.ids for e in reference(text).encode_batch(texts)]
    assert_same(texts, ours(tok_tool, path, texts), want)


def load_error(tool, path):
    p = subprocess.run([str(tool), str(path)], input="", capture_output=True, text=True)
    assert p.returncode in (0, 1), (p.returncode, p.stderr[-500:])  # never a crash
    assert "Sanitizer" not in p.stderr and "runtime error" not in p.stderr, p.stderr[-500:]
    return p.stdout.strip() if p.returncode == 1 else None


HOSTILE = {
    "unigram model": lambda d: d["model"].update(type="Unigram"),
    "metaspace pre-tokenizer": lambda d: d.update(pre_tokenizer={"type": "Metaspace"}),
    "byte-level post-processor": lambda d: d.update(post_processor={"type": "ByteLevel"}),
    "precompiled normalizer": lambda d: d.update(normalizer={"type": "Precompiled"}),
    "vocab as list": lambda d: d["model"].update(vocab=list(d["model"]["vocab"])),
    "vocab id string": lambda d: d["model"]["vocab"].update({"hello": "7592"}),
    "vocab id too big": lambda d: d["model"]["vocab"].update({"hello": 2 ** 40}),
    "missing unk": lambda d: d["model"]["vocab"].pop("[UNK]"),
    "template without sequence": lambda d: d["post_processor"].update(single=[]),
    "template ids not a list": lambda d: d["post_processor"]["special_tokens"]["[CLS]"].update(
        ids=101),
    "added token rstrip": lambda d: d["added_tokens"][0].update(rstrip=True),
    "normalizer not an object": lambda d: d.update(normalizer=[1, 2]),
    "deeply nested sequence": lambda d: d.update(normalizer=nest(12)),
}


def nest(n):
    v = {"type": "Lowercase"}
    for _ in range(n):
        v = {"type": "Sequence", "normalizers": [v]}
    return v


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_files_give_tokenizer_error(tok_tool, tokenizer_json, tmp_path, name):
    doc = json.loads(tokenizer_json.read_text())
    HOSTILE[name](doc)
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(doc))
    err = load_error(tok_tool, path)
    assert err is not None and err.startswith("ERR tokenizer error: "), err


def test_truncated_files_give_tokenizer_error(tok_tool, tokenizer_json, tmp_path):
    data = tokenizer_json.read_bytes()
    cuts = sorted({0, 1, 2, 100, len(data) // 3, len(data) // 2, len(data) - 2, len(data) - 1}
                  | set(range(0, len(data), max(1, len(data) // int(os.environ.get(
                      "VEXL_TOKENIZER_CUTS", "24"))))))
    for n in cuts:
        path = tmp_path / f"cut{n}.json"
        path.write_bytes(data[:n])
        err = load_error(tok_tool, path)
        assert err is not None and err.startswith("ERR tokenizer error: "), (n, err)


def test_missing_file_gives_tokenizer_error(tok_tool, tmp_path):
    err = load_error(tok_tool, tmp_path / "absent.json")
    assert err.startswith("ERR tokenizer error: cannot read "), err


def test_tables_are_generated_from_installed_reference():
    p = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_tokenizer_tables.py"),
                        "--check"], capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr


def test_model_files_are_in_the_hub_cache_layout():
    ref = (MODEL_DIR / "refs" / "main").read_text()
    assert len(ref) == 40 and all(c in "0123456789abcdef" for c in ref)
    for name in ("config.json", "tokenizer.json", "model.safetensors"):
        link = MODEL_DIR / "snapshots" / ref / name
        assert link.is_symlink(), link
        target = os.readlink(link)
        assert target.startswith("../../blobs/") and "/" not in target[len("../../blobs/"):]
        assert link.resolve().is_file()
    # The weights are F32 (the I64 position-id buffer aside).
    st = (MODEL_DIR / "snapshots" / ref / "model.safetensors").read_bytes()
    n = int.from_bytes(st[:8], "little")
    header = json.loads(st[8:8 + n])
    dtypes = {k: v["dtype"] for k, v in header.items() if k != "__metadata__"}
    assert {d for k, d in dtypes.items() if k != "embeddings.position_ids"} == {"F32"}
    assert len(dtypes) > 100
