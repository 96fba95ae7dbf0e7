#include "engine/replay_entries.h"

#include <algorithm>
#include <unordered_map>

#include "core/pool.h"
#include "index/event_id_set.h"

namespace vexl {
namespace {

// Below this many table lookups they run on the calling thread.
constexpr size_t kParallelLookups = 4096;

bool is_mark(WalOperation op) {
  return op == WalOperation::SoftDelete || op == WalOperation::Supersede;
}

}  // namespace

std::vector<bool> entries_to_replay(const ReplayInputs& in) {
  const std::vector<WalEntry>& entries = in.entries;
  const size_t n = entries.size();
  const HybridTimestamp watermark = in.flush_watermark;
  auto covered = [&](const WalEntry& e) { return !(e.timestamp > watermark); };

  std::vector<uint8_t> kept(n, 0);
  EventIdSet inserted;  // by an Insert entry not kept aside
  std::unordered_map<EventId, HybridTimestamp, EventIdHash> first_deleted;
  for (size_t i = 0; i < n; ++i) {
    const WalEntry& e = entries[i];
    if (e.operation == WalOperation::Insert) {
      kept[i] = in.kept_aside && in.kept_aside(e);
      if (!kept[i]) inserted.insert(e.event_id);
    } else if (e.operation == WalOperation::SoftDelete) {
      auto [it, fresh] = first_deleted.try_emplace(e.event_id, e.timestamp);
      if (!fresh) it->second = std::min(it->second, e.timestamp);
    }
  }

  // What the tables hold, looked up only where the answer matters: the
  // entries the watermark says are flushed, and the records kept aside.
  std::vector<const CausalRecord*> in_table(n, nullptr);
  std::vector<size_t> lookups;
  for (size_t i = 0; i < n; ++i) {
    const WalOperation op = entries[i].operation;
    if ((covered(entries[i]) && (op == WalOperation::Insert || is_mark(op))) || kept[i])
      lookups.push_back(i);
  }
  auto look_up = [&](size_t k) {
    const size_t i = lookups[k];
    in_table[i] = in.table_version(entries[i].event_id);
  };
  if (lookups.size() < kParallelLookups) {
    for (size_t k = 0; k < lookups.size(); ++k) look_up(k);
  } else {
    pool::parallel_for(size_t{0}, lookups.size(), look_up);
  }

  // An Insert entry can carry a record already deleted (an import of a
  // deleted record, or a record an open replayed from its kept frames and
  // logged again with its deletion folded in): the log may hold no
  // deletion mark for it, so its deleted_at counts as one. Only the
  // entries the tables leave in doubt are decoded; they also tell whether
  // a compaction can have reached the record: it was written no later than
  // the newest record of its tenant one purged.
  std::unordered_map<EventId, bool, EventIdHash> reached;
  for (size_t i = 0; i < n; ++i) {
    const WalEntry& e = entries[i];
    if (e.operation != WalOperation::Insert || kept[i] || !covered(e) || in_table[i]) continue;
    auto rec = parse_record(e.data);
    if (!rec.ok()) continue;  // an undecodable entry fails the replay
    reached.try_emplace(e.event_id, rec->write_ts <= in.purge_reach(rec->tenant_id));
    if (!rec->deleted_at) continue;
    auto [it, fresh] = first_deleted.try_emplace(e.event_id, *rec->deleted_at);
    if (!fresh) it->second = std::min(it->second, *rec->deleted_at);
  }

  // A record missing from the tables was purged, not lost, only when a
  // compaction can have reached it and its deletion was old enough then.
  auto purgeable = [&](const EventId& id) {
    auto it = first_deleted.find(id);
    if (it == first_deleted.end() || !in.purged_by_wall_ms) return false;
    auto r = reached.find(id);
    if (r == reached.end() || !r->second) return false;
    const uint64_t deleted_ms = it->second.wall_ms;
    return *in.purged_by_wall_ms >= deleted_ms &&
           *in.purged_by_wall_ms - deleted_ms >= in.purge_retention_ms;
  };

  std::vector<bool> take(n, false);
  EventIdSet taken;  // records an Insert entry taken up here brings back
  for (size_t i = 0; i < n; ++i) {
    const WalEntry& e = entries[i];
    if (e.operation != WalOperation::Insert) continue;
    if (kept[i])
      take[i] = !in_table[i] && !inserted.contains(e.event_id);
    else
      take[i] = !covered(e) || (!in_table[i] && !purgeable(e.event_id));
    if (take[i]) taken.insert(e.event_id);
  }
  for (size_t i = 0; i < n; ++i) {
    const WalEntry& e = entries[i];
    if (e.operation == WalOperation::Insert) continue;
    if (!covered(e)) {
      take[i] = true;
    } else if (is_mark(e.operation)) {
      const CausalRecord* t = in_table[i];
      if (t)
        take[i] = e.operation == WalOperation::SoftDelete ? !t->deleted_at : !t->superseded_by;
      else
        take[i] = taken.contains(e.event_id);
    }
  }
  return take;
}

}  // namespace vexl
