// Controlled correction of a remembered claim: one new, immutable correction
// record that cites the claim's current head and new evidence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/epistemic.h"
#include "core/error.h"
#include "engine/engine.h"

namespace vexl {

struct Reconsolidation {
  EventId requested;
  EventId previous_head;
  EventId replacement;
  std::vector<EventId> evidence;
  std::string tenant_id;
};

// The caller holds the engine's receipt lock, so the head resolved here is
// still the head when the correction is written.
Result<Reconsolidation> reconsolidate(StorageEngine& engine, const EventId& requested,
                                      const std::string& tenant, JsonValue payload,
                                      EpistemicEnvelope envelope,
                                      const std::vector<EventId>& evidence, std::string actor,
                                      std::optional<std::string> idempotency_key);

}  // namespace vexl
