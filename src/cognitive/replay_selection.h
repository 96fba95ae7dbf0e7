// Replay selection: the read-only planning step of consolidation. For one
// tenant it reads at most `scan_limit` records, keeps the typed ones that
// are still the valid statement of their subject and are not themselves
// receipts or skills, scores each on seven replay signals and returns the
// best, at most `max_per_subject` per subject. It writes nothing.
#pragma once

#include <string_view>

#include "cognitive/replay_report.h"
#include "core/causal_record.h"
#include "core/epistemic.h"
#include "core/error.h"

namespace vexl {

class StorageEngine;

// What the record's live effects say about it.
struct ReplayEffectEvidence {
  bool contradicted = false;   // a contradicts or invalidates link names it
  uint64_t replay_links = 0;   // replayed_from links naming it, each counted
};

// The signals of one typed record (pure: exposed for tests and benchmarks).
ReplaySignals replay_signals(const CausalRecord& record, const EpistemicEnvelope& envelope,
                             const ReplayEffectEvidence& evidence);
// The weighted sum, in 32-bit floats, added in a fixed order.
float replay_score(const ReplaySignals& signals);
// One word per signal at or above 0.5, in signal order.
std::vector<std::string> replay_reasons(const ReplaySignals& signals);

// Refuses bad options with InputValidation before reading anything; fails
// with the envelope reader's error when a visible scanned record or one of
// its effects carries an envelope that does not read.
Result<ReplaySelectionReport> select_replay_candidates(const StorageEngine& engine,
                                                       std::string_view tenant,
                                                       const ReplaySelectionOptions& options);

}  // namespace vexl
