// A skill's registry entry, the versions it took out of service, and the side
// record of a supersession. The host stores them; the registry reads them
// from JSON values and writes them back as JSON objects (keys sorted).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "skills/json_fields.h"
#include "skills/types.h"
#include "skills/utc_time.h"

namespace vexl::skills {

struct PreviousVersion {
  std::string event_id;
  double version = 0.0;
  UtcTime deprecated_at;
  std::optional<std::string> deprecation_reason;
  std::optional<std::string> superseded_by;
};

struct SkillRegistryEntry {
  std::string skill_id;
  std::optional<std::string> active_event_id;
  std::optional<double> active_version;
  SkillTier tier = SkillTier::Hypothesis;
  CognitiveLayer cognitive_layer = CognitiveLayer::ExpertSkills;
  std::vector<std::string> parent_layer_skills;
  std::optional<std::string> rule_id;
  std::optional<std::string> category;
  std::optional<UtcTime> graduated_at;
  UtcTime last_modified;
  LifecycleState state = LifecycleState::Active;
  std::vector<PreviousVersion> previous_versions;
  std::map<std::string, std::string> research_references;
  std::optional<double> maturity_score;
  std::optional<std::string> description;
  std::optional<std::string> cohort_id;
};

// Only ever written: the record of what a "supersede" transition replaced.
struct SupersedeRecord {
  std::string superseded_event_id;
  UtcTime superseded_at;
  std::optional<std::string> superseded_by;
  std::string reason;
};

JResult<PreviousVersion> read_previous_version(const JsonValue& v);
JResult<SkillRegistryEntry> read_entry(const JsonValue& v);

// Absent optional fields are left out; floats stay floats (3 is written 3.0).
JsonValue to_json(const PreviousVersion& p);
JsonValue to_json(const SkillRegistryEntry& e);
JsonValue to_json(const SupersedeRecord& s);

}  // namespace vexl::skills
