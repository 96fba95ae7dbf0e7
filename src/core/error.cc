#include "core/error.h"

#include <cstring>

#include "core/text.h"

namespace vexl {
namespace {

std::string u128_to_string(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using S = std::string;
S n(uint64_t v) { return std::to_string(v); }

}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
  IoError e;
  e.os_code = err;
  char buf[256];
  const char* desc = strerror_r(err, buf, sizeof buf);
  e.text = context.empty() ? std::string(desc) : std::string(context) + ": " + desc;
  return e;
}

std::string IoError::to_string() const {
  if (os_code == 0) return text;
  return text + " (os error " + std::to_string(os_code) + ")";
}

std::string VexlError::message() const {
  using V = VexlError;
  return std::visit(
      Overloaded{
          [](const V::PolicyViolation& e) {
            return "Policy violation: " + S(debug_name(e.decision)) + " \u2014 " + e.message;
          },
          [](const V::BudgetExceeded& e) {
            return "Budget exceeded: " + n(e.spent_cents) + " cents spent, " + n(e.budget_cents) +
                   " cents allowed";
          },
          [](const V::IdempotencyConflict& e) {
            return "Idempotency conflict: event with key '" + e.key + "' already exists (eid: " +
                   debug_optional(e.existing_eid) + ")";
          },
          [](const V::WriteConflict& e) {
            return "Write conflict on event " + e.event_id.to_string() +
                   ": concurrent modification detected";
          },
          [](const V::TenantNotFound& e) { return "Tenant " + e.tenant_id.str() + " not found"; },
          [](const V::ScopeViolation& e) {
            return "Scope violation: writer not authorized for scope " + e.scope;
          },
          [](const V::RateLimitExceeded& e) {
            return "Rate limit exceeded: " + n(e.current) + "/sec, limit " + n(e.limit) +
                   "/sec (retry after " + n(e.retry_after_ms) + "ms)";
          },
          [](const V::MemoryBudgetExceeded& e) {
            if (!e.flushes_failing.empty())
              return "Memory budget exceeded: " + n(e.used_bytes) + " bytes used, " +
                     n(e.budget_bytes) +
                     " bytes allowed, and memtable flushes fail, so none frees memory: " +
                     e.flushes_failing;
            std::string text = "Memory budget exceeded: " + n(e.used_bytes) + " bytes used, " +
                               n(e.budget_bytes) + " bytes allowed (retry after " +
                               n(e.retry_after_ms) +
                               "ms). Wait for the next memtable flush or increase "
                               "total_memory_budget_bytes.";
            if (!e.compactions_failing.empty())
              text += " Meanwhile compactions fail: " + e.compactions_failing;
            return text;
          },
          [](const V::SchemaMismatch& e) {
            return "Schema mismatch in " + S(e.context) + ": expected v" + n(e.expected) +
                   ", got v" + n(e.got);
          },
          [](const V::EventNotFound& e) { return "Event " + e.event_id.to_string() + " not found"; },
          [](const V::CausalDepthExceeded& e) {
            return "Causal chain too deep: depth " + n(e.depth) + " exceeds limit " + n(e.limit);
          },
          [](const V::WalCorruption& e) {
            std::string m = "WAL corruption detected at offset " + n(e.offset);
            if (!e.path.empty()) m += " in " + e.path;
            if (!e.reason.empty()) m += " (" + e.reason + ")";
            return m;
          },
          [](const V::SstableError& e) { return "SSTable read error: " + e.message; },
          [](const V::CompactionError& e) { return "Compaction error: " + e.message; },
          [](const V::LockHeldByProcess& e) {
            return "Data directory " + e.data_dir +
                   " is locked by another Vexl-Store process (holder: pid=" + n(e.holder_pid) +
                   ", hostname=" + e.holder_hostname + ", version=" + e.holder_version +
                   ", opened_ts_ms=" + u128_to_string(e.holder_opened_ts_ms) +
                   "). Options: (a) connect via the holder's HTTP gateway if running, (b) open in "
                   "read-only secondary mode (VEXL_OPEN_AS_SECONDARY=true), (c) if the holder is "
                   "dead, run `vexl-doctor unlock <data-dir>`, (d) set VEXL_STRICT_LOCK=true to "
                   "refuse silent fallback in production.";
          },
          [](const V::IncompatibleLockVersion& e) {
            return "Incompatible LOCK file format: expected " + n(e.expected) + ", found " +
                   n(e.found) + " in " + e.data_dir +
                   ". Either downgrade the VEXL binary or run `vexl-doctor migrate " + e.data_dir +
                   "` (when available).";
          },
          [](const V::ReadOnlyMode&) {
            return S("VEXL is in read-only mode (secondary follower); writes are not permitted");
          },
          [](const V::Io& e) { return "IO error: " + e.error.to_string(); },
          [](const V::Serialization& e) { return "Serialization error: " + e.error.to_string(); },
          [](const V::QueryParse& e) { return "Query parse error: " + e.message; },
          [](const V::QueryExecution& e) { return "Query execution error: " + e.message; },
          [](const V::InvalidTenantId& e) { return "Invalid tenant ID: " + e.message; },
          [](const V::InputValidation& e) { return "Input validation failed: " + e.message; },
          [](const V::Internal& e) { return "Internal error: " + e.message; },
      },
      v_);
}

std::string VexlError::debug_string() const {
  using V = VexlError;
  auto q = [](const std::string& s) { return debug_quote(s); };
  return std::visit(
      Overloaded{
          [&](const V::PolicyViolation& e) {
            return "PolicyViolation { decision: " + S(debug_name(e.decision)) +
                   ", rule_name: " + q(e.rule_name) + ", message: " + q(e.message) + " }";
          },
          [](const V::BudgetExceeded& e) {
            return "BudgetExceeded { spent_cents: " + n(e.spent_cents) +
                   ", budget_cents: " + n(e.budget_cents) + " }";
          },
          [&](const V::IdempotencyConflict& e) {
            return "IdempotencyConflict { key: " + q(e.key) +
                   ", existing_eid: " + debug_optional(e.existing_eid) + " }";
          },
          [](const V::WriteConflict& e) {
            return "WriteConflict { event_id: " + e.event_id.debug_string() + " }";
          },
          [](const V::TenantNotFound& e) {
            return "TenantNotFound { tenant_id: " + e.tenant_id.debug_string() + " }";
          },
          [&](const V::ScopeViolation& e) { return "ScopeViolation { scope: " + q(e.scope) + " }"; },
          [](const V::RateLimitExceeded& e) {
            return "RateLimitExceeded { current: " + n(e.current) + ", limit: " + n(e.limit) +
                   ", retry_after_ms: " + n(e.retry_after_ms) + " }";
          },
          [](const V::MemoryBudgetExceeded& e) {
            return "MemoryBudgetExceeded { used_bytes: " + n(e.used_bytes) +
                   ", budget_bytes: " + n(e.budget_bytes) +
                   ", retry_after_ms: " + n(e.retry_after_ms) + " }";
          },
          [](const V::SchemaMismatch& e) {
            return "SchemaMismatch { context: " + debug_quote(e.context) +
                   ", expected: " + n(e.expected) + ", got: " + n(e.got) + " }";
          },
          [](const V::EventNotFound& e) {
            return "EventNotFound { event_id: " + e.event_id.debug_string() + " }";
          },
          [](const V::CausalDepthExceeded& e) {
            return "CausalDepthExceeded { depth: " + n(e.depth) + ", limit: " + n(e.limit) + " }";
          },
          [&](const V::WalCorruption& e) {
            if (e.path.empty() && e.reason.empty())
              return "WalCorruption { offset: " + n(e.offset) + " }";
            return "WalCorruption { offset: " + n(e.offset) + ", path: " + q(e.path) +
                   ", reason: " + q(e.reason) + " }";
          },
          [&](const V::SstableError& e) { return "SstableError { message: " + q(e.message) + " }"; },
          [&](const V::CompactionError& e) {
            return "CompactionError { message: " + q(e.message) + " }";
          },
          [&](const V::LockHeldByProcess& e) {
            return "LockHeldByProcess { data_dir: " + q(e.data_dir) +
                   ", holder_pid: " + n(e.holder_pid) +
                   ", holder_hostname: " + q(e.holder_hostname) +
                   ", holder_version: " + q(e.holder_version) +
                   ", holder_opened_ts_ms: " + u128_to_string(e.holder_opened_ts_ms) + " }";
          },
          [&](const V::IncompatibleLockVersion& e) {
            return "IncompatibleLockVersion { data_dir: " + q(e.data_dir) +
                   ", expected: " + n(e.expected) + ", found: " + n(e.found) + " }";
          },
          [](const V::ReadOnlyMode&) { return S("ReadOnlyMode"); },
          [&](const V::Io& e) {
            return "Io(Os { code: " + std::to_string(e.error.os_code) +
                   ", message: " + q(e.error.text) + " })";
          },
          [&](const V::Serialization& e) {
            return "Serialization(Error(" + q(e.error.message) + ", line: " + n(e.error.line) +
                   ", column: " + n(e.error.column) + "))";
          },
          [&](const V::QueryParse& e) { return "QueryParse { message: " + q(e.message) + " }"; },
          [&](const V::QueryExecution& e) {
            return "QueryExecution { message: " + q(e.message) + " }";
          },
          [&](const V::InvalidTenantId& e) {
            return "InvalidTenantId { message: " + q(e.message) + " }";
          },
          [&](const V::InputValidation& e) {
            return "InputValidation { message: " + q(e.message) + " }";
          },
          [&](const V::Internal& e) { return "Internal(" + q(e.message) + ")"; },
      },
      v_);
}

}  // namespace vexl
