#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexl {

// A validated tenant name: 1 to 128 bytes of [A-Za-z0-9_-].
class TenantId {
 public:
  static constexpr size_t kMaxBytes = 128;

  // The validation message, or nullopt when the text is a valid tenant id.
  static std::optional<std::string> validate(std::string_view text);
  // For text valid by construction; aborts with "Invalid TenantId: {}".
  static TenantId make(std::string_view text);
  // Validates; nullopt (with the message in `why`) when invalid.
  static std::optional<TenantId> parse(std::string_view text, std::string* why = nullptr);
  static TenantId unknown() { return make("unknown"); }

  const std::string& str() const { return name_; }
  // "TenantId(\"...\")".
  std::string debug_string() const;

  friend auto operator<=>(const TenantId&, const TenantId&) = default;

 private:
  explicit TenantId(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The legacy tenant alias table.
namespace tenant_aliases {
// The canonical id for a legacy alias; any other text unchanged.
std::string canonical_tenant_for_write(std::string_view text);
// Canonical ids in table order.
const std::vector<std::string>& all_canonical_tenants();
// Aliases of one canonical id, in table order (empty for any other text).
std::vector<std::string> legacy_aliases_for(std::string_view canonical);
bool is_canonical_tenant(std::string_view text);
bool is_legacy_tenant(std::string_view text);
}  // namespace tenant_aliases

}  // namespace vexl
