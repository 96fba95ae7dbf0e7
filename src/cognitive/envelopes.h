// The envelope and links of the records the cognitive functions write
// (receipts, proposals, skills, intentions): each is stated by one named
// source at the moment it is written and holds from then on.
#pragma once

#include <string>
#include <string_view>

#include "core/epistemic.h"
#include "core/event_id.h"
#include "core/json_value.h"

namespace vexl {

// observed_at and the start of validity are both `at`; validity stays open.
EpistemicEnvelope stamped_envelope(MemoryKind kind, EpistemicStatus status,
                                   std::string_view source, std::string subject,
                                   HybridTimestamp at, double confidence, JsonObject provenance);

// A derived_from link to `target` with the metadata {"role": role}.
MemoryRelationship derived_from(const EventId& target, std::string_view role, HybridTimestamp at);

}  // namespace vexl
