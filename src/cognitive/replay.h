// Replay: the read-only selection of the records that most deserve replay,
// the lookup of a replay receipt by idempotency key, and the replay cycle
// that makes one selection durable as an immutable receipt (an epistemic
// record of kind context_map, source "vexl:replay-selector:v1", naming
// every candidate through a replayed_from link and keeping the whole
// selection in its payload). Later consolidation cites the receipt, so what
// it says was selected stays as written; an idempotency key makes a cycle
// safe to retry after a crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cognitive/consolidation.h"
#include "core/error.h"

namespace vexl {

class StorageEngine;

inline constexpr std::string_view kReplaySelectorSource = "vexl:replay-selector:v1";

// For one tenant, reads at most `scan_limit` records, keeps the typed ones
// that are still the valid statement of their subject and are not
// themselves receipts or skills, scores each on the seven replay signals
// and returns the best, at most `max_per_subject` per subject. Refuses bad
// options with InputValidation before reading anything; otherwise never
// fails: a record or effect whose envelope does not read counts as untyped.
// Writes nothing.
Result<ReplaySelectionReport> select_replay_candidates(const StorageEngine& engine,
                                                       std::string_view tenant,
                                                       const ReplaySelectionOptions& options);

// The tenant's live replay receipt stored under `key`, with the selection
// read back from it; nothing when no live record of the tenant carries the
// key. InputValidation when the key belongs to a record that is not a
// replay receipt or whose selection is missing; Serialization when the
// selection does not read. Reads only.
Result<std::optional<ReplayCycleOutcome>> replay_receipt_by_idempotency_key(
    const StorageEngine& engine, std::string_view tenant, std::string_view key);

// Selects and writes the receipt under the engine's receipt lock (held for
// the whole call, so two cycles with one key write one receipt), then reads
// it back. An idempotency conflict never escapes: with a key it resolves to
// the stored receipt, without one it is InputValidation.
Result<ReplayCycleOutcome> run_replay_cycle(StorageEngine& engine, std::string_view tenant,
                                            const ReplaySelectionOptions& options,
                                            std::string actor,
                                            std::optional<std::string> idempotency_key);

}  // namespace vexl
