// The epistemic envelope: typed knowledge metadata a record carries inside
// its payload object under "_vexl_epistemic". It has no format of its own:
// it travels with the payload through the log, tables, exports and the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace vexl {

inline constexpr std::string_view kEpistemicKey = "_vexl_epistemic";

enum class MemoryKind : uint8_t {
  Directive, Observation, Experiment, Evidence, Hypothesis, Decision,
  Plan, Task, Correction, Outcome, Skill, ContextMap,
};
enum class EpistemicStatus : uint8_t {
  Observed, Asserted, Provisional, Validated, Invalidated, Contested,
};
enum class RelationshipKind : uint8_t {
  Supersedes, Corrects, Contradicts, Validates, Invalidates,
  CurrentHead, DerivedFrom, ReplayedFrom, TriggerWhen,
};

template <>
const EnumNames& enum_names<MemoryKind>();
template <>
const EnumNames& enum_names<EpistemicStatus>();
template <>
const EnumNames& enum_names<RelationshipKind>();

struct ValidityWindow {
  HybridTimestamp valid_from;
  std::optional<HybridTimestamp> valid_until;
  friend bool operator==(const ValidityWindow&, const ValidityWindow&) = default;
};

struct MemoryRelationship {
  RelationshipKind kind = RelationshipKind::Supersedes;
  EventId target;
  HybridTimestamp asserted_at;
  JsonValue metadata;
  friend bool operator==(const MemoryRelationship&, const MemoryRelationship&) = default;
};

struct EpistemicEnvelope {
  MemoryKind kind = MemoryKind::Observation;
  EpistemicStatus status = EpistemicStatus::Observed;
  std::string source;
  std::string subject;
  HybridTimestamp observed_at;
  double confidence = 0.0;
  ValidityWindow validity;
  JsonValue provenance;
  std::vector<MemoryRelationship> relationships;

  // The first failing rule as InputValidation; `own_id` (the carrying
  // record's id) enables the no-self-target check.
  Result<void> validate(const std::optional<EventId>& own_id) const;

  // Compact JSON text, members in declaration order.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // The free-form value stored in a payload (keys sorted at every level).
  JsonValue to_value() const;

  friend bool operator==(const EpistemicEnvelope&, const EpistemicEnvelope&) = default;
};

// Reads one envelope from text: nothing but whitespace may follow.
json::JResult<EpistemicEnvelope> parse_envelope(std::string_view text);
json::JResult<EpistemicEnvelope> read_envelope(json::Reader& r);
// Reads an envelope held as a free-form value; errors carry no position.
json::JResult<EpistemicEnvelope> envelope_from_value(const JsonValue& v);

// The envelope of a stored record: absent when the payload is not an object
// or has no "_vexl_epistemic" member; Serialization when the member cannot
// be read; InputValidation when it does not validate against the record.
Result<std::optional<EpistemicEnvelope>> epistemic_envelope(const CausalRecord& rec);

}  // namespace vexl
