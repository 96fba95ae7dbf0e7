/*
 * Turns a correction of a claim into one engine write. The input checks run first, then the
 * requested id is resolved to its current head, and the head and each evidence id are read within
 * the tenant. Head and evidence become both the new record's causes and relationships in its
 * envelope. The write comes last, so every refusal before it leaves no correction behind.
 */
#include "engine/reconsolidation.h"

#include <algorithm>

namespace vexl {

Result<Reconsolidation> reconsolidate(StorageEngine& engine, const EventId& requested,
                                      const std::string& tenant, JsonValue payload,
                                      EpistemicEnvelope envelope,
                                      const std::vector<EventId>& evidence, std::string actor,
                                      std::optional<std::string> idempotency_key) {
  if (envelope.kind != MemoryKind::Correction)
    return unexpected(
        VexlError::input_validation("controlled reconsolidation requires kind=correction"));
  if (evidence.empty())
    return unexpected(VexlError::input_validation("controlled reconsolidation requires new evidence"));
  VEXL_ASSIGN_OR_RETURN(CurrentHeadResolution resolved,
                        engine.resolve_current_head(requested, tenant));
  const EventId head_id = resolved.current_head;
  std::optional<CausalRecord> head = engine.get_scoped(head_id, tenant);
  if (!head) return unexpected(VexlError(VexlError::EventNotFound{head_id}));
  VEXL_ASSIGN_OR_RETURN(std::optional<EpistemicEnvelope> head_envelope, epistemic_envelope(*head));
  // A head without an envelope passes, since it has no subject to compare.
  if (head_envelope && head_envelope->subject != envelope.subject)
    return unexpected(
        VexlError::input_validation("reconsolidation subject must match the current claim"));

  // The head comes first, then each distinct evidence id in the caller's order: evidence {A, B, A}
  // gives {head, A, B}.
  std::vector<EventId> causes{head_id};
  for (const EventId& e : evidence) {
    if (!engine.get_scoped(e, tenant)) return unexpected(VexlError(VexlError::EventNotFound{e}));
    // The head is already in causes, so without this check the duplicate test below would silently
    // skip it instead of refusing it.
    if (e == head_id)
      return unexpected(
          VexlError::input_validation("new evidence must be distinct from the current claim"));
    if (std::find(causes.begin(), causes.end(), e) == causes.end()) causes.push_back(e);
  }

  // One clock reading stamps every relationship added below.
  const HybridTimestamp t = engine.clock()->now();
  JsonObject controlled;
  controlled.set("controlled", JsonValue(true));
  envelope.relationships.push_back(
      MemoryRelationship{RelationshipKind::Corrects, head_id, t, JsonValue(std::move(controlled))});
  for (const EventId& e : evidence)
    envelope.relationships.push_back(
        MemoryRelationship{RelationshipKind::DerivedFrom, e, t, JsonValue()});
  VEXL_TRY(envelope.validate(std::nullopt));

  VEXL_ASSIGN_OR_RETURN(EventId replacement,
                        engine.write_epistemic(tenant, head->scope, std::move(payload), envelope,
                                               std::move(actor), std::move(causes),
                                               std::move(idempotency_key)));
  return Reconsolidation{requested, head_id, replacement, evidence, tenant};
}

}  // namespace vexl
