// Consolidation's replay records: the options of a selection, the seven
// replay signals and how they are scored, and the selection report with
// its three JSON forms: the compact text handed to Python (declared key
// order, 32-bit numbers in their shortest form), the free-form value kept
// inside a replay receipt's payload (keys sorted, numbers widened to 64
// bits), and the reader that takes a persisted report back (object or
// array form).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/epistemic.h"
#include "core/error.h"
#include "core/event_id.h"
#include "core/json_reader.h"
#include "core/json_value.h"

namespace vexl {

struct ReplaySelectionOptions {
  uint64_t max_candidates = 0;
  uint64_t max_per_subject = 0;
  uint64_t scan_limit = 0;
  float min_score = 0.0f;
};

// Seven signals, each in [0, 1], in the order of their JSON form.
struct ReplaySignals {
  float surprise = 0, prediction_error = 0, contradiction = 0, failure = 0, consequence = 0,
        novelty = 0, rehearsal_deficit = 0;
  friend bool operator==(const ReplaySignals&, const ReplaySignals&) = default;
};

struct ReplayCandidate {
  EventId event_id;
  std::string subject;
  MemoryKind kind = MemoryKind::Observation;
  float score = 0;
  ReplaySignals signals;
  std::vector<std::string> reasons;
  friend bool operator==(const ReplayCandidate&, const ReplayCandidate&) = default;
};

struct ReplaySelectionReport {
  std::string tenant_id;
  uint64_t scanned = 0;
  uint64_t typed_current_eligible = 0;
  std::vector<ReplayCandidate> candidates;
  // A selection only nominates: it never promotes, and what it nominates
  // still has to pass held-out validation.
  bool promotion_performed = false;
  bool held_out_validation_required = true;
  friend bool operator==(const ReplaySelectionReport&, const ReplaySelectionReport&) = default;
};

// What a record's live effects say about it.
struct ReplayEffectEvidence {
  bool contradicted = false;   // a contradicts or invalidates link names it
  uint64_t replay_links = 0;   // replayed_from links naming it, each counted
};

// InputValidation for the first option out of range, tested in this
// order: max_candidates, max_per_subject, min_score, scan_limit.
Result<void> check_replay_options(const ReplaySelectionOptions& options);

// The signals of one typed record.
ReplaySignals replay_signals(const CausalRecord& record, const EpistemicEnvelope& envelope,
                             const ReplayEffectEvidence& evidence);
// The weighted sum, in 32-bit floats, added in a fixed order.
float replay_score(const ReplaySignals& signals);
// One word per signal at or above 0.5, in signal order.
std::vector<std::string> replay_reasons(const ReplaySignals& signals);

// A replay cycle's result: the receipt and the selection read back from it.
struct ReplayCycleOutcome {
  EventId receipt_event_id;
  ReplaySelectionReport selection;
};

// Compact text, keys in declaration order; a NaN or infinite number is null.
void write_replay_report(std::string& out, const ReplaySelectionReport& report);
std::string replay_report_json(const ReplaySelectionReport& report);
// {"receipt_event_id": ..., "selection": ...}
std::string replay_outcome_json(const ReplayCycleOutcome& outcome);

// The value a receipt keeps under "selection": keys sorted, 32-bit numbers
// widened to 64 bits, non-finite numbers null.
JsonValue replay_report_value(const ReplaySelectionReport& report);

// Reads a report (each of the three records as an object or as an array of
// exactly its fields). A null where a number belongs reads as NaN, so every
// value replay_report_value writes reads back.
json::JResult<ReplaySelectionReport> read_replay_report(json::Reader& r);
// The same over a held value; errors carry no position.
json::JResult<ReplaySelectionReport> replay_report_from_value(const JsonValue& v);

}  // namespace vexl
