/*
 * Builds an envelope and a derived_from link purely from the caller's arguments. No clock is read
 * and no value is checked here, so a caller that passes one timestamp to both functions gets a
 * record whose envelope and links agree on the time.
 */
#include "cognitive/envelopes.h"

#include <utility>

namespace vexl {

EpistemicEnvelope stamped_envelope(MemoryKind kind, EpistemicStatus status,
                                   std::string_view source, std::string subject,
                                   HybridTimestamp at, double confidence, JsonObject provenance) {
  EpistemicEnvelope env;
  env.kind = kind;
  env.status = status;
  env.source = std::string(source);
  env.subject = std::move(subject);
  env.observed_at = at;
  env.confidence = confidence;
  env.validity = ValidityWindow{at, std::nullopt};
  env.provenance = JsonValue(std::move(provenance));
  return env;
}

MemoryRelationship derived_from(const EventId& target, std::string_view role, HybridTimestamp at) {
  JsonObject metadata;
  metadata.set("role", JsonValue(std::string(role)));
  return MemoryRelationship{RelationshipKind::DerivedFrom, target, at,
                            JsonValue(std::move(metadata))};
}

}  // namespace vexl
