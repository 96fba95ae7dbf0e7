#include "engine/chain_gaps.h"

#include <cstring>
#include <unordered_set>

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

std::vector<bool> find_chain_orphans(const std::vector<WalEntry>& entries,
                                     const std::vector<std::optional<CausalRecord>>& records,
                                     const TableRecordWalk& tables) {
  std::vector<bool> skip(entries.size(), false);
  HashSet replayed;
  EventIdSet linked_ids;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& r = records[i];
    if (r && r->chain_hash) replayed.insert(*r->chain_hash);
    if (linked_here(entries[i], r)) linked_ids.insert(r->event_id);
  }
  // A predecessor among the replayed records needs no table lookup; the
  // others, and the records that link to them, are looked up in one walk.
  HashSet wanted;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& r = records[i];
    if (!linked_here(entries[i], r) || !r->prev_chain_hash) continue;
    if (replayed.count(*r->prev_chain_hash)) continue;
    wanted.insert(*r->prev_chain_hash);
    wanted.insert(*r->chain_hash);
  }
  HashSet in_tables;
  if (!wanted.empty()) {
    tables([&](const CausalRecord& t) {
      if (t.chain_hash && wanted.count(*t.chain_hash)) in_tables.insert(*t.chain_hash);
    });
  }

  // Imports and updates of records not linked here are links as they
  // stand; a record linked here counts only once its own predecessor does.
  HashSet known;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& r = records[i];
    if (r && r->chain_hash && !linked_here(entries[i], r) && !linked_ids.contains(r->event_id))
      known.insert(*r->chain_hash);
  }
  EventIdSet orphans;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& r = records[i];
    if (!linked_here(entries[i], r)) continue;
    const ChainHash& own = *r->chain_hash;
    const bool linked = !r->prev_chain_hash || known.count(*r->prev_chain_hash) ||
                        in_tables.count(*r->prev_chain_hash) || in_tables.count(own);
    if (linked)
      known.insert(own);
    else
      orphans.insert(r->event_id);
  }
  if (orphans.size() == 0) return skip;
  for (size_t i = 0; i < entries.size(); ++i)
    skip[i] = entries[i].operation == WalOperation::Insert && orphans.contains(entries[i].event_id);
  return skip;
}

}  // namespace vexl
