#include "context/working_memory_cache.h"

#include <cassert>
#include <limits>

#include "core/json_writer.h"

namespace vexl {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace

WorkingMemoryCache::WorkingMemoryCache(std::string tenant_id, std::string trace_id,
                                       uint64_t budget_tokens)
    : tenant_id_(std::move(tenant_id)),
      trace_id_(std::move(trace_id)),
      budget_tokens_(budget_tokens) {}

uint64_t WorkingMemoryCache::estimate_tokens(const CausalRecord& record) {
  std::string text;
  json::write_value(text, record.payload);
  const uint64_t len = text.size();
  return len <= 4 ? 1 : len / 4 + (len % 4 != 0);
}

uint64_t WorkingMemoryCache::next_step_locked() {
  step_ = sat_add(step_, 1);
  return step_;
}

void WorkingMemoryCache::evict_one_locked() {
  assert(!entries_.empty());
  auto victim = entries_.begin();
  for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    const Entry& v = victim->second;
    if (e.tick < v.tick || (e.tick == v.tick && e.record.importance < v.record.importance))
      victim = it;
  }
  used_tokens_ = sat_sub(used_tokens_, victim->second.tokens);
  evictions_ = sat_add(evictions_, 1);
  entries_.erase(victim);
}

void WorkingMemoryCache::insert(CausalRecord record) {
  // The estimate needs no lock; it is a pure function of the record.
  const uint64_t tokens = estimate_tokens(record);
  std::lock_guard lock(mu_);
  const uint64_t s = next_step_locked();
  auto it = entries_.find(record.event_id);
  if (it != entries_.end()) {
    Entry& e = it->second;
    used_tokens_ = sat_add(sat_sub(used_tokens_, e.tokens), tokens);
    e.record = std::move(record);
    e.tick = s;
    e.tokens = tokens;
    return;
  }
  while (!entries_.empty() && sat_add(used_tokens_, tokens) > budget_tokens_) evict_one_locked();
  const EventId id = record.event_id;
  entries_.emplace(id, Entry{std::move(record), s, tokens});
  used_tokens_ = sat_add(used_tokens_, tokens);
}

std::optional<CausalRecord> WorkingMemoryCache::get(const EventId& id) {
  std::lock_guard lock(mu_);
  const uint64_t s = next_step_locked();
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    misses_ = sat_add(misses_, 1);
    return std::nullopt;
  }
  it->second.tick = s;
  hits_ = sat_add(hits_, 1);
  return it->second.record;
}

bool WorkingMemoryCache::evict(const EventId& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  used_tokens_ = sat_sub(used_tokens_, it->second.tokens);
  evictions_ = sat_add(evictions_, 1);
  entries_.erase(it);
  return true;
}

WorkingMemoryStats WorkingMemoryCache::stats() const {
  std::lock_guard lock(mu_);
  return WorkingMemoryStats{entries_.size(), used_tokens_, budget_tokens_, hits_,
                            misses_,         evictions_,  step_};
}

}  // namespace vexl
