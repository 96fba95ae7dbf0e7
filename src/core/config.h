// VexlConfig: the configuration record of one open store. Built by the store
// constructor from defaults plus three inputs, then owned read-only by the
// engine for its whole life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace vexl {

struct VexlConfig {
  std::string data_dir;
  std::vector<std::string> embed_text_fields = {"text", "summary", "content", "message"};
  uint64_t embedding_cache_capacity = 10'000;
  uint64_t max_embed_chars = 2'000;
  bool auto_embed = false;
  double gc_half_life_hours = 24.0;
  double gc_collect_threshold = 0.2;
  std::optional<std::string> wal_hmac_key;
  uint64_t max_payload_bytes = 10 * 1024 * 1024;
  uint64_t max_tags = 100;
  uint64_t max_tag_length = 256;
  uint64_t max_embedding_dim = 4'096;
  uint64_t max_causal_parents = 64;
  uint64_t memtable_capacity_bytes = 64ull * 1024 * 1024;
  uint64_t total_memory_budget_bytes = 1024ull * 1024 * 1024;  // 0: no budget
  double memory_pressure_ratio = 0.75;
  uint64_t recall_completion_scan_cap = 50'000;
  uint64_t wal_rotation_bytes = 128ull * 1024 * 1024;  // 0: rule off

  // Defaults plus the data directory, `auto_embed`, and the log key read
  // from VEXL_WAL_HMAC_KEY (unchanged; absent when unset or not UTF-8).
  static VexlConfig for_store(std::string data_dir, bool auto_embed);

  // Bytes at which the write path rotates the active memtable under memory
  // pressure: ratio x budget in double precision, truncated toward zero.
  uint64_t memory_pressure_threshold() const;

  // The text to embed for a payload: the first embed_text_fields key whose
  // value is a string not blank after trimming, trimmed and cut to
  // max_embed_chars characters. nullopt when auto_embed is off or no key fits.
  std::optional<std::string> embed_text(const JsonValue& payload) const;

  // The recall completion scan cap: VEXL_RECALL_COMPLETION_SCAN_CAP when it
  // parses, else recall_completion_scan_cap. Read at every call.
  uint64_t recall_scan_cap() const;
};

// An optional '+', then decimal digits, no overflow. Anything else: nullopt.
std::optional<uint64_t> parse_scan_cap(std::string_view text);

}  // namespace vexl
