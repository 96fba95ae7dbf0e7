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

struct Holder {
  EventId id;
  // The records of the log with this key, in the order they were first
  // logged (a record's field updates log it again later).
  std::vector<EventId> logged;
  bool in_table = false;
};

}  // namespace

KeyRefusals refused_for_key(const std::vector<WalEntry>& entries,
                            const std::vector<std::optional<CausalRecord>>& records,
                            const std::vector<std::span<const CausalRecord>>& tables) {
  const size_t n = entries.size();
  KeyRefusals out;
  out.refused.assign(n, 0);
  std::unordered_map<Key, Holder, KeyHash> holders;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (entries[i].operation != WalOperation::Insert || !r || !r->idempotency_key) continue;
    Holder& h = holders[Key{r->tenant_id, *r->idempotency_key}];
    if (std::find(h.logged.begin(), h.logged.end(), r->event_id) != h.logged.end()) continue;
    // Entries come in stamp order, so a record first met now was logged
    // after every record met before it.
    h.logged.push_back(r->event_id);
    h.id = r->event_id;
  }
  if (holders.empty()) return out;

  // A table's record keeps its key. Each table is walked on its own on the
  // pool; a key two tables hold (a store written before this rule) goes to
  // the first table's record, as the write path's lookup finds it.
  std::vector<std::vector<std::pair<const Key*, EventId>>> found(tables.size());
  pool::parallel_for(size_t{0}, tables.size(), [&](size_t t) {
    for (const CausalRecord& r : tables[t]) {
      if (!r.idempotency_key) continue;
      auto it = holders.find(Key{r.tenant_id, *r.idempotency_key});
      if (it != holders.end()) found[t].emplace_back(&it->first, r.event_id);
    }
  });
  for (const auto& hits : found)
    for (const auto& [key, id] : hits) {
      Holder& h = holders.find(*key)->second;
      if (h.in_table) continue;
      h.id = id;
      h.in_table = true;
    }

  bool any = false;
  for (const auto& [key, h] : holders) any = any || h.logged.size() > 1 || h.logged[0] != h.id;
  if (!any) return out;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    if (entries[i].operation != WalOperation::Insert || !r || !r->idempotency_key) continue;
    const Holder& h = holders.find(Key{r->tenant_id, *r->idempotency_key})->second;
    if (h.id == r->event_id) continue;
    out.refused[i] = 1;
    out.holders.try_emplace(r->event_id, KeyRefusals::Holder{h.id, h.in_table});
  }
  return out;
}

}  // namespace vexl
