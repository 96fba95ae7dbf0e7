// The replay cycle: one replay selection made durable as an immutable
// receipt (an epistemic record of kind context_map, source
// "vexl:replay-selector:v1") that names every candidate through a
// replayed_from link and keeps the whole selection in its payload. Later
// consolidation steps cite the receipt, so what it says was selected stays
// as written. An idempotency key makes a cycle safe to retry: the receipt
// first written under the key is returned instead of a new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cognitive/replay_report.h"
#include "core/error.h"

namespace vexl {

class StorageEngine;

inline constexpr std::string_view kReplaySelectorSource = "vexl:replay-selector:v1";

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
