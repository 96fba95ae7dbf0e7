// The epistemic write: a typed piece of knowledge stored as an ordinary
// record whose payload carries the envelope, found again by its tags.
#include <algorithm>
#include <cctype>

#include "engine/words.h"
#include "engine/engine.h"

namespace vexl {
namespace {

// The kind's mixed-case name lower-cased as a whole ("ContextMap" gives
// "contextmap", unlike its JSON name).
std::string kind_tag(MemoryKind kind) {
  return "kind:" + lower_full(debug_name(kind));
}

MemoryType memory_type_of(MemoryKind kind) {
  return kind == MemoryKind::Skill || kind == MemoryKind::ContextMap ? MemoryType::Artifact
                                                                      : MemoryType::LongTerm;
}

}  // namespace

Result<EventId> StorageEngine::write_epistemic(std::string_view tenant, MemoryScope scope,
                                               JsonValue payload,
                                               const EpistemicEnvelope& envelope,
                                               std::string actor, std::vector<EventId> caused_by,
                                               std::optional<std::string> idempotency_key) {
  // The record has no id yet, so the no-self-target test cannot apply.
  VEXL_TRY(envelope.validate(std::nullopt));

  auto require_live = [&](const EventId& id) -> Result<void> {
    if (!live_in(id, tenant)) return unexpected(VexlError(VexlError::EventNotFound{id}));
    return {};
  };
  for (const EventId& cause : caused_by) VEXL_TRY(require_live(cause));
  // Given causes keep their repeats; a target joins them once.
  for (const MemoryRelationship& rel : envelope.relationships) {
    VEXL_TRY(require_live(rel.target));
    if (std::find(caused_by.begin(), caused_by.end(), rel.target) == caused_by.end())
      caused_by.push_back(rel.target);
  }

  if (!payload.is_object())
    return unexpected(VexlError::input_validation("epistemic payload must be a JSON object"));
  payload.as_object().set(std::string(kEpistemicKey), envelope.to_value());

  CausalRecord record = CausalRecord::make(TenantId::make("unknown"), scope,
                                           memory_type_of(envelope.kind), std::move(payload));
  // Callers validate the tenant; `write` refuses an invalid one.
  record.tenant_id = std::string(tenant);
  record.actor = std::move(actor);
  record.caused_by = std::move(caused_by);
  record.idempotency_key = std::move(idempotency_key);
  record.tags = {"epistemic", kind_tag(envelope.kind), "subject:" + envelope.subject};
  return write_auto(std::move(record));
}

}  // namespace vexl
