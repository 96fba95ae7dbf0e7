#include "core/epistemic.h"

#include <cmath>

#include "core/json_writer.h"
#include "core/text.h"
#include "core/typed_json.h"

namespace vexl {

using namespace json;

namespace {
constexpr std::string_view kKindJson[] = {"directive", "observation", "experiment", "evidence",
                                          "hypothesis", "decision",   "plan",       "task",
                                          "correction", "outcome",    "skill",      "context_map"};
constexpr std::string_view kKindDebug[] = {"Directive", "Observation", "Experiment", "Evidence",
                                           "Hypothesis", "Decision",   "Plan",       "Task",
                                           "Correction", "Outcome",    "Skill",      "ContextMap"};
constexpr std::string_view kStatusJson[] = {"observed",  "asserted",    "provisional",
                                            "validated", "invalidated", "contested"};
constexpr std::string_view kStatusDebug[] = {"Observed",  "Asserted",    "Provisional",
                                             "Validated", "Invalidated", "Contested"};
constexpr std::string_view kRelJson[] = {"supersedes",   "corrects",     "contradicts",
                                         "validates",    "invalidates",  "current_head",
                                         "derived_from", "replayed_from", "trigger_when"};
constexpr std::string_view kRelDebug[] = {"Supersedes",  "Corrects",     "Contradicts",
                                          "Validates",   "Invalidates",  "CurrentHead",
                                          "DerivedFrom", "ReplayedFrom", "TriggerWhen"};
}  // namespace

template <>
const EnumNames& enum_names<MemoryKind>() {
  static const EnumNames n{kKindJson, kKindDebug};
  return n;
}
template <>
const EnumNames& enum_names<EpistemicStatus>() {
  static const EnumNames n{kStatusJson, kStatusDebug};
  return n;
}
template <>
const EnumNames& enum_names<RelationshipKind>() {
  static const EnumNames n{kRelJson, kRelDebug};
  return n;
}

Result<void> EpistemicEnvelope::validate(const std::optional<EventId>& own_id) const {
  auto fail = [](const char* msg) -> Result<void> {
    return unexpected(VexlError::input_validation(msg));
  };
  if (is_blank(source)) return fail("epistemic source must not be empty");
  if (is_blank(subject)) return fail("epistemic subject must not be empty");
  if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0)
    return fail("epistemic confidence must be finite and in [0, 1]");
  if (validity.valid_until && *validity.valid_until < validity.valid_from)
    return fail("valid_until must not precede valid_from");
  for (const MemoryRelationship& rel : relationships) {
    if (own_id && rel.target == *own_id)
      return fail("epistemic relationship cannot target its own record");
    if (!rel.metadata.is_object() && !rel.metadata.is_null())
      return fail("relationship metadata must be an object or null");
  }
  return {};
}

void EpistemicEnvelope::write_json(std::string& out) const {
  out += "{\"kind\":";
  write_enum(out, kind);
  out += ",\"status\":";
  write_enum(out, status);
  out += ",\"source\":";
  write_string(out, source);
  out += ",\"subject\":";
  write_string(out, subject);
  out += ",\"observed_at\":";
  write_timestamp(out, observed_at);
  out += ",\"confidence\":";
  write_f64(out, confidence);
  out += ",\"validity\":{\"valid_from\":";
  write_timestamp(out, validity.valid_from);
  out += ",\"valid_until\":";
  if (validity.valid_until)
    write_timestamp(out, *validity.valid_until);
  else
    out += "null";
  out += "},\"provenance\":";
  write_value(out, provenance);
  out += ",\"relationships\":[";
  for (size_t i = 0; i < relationships.size(); ++i) {
    const MemoryRelationship& rel = relationships[i];
    if (i) out.push_back(',');
    out += "{\"kind\":";
    write_enum(out, rel.kind);
    out += ",\"target\":";
    write_event_id(out, rel.target);
    out += ",\"asserted_at\":";
    write_timestamp(out, rel.asserted_at);
    out += ",\"metadata\":";
    write_value(out, rel.metadata);
    out.push_back('}');
  }
  out += "]}";
}

std::string EpistemicEnvelope::to_json() const {
  std::string s;
  write_json(s);
  return s;
}

JsonValue EpistemicEnvelope::to_value() const {
  JsonObject o;
  o.set("confidence", std::isfinite(confidence) ? JsonValue(confidence) : JsonValue());
  o.set("kind", JsonValue(std::string(json_name(kind))));
  o.set("observed_at", timestamp_value(observed_at));
  o.set("provenance", provenance);
  JsonValue::Array rels;
  for (const MemoryRelationship& rel : relationships) {
    JsonObject r;
    r.set("asserted_at", timestamp_value(rel.asserted_at));
    r.set("kind", JsonValue(std::string(json_name(rel.kind))));
    r.set("metadata", rel.metadata);
    r.set("target", JsonValue(rel.target.to_string()));
    rels.emplace_back(std::move(r));
  }
  o.set("relationships", JsonValue(std::move(rels)));
  o.set("source", JsonValue(source));
  o.set("status", JsonValue(std::string(json_name(status))));
  o.set("subject", JsonValue(subject));
  JsonObject v;
  v.set("valid_from", timestamp_value(validity.valid_from));
  v.set("valid_until", validity.valid_until ? timestamp_value(*validity.valid_until) : JsonValue());
  o.set("validity", JsonValue(std::move(v)));
  return JsonValue(std::move(o));
}

namespace {

JResult<ValidityWindow> read_validity(Reader& r) {
  static constexpr std::string_view kNames[] = {"valid_from", "valid_until"};
  ValidityWindow w;
  static constexpr StructShape kShape{"struct ValidityWindow",
                                     "struct ValidityWindow with 2 elements", kNames,
                                     first_fields(1), 1};
  VEXL_TRY(read_struct(r, kShape, [&](size_t f) -> JResult<void> {
                         if (f == 0) {
                           VEXL_ASSIGN_OR_RETURN(w.valid_from, read_timestamp(r));
                         } else if (r.take_null()) {
                           w.valid_until.reset();
                         } else {
                           VEXL_ASSIGN_OR_RETURN(w.valid_until, read_timestamp(r));
                         }
                         return {};
                       }));
  return w;
}

JResult<MemoryRelationship> read_relationship(Reader& r) {
  static constexpr std::string_view kNames[] = {"kind", "target", "asserted_at", "metadata"};
  MemoryRelationship rel;
  static constexpr StructShape kShape{"struct MemoryRelationship",
                                     "struct MemoryRelationship with 4 elements", kNames,
                                     first_fields(3), 3};
  VEXL_TRY(read_struct(r, kShape, [&](size_t f) -> JResult<void> {
                         switch (f) {
                           case 0: {
                             VEXL_ASSIGN_OR_RETURN(rel.kind, read_enum<RelationshipKind>(r));
                             break;
                           }
                           case 1: {
                             VEXL_ASSIGN_OR_RETURN(rel.target, read_event_id(r));
                             break;
                           }
                           case 2: {
                             VEXL_ASSIGN_OR_RETURN(rel.asserted_at, read_timestamp(r));
                             break;
                           }
                           default: {
                             VEXL_ASSIGN_OR_RETURN(rel.metadata, r.read_value());
                           }
                         }
                         return {};
                       }));
  return rel;
}

}  // namespace

JResult<EpistemicEnvelope> read_envelope(Reader& r) {
  static constexpr std::string_view kNames[] = {"kind",        "status",     "source",
                                                "subject",     "observed_at", "confidence",
                                                "validity",    "provenance", "relationships"};
  EpistemicEnvelope env;
  static constexpr StructShape kShape{"struct EpistemicEnvelope",
                                     "struct EpistemicEnvelope with 9 elements", kNames,
                                     first_fields(7), 7};
  VEXL_TRY(read_struct(
      r, kShape,
      [&](size_t f) -> JResult<void> {
        switch (f) {
          case 0: {
            VEXL_ASSIGN_OR_RETURN(env.kind, read_enum<MemoryKind>(r));
            break;
          }
          case 1: {
            VEXL_ASSIGN_OR_RETURN(env.status, read_enum<EpistemicStatus>(r));
            break;
          }
          case 2: {
            env.source.clear();
            VEXL_TRY(r.read_string_into(env.source));
            break;
          }
          case 3: {
            env.subject.clear();
            VEXL_TRY(r.read_string_into(env.subject));
            break;
          }
          case 4: {
            VEXL_ASSIGN_OR_RETURN(env.observed_at, read_timestamp(r));
            break;
          }
          case 5: {
            VEXL_ASSIGN_OR_RETURN(env.confidence, read_f64(r));
            break;
          }
          case 6: {
            VEXL_ASSIGN_OR_RETURN(env.validity, read_validity(r));
            break;
          }
          case 7: {
            VEXL_ASSIGN_OR_RETURN(env.provenance, r.read_value());
            break;
          }
          default: {
            if (r.peek() != Reader::Kind::Array) return unexpected(r.invalid_type("a sequence"));
            VEXL_TRY(r.begin_array());
            env.relationships.clear();
            while (true) {
              VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
              if (!more) break;
              VEXL_ASSIGN_OR_RETURN(MemoryRelationship rel, read_relationship(r));
              env.relationships.push_back(std::move(rel));
            }
          }
        }
        return {};
      }));
  return env;
}

JResult<EpistemicEnvelope> parse_envelope(std::string_view text) {
  Reader r(text);
  VEXL_ASSIGN_OR_RETURN(EpistemicEnvelope env, read_envelope(r));
  VEXL_TRY(r.expect_end());
  return env;
}

JResult<EpistemicEnvelope> envelope_from_value(const JsonValue& v) {
  // A held value reads exactly like its compact text; errors of an in-memory
  // value carry no position.
  std::string text = json::to_string(v);
  auto env = parse_envelope(text);
  if (!env.ok()) {
    JsonError e = std::move(env).error();
    e.line = e.column = 0;
    return unexpected(std::move(e));
  }
  return env;
}

Result<std::optional<EpistemicEnvelope>> epistemic_envelope(const CausalRecord& rec) {
  const JsonValue* member = rec.payload.get(kEpistemicKey);
  if (!member) return std::optional<EpistemicEnvelope>();
  auto env = envelope_from_value(*member);
  if (!env.ok()) return unexpected(VexlError::serialization(std::move(env).error()));
  VEXL_TRY(env->validate(rec.event_id));
  return std::optional<EpistemicEnvelope>(std::move(env).value());
}

}  // namespace vexl
