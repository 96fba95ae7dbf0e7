"""Policy documents read by Policy::from_toml against Python's tomllib.

Every valid document (hand-written ones and a seeded random set, count from
VEXL_POLICY_FUZZ_DOCS) is read by vexl_policy_tool and by tomllib; tomllib's
dict is mapped to the same shape (meta fields, rules with their four rule
keys and the check's own keys) and the two must be equal value for value,
with integers and floats kept apart. Refused documents must give the
five-line frame, never a crash.
"""
import datetime
import json
import math
import os
import random
import subprocess
import tomllib

import pytest

from conftest import tool_path

KIND_KEYS = {
    "risk_cap": ["max_risk"],
    "budget_cap": ["max_cents"],
    "block_capability": ["capability"],
    "no_side_effects": [],
    "rate_limit": ["max_per_second"],
    "block_scope": ["scope"],
    "field_predicate": ["field", "operator", "value"],
    "kill_switch": ["signal", "max_value"],
    "regime_gate": ["allowed_regimes"],
    "position_limit": ["max_open"],
    "any_of": ["rules"],
    "all_of": ["rules"],
}
RULE_KEYS = ("name", "message", "on_violation", "modes")
FLOAT_KEYS = ("max_risk", "max_value")


@pytest.fixture(scope="module")
def parse():
    path = tool_path("vexl_policy_tool")

    def run(text) -> dict:
        data = text.encode() if isinstance(text, str) else text
        out = subprocess.run([str(path), "parse"], input=data, capture_output=True, timeout=120)
        assert out.returncode == 0, out.stderr.decode(errors="replace")
        return json.loads(out.stdout)

    return run


def to_json(v):
    # A date or time given as a value is kept as its TOML text; for plain
    # dates and local times that is Python's isoformat.
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [to_json(e) for e in v]
    if isinstance(v, dict):
        return {k: to_json(e) for k, e in v.items()}
    return v


def map_check(t: dict) -> dict:
    kind = t["type"]
    out = {"type": kind}
    for key in KIND_KEYS[kind]:
        v = t[key]
        if key in FLOAT_KEYS:
            v = float(v)
        elif key == "rules":
            v = [map_check(e) for e in v]
        elif key == "value":
            v = to_json(v)
        elif key == "operator" and isinstance(v, dict):
            (v,) = v.keys()
        out[key] = v
    return out


def map_label(v):
    if isinstance(v, dict):
        (v,) = v.keys()
    return v


def map_policy(doc: dict) -> dict:
    meta = doc["meta"]
    if isinstance(meta, list):
        meta = dict(zip(("id", "version", "description"), meta[:3]))
    rules = []
    for r in doc["rules"]:
        modes = r.get("modes")
        rules.append(
            {
                "name": r["name"],
                "message": r["message"],
                "on_violation": map_label(r["on_violation"]),
                "modes": None if modes is None else [map_label(m) for m in modes],
                "check": map_check({k: v for k, v in r.items() if k not in RULE_KEYS}),
            }
        )
    return {
        "id": meta["id"],
        "version": meta["version"],
        "description": meta["description"],
        "rules": rules,
    }


def strict_eq(a, b) -> bool:
    """Equality that keeps 1, 1.0 and True apart."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(strict_eq(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_eq(x, y) for x, y in zip(a, b))
    return a == b


def oracle(text: str) -> dict:
    if text.startswith("\ufeff"):
        text = text[1:]
    return map_policy(tomllib.loads(text))


META = '[meta]\nid = "p"\nversion = "1"\ndescription = "d"\n'

EXAMPLE = """[meta]
id = "ops-guard"
version = "3"
description = "Limits for the operations agents"

[[rules]]
name = "risk-ceiling"
message = "risk score above 0.8"
on_violation = "BLOCK"
type = "risk_cap"
max_risk = 0.8

[[rules]]
name = "quiet-when-autonomous"
message = "autonomous runs may not act outside"
on_violation = "SANDBOX"
modes = ["auto", "semi_auto"]
type = "no_side_effects"
owner = "risk-team"
"""

VALID = [
    EXAMPLE,
    "\ufeff" + EXAMPLE,
    'rules = []\nmeta = ["p1", "2", "ops policy", 4]\n',
    "rules = []\n" + META,
    # Rules before meta, inline tables, every kind, ignored keys.
    """rules = [
  { name = "a", message = "m", on_violation = "ALLOW", type = "budget_cap", max_cents = 9223372036854775807 },
  { name = "b", message = "m", on_violation = "CHALLENGE", type = "block_capability", capability = "net:send" },
  { name = "c", message = "m", on_violation = "DEGRADE", modes = [], type = "rate_limit", max_per_second = 0 },
  { name = "d", message = "m", on_violation = "SANDBOX", modes = ["manual", "manual"], type = "block_scope", scope = "Org" },
  { name = "e", message = "m", on_violation = "BLOCK", type = "kill_switch", signal = "loss", max_value = 3 },
  { name = "f", message = "m", on_violation = "BLOCK", type = "regime_gate", allowed_regimes = [] },
  { name = "g", message = "m", on_violation = "BLOCK", type = "position_limit", max_open = 4294967295 },
  { name = "h", message = "m", on_violation = "BLOCK", type = "risk_cap", max_risk = -1 },
]
[meta]
description = "written last"
version = "2024.1"
id = "everything"
owner = { team = "risk" }
""",
    META
    + """[[rules]]
name = "nested"
message = "m"
on_violation = "BLOCK"
type = "all_of"
[[rules.rules]]
type = "any_of"
rules = [{ type = "field_predicate", field = "amount", operator = "gt", value = 10 },
         { type = "field_predicate", field = "k", operator = { not_contains = {} }, value = "x" }]
[[rules.rules]]
type = "field_predicate"
field = "obj"
operator = "eq"
value = { n = -3, f = 1.0, big = 1e300, tiny = 5e-324, inf = -inf, nan = nan, s = "é\\u00e9\\n", l = [true, [], {}] }
name = "nested checks ignore rule keys"
""",
    # Number notations, dotted and quoted keys, multi-line strings with a
    # line-ending backslash, dates in ignored keys, CRLF line ends.
    "\r\n".join([
        'meta.id = "dotted"',
        'meta."version" = """2\\',
        '  .0"""',
        "meta.description = '''raw \\n text'''",
        "when = 1979-05-27T07:32:00Z",
        "[[rules]]",
        '"name" = "hex"',
        'message = "m" # comment',
        'on_violation = "BLOCK"',
        'type = "budget_cap"',
        "max_cents = 0x7fff_ffff",
        "[[rules]]",
        'name = "oct"',
        'message = ""',
        'on_violation = "BLOCK"',
        'type = "position_limit"',
        "max_open = 0o17",
        "[[rules]]",
        'name = "bin"',
        'message = ""',
        'on_violation = "BLOCK"',
        'type = "field_predicate"',
        'field = "k"',
        'operator = "lt"',
        'value = [0b101, 1_000, +inf, 6.626e-34, -0.0, 1E+3, "\\U0001F600", 1979-05-27, 07:32:00]',
        "[[rules]]",
        'name = "kill"',
        'message = ""',
        'on_violation = "BLOCK"',
        'type = "kill_switch"',
        'signal = ""',
        "max_value = -1_0",
        "",
    ]),
    # Non-ASCII text where the parser asks whether a character is whitespace
    # (after a line-ending backslash), in keys and comments: code points from
    # the three blocks its whitespace lookup mishandles.
    """# ʃ〃ﭖ é
[meta] # ̪
id = \"\"\"\\
  ʃd\"\"\"
"version" = \"\"\"\\

〃\\
 ﭖ\"\"\"
description = 'é'
[[rules]]
"nâme" = "ignored"
name = "ʃ"
message = "〃"
on_violation = "BLOCK"
type = "field_predicate"
field = "ﭖ"
operator = "eq"
value = { "é" = ["ʃ", \"\"\"\\
é\"\"\"], "〃" = 1 }
""",
    META
    + """[[rules]]
name = 'literal \\ name'
message = '''multi
line'''
on_violation = { BLOCK = {} }
modes = [{ semi_auto = {} }, "auto"]
type = "field_predicate"
field = "a.b/c"
operator = "contains"
value = ""
""",
]


@pytest.mark.parametrize("index", range(len(VALID)))
def test_valid_documents_match_tomllib(parse, index):
    text = VALID[index]
    got = parse(text)
    assert "policy" in got, got.get("error", {}).get("display")
    want = oracle(text)
    assert strict_eq(got["policy"], want), (got["policy"], want)


# ---------------------------------------------------------------------------
# A seeded random set of valid documents.

ALPHABET = "abcXYZ09_- .:/é€😀ʃ〃ﭖ\"\\\n\t\u0001'#=[]{}"


def rand_text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 8)))


def toml_string(s):
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\u%04X" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        r = repr(v)
        return r if ("." in r or "e" in r) else r + ".0"
    if isinstance(v, str):
        return toml_string(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(e) for e in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{toml_string(k)} = {toml_value(e)}" for k, e in v.items()) + "}"
    raise TypeError(v)


def rand_json(rng, depth=0):
    c = rng.randrange(8 if depth < 3 else 5)
    if c == 0:
        return rng.choice([True, False])
    if c == 1:
        return rng.choice([0, 1, -1, 2**63 - 1, -(2**63), rng.randint(-1000, 1000)])
    if c == 2:
        return rng.choice([0.0, -0.0, 1.0, 0.1, 1e300, 5e-324, float("inf"), float("nan"),
                           rng.uniform(-1e6, 1e6)])
    if c in (3, 4):
        return rand_text(rng)
    if c == 5:
        return [rand_json(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {rand_text(rng) + str(i): rand_json(rng, depth + 1) for i in range(rng.randint(0, 3))}


def rand_check(rng, depth=0):
    kinds = list(KIND_KEYS)
    if depth >= 3:
        kinds = kinds[:10]
    kind = rng.choice(kinds)
    t = {"type": kind}
    for key in KIND_KEYS[kind]:
        if key in FLOAT_KEYS:
            t[key] = rng.choice([rng.randint(-5, 5), rng.uniform(-10, 10), 0.5, 1e-7])
        elif key in ("max_cents", "max_per_second"):
            t[key] = rng.choice([0, 1, 100, 2**63 - 1])
        elif key == "max_open":
            t[key] = rng.choice([0, 5, 2**32 - 1])
        elif key == "allowed_regimes":
            t[key] = [rand_text(rng) for _ in range(rng.randint(0, 3))]
        elif key == "operator":
            op = rng.choice(["eq", "ne", "lt", "lte", "gt", "gte", "contains", "not_contains"])
            t[key] = {op: {}} if rng.random() < 0.2 else op
        elif key == "value":
            t[key] = rand_json(rng)
        elif key == "rules":
            t[key] = [rand_check(rng, depth + 1) for _ in range(rng.randint(0, 3))]
        else:
            t[key] = rand_text(rng)
    if rng.random() < 0.3:
        t["zz_unused_" + str(rng.randint(0, 9))] = rand_json(rng)
    return t


def rand_rule(rng):
    r = {
        "name": rand_text(rng),
        "message": rand_text(rng),
        "on_violation": rng.choice(["ALLOW", "CHALLENGE", "DEGRADE", "SANDBOX", "BLOCK"]),
    }
    if rng.random() < 0.6:
        r["modes"] = [rng.choice(["manual", "semi_auto", "auto"]) for _ in range(rng.randint(0, 3))]
    r.update(rand_check(rng))
    items = list(r.items())
    rng.shuffle(items)
    return dict(items)


def render(rng, meta, rules):
    """Meta and rules in random order, as headers or inline."""
    parts = []
    meta_text = "\n".join(f"{k} = {toml_value(v)}" for k, v in meta.items())
    parts.append(("meta", f"[meta]\n{meta_text}\n"))
    if rules and rng.random() < 0.5:
        body = ""
        for r in rules:
            body += "[[rules]]\n" + "".join(f"{toml_string(k)} = {toml_value(v)}\n" for k, v in r.items())
        parts.append(("rules", body))
    else:
        parts.append(("root", "rules = " + toml_value(rules) + "\n"))
    rng.shuffle(parts)
    # Root keys must come before any table header.
    parts.sort(key=lambda p: p[0] != "root")
    return "".join(p[1] for p in parts)


def test_random_documents_match_tomllib(parse):
    rng = random.Random(8)
    count = int(os.environ.get("VEXL_POLICY_FUZZ_DOCS", "150"))
    for _ in range(count):
        meta = {"id": rand_text(rng), "version": rand_text(rng), "description": rand_text(rng)}
        if rng.random() < 0.3:
            meta["extra"] = rand_json(rng)
        text = render(rng, meta, [rand_rule(rng) for _ in range(rng.randint(0, 4))])
        got = parse(text)
        assert "policy" in got, (text, got.get("error", {}).get("display"))
        want = oracle(text)
        assert strict_eq(got["policy"], want), (text, got["policy"], want)


# ---------------------------------------------------------------------------
# Refused documents.


def example_with(line_no, line):
    lines = EXAMPLE.split("\n")
    lines[line_no - 1] = line
    return "\n".join(lines)


def test_frames_of_the_worked_examples(parse):
    err = parse(example_with(9, 'on_violation = "block"'))["error"]
    assert err["display"] == (
        "TOML parse error at line 9, column 16\n"
        "  |\n"
        '9 | on_violation = "block"\n'
        "  |                ^^^^^^^\n"
        "unknown variant `block`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, `SANDBOX`, `BLOCK`\n"
    )
    err = parse(example_with(11, 'max_risk = "high"'))["error"]
    assert err["display"].split("\n")[:4] == [
        "TOML parse error at line 6, column 1",
        "  |",
        "6 | [[rules]]",
        "  | ^^^^^^^^^",
    ]
    err = parse("")["error"]
    assert err["display"] == "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `meta`\n"


def deep(n, open_, close):
    return "x = " + open_ * n + "1" + close * n + "\n"


HOSTILE = [
    ("invalid utf-8", b'a = "\xff"\n' + META.encode()),
    ("lone continuation byte", b"\x80"),
    ("utf-16 text", "[meta]\n".encode("utf-16")),
    ("integer past 64 bits", b"x = 18446744073709551616\n"),
    ("float past range", b"x = 1e400\n"),
    ("deep arrays", deep(100000, "[", "]").encode()),
    ("deep inline tables", deep(50000, "{a=", "}").encode()),
    ("deep headers", ("[" + "a." * 100000 + "b]\n").encode()),
    ("deep dotted keys", ("a" + ".a" * 100000 + " = 1\n").encode()),
    ("deep nested checks", (META + "[[rules]]\nname='r'\nmessage='m'\non_violation='BLOCK'\n"
                            + "type='any_of'\nrules=" + "[{type='any_of',rules=" * 120 + "[]"
                            + "}]" * 120 + "\n").encode()),
    ("nul byte", b"a = 1\x00\n"),
    ("only a key", b"a"),
]


@pytest.mark.parametrize("name,data", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_documents_give_a_positioned_error(parse, name, data):
    err = parse(data)["error"]
    lines = err["display"].split("\n")
    assert len(lines) == 6 and lines[5] == "", err["display"]
    assert lines[0] == f"TOML parse error at line {err['line']}, column {err['column']}"
    gutter = " " * (len(str(err["line"])) + 1)
    assert lines[1] == gutter + "|"
    assert lines[2].startswith(f"{err['line']} | ")
    # A long line is shown as a window around the error, cut with "…"; the
    # caret stands under the character at the reported column either way.
    shown = lines[2][len(f"{err['line']} | "):]
    assert len(shown) <= 162
    caret = lines[3].index("^") - len(gutter) - 2  # index into `shown`
    assert lines[3].startswith(gutter + "|" + " " * (caret + 1) + "^")
    if not shown.startswith("…"):
        assert caret == err["column"] - 1
    else:
        source = data.decode("utf-8", errors="replace").split("\n")[err["line"] - 1]
        assert shown[caret] == source[err["column"] - 1]
    assert lines[4] == err["message"]
