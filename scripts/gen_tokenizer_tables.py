#!/usr/bin/env python3
"""Generates src/embedding/generated/tokenizer_tables.cc from the PyPI `tokenizers` package.

Our tokenizer must classify characters exactly as that package does, and the
package's answers follow the Unicode version compiled into it, not the newest
one. So instead of reading Unicode data files we ask the package about every
code point (surrogates excepted) through its own normalizers and
pre-tokenizers:

  control      BertNormalizer(clean_text) deletes the character
  bert_space   BertNormalizer(clean_text) turns it into a space
  punctuation  BertPreTokenizer isolates it between two letters
  space        WhitespaceSplit splits two letters around it
  mark         BertNormalizer(strip_accents) deletes it (a non-spacing mark,
               or a character whose canonical decomposition is all such marks)
  combining    StripAccents deletes it (any combining mark: Mn, Mc or Me)
  cjk          BertNormalizer(handle_chinese_chars) surrounds it with spaces
  no_compat    the NFKD and NFKC normalizers leave it unchanged while the
               utf8proc library we decompose with would change it (the
               reference knows an older Unicode); our code then keeps it as is
  no_canon     the same for canonical decomposition (NFD, NFC and accent
               stripping); implies no_compat
  lowercase    Lowercase maps it to something other than itself

utf8proc is called through ctypes for that comparison; any other
disagreement between the two fails generation.

Usage: gen_tokenizer_tables.py [--check]   (--check: fail if the committed
file differs from what would be generated)
"""
import ctypes
import ctypes.util
import multiprocessing
import os
import pathlib
import sys

import tokenizers
from tokenizers import normalizers, pre_tokenizers

OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "embedding" / "generated" / "tokenizer_tables.cc"

CONTROL, BERT_SPACE, PUNCT, SPACE, MARK, CJK, COMBINING, NO_COMPAT, NO_CANON = (
    1, 2, 4, 8, 16, 32, 64, 128, 256)

_lib = ctypes.CDLL(ctypes.util.find_library("utf8proc") or "libutf8proc.so.2")
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]


_forms = {}
for _f in ("NFD", "NFC", "NFKD", "NFKC"):
    _forms[_f] = getattr(_lib, "utf8proc_" + _f)
    _forms[_f].restype = ctypes.c_void_p
    _forms[_f].argtypes = [ctypes.c_char_p]


def utf8proc(form, c):
    ptr = _forms[form](c.encode())
    out = ctypes.string_at(ptr).decode()
    _libc.free(ptr)
    return out


def classify():
    """Every code point's bits and lowercase mapping. The code points are
    split among worker processes (each asks its own copy of the package);
    the answers do not depend on how they are split."""
    step = 0x2000
    chunks = [(lo, min(lo + step, 0x110000)) for lo in range(0, 0x110000, step)]
    with multiprocessing.Pool(min(len(chunks), os.cpu_count() or 1)) as pool:
        parts = pool.map(classify_range, chunks)
    bits, lowers = {}, {}
    for b, lo, error in parts:
        if error:
            raise SystemExit(error)
        bits.update(b)
        lowers.update(lo)
    return bits, lowers


def classify_range(span):
    """(bits, lowers, error) for the code points in [span[0], span[1])."""
    try:
        return (*classify_points(*span), None)
    except SystemExit as e:  # a pool worker must return, not exit
        return {}, {}, str(e)


def classify_points(first, end):
    clean = normalizers.BertNormalizer(clean_text=True, handle_chinese_chars=False,
                                       strip_accents=False, lowercase=False)
    chinese = normalizers.BertNormalizer(clean_text=False, handle_chinese_chars=True,
                                         strip_accents=False, lowercase=False)
    strip = normalizers.StripAccents()
    bert_strip = normalizers.BertNormalizer(clean_text=False, handle_chinese_chars=False,
                                            strip_accents=True, lowercase=False)
    lower = normalizers.Lowercase()
    forms = {f: getattr(normalizers, f)() for f in ("NFD", "NFC", "NFKD", "NFKC")}
    bert_pre = pre_tokenizers.BertPreTokenizer()
    ws_split = pre_tokenizers.WhitespaceSplit()
    bits = {}
    lowers = {}
    for cp in range(first, end):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        b = 0
        n = clean.normalize_str(c)
        if n == "":
            b |= CONTROL
        elif n == " ":
            b |= BERT_SPACE
        elif n != c:
            raise SystemExit(f"unexpected clean_text result for U+{cp:04X}: {n!r}")
        if [p for p, _ in bert_pre.pre_tokenize_str("a" + c + "b")] == ["a", c, "b"]:
            b |= PUNCT
        if [p for p, _ in ws_split.pre_tokenize_str("a" + c + "b")] == ["a", "b"]:
            b |= SPACE
        if bert_strip.normalize_str(c) == "":
            b |= MARK
        if strip.normalize_str(c) == "":
            b |= COMBINING
        if chinese.normalize_str(c) == " " + c + " ":
            b |= CJK
        if cp != 0:  # utf8proc takes NUL-terminated strings
            normal = {f: n.normalize_str(c) for f, n in forms.items()}
            diff = {f for f in forms if normal[f] != utf8proc(f, c)}
            unchanged = {f for f in forms if normal[f] == c}
            if diff & {"NFD", "NFC"}:
                if not diff <= unchanged or unchanged != set(forms):
                    raise SystemExit(f"canonical forms of U+{cp:04X} differ from utf8proc: {diff}")
                b |= NO_CANON | NO_COMPAT
            elif diff:
                if diff != {"NFKD", "NFKC"} or normal["NFKD"] != c or normal["NFKC"] != c:
                    raise SystemExit(f"compatibility forms of U+{cp:04X} differ: {diff}")
                b |= NO_COMPAT
        if b:
            bits[cp] = b
        lo = lower.normalize_str(c)
        if lo != c:
            lowers[cp] = lo
    return bits, lowers


def ranges(bits):
    out = []
    for cp in sorted(bits):
        b = bits[cp]
        if out and out[-1][1] == cp - 1 and out[-1][2] == b:
            out[-1][1] = cp
        else:
            out.append([cp, cp, b])
    return out


def render(bits, lowers):
    lines = [
        "// Generated by scripts/gen_tokenizer_tables.py from the PyPI `tokenizers`",
        f"// package {tokenizers.__version__}; do not edit. Regenerate with that script.",
        "#include \"embedding/tokenizer_tables.h\"",
        "",
        "namespace vexl::tokenizer_tables {",
        "",
        "const ClassRange kClassRanges[] = {",
    ]
    rs = ranges(bits)
    for a, z, b in rs:
        lines.append(f"    {{0x{a:X}, 0x{z:X}, {b}}},")
    lines += ["};", f"const size_t kClassRangeCount = {len(rs)};", "",
              "const LowerEntry kLowercase[] = {"]
    for cp in sorted(lowers):
        cps = [ord(x) for x in lowers[cp]]
        assert 1 <= len(cps) <= 3, (cp, cps)
        cps += [0] * (3 - len(cps))
        lines.append(f"    {{0x{cp:X}, {{0x{cps[0]:X}, 0x{cps[1]:X}, 0x{cps[2]:X}}}}},")
    lines += ["};", f"const size_t kLowercaseCount = {len(lowers)};", "",
              "}  // namespace vexl::tokenizer_tables", ""]
    return "\n".join(lines)


def main():
    text = render(*classify())
    if "--check" in sys.argv:
        if OUT.read_text() != text:
            raise SystemExit(f"{OUT} is out of date")
        print("up to date")
        return
    OUT.write_text(text)
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
