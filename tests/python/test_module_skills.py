"""The skills-registry module functions: records through the json bridge,
lifecycle transitions and tags, date-times, tiers, maturity and conviction.

Oracles: Python's datetime for date-times, and references written here from
the registry's formulas for quoting, maturity and conviction."""
import copy
import datetime as dt
import math
import unicodedata

import pytest

UTC = dt.timezone.utc
NAN = float("nan")

STATES = ["proposed", "pending_approval", "approved", "active", "deprecated", "retired",
          "rejected", "superseded"]
ACTIONS = ["submit", "approve", "reject", "activate", "deprecate", "retire", "supersede"]
# The lifecycle as a table of (state, action) -> new state.
ALLOWED = {
    ("proposed", "submit"): "pending_approval",
    ("proposed", "supersede"): "superseded",
    ("pending_approval", "approve"): "approved",
    ("pending_approval", "reject"): "rejected",
    ("pending_approval", "supersede"): "superseded",
    ("approved", "activate"): "active",
    ("approved", "supersede"): "superseded",
    ("active", "deprecate"): "deprecated",
    ("deprecated", "retire"): "retired",
}
SKILL_FUNCTIONS = [
    ("skill_tier_for_score", "(score)"),
    ("skill_reexamine_threshold_breached", "(previous_score, current_score)"),
    ("skill_available_actions", "(state)"),
    ("skill_compute_maturity", "(entry_dict, payload_dict, weights=None)"),
    ("skill_apply_transition",
     "(entry_dict, action, actor, reason=None, proposal_eid=None, superseded_by_eid=None)"),
    ("skill_transition_tags", "(record_dict)"),
    ("skill_registry_step", "()"),
    ("skill_lifecycle_transition_step", "()"),
    ("skill_compute_conviction", "(components_dict, weights_dict=None)"),
    ("skill_load_weights_from_payloads", "(payloads)"),
    ("skill_default_conviction_weights", "()"),
]


def entry(**fields):
    base = {"skill_id": "skill-1", "last_modified": "2024-01-01T00:00:00Z"}
    base.update(fields)
    return base


def check_sorted_and_floats(value, float_keys=()):
    """Every dict lists its keys in ascending order, at every level, and the
    members named in float_keys hold floats (or None)."""
    if isinstance(value, dict):
        keys = list(value)
        assert keys == sorted(keys, key=lambda k: k.encode()), keys
        for k, v in value.items():
            if k in float_keys:
                assert v is None or type(v) is float, (k, v)
            check_sorted_and_floats(v, float_keys)
    elif isinstance(value, list):
        for v in value:
            check_sorted_and_floats(v, float_keys)


def utc_text(moment: dt.datetime, nanos: int) -> str:
    """The registry's written form, built on datetime's own conversion."""
    m = moment.astimezone(UTC)
    text = f"{m.year:04d}-{m.month:02d}-{m.day:02d}T{m.hour:02d}:{m.minute:02d}:{m.second:02d}"
    if nanos % 1_000_000_000 == 0:
        return text + "Z"
    if nanos % 1_000_000 == 0:
        return text + ".%03d" % (nanos // 1_000_000) + "Z"
    if nanos % 1_000 == 0:
        return text + ".%06d" % (nanos // 1_000) + "Z"
    return text + ".%09d" % nanos + "Z"


# ---------------------------------------------------------------- registration


def test_functions_have_their_text_signatures_and_module(vexl):
    for name, signature in SKILL_FUNCTIONS:
        fn = getattr(vexl, name)
        assert fn.__module__ == "vexl_store"
        assert fn.__text_signature__ == signature, name
        assert fn.__doc__, name


@pytest.mark.parametrize("name, expected", [
    ("skill_registry_step", "skill_registry"),
    ("skill_lifecycle_transition_step", "lifecycle_transition"),
])
def test_step_names(vexl, name, expected):
    assert getattr(vexl, name)() == expected
    with pytest.raises(TypeError):
        getattr(vexl, name)(1)


# ---------------------------------------------------------------- date-times

# (text, (year, month, day, hour, minute, second, nanos, offset minutes)) for
# accepted texts; datetime builds the expected UTC text from the parts.
ACCEPTED_TIMES = [
    ("2024-03-05T07:08:09Z", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05t07:08:09z", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05 07:08:09Z", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05T07:08:09UTC", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05T07:08:09 uTc", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05T07:08:09+00:00", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05T07:08:09-00:00", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05T07:08:09+01:00", (2024, 3, 5, 7, 8, 9, 0, 60)),
    ("2024-03-05T07:08:09-05:30", (2024, 3, 5, 7, 8, 9, 0, -330)),
    ("2024-03-01T00:30:00+23:59", (2024, 3, 1, 0, 30, 0, 0, 1439)),
    ("2023-12-31T23:30:00-01:00", (2023, 12, 31, 23, 30, 0, 0, -60)),
    ("2024-03-05T07:08:09.5Z", (2024, 3, 5, 7, 8, 9, 500_000_000, 0)),
    ("2024-03-05T07:08:09.120Z", (2024, 3, 5, 7, 8, 9, 120_000_000, 0)),
    ("2024-03-05T07:08:09.000Z", (2024, 3, 5, 7, 8, 9, 0, 0)),
    ("2024-03-05T07:08:09.000001Z", (2024, 3, 5, 7, 8, 9, 1_000, 0)),
    ("2024-03-05T07:08:09.123456Z", (2024, 3, 5, 7, 8, 9, 123_456_000, 0)),
    ("2024-03-05T07:08:09.1234567Z", (2024, 3, 5, 7, 8, 9, 123_456_700, 0)),
    ("2024-03-05T07:08:09.123456789Z", (2024, 3, 5, 7, 8, 9, 123_456_789, 0)),
    ("2024-03-05T07:08:09.123456789123+02:00", (2024, 3, 5, 7, 8, 9, 123_456_789, 120)),
    ("2024-02-29T12:00:00Z", (2024, 2, 29, 12, 0, 0, 0, 0)),
    ("2000-02-29T00:00:00+01:00", (2000, 2, 29, 0, 0, 0, 0, 60)),
    ("0001-01-01T00:00:00Z", (1, 1, 1, 0, 0, 0, 0, 0)),
    ("9999-12-31T23:59:59.999999999Z", (9999, 12, 31, 23, 59, 59, 999_999_999, 0)),
]

REFUSED_TIMES = [
    # Calendar dates and field ranges that datetime refuses as well.
    ("2023-02-29T00:00:00Z", "input is out of range", (2023, 2, 29, 0, 0, 0)),
    ("1900-02-29T00:00:00Z", "input is out of range", (1900, 2, 29, 0, 0, 0)),
    ("2024-04-31T00:00:00Z", "input is out of range", (2024, 4, 31, 0, 0, 0)),
    ("2024-13-01T00:00:00Z", "input is out of range", (2024, 13, 1, 0, 0, 0)),
    ("2024-00-10T00:00:00Z", "input is out of range", (2024, 0, 10, 0, 0, 0)),
    ("2024-01-00T00:00:00Z", "input is out of range", (2024, 1, 0, 0, 0, 0)),
    ("2024-01-01T24:00:00Z", "input is out of range", (2024, 1, 1, 24, 0, 0)),
    ("2024-01-01T00:60:00Z", "input is out of range", (2024, 1, 1, 0, 60, 0)),
    ("2024-01-01T00:00:61Z", "input is out of range", (2024, 1, 1, 0, 0, 61)),
    ("2024-01-01T12:00:60Z", "input is out of range", (2024, 1, 1, 12, 0, 60)),
    # Offsets and the UTC range.
    ("2024-01-01T00:00:00+24:00", "input is out of range", None),
    ("2024-01-01T00:00:00+01:60", "input is out of range", None),
    ("9999-12-31T23:00:00-01:00", "input is out of range", None),
    # Shape.
    ("", "premature end of input", None),
    ("2024-03-05", "premature end of input", None),
    ("2024-03-05T07:08:09", "premature end of input", None),
    ("2024-03-05T07:08:09.", "premature end of input", None),
    ("2024-03-05T07:08:09+01", "premature end of input", None),
    ("2024-03-05X07:08:09Z", "input contains invalid characters", None),
    ("2024-3-5T07:08:09Z", "input contains invalid characters", None),
    ("2024-03-05T7:08:09Z", "input contains invalid characters", None),
    ("2024-03-05T07:08:09,5Z", "input contains invalid characters", None),
    ("2024-03-05T07:08:09+0100", "input contains invalid characters", None),
    ("2024-03-05T07:08:09 EST", "input contains invalid characters", None),
    ("yesterday", "input contains invalid characters", None),
    ("2024-03-05T07:08:09Z!", "trailing input", None),
]


def read_back_time(vexl, text):
    """A time text read as an entry's graduated_at and written back."""
    out = vexl.skill_apply_transition(entry(graduated_at=text, state="approved"), "activate", "a")
    return out["entry"]["graduated_at"]


@pytest.mark.parametrize("text, parts", ACCEPTED_TIMES)
def test_time_texts_read_and_written_as_datetime_computes(vexl, text, parts):
    year, month, day, hour, minute, second, nanos, offset = parts
    local = dt.datetime(year, month, day, hour, minute, second,
                        tzinfo=dt.timezone(dt.timedelta(minutes=offset)))
    assert read_back_time(vexl, text) == utc_text(local, nanos)


@pytest.mark.parametrize("text, message, parts", REFUSED_TIMES)
def test_time_texts_refused(vexl, text, message, parts):
    if parts is not None:
        with pytest.raises(ValueError):
            dt.datetime(*parts)
    with pytest.raises(ValueError) as err:
        read_back_time(vexl, text)
    assert str(err.value) == "entry parse failed: " + message


@pytest.mark.parametrize("text, written", [
    # A leap second ends a UTC day and counts as the next day's first second.
    ("2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"),
    ("2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"),
    ("2017-01-01T05:29:60+05:30", "2017-01-01T00:00:00Z"),
])
def test_leap_second_at_the_end_of_a_utc_day(vexl, text, written):
    assert read_back_time(vexl, text) == written


def test_time_of_a_wrong_type(vexl):
    with pytest.raises(ValueError) as err:
        read_back_time(vexl, 20240101)
    assert str(err.value) == ("entry parse failed: invalid type: integer `20240101`, expected "
                              "an RFC 3339 formatted date and time string")


def test_transition_times_are_now_and_one_value(vexl):
    before = dt.datetime.now(UTC)
    out = vexl.skill_apply_transition(entry(active_event_id="e1"), "deprecate", "ops")
    after = dt.datetime.now(UTC)
    stamp = out["entry"]["last_modified"]
    assert out["record"]["ts"] == stamp == out["entry"]["previous_versions"][0]["deprecated_at"]
    assert stamp.endswith("Z")
    # datetime holds microseconds: compare at that resolution.
    seen = dt.datetime.fromisoformat(stamp[:26].rstrip("Z") + "+00:00")
    assert before - dt.timedelta(microseconds=1) <= seen <= after


# ---------------------------------------------------------------- quoting

def quoted(text: str) -> str:
    """The quoted form: escapes for quote, backslash, tab, CR, LF, NUL;
    \\u{hex} for combining marks and characters that are not printable."""
    short = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for ch in text:
        if ch in short:
            out.append(short[ch])
        elif unicodedata.category(ch) in ("Mn", "Me") or not ch.isprintable():
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


UNUSUAL = ["", "plain", 'q"uote', "back\\slash", "tab\tcr\rlf\n", "nul\0x", "\x1b[0m", "\x7f",
           "e\u0301", "\u20dd", "nb\u00a0sp", "zw\u200bsp", "\u2028", "\ue000", "\u0378",
           "caf\u00e9 \u65e5\u672c \U0001F600", "'apos'", " lead"]


# ---------------------------------------------------------------- lifecycle


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("action", ACTIONS)
def test_every_state_and_action_pair(vexl, state, action):
    source = entry(state=state, active_event_id="e-old", active_version=2)
    kept = copy.deepcopy(source)
    new_state = ALLOWED.get((state, action))
    if new_state is None:
        with pytest.raises(ValueError) as err:
            vexl.skill_apply_transition(source, action, "ops")
        assert str(err.value) == (f'cannot {action} skill "skill-1" from state {state}: '
                                  "no transition defined")
    else:
        out = vexl.skill_apply_transition(source, action, "ops")
        assert list(out) == ["entry", "record", "supersede"]
        assert out["entry"]["state"] == new_state
        record = out["record"]
        assert (record["from_state"], record["to_state"], record["action"], record["actor"]) == (
            state, new_state, action, "ops")
        assert (out["supersede"] is not None) == (action == "supersede")
        check_sorted_and_floats(out, {"active_version", "version"})
    assert source == kept


@pytest.mark.parametrize("state", STATES)
def test_available_actions_follow_the_table(vexl, state):
    expected = [a for a in ACTIONS if (state, a) in ALLOWED]
    assert vexl.skill_available_actions(state) == expected
    assert vexl.skill_available_actions(state=state) == expected


@pytest.mark.parametrize("text", ["Active", " active", "active ", "", "ACTIVE", "activ\u0301e",
                                  "re\tjected", 'a"b'])
def test_unknown_state_is_quoted(vexl, text):
    with pytest.raises(ValueError) as err:
        vexl.skill_available_actions(text)
    assert str(err.value) == "unknown LifecycleState " + quoted(text)


@pytest.mark.parametrize("skill_id", UNUSUAL)
def test_refusal_quotes_the_skill_id(vexl, skill_id):
    with pytest.raises(ValueError) as err:
        vexl.skill_apply_transition(entry(skill_id=skill_id, state="proposed"), "approve", "x")
    assert str(err.value) == (f"cannot approve skill {quoted(skill_id)} from state proposed: "
                              "no transition defined")


@pytest.mark.parametrize("action", ["Submit", "", "submit ", "zap\u0301", 'dep"recate', "\n"])
def test_unknown_action_is_quoted_with_the_valid_list(vexl, action):
    with pytest.raises(ValueError) as err:
        vexl.skill_apply_transition(entry(), action, "x")
    assert str(err.value) == ("unknown TransitionAction " + quoted(action) +
                              " \u2014 valid: submit/approve/reject/activate/deprecate/retire/"
                              "supersede")


def test_bad_entry_wins_over_bad_action(vexl):
    with pytest.raises(ValueError) as err:
        vexl.skill_apply_transition({"last_modified": "2024-01-01T00:00:00Z"}, "fly", "x")
    assert str(err.value) == "entry parse failed: missing field `skill_id`"


def test_entry_without_state_is_active(vexl):
    out = vexl.skill_apply_transition(entry(), "deprecate", "x")
    assert out["record"]["from_state"] == "active"
    with pytest.raises(ValueError, match="^cannot submit skill \"skill-1\" from state active"):
        vexl.skill_apply_transition(entry(), "submit", "x")


@pytest.mark.parametrize("fields, reason, previous", [
    ({"active_event_id": "e1"}, "stale", [{"event_id": "e1", "version": 0.0,
                                             "deprecation_reason": "stale"}]),
    ({"active_event_id": "e1", "active_version": 3}, None, [{"event_id": "e1", "version": 3.0}]),
    ({"active_version": 3}, "why", []),
])
def test_deprecation_keeps_the_active_version(vexl, fields, reason, previous):
    out = vexl.skill_apply_transition(entry(**fields), "deprecate", "ops", reason=reason)
    written = out["entry"]["previous_versions"]
    stamp = out["entry"]["last_modified"]
    assert written == [dict(p, deprecated_at=stamp) for p in previous]
    for p in written:
        assert type(p["version"]) is float
    assert out["entry"].get("active_event_id") == fields.get("active_event_id")
    assert ("reason" in out["record"]) == (reason is not None)


def test_supersede_side_record(vexl):
    bare = vexl.skill_apply_transition(entry(state="approved"), "supersede", "ops")
    stamp = bare["record"]["ts"]
    assert bare["supersede"] == {"reason": "no reason provided", "superseded_at": stamp,
                                 "superseded_event_id": ""}
    assert "reason" not in bare["record"]
    full = vexl.skill_apply_transition(
        entry(state="pending_approval", active_event_id="old"), "supersede", "ops",
        reason="better", proposal_eid="p1", superseded_by_eid="new")
    assert list(full["supersede"]) == ["reason", "superseded_at", "superseded_by",
                                       "superseded_event_id"]
    assert full["supersede"]["superseded_by"] == "new"
    assert full["supersede"]["superseded_event_id"] == "old"
    assert full["record"]["reason"] == "better"
    assert full["record"]["proposal_eid"] == "p1"
    assert full["record"]["superseded_by_eid"] == "new"
    assert list(full["record"]) == sorted(full["record"])


def test_activation_changes_only_state_and_time(vexl):
    source = entry(state="approved", tier={"gold": None}, maturity_score=1, cohort_id="c",
                   research_references={"b": "2", "a": "1"}, extra_key=[1, 2],
                   parent_layer_skills=["p"], rule_id=None)
    out = vexl.skill_apply_transition(source, "activate", "")["entry"]
    assert out == {
        "cognitive_layer": "expert_skills", "cohort_id": "c",
        "last_modified": out["last_modified"], "maturity_score": 1.0,
        "parent_layer_skills": ["p"], "previous_versions": [],
        "research_references": {"a": "1", "b": "2"}, "skill_id": "skill-1", "state": "active",
        "tier": "gold",
    }
    check_sorted_and_floats(out, {"maturity_score"})


def test_minimal_entry_is_written_with_eight_keys(vexl):
    out = vexl.skill_apply_transition(entry(), "deprecate", "x")["entry"]
    assert list(out) == ["cognitive_layer", "last_modified", "parent_layer_skills",
                         "previous_versions", "research_references", "skill_id", "state", "tier"]


@pytest.mark.parametrize("fields, message", [
    ({"skill_id": None}, "invalid type: null, expected a string"),
    ({"tier": None}, "invalid type: null, expected string or map"),
    ({"tier": "platinum"}, "unknown variant `platinum`, expected one of `hypothesis`, `silver`, "
                           "`gold`, `crystallized`, `re_examined`"),
    ({"tier": {}}, "invalid value: map, expected map with a single key"),
    ({"tier": {"gold": 1}}, "invalid type: integer `1`, expected unit"),
    ({"research_references": {"a": 1}}, "invalid type: integer `1`, expected a string"),
    ({"active_version": "1"}, 'invalid type: string "1", expected f64'),
    ({"previous_versions": [["e", 1]]},
     "invalid length 2, expected struct PreviousVersion with 5 elements"),
    ({"previous_versions": [{"event_id": "e", "version": 1}]}, "missing field `deprecated_at`"),
])
def test_entry_refusals(vexl, fields, message):
    with pytest.raises(ValueError) as err:
        vexl.skill_apply_transition(entry(**fields), "deprecate", "x")
    assert str(err.value) == "entry parse failed: " + message


def test_previous_version_in_array_form(vexl):
    out = vexl.skill_apply_transition(
        entry(previous_versions=[["e0", 1, "2024-01-01T01:00:00+01:00"]]), "deprecate", "x")
    assert out["entry"]["previous_versions"] == [
        {"deprecated_at": "2024-01-01T00:00:00Z", "event_id": "e0", "version": 1.0}]


def record(**fields):
    base = {"skill_id": "s", "from_state": "approved", "to_state": "active",
            "action": "activate", "actor": "ops", "ts": "2024-01-01T00:00:00Z"}
    base.update(fields)
    return base


def test_transition_tags(vexl):
    assert vexl.skill_transition_tags(record()) == [
        "lifecycle_transition", "v1.5-REG6", "skill:s", "action:activate", "to_state:active",
        "actor:ops"]
    assert vexl.skill_transition_tags(record_dict=record(skill_id='a "b"', actor=""))[2:] == [
        'skill:a "b"', "action:activate", "to_state:active", "actor:"]


def test_tags_of_a_record_built_by_a_transition(vexl):
    out = vexl.skill_apply_transition(entry(state="deprecated"), "retire", " Ann ")
    assert vexl.skill_transition_tags(out["record"])[3:] == [
        "action:retire", "to_state:retired", "actor: Ann "]


@pytest.mark.parametrize("missing", ["skill_id", "from_state", "to_state", "action", "actor", "ts"])
def test_transition_tags_need_all_six_fields(vexl, missing):
    fields = record()
    del fields[missing]
    with pytest.raises(ValueError) as err:
        vexl.skill_transition_tags(fields)
    assert str(err.value) == f"record parse failed: missing field `{missing}`"


# ---------------------------------------------------------------- arguments and the bridge


@pytest.mark.parametrize("call, message", [
    (lambda v: v.skill_apply_transition([], "submit", "x"),
     "argument 'entry_dict': 'list' object cannot be converted to 'PyDict'"),
    (lambda v: v.skill_apply_transition({}, 1, "x"),
     "argument 'action': 'int' object cannot be converted to 'str'"),
    (lambda v: v.skill_apply_transition({}, "submit", None),
     "argument 'actor': 'NoneType' object cannot be converted to 'str'"),
    (lambda v: v.skill_apply_transition({}, "submit", "x", reason=3),
     "argument 'reason': 'int' object cannot be converted to 'str'"),
    (lambda v: v.skill_apply_transition({}, "submit", "x", superseded_by_eid=b"e"),
     "argument 'superseded_by_eid': 'bytes' object cannot be converted to 'str'"),
    (lambda v: v.skill_apply_transition({}, "submit"),
     "skill_apply_transition() missing 1 required argument: 'actor'"),
    (lambda v: v.skill_available_actions(None),
     "argument 'state': 'NoneType' object cannot be converted to 'str'"),
    (lambda v: v.skill_transition_tags("x"),
     "argument 'record_dict': 'str' object cannot be converted to 'PyDict'"),
    (lambda v: v.skill_tier_for_score("0.9"), "argument 'score': must be real number, not str"),
    (lambda v: v.skill_reexamine_threshold_breached("a", "b"),
     "argument 'previous_score': must be real number, not str"),
    (lambda v: v.skill_reexamine_threshold_breached(0.5, None),
     "argument 'current_score': must be real number, not NoneType"),
    (lambda v: v.skill_compute_maturity(entry(), []),
     "argument 'payload_dict': 'list' object cannot be converted to 'PyDict'"),
    (lambda v: v.skill_compute_maturity(entry(), {}, [0.4, 0.3, 0.3]),
     "argument 'weights': 'list' object cannot be converted to 'PyTuple'"),
    (lambda v: v.skill_compute_maturity(entry(), {}, (0.4, "x", 0.3)),
     "argument 'weights': must be real number, not str"),
    (lambda v: v.skill_compute_conviction(None),
     "argument 'components_dict': 'NoneType' object cannot be converted to 'PyDict'"),
    (lambda v: v.skill_compute_conviction({}, weights_dict=[]),
     "argument 'weights_dict': 'list' object cannot be converted to 'PyDict'"),
    (lambda v: v.skill_load_weights_from_payloads(({},)),
     "argument 'payloads': 'tuple' object cannot be converted to 'PyList'"),
    (lambda v: v.skill_default_conviction_weights(1),
     "vexl_store.skill_default_conviction_weights() takes no arguments (1 given)"),
])
def test_argument_type_errors(vexl, call, message):
    with pytest.raises(TypeError) as err:
        call(vexl)
    assert str(err.value) == message


def test_weights_tuple_of_the_wrong_length(vexl):
    with pytest.raises(ValueError) as err:
        vexl.skill_compute_maturity(entry(), {}, (1.0, 2.0))
    assert str(err.value) == "expected tuple of length 3, but got tuple of length 2"


@pytest.mark.parametrize("poison", [NAN, float("inf"), -float("inf")])
def test_non_finite_numbers_do_not_convert(vexl, poison):
    with pytest.raises(ValueError, match="^parsing the dict into a JSON value failed: "):
        vexl.skill_apply_transition(entry(extra=poison), "deprecate", "x")
    with pytest.raises(ValueError, match="^parsing the dict into a JSON value failed: "):
        vexl.skill_compute_maturity(entry(), {"x": [poison]})


def test_what_json_dumps_refuses_raises_its_own_error(vexl):
    with pytest.raises(TypeError, match="not JSON serializable"):
        vexl.skill_apply_transition(entry(extra={1, 2}), "deprecate", "x")
    with pytest.raises(TypeError, match="keys must be"):
        vexl.skill_compute_conviction({(1, 2): 0})
    with pytest.raises(ValueError, match="^parsing the dict into a JSON value failed: "):
        vexl.skill_apply_transition(entry(skill_id="lone \ud800"), "deprecate", "x")


def test_non_string_keys_become_texts_and_dict_subclasses_are_dicts(vexl):
    class Entry(dict):
        pass

    out = vexl.skill_apply_transition(
        Entry(entry(research_references={1: "one", None: "none", 2.5: "x"})), "deprecate", "x")
    assert out["entry"]["research_references"] == {"1": "one", "2.5": "x", "null": "none"}


def test_non_ascii_texts_pass_through(vexl):
    out = vexl.skill_apply_transition(entry(skill_id="sk\u00e9 \U0001F600", description="d\u00e9"),
                                      "deprecate", "\u00e6")
    assert out["entry"]["skill_id"] == "sk\u00e9 \U0001F600"
    assert vexl.skill_transition_tags(out["record"])[5] == "actor:\u00e6"


# ---------------------------------------------------------------- tiers


@pytest.mark.parametrize("score, tier", [
    (0.85, "crystallized"), (0.8499, "gold"), (0.65, "gold"), (0.70, "gold"), (0.6499, "silver"),
    (0.40, "silver"), (0.3999, "hypothesis"), (NAN, "hypothesis"), (-1.0, "hypothesis"),
    (1, "crystallized"), (1.7, "crystallized"), (0, "hypothesis"), (True, "crystallized"),
])
def test_tier_for_score(vexl, score, tier):
    assert vexl.skill_tier_for_score(score) == tier
    assert vexl.skill_tier_for_score(score=score) == tier


@pytest.mark.parametrize("previous, current, breached", [
    (0.90, 0.70, True), (0.50, 0.30, True), (0.60, 0.40, False), (0.30, 0.10, False),
    (0.86, 0.84, True), (0.66, 0.64, True), (0.40, 0.3999, True), (0.70, 0.90, False),
    (0.84, 0.66, False), (NAN, 0.1, False), (0.9, NAN, False), (1, 0, True),
])
def test_reexamine_threshold(vexl, previous, current, breached):
    assert vexl.skill_reexamine_threshold_breached(previous, current) is breached
    assert vexl.skill_reexamine_threshold_breached(
        current_score=current, previous_score=previous) is breached


# ---------------------------------------------------------------- maturity


def ref_round4(x):
    """Four decimals, halves away from zero."""
    if math.isnan(x):
        return x
    y = abs(x * 10000.0)
    whole = math.floor(y)
    n = whole + (1 if y - whole >= 0.5 else 0)
    return math.copysign(n, x) / 10000.0


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def ref_maturity(entry_dict, payload, weights, now):
    e, t, u = weights if weights is not None else (0.40, 0.30, 0.30)
    total = (e + t) + u
    if total <= 0:
        e, t, u = 0.40, 0.30, 0.30
    else:
        e, t, u = e / total, t / total, u / total

    empirical = 0.0
    evidence = payload.get("empirical_evidence")
    if isinstance(evidence, dict):
        n = evidence.get("samples_total")
        if is_number(n):
            n = float(n)
            if n <= 0:
                empirical = 0.0
            elif n < 100:
                empirical = n / 200
            elif n < 500:
                empirical = (n - 100) / 400 * 0.4 + 0.5
            elif n < 1000:
                empirical = (n - 500) / 500 * 0.1 + 0.9
            else:
                empirical = 1.0
        headlines = evidence.get("headline_results")
        if isinstance(headlines, list):
            if any(isinstance(h, str) and "edge=+" in h for h in headlines):
                empirical = min(empirical + 0.1, 1.0)
    empirical = ref_round4(min(max(empirical, 0.0), 1.0))

    theoretical = [0.0, 0.4, 0.7, 1.0][min(len(entry_dict.get("research_references", {})), 3)]

    user = 0.0
    if entry_dict.get("state", "active") in ("approved", "active"):
        user = 0.4
        validation = payload.get("user_validation")
        if isinstance(validation, dict) and validation.get("tavrin_approval_chat_date") is not None:
            user = 0.8
        graduated = entry_dict.get("graduated_at")
        if graduated is not None:
            age = now - dt.datetime.fromisoformat(graduated.replace("Z", "+00:00"))
            if int(age.total_seconds()) / 86400.0 > 7.0:
                user += 0.2
        user = ref_round4(min(user, 1.0))

    composite = ref_round4((e * empirical + t * theoretical) + u * user)
    return {"composite": None if math.isnan(composite) else composite,
            "empirical": empirical, "theoretical": theoretical, "user": user}


class Ago(dt.timedelta):
    """A graduation time given by its age, resolved when the test runs."""


def ago(**delta):
    return Ago(**delta)


def at(entry_dict, now):
    """entry_dict with an Ago resolved against now."""
    return {k: (now - v).isoformat() if isinstance(v, Ago) else v for k, v in entry_dict.items()}


def bracketed(call, reference):
    """call() and the values reference(now) takes for every now the call may
    have read: the module reads the clock itself, and the reference is a
    step function of the time, so the two readings around the call bound
    it, however long the call takes."""
    before = dt.datetime.now(UTC)
    out = call(before)
    after = dt.datetime.now(UTC)
    return out, [reference(before, t) for t in (before, after)]


def evidence(samples=None, headlines=None):
    ev = {}
    if samples is not None:
        ev["samples_total"] = samples
    if headlines is not None:
        ev["headline_results"] = headlines
    return {"empirical_evidence": ev}


CHAT = {"user_validation": {"tavrin_approval_chat_date": "2024-05-01"}}

MATURITY_CASES = [
    # Empirical pieces, their joins and the clamp.
    *[(entry(), evidence(n), None) for n in
      [0, -5, 1, 37, 99, 99.99, 100, 123, 300, 499, 499.999, 500, 750, 999, 1000, 10**6,
       2**64 - 1, 2**70, "500", True, None, 1e-9]],
    (entry(), evidence(500, ["x edge=+3% y"]), None),
    (entry(), evidence(1000, ["edge=+"]), None),
    (entry(), evidence(300, ["edge=-1", "EDGE=+2", "edge =+"]), None),
    (entry(), evidence(None, ["edge=+"]), None),
    (entry(), evidence(99, [1, None, ["edge=+"], "late edge=+"]), None),
    (entry(), evidence(99, "edge=+"), None),
    (entry(), {"empirical_evidence": 5}, None),
    (entry(), {"empirical_evidence": []}, None),
    # Theoretical by reference count.
    *[(entry(research_references={str(i): "r" for i in range(k)}), {}, None)
      for k in range(6)],
    # User: state, chat approval, graduation age.
    (entry(state="approved", graduated_at=ago(days=8)), {}, None),
    (entry(state="approved", graduated_at=ago(days=8)), CHAT, None),
    (entry(state="active", graduated_at=ago(days=7, minutes=-1)), {}, None),
    (entry(state="active", graduated_at=ago(days=7, minutes=1)), CHAT, None),
    (entry(state="active", graduated_at=ago(days=-3)), CHAT, None),
    (entry(state="deprecated", graduated_at=ago(days=30)), CHAT, None),
    (entry(state="proposed"), CHAT, None),
    (entry(state="pending_approval"), CHAT, None),
    (entry(state="approved"), {"user_validation": {"tavrin_approval_chat_date": None}}, None),
    (entry(), {"user_validation": {"tavrin_approval_chat_date": False}}, None),
    (entry(), {"user_validation": {"tavrin_approval_chat_date": ""}}, None),
    (entry(), {"user_validation": {"tavrin_approval_chat_date": 0}}, None),
    (entry(), {"user_validation": "yes"}, None),
    (entry(), {"tavrin_approval_chat_date": "x"}, None),
    # Weights: normalized, defaults when the sum is not positive, NaN through.
    (entry(research_references={"a": "1", "b": "2"}), {**evidence(500), **CHAT}, None),
    (entry(research_references={"a": "1", "b": "2"}), {**evidence(500), **CHAT}, (0.4, 0.3, 0.3)),
    (entry(research_references={"a": "1"}), {**evidence(123), **CHAT}, (2, 1, 1)),
    (entry(research_references={"a": "1"}), {**evidence(123), **CHAT}, (0, 0, 0)),
    (entry(research_references={"a": "1"}), {**evidence(123), **CHAT}, (-1, 0, 0)),
    (entry(research_references={"a": "1"}), {**evidence(123), **CHAT}, (1, -0.5, 0.5)),
    (entry(research_references={"a": "1"}), {**evidence(123), **CHAT}, (0, 0, 1e-300)),
    (entry(research_references={"a": "1"}), {**evidence(777), **CHAT}, (3, 5, 7)),
    (entry(research_references={"a": "1"}), {**evidence(123), **CHAT}, (NAN, 0.3, 0.3)),
    (entry(research_references={"a": "1"}), {**evidence(123), **CHAT}, (float("inf"), 1, 1)),
]


@pytest.mark.parametrize("entry_dict, payload, weights", MATURITY_CASES)
def test_maturity_against_the_reference(vexl, entry_dict, payload, weights):
    out, expected = bracketed(
        lambda start: vexl.skill_compute_maturity(at(entry_dict, start), payload, weights),
        lambda start, now: ref_maturity(at(entry_dict, start), payload, weights, now))
    assert out in expected
    assert list(out) == ["composite", "empirical", "theoretical", "user"]
    check_sorted_and_floats(out, set(out))


@pytest.mark.parametrize("payload, expected", [
    (evidence(37), 0.185), (evidence(99), 0.495), (evidence(123), 0.523), (evidence(499), 0.899),
    (evidence(750), 0.95), (evidence(999), 0.9998), (evidence(500, ["a edge=+ b"]), 1.0),
    (evidence(300, ["edge=-", "EDGE=+"]), 0.7), (evidence(None, ["edge=+"]), 0.1),
])
def test_maturity_empirical_values(vexl, payload, expected):
    assert vexl.skill_compute_maturity(entry(), payload)["empirical"] == expected


def test_maturity_composite_with_default_weights(vexl):
    out = vexl.skill_compute_maturity(
        entry(research_references={"a": "1", "b": "2"}), {**evidence(500), **CHAT})
    assert out == {"composite": 0.81, "empirical": 0.9, "theoretical": 0.7, "user": 0.8}


@pytest.mark.parametrize("age, user", [(604800, 0.4), (604801, 0.6)])
def test_graduation_age_boundary_in_whole_seconds(vexl, age, user):
    graduated = entry(graduated_at=ago(seconds=age))
    out, expected = bracketed(
        lambda start: vexl.skill_compute_maturity(at(graduated, start), {})["user"],
        lambda start, now: ref_maturity(at(graduated, start), {}, None, now)["user"])
    assert out in expected
    # The reference meets the table when the clock reads the start.
    now = dt.datetime(2026, 1, 1, tzinfo=UTC)
    assert ref_maturity(at(graduated, now), {}, None, now)["user"] == user


def test_maturity_entry_errors(vexl):
    with pytest.raises(ValueError) as err:
        vexl.skill_compute_maturity({"skill_id": "s"}, {})
    assert str(err.value) == "entry parse failed: missing field `last_modified`"
    with pytest.raises(ValueError) as err:
        vexl.skill_compute_maturity(entry(graduated_at="2024-02-30T00:00:00Z"), {})
    assert str(err.value) == "entry parse failed: input is out of range"
    with pytest.raises(ValueError) as err:
        vexl.skill_compute_maturity(entry(state="live"), {})
    assert str(err.value).startswith("entry parse failed: unknown variant `live`")


def test_maturity_checks_arguments_before_converting(vexl):
    # The weights are examined before the entry is converted or read.
    with pytest.raises(ValueError, match="^expected tuple of length 3"):
        vexl.skill_compute_maturity({"bad": NAN}, {}, ())
    # The payload is converted before the entry is read.
    with pytest.raises(ValueError, match="^parsing the dict"):
        vexl.skill_compute_maturity({}, {"x": NAN})


# ---------------------------------------------------------------- conviction

COMPONENTS = ["posterior", "dtw_density", "maturity", "refs_depth", "recency",
              "causal_contradiction", "freshness_penalty"]
WEIGHTS = ["w1_posterior", "w2_dtw_density", "w3_maturity", "w4_refs_depth", "w5_recency",
           "p1_causal_contradiction", "p2_freshness_penalty"]
DEFAULTS = dict(zip(WEIGHTS, [0.05, 0.20, 0.35, 0.10, 0.10, 0.05, 0.10]))


def ref_conviction(components, weights):
    c = [float(components[k]) for k in COMPONENTS]
    w = [float(weights[k]) for k in WEIGHTS]
    raw = w[0] * c[0] + w[1] * c[1] + w[2] * c[2] + w[3] * c[3] + w[4] * c[4] - w[5] * c[5] \
        - w[6] * c[6]
    score = 0.0 if raw < 0 else (1.0 if raw > 1 else raw)
    finite = lambda x: x if math.isfinite(x) else None  # noqa: E731
    return {"clamped": not (0 <= raw <= 1), "components": dict(zip(COMPONENTS, c)),
            "raw": finite(raw), "score": finite(score), "weights_used": dict(zip(WEIGHTS, w))}


def comps(*values):
    return dict(zip(COMPONENTS, values))


CONVICTION_CASES = [
    (comps(1, 1, 1, 1, 1, 0, 0), None),
    (comps(1, 1, 1, 1, 1, 1, 1), None),
    (comps(0, 0, 0, 0, 0, 1, 1), None),
    (comps(2, 2, 2, 2, 2, 0, 0), None),
    (comps(2, 2, 2, 2, 2, 2, 2), None),
    (comps(0, 0, 0, 0, 0, 0, 0), None),
    (comps(0, 0, 0, 0, 0, 0, -10), None),
    (comps(0.3, 0.7, 0.9, 0.2, 0.5, 0.1, 0.4), None),
    (comps(1, 0, 0, 0, 0, 0, 0), dict(DEFAULTS, w1_posterior=1)),
    (comps(1, 0, 0, 0, 0, 0, 0), dict(DEFAULTS, w1_posterior=1.0000000000000002)),
    (comps(0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5), dict(zip(WEIGHTS, [1, 1, 1, 1, 1, -1, -1]))),
    (comps(1e308, 0, 0, 0, 0, 1e308, 0), dict(zip(WEIGHTS, [10, 0, 0, 0, 0, 10, 0]))),
    (comps(1e308, 0, 0, 0, 0, 0, 0), dict(zip(WEIGHTS, [10, 0, 0, 0, 0, 0, 0]))),
    ({**comps(1, 1, 1, 1, 1, 0, 0), "eighth": "ignored"}, {**DEFAULTS, "extra": [1]}),
]


@pytest.mark.parametrize("components, weights", CONVICTION_CASES)
def test_conviction_against_the_reference(vexl, components, weights):
    out = vexl.skill_compute_conviction(components, weights)
    assert out == ref_conviction(components, weights or DEFAULTS)
    check_sorted_and_floats(out, set(COMPONENTS) | set(WEIGHTS) | {"raw", "score"})
    assert type(out["clamped"]) is bool


@pytest.mark.parametrize("components, raw, score, clamped", [
    (comps(1, 1, 1, 1, 1, 0, 0), 0.7999999999999999, 0.7999999999999999, False),
    (comps(1, 1, 1, 1, 1, 1, 1), 0.6499999999999999, 0.6499999999999999, False),
    (comps(0, 0, 0, 0, 0, 1, 1), -0.15000000000000002, 0.0, True),
    (comps(2, 2, 2, 2, 2, 0, 0), 1.5999999999999999, 1.0, True),
])
def test_conviction_values(vexl, components, raw, score, clamped):
    out = vexl.skill_compute_conviction(components)
    assert (out["raw"], out["score"], out["clamped"]) == (raw, score, clamped)
    assert out["weights_used"] == DEFAULTS


def test_conviction_parse_errors(vexl):
    without_recency = {k: 1 for k in COMPONENTS if k != "recency"}
    with pytest.raises(ValueError) as err:
        vexl.skill_compute_conviction(without_recency)
    assert str(err.value) == "components parse failed: missing field `recency`"
    with pytest.raises(ValueError) as err:
        vexl.skill_compute_conviction(comps(1, 1, 1, 1, 1, 1, "1"))
    assert str(err.value) == ("components parse failed: invalid type: string \"1\", expected f64")
    six = dict(DEFAULTS)
    del six["w5_recency"]
    with pytest.raises(ValueError) as err:
        vexl.skill_compute_conviction(comps(1, 1, 1, 1, 1, 1, 1), six)
    assert str(err.value) == "weights parse failed: missing field `w5_recency`"
    # Both bad: the components are reported.
    with pytest.raises(ValueError, match="^components parse failed: "):
        vexl.skill_compute_conviction({}, {})


def test_default_weights(vexl):
    out = vexl.skill_default_conviction_weights()
    assert out == DEFAULTS
    assert list(out) == sorted(WEIGHTS)
    check_sorted_and_floats(out, set(WEIGHTS))
    out["w1_posterior"] = 9
    assert vexl.skill_default_conviction_weights() == DEFAULTS


def weight_payload(component, value):
    return {"enforce_rules": {"component": component, "value": value}}


@pytest.mark.parametrize("payloads, changes", [
    ([], {}),
    ([weight_payload("w3_maturity", 0.5), weight_payload("w3_maturity", 0.6)],
     {"w3_maturity": 0.6}),
    ([weight_payload("W3_MATURITY", 0.5)], {}),
    ([weight_payload("w3_maturity", "0.5")], {}),
    ([weight_payload("w3_maturity", True)], {}),
    ([weight_payload("w3_maturity", None)], {}),
    ([weight_payload("p2_freshness_penalty", -2), weight_payload("w1_posterior", 3)],
     {"p2_freshness_penalty": -2.0, "w1_posterior": 3.0}),
    (["w3_maturity", 7, None, weight_payload("w4_refs_depth", 0.9), [weight_payload("w5_recency", 1)]],
     {"w4_refs_depth": 0.9}),
    ([{"enforce_rules": [{"component": "w3_maturity", "value": 1}]}], {}),
    ([{"component": "w3_maturity", "value": 1}], {}),
    ([{"enforce_rules": {"component": "w3_maturity"}}], {}),
])
def test_weights_from_payloads(vexl, payloads, changes):
    out = vexl.skill_load_weights_from_payloads(payloads)
    assert out == {**DEFAULTS, **changes}
    check_sorted_and_floats(out, set(WEIGHTS))


def test_weights_from_payloads_conversion_failure(vexl):
    with pytest.raises(ValueError, match="^parsing the dict into a JSON value failed: "):
        vexl.skill_load_weights_from_payloads([weight_payload("w1_posterior", NAN)])


def test_weights_from_a_list_that_changes_while_read(vexl):
    payloads = []

    class Shrinker(dict):
        # json.dumps asks a dict subclass for its items: this one empties
        # the list being walked.
        def items(self):
            payloads.clear()
            return super().items()

    payloads.extend([Shrinker(weight_payload("w1_posterior", 0.7)),
                     weight_payload("w2_dtw_density", 1)])
    out = vexl.skill_load_weights_from_payloads(payloads)
    assert out == {**DEFAULTS, "w1_posterior": 0.7}
