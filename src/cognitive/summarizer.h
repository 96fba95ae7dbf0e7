// The summarizer: condenses a tenant's old records into summary records, one
// per fixed time bucket that holds enough records. Additive: it writes new
// records and never removes, archives or changes one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_record.h"
#include "core/error.h"

namespace vexl {

class StorageEngine;

// Written into each summary by name; no strategy changes anything else.
enum class GcStrategy : uint8_t { AdditiveOverlay, TieredCompaction, TombstoneArchive };

// "additive_overlay", "tiered_compaction", "tombstone_archive".
std::optional<GcStrategy> parse_gc_strategy(std::string_view word);
// "AdditiveOverlay", "TieredCompaction", "TombstoneArchive".
const char* gc_strategy_name(GcStrategy strategy);

struct SummarizationConfig {
  std::vector<std::string> exclude_tags = {"skill", "artifact"};
  uint64_t bucket_hours = 24;
  uint64_t min_records = 20;
  uint64_t min_total_records = 100;
  uint64_t summarize_after_hours = 72;
  GcStrategy gc_strategy = GcStrategy::AdditiveOverlay;
};

struct SummarizationReport {
  std::string tenant_id;
  uint64_t buckets_processed = 0;
  uint64_t buckets_skipped = 0;
  uint64_t records_summarized = 0;
  uint64_t summaries_created = 0;
};

struct SummaryPlan {
  SummarizationReport report;
  std::vector<CausalRecord> summaries;  // oldest bucket first
};

// At most this many records feed one run.
inline constexpr size_t kSummarizeScanLimit = 50'000;

// Builds the summary records of one run from the tenant's records in scan
// order (newest timestamp first), without writing anything. A summary names
// at most `max_causes` of its bucket's records as causes (the first ones in
// bucket order: the write path refuses more); its counts and text describe
// the whole bucket.
SummaryPlan plan_summaries(const std::vector<CausalRecord>& scanned, std::string_view tenant,
                           const SummarizationConfig& config, uint64_t now_ms, size_t max_causes);

// The Env pause point a run passes between its scan and its first write.
inline constexpr std::string_view kSummarizeScanned = "summarizer: scanned";

// One clock tick, one scan of at most kSummarizeScanLimit records, then one
// transaction per summary, oldest bucket first. A cause soft-deleted since
// the scan is left out of its summary's causes (the summary's counts and
// text still describe the bucket as scanned), so a concurrent delete never
// fails the run. Any other failed write ends the run with its error; the
// summaries written before it stay.
Result<SummarizationReport> summarize_tenant(StorageEngine& engine, std::string_view tenant,
                                             const SummarizationConfig& config);

}  // namespace vexl
