#include "engine/replay_keys.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/pool.h"

namespace vexl {
namespace {

using Key = std::pair<std::string_view, std::string_view>;  // tenant, idempotency key

struct KeyHash {
  size_t operator()(const Key& k) const {
    const size_t a = std::hash<std::string_view>{}(k.first);
    const size_t b = std::hash<std::string_view>{}(k.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The records with one key, and the one that holds it.
struct KeyRecords {
  EventId holder;
  // The records of the log with this key, in the order they were first
  // logged (a record's field updates log it again later).
  std::vector<EventId> logged;
  bool in_table = false;  // the holder is a table's record
};

}  // namespace

KeyRefusals refused_for_key(const std::vector<WalEntry>& entries,
                            const std::vector<std::optional<CausalRecord>>& records,
                            const std::vector<std::span<const CausalRecord>>& tables) {
  const size_t n = entries.size();
  KeyRefusals out;
  out.refused.assign(n, 0);
  std::unordered_map<Key, KeyRecords, KeyHash> by_key;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (entries[i].operation != WalOperation::Insert || !r || !r->idempotency_key) continue;
    KeyRecords& k = by_key[Key{r->tenant_id, *r->idempotency_key}];
    if (std::find(k.logged.begin(), k.logged.end(), r->event_id) != k.logged.end()) continue;
    // Entries come in stamp order, so a record first met now was logged
    // after every record met before it.
    k.logged.push_back(r->event_id);
    k.holder = r->event_id;
  }
  if (by_key.empty()) return out;

  // A table's record keeps its key. Each table is walked on its own on the
  // pool; a key two tables hold (a store written before this rule) goes to
  // the first table's record, as the write path's lookup finds it.
  std::vector<std::vector<std::pair<const Key*, EventId>>> found(tables.size());
  pool::parallel_for(size_t{0}, tables.size(), [&](size_t t) {
    for (const CausalRecord& r : tables[t]) {
      if (!r.idempotency_key) continue;
      auto it = by_key.find(Key{r.tenant_id, *r.idempotency_key});
      if (it != by_key.end()) found[t].emplace_back(&it->first, r.event_id);
    }
  });
  for (const auto& hits : found)
    for (const auto& [key, id] : hits) {
      KeyRecords& k = by_key.find(*key)->second;
      if (k.in_table) continue;
      k.holder = id;
      k.in_table = true;
    }

  bool any = false;
  for (const auto& [key, k] : by_key) any = any || k.logged.size() > 1 || k.logged[0] != k.holder;
  if (!any) return out;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (entries[i].operation != WalOperation::Insert || !r || !r->idempotency_key) continue;
    const KeyRecords& k = by_key.find(Key{r->tenant_id, *r->idempotency_key})->second;
    if (k.holder == r->event_id) continue;
    out.refused[i] = 1;
    out.holder_of.try_emplace(r->event_id, KeyRefusals::Holder{k.holder, k.in_table});
  }
  return out;
}

}  // namespace vexl
