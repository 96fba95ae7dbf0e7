"""Policy text the TOML parser cannot be handed as it is: code points its
whitespace lookup mishandles (undefined behaviour) and shapes that trip its
assertions. Each text is refused with a positioned ValueError, or read in full
where it is valid TOML (Python's tomllib is the judge of that); none reaches
the parser's fault. The sanitized pass runs this file, where a text that did
would end the interpreter."""
import tomllib

import pytest

META = '[meta]\nid = "p"\nversion = "1"\ndescription = "d"\n'
HEAD = "invalid policy TOML: TOML parse error at line "
KEY = "Error while parsing key: expected bare key starting character or string delimiter, saw "
TYPE = "Error while parsing value: could not determine value type"

# Short texts: non-ASCII (one from each end of the three blocks of code points
# the lookup mishandles, and their neighbours outside), control characters,
# deep nesting, and the shapes that trip assertions.
TEXTS = [
    "é", "中", "😀", "\u2028", "é中😀\u2028", "\u00a0", "\u3000", "\ufeff", "\u0300",
    "\u00a1", "\u0499", "\u049a", "\u2c5d", "\u2c5e", "\u3057", "\u3058", "\ufb25", "\ufb26", "\ufefe",
    "a = é", "a = 1é", 'a = 1"é"', "é = 1", "a.é = 1", "a = [é]", "a = {é = 1}", "[é]", "[[ʃ]]",
    '"é" = 1', "a = 'é'", "# é\n", 'a = """\\\n§"""', 'a = """\\\n  \\\n ʃ〃"""', 'a = """\\ é"""',
    'a = """\\é"""', "a = '''\\\nʃ'''", "a = \"é\"é",
    "\x01", "\x00", "a = \x01", "a = 1\x7f", "[\x01]", "a = [\x0b]", "a = [\x0c]", "\r", "a = 1\r",
    "# \x02", 'a = "\x1f"', "a = [\x85]", "a = [\u2028]", "a = [1,}]",
    "[" * 1000 + "]" * 1000, "[" * 100000 + "]" * 100000, "[[[a]]]", "[=]", "[\n", "[[ #",
    "a = 1979-05-27T:", "a = 1979-05-27tx", "a = 1979-05-27 0\n", "a = [1979-05-27 0]",
]


def valid_toml(text: str) -> bool:
    try:
        tomllib.loads(text.removeprefix("\ufeff"))
    except tomllib.TOMLDecodeError:
        return False
    return True


@pytest.mark.parametrize("text", TEXTS, ids=[repr(t[:12]) for t in TEXTS])
def test_short_texts_are_refused_or_read(store, text):
    with pytest.raises(ValueError) as e:
        store.load_policy_toml(text)
    message = str(e.value)
    assert message.startswith(HEAD), message
    last = message.rstrip("\n").split("\n")[-1]
    # A valid document is read and then refused as a policy; any other is
    # refused as TOML.
    if valid_toml(text):
        assert last == "missing field `meta`", message
    else:
        assert last.startswith("Error while parsing "), message
    assert not store.has_policy()


# The assertion shapes are refused with the message and position the
# parser's release build gives for them.
TRAPS = [
    ("[=]", 1, 2, KEY + "'='"),
    ("[\n", 1, 2, KEY + "'\\n'"),
    ("[[ #", 1, 4, KEY + "'#'"),
    ("[" * 1000 + "]" * 1000, 1, 3, KEY + "'['"),
    ("[é]", 1, 2, KEY + "'é'"),
    (META + "[\x7f]", 5, 2, KEY + "'\\u007F'"),
    ("a = [1,\n}]", 2, 1, TYPE),
    ("a = [\u2028]", 1, 6, TYPE),
    ("a = 1979-05-27T:", 1, 16, "Error while parsing time: expected 2-digit hour, saw ':'"),
    ("a = 1979-05-27 0\n", 1, 5, TYPE),
    ("a = {b = 1979-05-27 0}", 1, 10, TYPE),
    # Valid TOML nested past the parser's limit of 256 values.
    ("a = " + "[" * 1000 + "]" * 1000, 1, 261, "Error while parsing value: exceeded maximum "
     "nested value depth of 256 (TOML_MAX_NESTED_VALUES)"),
]


@pytest.mark.parametrize("text,line,column,last", TRAPS, ids=[repr(t[0][:12]) for t in TRAPS])
def test_assertion_shapes_keep_the_parsers_message(store, text, line, column, last):
    with pytest.raises(ValueError) as e:
        store.load_policy_toml(text)
    lines = str(e.value).split("\n")
    assert lines[0] == f"{HEAD}{line}, column {column}"
    assert lines[4] == last


POLICY = """\
# Grenzwerte für die Agenten: ʃ〃ﭖ in a comment
[meta]
id = "garde-fou-é"
version = \"\"\"\\
  ʃ2\"\"\"
description = '中文 😀 \u0499\u2c5e\ufb26'
"clé" = { "ключ" = "значение" }

[[rules]]
name = "risque-élevé"
message = \"\"\"risque \\
             〃trop élevé\"\"\"
on_violation = "BLOCK"
type = "field_predicate"
field = "état"
operator = "eq"
value = "ʃ〃"
"""


def test_policies_with_non_ascii_strings_and_comments_are_read(vexl, store):
    assert tomllib.loads(POLICY)["rules"][0]["message"] == "risque 〃trop élevé"
    store.load_policy_toml(POLICY)
    assert store.has_policy()
    store.write(tenant_id="t", payload='{"état": "ʃ"}')
    verdict = store.check_policy("t", payload_json='{"état": "ʃ〃"}')
    assert (verdict["decision"], verdict["violated_rule"]) == ("block", "risque-élevé")
    with pytest.raises(vexl.PolicyViolationError) as e:
        store.write(tenant_id="t", payload='{"état": "ʃ〃"}')
    assert str(e.value) == "write_auto: Policy violation: Block — risque 〃trop élevé"
