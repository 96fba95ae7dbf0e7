#include "core/config.h"

#include <cstdlib>

#include "core/text.h"

namespace vexl {

VexlConfig VexlConfig::for_store(std::string data_dir, bool auto_embed) {
  VexlConfig c;
  c.data_dir = std::move(data_dir);
  c.auto_embed = auto_embed;
  if (const char* key = std::getenv("VEXL_WAL_HMAC_KEY"); key && is_valid_utf8(key))
    c.wal_hmac_key = std::string(key);
  return c;
}

uint64_t VexlConfig::memory_pressure_threshold() const {
  double v = memory_pressure_ratio * static_cast<double>(total_memory_budget_bytes);
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

std::optional<std::string> VexlConfig::embed_text(const JsonValue& payload) const {
  if (!auto_embed || !payload.is_object() || payload.as_object().empty()) return std::nullopt;
  for (const std::string& key : embed_text_fields) {
    const JsonValue* v = payload.get(key);
    if (!v || !v->is_string()) continue;
    std::string_view t = trim_unicode_whitespace(v->as_string());
    if (t.empty()) continue;
    return std::string(prefix_chars(t, max_embed_chars));
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_scan_cap(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_decimal_u64(text);
}

uint64_t VexlConfig::recall_scan_cap() const {
  const char* env = std::getenv("VEXL_RECALL_COMPLETION_SCAN_CAP");
  if (env && is_valid_utf8(env))
    if (auto v = parse_scan_cap(env)) return *v;
  return recall_completion_scan_cap;
}

}  // namespace vexl
