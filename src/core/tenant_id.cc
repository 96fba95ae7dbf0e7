#include "core/tenant_id.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "core/text.h"

namespace vexl {

std::optional<std::string> TenantId::validate(std::string_view text) {
  if (text.empty()) return "tenant ID must not be empty";
  if (text.size() > kMaxBytes)
    return "tenant ID must be at most 128 characters, got " + std::to_string(text.size());
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok)
      return "tenant ID contains invalid characters: " + debug_quote(text) +
             " (only [a-zA-Z0-9_-] allowed)";
  }
  return std::nullopt;
}

TenantId TenantId::make(std::string_view text) {
  if (auto why = validate(text)) {
    std::fprintf(stderr, "vexl: fatal: Invalid TenantId: %s\n", why->c_str());
    std::abort();
  }
  return TenantId(std::string(text));
}

std::optional<TenantId> TenantId::parse(std::string_view text, std::string* why) {
  if (auto msg = validate(text)) {
    if (why) *why = std::move(*msg);
    return std::nullopt;
  }
  return TenantId(std::string(text));
}

std::string TenantId::debug_string() const { return "TenantId(" + debug_quote(name_) + ")"; }

namespace tenant_aliases {
namespace {

struct Entry {
  const char* canonical;
  std::vector<const char*> aliases;
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> t = {
      {"brinholt-ai-us", {"US"}},
      {"brinholt-ai-in", {"IN"}},
      {"vexl-store-data", {"vexl-store"}},
  };
  return t;
}

// Built once; read-only afterwards, so lookups take no lock.
const std::unordered_map<std::string_view, std::string_view>& alias_map() {
  static const auto m = [] {
    std::unordered_map<std::string_view, std::string_view> out;
    for (const Entry& e : table())
      for (const char* a : e.aliases) out.emplace(a, e.canonical);
    return out;
  }();
  return m;
}

}  // namespace

std::string canonical_tenant_for_write(std::string_view text) {
  auto it = alias_map().find(text);
  return std::string(it == alias_map().end() ? text : it->second);
}

const std::vector<std::string>& all_canonical_tenants() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const Entry& e : table()) out.emplace_back(e.canonical);
    return out;
  }();
  return ids;
}

std::vector<std::string> legacy_aliases_for(std::string_view canonical) {
  for (const Entry& e : table())
    if (canonical == e.canonical) return {e.aliases.begin(), e.aliases.end()};
  return {};
}

bool is_canonical_tenant(std::string_view text) {
  for (const Entry& e : table())
    if (text == e.canonical) return true;
  return false;
}

bool is_legacy_tenant(std::string_view text) { return alias_map().count(text) != 0; }

}  // namespace tenant_aliases
}  // namespace vexl
