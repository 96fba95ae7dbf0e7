/*
 * Converts registry entries and their previous versions from and to JSON, and supersession records
 * to JSON only. Reading goes through read_record, which finds a field's index in a name table and
 * hands it to a switch that fills the matching member. Table order, required bits and case numbers
 * therefore describe one layout and must change together. Members absent from the input keep the
 * defaults of the freshly built struct. Writing repeats the key names as literals, so a renamed
 * field has to be changed there too.
 */
#include "skills/entry.h"

#include "core/typed_json.h"

namespace vexl::skills {
namespace {

// A name's position is both its case number in read_previous_version and its place in the array
// form.
constexpr std::string_view kPreviousVersionFields[] = {
    "event_id", "version", "deprecated_at", "deprecation_reason", "superseded_by"};
// Only event_id, version and deprecated_at are required, so an array of three to five values is
// accepted.
constexpr RecordShape kPreviousVersionShape{
    "struct PreviousVersion", "struct PreviousVersion with 5 elements", kPreviousVersionFields,
    json::first_fields(3), 3};

constexpr std::string_view kEntryFields[] = {
    "skill_id",      "active_event_id",   "active_version",      "tier",
    "cognitive_layer", "parent_layer_skills", "rule_id",         "category",
    "graduated_at",  "last_modified",     "state",               "previous_versions",
    "research_references", "maturity_score", "description",      "cohort_id"};
// skill_id and last_modified have no default; the array form must reach the
// latter, the tenth value.
constexpr RecordShape kEntryShape{"struct SkillRegistryEntry",
                                  "struct SkillRegistryEntry with 16 elements", kEntryFields,
                                  (uint64_t{1} << 0) | (uint64_t{1} << 9), 10};

JsonValue time_value(const UtcTime& t) { return JsonValue(format_utc_time(t)); }

// Leaving the key out loses nothing on the way back: a missing optional field reads as none, just
// as an explicit null does.
void set_optional(JsonObject& o, const char* key, const std::optional<std::string>& v) {
  if (v) o.set(key, JsonValue(*v));
}

}  // namespace

// Fills a local record that is returned only if every field read succeeds, so a caller never gets
// a half-read version.
JResult<PreviousVersion> read_previous_version(const JsonValue& v) {
  PreviousVersion p;
  VEXL_TRY(read_record(v, kPreviousVersionShape, [&](size_t f, const JsonValue& x) -> JResult<void> {
    switch (f) {
      case 0: return set_from(p.event_id, read_text(x));
      case 1: return set_from(p.version, read_f64(x));
      case 2: return set_from(p.deprecated_at, read_time(x));
      case 3: return read_optional(x, p.deprecation_reason, read_text);
      // Stands for index 4 alone, as read_record passes only indices within the five names.
      default: return read_optional(x, p.superseded_by, read_text);
    }
  }));
  return p;
}

// An object with just skill_id and last_modified is enough: tier, cognitive_layer and state then
// keep their struct defaults, and the lists stay empty. If both required members are missing, the
// error names skill_id, the lower bit. An array of ten values fills cases 0 to 9 and leaves state
// and all later fields at their defaults.
JResult<SkillRegistryEntry> read_entry(const JsonValue& v) {
  SkillRegistryEntry e;
  VEXL_TRY(read_record(v, kEntryShape, [&](size_t f, const JsonValue& x) -> JResult<void> {
    switch (f) {
      case 0: return set_from(e.skill_id, read_text(x));
      case 1: return read_optional(x, e.active_event_id, read_text);
      case 2: return read_optional(x, e.active_version, read_f64);
      // A default covers only an absent field. A null here is an error, because read_enum accepts
      // no null, whereas the read_optional cases take it as none. In array form, tier therefore
      // needs a real value.
      case 3: return set_from(e.tier, read_enum<SkillTier>(x));
      case 4: return set_from(e.cognitive_layer, read_enum<CognitiveLayer>(x));
      case 5: return set_from(e.parent_layer_skills, read_text_list(x));
      case 6: return read_optional(x, e.rule_id, read_text);
      case 7: return read_optional(x, e.category, read_text);
      case 8: return read_optional(x, e.graduated_at, read_time);
      case 9: return set_from(e.last_modified, read_time(x));
      case 10: return set_from(e.state, read_enum<LifecycleState>(x));
      case 11: {
        if (!x.is_array()) return unexpected(invalid_type(x, "a sequence"));
        e.previous_versions.clear();
        for (const JsonValue& item : x.as_array()) {
          // Each item may itself be in object or array form. The first bad one fails the whole
          // entry, and its error is passed on without the item's position.
          VEXL_ASSIGN_OR_RETURN(PreviousVersion p, read_previous_version(item));
          e.previous_versions.push_back(std::move(p));
        }
        return {};
      }
      case 12: return set_from(e.research_references, read_text_map(x));
      case 13: return read_optional(x, e.maturity_score, read_f64);
      case 14: return read_optional(x, e.description, read_text);
      // Index 15, cohort_id. A field added to the table without its own case would land here and
      // overwrite it.
      default: return read_optional(x, e.cohort_id, read_text);
    }
  }));
  return e;
}

JsonValue to_json(const PreviousVersion& p) {
  JsonObject o;
  o.set("event_id", JsonValue(p.event_id));
  o.set("version", JsonValue(p.version));
  o.set("deprecated_at", time_value(p.deprecated_at));
  set_optional(o, "deprecation_reason", p.deprecation_reason);
  set_optional(o, "superseded_by", p.superseded_by);
  return JsonValue(std::move(o));
}

JsonValue to_json(const SkillRegistryEntry& e) {
  JsonObject o;
  o.set("skill_id", JsonValue(e.skill_id));
  set_optional(o, "active_event_id", e.active_event_id);
  // Tested by hand because set_optional takes only texts; the same goes for graduated_at and
  // maturity_score.
  if (e.active_version) o.set("active_version", JsonValue(*e.active_version));
  o.set("tier", JsonValue(std::string(json_name(e.tier))));
  o.set("cognitive_layer", JsonValue(std::string(json_name(e.cognitive_layer))));
  // Lists and the reference map are written even when empty, as [] or {}, unlike the optional
  // fields, which disappear.
  JsonValue::Array parents;
  for (const std::string& s : e.parent_layer_skills) parents.emplace_back(s);
  o.set("parent_layer_skills", JsonValue(std::move(parents)));
  set_optional(o, "rule_id", e.rule_id);
  set_optional(o, "category", e.category);
  if (e.graduated_at) o.set("graduated_at", time_value(*e.graduated_at));
  o.set("last_modified", time_value(e.last_modified));
  o.set("state", JsonValue(std::string(json_name(e.state))));
  JsonValue::Array versions;
  for (const PreviousVersion& p : e.previous_versions) versions.push_back(to_json(p));
  o.set("previous_versions", JsonValue(std::move(versions)));
  JsonObject refs;
  for (const auto& [k, v] : e.research_references) refs.set(k, JsonValue(v));
  o.set("research_references", JsonValue(std::move(refs)));
  if (e.maturity_score) o.set("maturity_score", JsonValue(*e.maturity_score));
  set_optional(o, "description", e.description);
  set_optional(o, "cohort_id", e.cohort_id);
  return JsonValue(std::move(o));
}

// Only superseded_by can be left out; an empty reason is still written as an empty text.
JsonValue to_json(const SupersedeRecord& s) {
  JsonObject o;
  o.set("superseded_event_id", JsonValue(s.superseded_event_id));
  o.set("superseded_at", time_value(s.superseded_at));
  set_optional(o, "superseded_by", s.superseded_by);
  o.set("reason", JsonValue(s.reason));
  return JsonValue(std::move(o));
}

}  // namespace vexl::skills
