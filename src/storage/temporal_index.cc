#include "storage/temporal_index.h"

#include <mutex>

#include "core/epistemic.h"

namespace vexl {

namespace {

// A JSON integer without fraction or exponent that fits in 64 bits and is not
// negative is held as U64, whichever way the value was read or built.
std::optional<uint64_t> non_negative_integer(const JsonValue* v) {
  if (v == nullptr || v->type() != JsonValue::Type::U64) return std::nullopt;
  return v->as_u64();
}

}  // namespace

std::optional<uint64_t> observed_time_ms(const JsonValue& payload) {
  if (auto ms = non_negative_integer(payload.get(kObservedAtMsKey))) return ms;
  const JsonValue* envelope = payload.get(kEpistemicKey);
  const JsonValue* observed_at = envelope ? envelope->get("observed_at") : nullptr;
  return non_negative_integer(observed_at ? observed_at->get("wall_ms") : nullptr);
}

void ObservedTimeIndex::insert(std::string_view tenant, const EventId& id, uint64_t observed_ms) {
  const uint64_t day = day_of(observed_ms);
  Shard& s = shard_for(KeyHash::hash(tenant, day));
  std::unique_lock lock(s.mu);
  auto it = s.buckets.find(KeyView{tenant, day});
  if (it == s.buckets.end())
    it = s.buckets.emplace(Key{std::string(tenant), day}, std::vector<ObservedEntry>{}).first;
  it->second.push_back(ObservedEntry{observed_ms, id});
}

bool ObservedTimeIndex::insert_record(const CausalRecord& rec) {
  const std::optional<uint64_t> ms = observed_time_ms(rec.payload);
  if (!ms) return false;
  insert(rec.tenant_id, rec.event_id, *ms);
  return true;
}

std::vector<ObservedEntry> ObservedTimeIndex::bucket(std::string_view tenant, uint64_t day) const {
  std::vector<ObservedEntry> out;
  visit_bucket(tenant, day, [&](std::span<const ObservedEntry> entries) {
    out.assign(entries.begin(), entries.end());
  });
  return out;
}

}  // namespace vexl
