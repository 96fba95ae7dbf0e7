#include "engine/chain_gaps.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "core/pool.h"
#include "index/event_id_set.h"

namespace vexl {
namespace {

struct ChainHashHasher {
  size_t operator()(const ChainHash& h) const {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);  // a digest: any 8 bytes spread well
    return v;
  }
};
using HashSet = std::unordered_set<ChainHash, ChainHashHasher>;

// Linked by this store's write path: stamped, linked and logged in one step,
// so the entry carries the record's own write time. Imports and field
// updates log an existing record under a later stamp.
bool linked_here(const WalEntry& e, const std::optional<CausalRecord>& r) {
  return e.operation == WalOperation::Insert && r && r->chain_hash &&
         e.timestamp == r->write_ts && r->timestamp == r->write_ts;
}

}  // namespace

std::vector<bool> find_chain_orphans(const ChainGapInputs& in) {
  const auto& entries = in.entries;
  const auto& records = in.records;
  const size_t n = entries.size();
  // Records an earlier open left out are judged again, by their chain
  // alone: a sync or a loss seen since says nothing of them (a later sync
  // vouches for what was in the log then, and these were in it only as
  // records no sync had covered), but once their predecessor is back (a
  // segment put back, a record brought back) they link and are replayed.
  // A record refused for its key stays out whatever its chain says, and is
  // no link for the records after it.
  EventIdSet orphans;
  if (in.refused)
    for (size_t i = 0; i < n; ++i)
      if (entries[i].operation == WalOperation::Insert && in.refused(i))
        orphans.insert(entries[i].event_id);
  const bool any_refused = orphans.size() > 0;
  auto out_for_key = [&](const CausalRecord& r) {
    return any_refused && orphans.contains(r.event_id);
  };
  std::vector<uint8_t> kept(n, 0);
  HashSet in_log;  // the chain hash of every record not kept aside nor refused
  EventIdSet linked_ids;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (r && out_for_key(*r)) continue;
    if (!linked_here(entries[i], r)) {
      if (r && r->chain_hash) in_log.insert(*r->chain_hash);
      continue;
    }
    linked_ids.insert(r->event_id);
    if (in.kept_aside) kept[i] = in.kept_aside(entries[i]);
    if (!kept[i]) in_log.insert(*r->chain_hash);
  }
  // A predecessor among those needs no table lookup; the others (a kept
  // record's may be back in a table), the records that link to them, and
  // the write times of their tenants' stored records are gathered in one
  // walk.
  HashSet wanted;
  std::map<std::string, std::vector<HybridTimestamp>, std::less<>> stored_ts;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (!linked_here(entries[i], r) || !r->prev_chain_hash) continue;
    if (out_for_key(*r)) continue;
    if (in_log.count(*r->prev_chain_hash)) continue;
    wanted.insert(*r->prev_chain_hash);
    wanted.insert(*r->chain_hash);
    stored_ts.try_emplace(r->tenant_id);
  }
  const bool any_kept = std::find(kept.begin(), kept.end(), 1) != kept.end();
  if (wanted.empty() && !any_kept && !any_refused) return std::vector<bool>(n, false);
  // Each table is walked on its own on the pool; what the walks gather is
  // a set and, per tenant, times sorted below, so the split changes nothing.
  struct Gathered {
    HashSet in_tables;
    std::map<std::string, std::vector<HybridTimestamp>, std::less<>> stored_ts;
    std::set<std::pair<std::string, MemoryScope>> scopes;
  };
  HashSet in_tables;
  std::set<std::string, std::less<>> lost;  // tenants whose log lost segments
  if (!wanted.empty()) {
    std::vector<Gathered> gathered(in.tables.size());
    pool::parallel_for(size_t{0}, in.tables.size(), [&](size_t i) {
      Gathered& g = gathered[i];
      for (const CausalRecord& t : in.tables[i]) {
        if (t.chain_hash && wanted.count(*t.chain_hash)) g.in_tables.insert(*t.chain_hash);
        if (stored_ts.contains(t.tenant_id)) {
          g.stored_ts[t.tenant_id].push_back(t.write_ts);
          g.scopes.emplace(t.tenant_id, t.scope);
        }
      }
    });
    for (Gathered& g : gathered) {
      in_tables.merge(g.in_tables);
      for (auto& [tenant, ts] : g.stored_ts) {
        auto& all = stored_ts.find(tenant)->second;
        all.insert(all.end(), ts.begin(), ts.end());
      }
      for (const auto& [tenant, scope] : g.scopes)
        if (in.has_partition && !in.has_partition(tenant, scope)) lost.insert(tenant);
    }
    for (const auto& [tenant, ts] : stored_ts)
      if (in.lost_segments && in.lost_segments(tenant)) lost.insert(tenant);
  }

  // Imports and updates of records not linked here are links as they
  // stand; a record linked here counts only once its own predecessor does.
  HashSet known;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (!r || !r->chain_hash || linked_ids.contains(r->event_id)) continue;
    if (out_for_key(*r)) continue;
    known.insert(*r->chain_hash);
    if (auto it = stored_ts.find(r->tenant_id); it != stored_ts.end())
      it->second.push_back(r->write_ts);
  }
  for (auto& [tenant, ts] : stored_ts) pool::parallel_sort(ts.begin(), ts.end());
  // Per tenant, the newest record linked so far: records are judged in
  // stamp order, and a tenant's records link in that order, so it is newer
  // than every earlier one and older than the one being judged.
  std::map<std::string, HybridTimestamp, std::less<>> last_linked;
  const bool never_flushed = in.flush_watermark == HybridTimestamp{};
  auto lost_by_power = [&](const CausalRecord& r) {
    if (in.synced && r.write_ts <= *in.synced) return false;
    if (lost.contains(r.tenant_id)) return false;
    if (never_flushed) return true;
    // The newest record the tenant stored before r bounds its predecessor.
    std::optional<HybridTimestamp> before;
    const auto& ts = stored_ts[r.tenant_id];
    if (auto it = std::lower_bound(ts.begin(), ts.end(), r.write_ts); it != ts.begin())
      before = *std::prev(it);
    if (auto it = last_linked.find(r.tenant_id); it != last_linked.end() && it->second < r.write_ts)
      before = before ? std::max(*before, it->second) : it->second;
    if (!before) return false;  // nothing stored before it to bound the predecessor
    // The purge would have come before the record was written.
    return !purge_can_explain_gap(*before, in.purge_reach(r.tenant_id), r.write_ts.wall_ms,
                                  in.flush_watermark, in.purge_retention_ms);
  };

  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (!linked_here(entries[i], r)) continue;
    const ChainHash& own = *r->chain_hash;
    if (orphans.contains(r->event_id)) continue;
    const bool reached = !r->prev_chain_hash || known.count(*r->prev_chain_hash) ||
                         in_tables.count(*r->prev_chain_hash);
    const bool linked =
        reached || (!kept[i] && (in_tables.count(own) || !lost_by_power(*r)));
    if (!linked) {
      orphans.insert(r->event_id);
      continue;
    }
    known.insert(own);
    // Kept: it bounds the predecessors of the tenant's later records.
    if (stored_ts.contains(r->tenant_id)) last_linked[r->tenant_id] = r->write_ts;
  }
  std::vector<bool> skip(n, false);
  if (orphans.size() == 0) return skip;
  for (size_t i = 0; i < n; ++i)
    if (entries[i].operation == WalOperation::Insert && orphans.contains(entries[i].event_id))
      skip[i] = true;
  return skip;
}

bool purge_can_explain_gap(HybridTimestamp before, HybridTimestamp purge_reach,
                           std::optional<uint64_t> purged_by_wall_ms,
                           HybridTimestamp flush_watermark, uint64_t retention_ms) {
  return purged_by_wall_ms && before < purge_reach && before < flush_watermark &&
         *purged_by_wall_ms >= before.wall_ms && *purged_by_wall_ms - before.wall_ms >= retention_ms;
}

}  // namespace vexl
