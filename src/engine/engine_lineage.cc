// Lineage: scoped effects and traces, authoritative successors, soft
// delete, currency (temporal validity and retention state) and current-head
// resolution.
//
// Every liveness test is one `get`, judged on the newest version. A record
// whose envelope does not parse never acts as a successor, receipt or
// dissent of the record it cites: it is skipped, so a malformed record can
// neither hide another record nor make its lookup fail.
#include <algorithm>
#include <cassert>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/json_writer.h"
#include "engine/engine.h"

namespace vexl {
namespace {

constexpr uint32_t kMaxAuthorityHops = 1024;

bool is_authority_kind(RelationshipKind k) {
  return k == RelationshipKind::Supersedes || k == RelationshipKind::Corrects ||
         k == RelationshipKind::CurrentHead;
}

// Whether `effect` has a relationship of a kind `accept` takes to `target`;
// false for an effect without an envelope or with one that does not parse.
template <class Accept>
bool relates_to(const CausalRecord& effect, const EventId& target, Accept accept) {
  auto envelope = epistemic_envelope(effect);
  if (!envelope.ok() || !*envelope) return false;
  return std::any_of((*envelope)->relationships.begin(), (*envelope)->relationships.end(),
                     [&](const MemoryRelationship& r) { return r.target == target && accept(r.kind); });
}

// The facts of the live direct effects of `id` in `tenant` that carry an
// envelope that reads, one read each.
std::vector<EffectFacts> read_effect_facts(const StorageEngine& engine, const EventId& id,
                                           std::string_view tenant) {
  std::vector<EffectFacts> out;
  for (const CausalRecord& effect : engine.live_effects(id, tenant)) {
    auto envelope = epistemic_envelope(effect);
    if (envelope.ok() && *envelope) out.push_back(EffectFacts::of(effect, **envelope));
  }
  return out;
}

// Temporal validity. The record's own stamp and mark come first and
// `effects()` is called only when they leave the record valid, so a caller
// that has not read the effects reads them only when they can matter.
template <class Effects>
bool valid_at(const StorageEngine& engine, const CausalRecord& record, HybridTimestamp at,
              bool strict, Effects&& effects) {
  if (strict && record.timestamp > at) return false;
  if (record.superseded_by) {
    auto successor = engine.get_scoped(*record.superseded_by, record.tenant_id);
    if (successor && successor->timestamp <= at) return false;
  }
  for (const EffectFacts& e : effects())
    if (e.timestamp <= at &&
        std::find(e.succeeds.begin(), e.succeeds.end(), record.event_id) != e.succeeds.end())
      return false;
  return true;
}

RetentionState retention_of(const EventId& id, std::span<const EffectFacts> effects) {
  const EffectFacts* latest = nullptr;
  for (const EffectFacts& e : effects) {
    if (!e.retention_receipt || e.retention_receipt->first != id) continue;
    if (!latest || std::pair{e.timestamp, e.event_id} >
                       std::pair{latest->timestamp, latest->event_id})
      latest = &e;
  }
  return latest ? latest->retention_receipt->second : RetentionState::Active;
}

void sort_unique(std::vector<EventId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::string soft_delete_entry_data(const EventId& id, HybridTimestamp at) {
  JsonObject deleted_at;
  deleted_at.set("logical", JsonValue(static_cast<uint64_t>(at.logical)));
  deleted_at.set("wall_ms", JsonValue(at.wall_ms));
  JsonObject o;
  o.set("deleted_at", JsonValue(std::move(deleted_at)));
  o.set("event_id", JsonValue(id.to_string()));
  return json::to_string(JsonValue(std::move(o)));
}

}  // namespace

std::vector<CausalRecord> StorageEngine::live_effects(const EventId& id,
                                                      std::string_view tenant) const {
  std::vector<CausalRecord> out;
  if (!live_in(id, tenant)) return out;
  for (const EventId& effect : dag_->effects_of(id))
    if (auto r = get_scoped(effect, tenant)) out.push_back(std::move(*r));
  return out;
}

std::vector<EventId> StorageEngine::effects_of_scoped(const EventId& id,
                                                      std::string_view tenant) const {
  // Only ids are asked for: liveness is judged in place, so a large effect
  // (a receipt naming many records) is not copied once per record it names.
  std::vector<EventId> out;
  if (!live_in(id, tenant)) return out;
  for (const EventId& effect : dag_->effects_of(id))
    if (live_in(effect, tenant)) out.push_back(effect);
  return out;
}

std::vector<DagEdge> StorageEngine::trace_scoped(const EventId& root, std::string_view tenant,
                                                 TraceDirection direction, uint32_t max_depth,
                                                 const std::optional<TraceWindow>& window) const {
  if (!live_in(root, tenant)) return {};
  stats_->add(stats_->causal_traces);
  std::unordered_map<EventId, bool, EventIdHash> live;
  auto is_live = [&](const EventId& id) {
    auto [it, fresh] = live.try_emplace(id, false);
    if (fresh) it->second = live_in(id, tenant);
    return it->second;
  };
  std::vector<DagEdge> out;
  for (const DagEdge& edge : dag_->trace(root, direction, max_depth, window))
    if (is_live(edge.from) && is_live(edge.to)) out.push_back(edge);
  return out;
}

std::vector<CausalRecord> StorageEngine::successor_records(const CausalRecord& record,
                                                           std::string_view tenant) const {
  std::vector<CausalRecord> out;
  std::unordered_set<EventId, EventIdHash> taken;
  for (CausalRecord& effect : live_effects(record.event_id, tenant)) {
    if (!relates_to(effect, record.event_id, is_authority_kind)) continue;
    if (taken.insert(effect.event_id).second) out.push_back(std::move(effect));
  }
  return out;
}

std::vector<EventId> StorageEngine::authoritative_successors(const CausalRecord& record,
                                                             std::string_view tenant) const {
  std::vector<EventId> out;
  for (const CausalRecord& r : successor_records(record, tenant)) out.push_back(r.event_id);
  return out;
}

EffectFacts EffectFacts::of(const CausalRecord& effect, const EpistemicEnvelope& envelope) {
  EffectFacts out{effect.event_id, effect.timestamp, {},
                  vexl::retention_receipt(effect, envelope)};
  for (const MemoryRelationship& r : envelope.relationships)
    if (is_authority_kind(r.kind)) out.succeeds.push_back(r.target);
  return out;
}

RecordCurrency StorageEngine::currency(const CausalRecord& record,
                                       std::span<const EffectFacts> effects, HybridTimestamp at,
                                       bool strict) const {
  return RecordCurrency{valid_at(*this, record, at, strict, [&] { return effects; }),
                        retention_of(record.event_id, effects)};
}

bool StorageEngine::tv_visible(const CausalRecord& record, HybridTimestamp at, bool strict) const {
  std::vector<EffectFacts> read;
  return valid_at(*this, record, at, strict, [&]() -> std::span<const EffectFacts> {
    read = read_effect_facts(*this, record.event_id, record.tenant_id);
    return read;
  });
}

Result<RetentionState> StorageEngine::retention_state(const EventId& id,
                                                      std::string_view tenant) const {
  if (!live_in(id, tenant)) return unexpected(VexlError(VexlError::EventNotFound{id}));
  return retention_of(id, read_effect_facts(*this, id, tenant));
}

void StorageEngine::mark_deleted_locked(const EventId& id, HybridTimestamp at,
                                        const std::optional<CausalRecord>& table_copy) {
  // The slot's read lock keeps the active memtable from being frozen, so
  // the insert below cannot be refused for that; the commit/flush lock the
  // caller holds keeps the frozen memtables from being flushed half marked.
  // The memtable that takes the mark notes its log stamp (`at`), which lies
  // after the write_ts the marked version keeps.
  std::shared_lock slot(active_mu_);
  if (active_->mark_deleted(id, at)) {
    active_->note_logged(at);
    return;
  }
  {
    std::shared_lock frozen(frozen_mu_);
    for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it)
      if ((*it)->mark_deleted(id, at)) {
        (*it)->note_logged(at);
        return;
      }
  }
  // Only in tables: a marked copy that keeps write_ts and every other
  // chain-hash input shadows the table versions.
  assert(table_copy);
  CausalRecord copy = *table_copy;
  copy.deleted_at = at;
  auto inserted = active_->insert(std::move(copy));
  assert(inserted.ok());
  (void)inserted;
  active_->note_logged(at);
}

Result<HybridTimestamp> StorageEngine::soft_delete(const EventId& id) {
  // Held from the lookup to the mark: no flush or compaction moves or drops
  // the record in between, so the record found is still there to mark.
  // Commits wait for one log append, as they wait for a flush.
  std::lock_guard flush_lock(commit_flush_mu_);
  std::optional<CausalRecord> record = newest_version(id);
  if (!record)
    return unexpected(VexlError::internal("Record " + id.to_string() +
                                          " not found in memory or SSTables for soft delete"));
  std::optional<CausalRecord> table_copy = sstable_get(id);

  // In flight until the mark is in a memtable, so no flush watermark passes
  // the log entry before the mark it replays to is stored.
  const InFlightStamp in_flight(*this);
  const HybridTimestamp at = in_flight.ts;
  env_->pause_point(kMarkStamped);

  WalEntry entry;
  entry.timestamp = at;
  entry.event_id = id;
  entry.tenant_id = record->tenant_id;
  entry.scope = record->scope;
  entry.operation = WalOperation::SoftDelete;
  entry.data = soft_delete_entry_data(id, at);
  if (auto r = wal_->append(entry); !r.ok()) return unexpected(std::move(r).error().error);

  mark_deleted_locked(id, at, table_copy);
  return at;
}

Result<CurrentHeadResolution> StorageEngine::resolve_current_head(const EventId& id,
                                                                  std::string_view tenant) const {
  CurrentHeadResolution out;
  out.requested = id;
  out.tenant_id = std::string(tenant);
  std::unordered_set<EventId, EventIdHash> visited;
  std::optional<CausalRecord> head;
  EventId current = id;
  while (true) {
    if (!visited.insert(current).second)
      return unexpected(VexlError::input_validation("authority cycle detected at " +
                                                    current.to_string()));
    std::optional<CausalRecord> record = get_scoped(current, tenant);
    if (!record) return unexpected(VexlError(VexlError::EventNotFound{current}));
    out.chain.push_back(current);

    std::vector<EventId> successors = authoritative_successors(*record, tenant);
    // A mark naming a record that is not live in the tenant is no link.
    if (record->superseded_by && live_in(*record->superseded_by, tenant))
      successors.push_back(*record->superseded_by);
    sort_unique(successors);
    if (successors.size() >= 2) return unexpected(VexlError(VexlError::WriteConflict{current}));
    if (successors.empty()) {
      head = std::move(record);
      break;
    }
    if (out.chain.size() > kMaxAuthorityHops)
      return unexpected(VexlError(VexlError::CausalDepthExceeded{kMaxAuthorityHops + 1,
                                                                  kMaxAuthorityHops}));
    current = successors.front();
  }
  out.current_head = current;

  for (const EventId& cause : head->caused_by)
    if (std::find(out.chain.begin(), out.chain.end(), cause) == out.chain.end())
      out.supporting_evidence.push_back(cause);

  for (const EventId& member : out.chain)
    for (const CausalRecord& effect : live_effects(member, tenant))
      if (relates_to(effect, member,
                     [](RelationshipKind k) { return k == RelationshipKind::Contradicts; }))
        out.dissent.push_back(effect.event_id);
  sort_unique(out.dissent);
  return out;
}

}  // namespace vexl
