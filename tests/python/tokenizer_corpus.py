"""A deterministic corpus of varied texts for tokenizer and embedder tests.

`corpus()` returns the same list on every call and every machine (its own
seeded generator, no dependence on hash order). It mixes hand-picked texts
that hit known corners (accents, CJK, emoji of several Unicode versions,
punctuation runs, control characters, special-token strings, very long
words and texts far over 512 tokens) with generated ones built from pools
of such pieces.
"""
import random

ACCENTED = ["café", "naïve", "résumé", "Ångström", "Crème Brûlée", "Zoë", "façade",
            "Mañana", "Ærøskøbing", "Dvořák", "Łódź", "İstanbul", "ǅemal", "ﬁnancial",
            "e\u0301", "A\u030a", "o\u0308\u0304", "Straße", "ΣΊΣΥΦΟΣ", "Ελληνικά",
            "Кириллица", "ΑΒΓ ἀρχή", "Ǆ ǈ ǋ", "ẞ", "Ⅻ", "Ⓐⓑ", "ＦＵＬＬ　ｗｉｄｔｈ"]
CJK = ["中文", "日本語のテキスト", "한국어 문장", "漢字かな交じり文", "我爱自然语言处理",
       "東京タワー", "𠀀𠀁𪜀", "㐀㐁", "豈更", "丽丸", "，。！？", "「引用」", "ｶﾀｶﾅ"]
EMOJI = ["😀", "👍🏽", "👨‍👩‍👧‍👦", "🏳️‍🌈", "🇯🇵", "❤️", "☃", "✨", "🦄", "🥲",
         "🫠", "🫶🏼", "🩷", "🫨", "🐦‍🔥", "🍋‍🟩", "🫩", "🪾", "🫟", "🇺🇳", "#️⃣", "©", "™"]
PUNCT = ["!!!", "???", "...", "—", "–", "«»", "“quoted”", "‘single’", "(parens)", "[brackets]",
         "{braces}", "<angle>", "@#$%^&*", "~`|\\", "…", "¿¡", "§¶", "•", "‰", "′″", "¦",
         "--", "==>", "::", ";;", "''", '""', "/*", "*/", "\\n", "؟", "।", "、", "〜"]
CONTROL = ["\x00", "\x01", "\x07", "\x08", "\t", "\n", "\r", "\x0b", "\x0c", "\x1b", "\x7f",
           "\x85", "\xa0", "\u200b", "\u200c", "\u200d", "\u2028", "\u2029", "\ufeff",
           "\ufffd", "\u00ad", "\u061c", "\u180e", "\u3000", "\u202f", "\u2060", "\ue000",
           "\U000e0001", "\U000f0000", "\u0378", "\U0001fbff"]
WORDS = ["the", "memory", "store", "agent", "embedding", "vector", "recall", "semantic",
         "Tokenization", "unbelievably", "antidisestablishmentarianism", "GPU", "C++20",
         "e-mail", "don't", "U.S.A.", "3.14159", "1,000,000", "2026-12-12", "v2.0.1",
         "https://example.com/a?b=c&d=e", "user@example.org", "#hashtag", "@mention",
         "snake_case", "CamelCase", "kebab-case", "x²", "½", "①", "٣", "๓", "Ⅳ",
         "[CLS]", "[SEP]", "[MASK]", "[PAD]", "[UNK]", "[cls]", "##ing", "ing"]


def _long_word(rng, n):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyzéü中😀") for _ in range(n))


def corpus():
    rng = random.Random(20261212)
    texts = []
    # Hand-picked corners.
    texts += ["", " ", "   ", "\t\n", "a", "A", "Hello, world!", "hello world",
              "The quick brown fox jumps over the lazy dog.",
              "[CLS] hello [SEP]", "a[SEP]b", "[SEP][SEP]", "[MASK]ed", "[PA D]",
              "x" * 100, "x" * 101, "é" * 100, "é" * 101, "ab" * 60,
              "\x00\x00", "\ufffd", "\u0300", "a\u0300\u0301\u0302b", "İ", "ΣΑΣ"]
    texts += ACCENTED + CJK + EMOJI + PUNCT + CONTROL + WORDS
    pools = [ACCENTED, CJK, EMOJI, PUNCT, CONTROL, WORDS, WORDS, WORDS]
    seps = [" ", " ", " ", "", "\n", "\t", "  ", "\u3000", "\xa0"]
    # Generated mixtures of many lengths.
    while len(texts) < 2200:
        n = rng.choice([1, 2, 3, 5, 8, 13, 21, 40, 80])
        parts = []
        for _ in range(n):
            r = rng.random()
            if r < 0.03:
                parts.append(_long_word(rng, rng.randint(90, 110)))
            elif r < 0.06:
                parts.append(chr(rng.randint(0x20, 0x2FFFF)).replace("\ud800", ""))
            else:
                parts.append(rng.choice(rng.choice(pools)))
            parts.append(rng.choice(seps))
        t = "".join(parts)
        # Drop lone surrogates the random code point may produce.
        t = "".join(c for c in t if not 0xD800 <= ord(c) <= 0xDFFF)
        if rng.random() < 0.2:
            t = t.upper()
        texts.append(t)
    # Texts far over 512 tokens.
    for i in range(40):
        k = 200 + 60 * i
        words = [rng.choice(WORDS + ACCENTED + CJK + EMOJI + PUNCT) for _ in range(k)]
        texts.append(" ".join(words))
    texts.append("word " * 3000)
    texts.append("中" * 2000)
    texts.append("!" * 1500)
    texts.append("[SEP] " * 700)
    return texts


if __name__ == "__main__":
    c = corpus()
    print(len(c), "texts,", sum(len(t) for t in c), "characters")
