#include "cognitive/summarizer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "engine/engine.h"

namespace vexl {
namespace {

constexpr uint64_t kHourMs = 3'600'000;
constexpr size_t kDominantTags = 5;
constexpr size_t kListedIds = 10;

bool excluded(const CausalRecord& r, const SummarizationConfig& config, uint64_t cutoff_ms) {
  if (r.mem_type == MemoryType::Summary || r.timestamp.wall_ms >= cutoff_ms) return true;
  for (const std::string& tag : r.tags)
    for (const std::string& word : config.exclude_tags)
      if (tag == word) return true;
  return false;
}

// Distinct tags by count, highest first; equal counts keep the order in
// which the tags first occur in the bucket.
std::vector<std::string> dominant_tags(const std::vector<CausalRecord>& scanned,
                                       const std::vector<uint32_t>& members) {
  std::unordered_map<std::string_view, size_t> position;
  std::vector<std::pair<std::string_view, uint64_t>> counts;
  for (uint32_t m : members)
    for (const std::string& tag : scanned[m].tags) {
      auto [it, fresh] = position.try_emplace(tag, counts.size());
      if (fresh) counts.emplace_back(tag, 0);
      ++counts[it->second].second;
    }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < counts.size() && i < kDominantTags; ++i)
    out.emplace_back(counts[i].first);
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i];
  }
  return out;
}

JsonValue text_array(const std::vector<std::string>& words) {
  JsonValue::Array a;
  a.reserve(words.size());
  for (const std::string& w : words) a.emplace_back(w);
  return JsonValue(std::move(a));
}

CausalRecord summary_record(const std::vector<CausalRecord>& scanned,
                            const std::vector<uint32_t>& members, uint64_t bucket,
                            uint64_t bucket_ms, std::string_view tenant,
                            const SummarizationConfig& config, size_t max_causes) {
  const std::vector<std::string> tags = dominant_tags(scanned, members);
  double risk_sum = -0.0;
  uint64_t risk_count = 0;
  std::vector<std::string> roots, decisions;
  for (uint32_t m : members) {
    const CausalRecord& r = scanned[m];
    if (r.risk_score) {
      risk_sum += *r.risk_score;
      ++risk_count;
    }
    if (r.decision && decisions.size() < kListedIds) decisions.push_back(r.event_id.to_string());
    if (r.caused_by.empty() && roots.size() < kListedIds) roots.push_back(r.event_id.to_string());
  }
  JsonValue avg_risk;
  if (risk_count) {
    const double mean = risk_sum / static_cast<double>(risk_count);
    if (std::isfinite(mean)) avg_risk = JsonValue(mean);
  }
  const uint64_t start = bucket * bucket_ms;
  const uint64_t end = start + bucket_ms;
  const uint64_t count = members.size();

  JsonObject summary;
  summary.set("avg_risk_score", std::move(avg_risk));
  summary.set("bucket_end_ms", JsonValue(end));
  summary.set("bucket_start_ms", JsonValue(start));
  summary.set("causal_roots", text_array(roots));
  summary.set("dominant_tags", text_array(tags));
  summary.set("event_count", JsonValue(count));
  summary.set("gc_strategy", JsonValue(gc_strategy_name(config.gc_strategy)));
  summary.set("key_decisions", text_array(decisions));
  std::string text = "Summary of " + std::to_string(count) + " events from " +
                     std::to_string(start) + " to " + std::to_string(end) +
                     ". Dominant tags: [" + joined(tags) + "]. " + std::to_string(roots.size()) +
                     " root events, " + std::to_string(decisions.size()) + " policy decisions.";
  JsonObject payload;
  payload.set("summary", JsonValue(std::move(summary)));
  payload.set("text", JsonValue(std::move(text)));

  CausalRecord rec = CausalRecord::make(TenantId::make(tenant), MemoryScope::Workspace,
                                        MemoryType::Summary, JsonValue(std::move(payload)));
  rec.actor = "vexl-summarizer";
  rec.importance = 0.8;
  rec.importance_hint = 0.8;
  rec.tags.reserve(1 + tags.size());
  rec.tags.emplace_back("summary");
  for (const std::string& t : tags) rec.tags.push_back(t);
  // The write path takes a bounded number of causes; a larger bucket names
  // its first records, and its counts above still describe all of it.
  const size_t causes = std::min(members.size(), max_causes);
  rec.caused_by.reserve(causes);
  for (size_t i = 0; i < causes; ++i) rec.caused_by.push_back(scanned[members[i]].event_id);
  return rec;
}

// Every cause was live at the scan, and the write refuses one that is not
// live any more with EventNotFound naming it. Such a cause is left out and
// the summary written again: checking the causes beforehand would leave the
// same gap between the check and the write, and would read every cause
// twice when nothing was deleted. Each retry has one cause fewer, so there
// are at most as many retries as causes.
Result<void> write_summary(StorageEngine& engine, CausalRecord summary) {
  while (true) {
    Result<EventId> written = engine.write_auto(summary);
    if (written.ok()) return {};
    const auto* missing = written.error().get_if<VexlError::EventNotFound>();
    if (!missing || std::erase(summary.caused_by, missing->event_id) == 0)
      return unexpected(std::move(written).error());
  }
}

}  // namespace

std::optional<GcStrategy> parse_gc_strategy(std::string_view word) {
  if (word == "additive_overlay") return GcStrategy::AdditiveOverlay;
  if (word == "tiered_compaction") return GcStrategy::TieredCompaction;
  if (word == "tombstone_archive") return GcStrategy::TombstoneArchive;
  return std::nullopt;
}

const char* gc_strategy_name(GcStrategy strategy) {
  switch (strategy) {
    case GcStrategy::AdditiveOverlay:
      return "AdditiveOverlay";
    case GcStrategy::TieredCompaction:
      return "TieredCompaction";
    case GcStrategy::TombstoneArchive:
      return "TombstoneArchive";
  }
  return "AdditiveOverlay";
}

SummaryPlan plan_summaries(const std::vector<CausalRecord>& scanned, std::string_view tenant,
                           const SummarizationConfig& config, uint64_t now_ms,
                           size_t max_causes) {
  SummaryPlan plan;
  plan.report.tenant_id = std::string(tenant);
  if (scanned.size() < config.min_total_records) return plan;
  // Hours beyond this bound would overflow the bucket length; the Python
  // surface never passes them.
  if (config.bucket_hours == 0 || config.bucket_hours > UINT64_MAX / kHourMs) return plan;
  const uint64_t bucket_ms = config.bucket_hours * kHourMs;
  const uint64_t after_ms = config.summarize_after_hours > UINT64_MAX / kHourMs
                                ? UINT64_MAX
                                : config.summarize_after_hours * kHourMs;
  const uint64_t cutoff_ms = now_ms > after_ms ? now_ms - after_ms : 0;

  std::unordered_map<uint64_t, std::vector<uint32_t>> buckets;
  for (size_t i = 0; i < scanned.size(); ++i) {
    const CausalRecord& r = scanned[i];
    if (excluded(r, config, cutoff_ms)) continue;
    buckets[r.timestamp.wall_ms / bucket_ms].push_back(static_cast<uint32_t>(i));
  }
  std::vector<uint64_t> order;
  order.reserve(buckets.size());
  for (const auto& [number, members] : buckets) order.push_back(number);
  std::sort(order.begin(), order.end());  // oldest bucket first
  for (uint64_t number : order) {
    const std::vector<uint32_t>& members = buckets[number];
    if (members.size() < config.min_records) {
      ++plan.report.buckets_skipped;
      continue;
    }
    plan.summaries.push_back(
        summary_record(scanned, members, number, bucket_ms, tenant, config, max_causes));
    ++plan.report.buckets_processed;
    plan.report.records_summarized += members.size();
  }
  plan.report.summaries_created = plan.report.buckets_processed;
  return plan;
}

Result<SummarizationReport> summarize_tenant(StorageEngine& engine, std::string_view tenant,
                                             const SummarizationConfig& config) {
  const uint64_t now_ms = engine.clock()->now().wall_ms;
  const std::vector<CausalRecord> scanned =
      engine.scan(tenant, std::nullopt, std::nullopt, kSummarizeScanLimit);
  SummaryPlan plan = plan_summaries(scanned, tenant, config, now_ms,
                                    static_cast<size_t>(engine.config().max_causal_parents));
  engine.env().pause_point(kSummarizeScanned);
  for (CausalRecord& rec : plan.summaries) VEXL_TRY(write_summary(engine, std::move(rec)));
  return plan.report;
}

}  // namespace vexl
