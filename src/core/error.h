// VexlError: the one error type of engine operations. Each variant carries
// typed fields and has exactly one message text (its display form), which is
// what callers and the Python surface see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/enums.h"
#include "core/event_id.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "core/tenant_id.h"

namespace vexl {

// An operating-system error: the error number (0 when none) and its text.
struct IoError {
  int os_code = 0;
  std::string text;

  static IoError from_errno(int err, std::string_view context = {});
  // "<text> (os error N)" when there is an error number, else the text.
  std::string to_string() const;
};

class VexlError {
 public:
  struct PolicyViolation {
    DecisionLabel decision;
    std::string rule_name;
    std::string message;
  };
  struct BudgetExceeded {
    uint64_t spent_cents, budget_cents;
  };
  struct IdempotencyConflict {
    std::string key;
    std::optional<EventId> existing_eid;
  };
  struct WriteConflict {
    EventId event_id;
  };
  struct TenantNotFound {
    TenantId tenant_id;
  };
  struct ScopeViolation {
    std::string scope;
  };
  struct RateLimitExceeded {
    uint64_t current, limit, retry_after_ms;
  };
  struct MemoryBudgetExceeded {
    uint64_t used_bytes, budget_bytes, retry_after_ms;
    // Why memtable flushes fail, when they do: no flush frees memory then.
    std::string flushes_failing = {};
    // Why compactions fail, when they do (flushes free memory all the same).
    std::string compactions_failing = {};
  };
  struct SchemaMismatch {
    const char* context;
    uint32_t expected, got;
  };
  struct EventNotFound {
    EventId event_id;
  };
  struct CausalDepthExceeded {
    uint32_t depth, limit;
  };
  struct WalCorruption {
    uint64_t offset;
    // The damaged segment and what was found there; named in the message
    // when set, so that whoever reads the error knows which file to keep.
    std::string path = {};
    std::string reason = {};
  };
  struct SstableError {
    std::string message;
  };
  struct CompactionError {
    std::string message;
  };
  struct LockHeldByProcess {
    std::string data_dir;
    uint32_t holder_pid;
    std::string holder_hostname;
    std::string holder_version;
    unsigned __int128 holder_opened_ts_ms;
  };
  struct IncompatibleLockVersion {
    std::string data_dir;
    uint32_t expected, found;
  };
  struct ReadOnlyMode {};
  struct Io {
    IoError error;
  };
  struct Serialization {
    json::JsonError error;
  };
  struct QueryParse {
    std::string message;
  };
  struct QueryExecution {
    std::string message;
  };
  struct InvalidTenantId {
    std::string message;
  };
  struct InputValidation {
    std::string message;
  };
  struct Internal {
    std::string message;
  };

  // Declaration order is the variant order.
  using Variant =
      std::variant<PolicyViolation, BudgetExceeded, IdempotencyConflict, WriteConflict,
                   TenantNotFound, ScopeViolation, RateLimitExceeded, MemoryBudgetExceeded,
                   SchemaMismatch, EventNotFound, CausalDepthExceeded, WalCorruption,
                   SstableError, CompactionError, LockHeldByProcess, IncompatibleLockVersion,
                   ReadOnlyMode, Io, Serialization, QueryParse, QueryExecution, InvalidTenantId,
                   InputValidation, Internal>;

  enum class Code : uint8_t {
    PolicyViolation,
    BudgetExceeded,
    IdempotencyConflict,
    WriteConflict,
    TenantNotFound,
    ScopeViolation,
    RateLimitExceeded,
    MemoryBudgetExceeded,
    SchemaMismatch,
    EventNotFound,
    CausalDepthExceeded,
    WalCorruption,
    SstableError,
    CompactionError,
    LockHeldByProcess,
    IncompatibleLockVersion,
    ReadOnlyMode,
    Io,
    Serialization,
    QueryParse,
    QueryExecution,
    InvalidTenantId,
    InputValidation,
    Internal,
  };

  template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, VexlError>>>
  VexlError(V v) : v_(std::move(v)) {}

  static VexlError input_validation(std::string msg) { return InputValidation{std::move(msg)}; }
  static VexlError internal(std::string msg) { return Internal{std::move(msg)}; }
  static VexlError io(IoError e) { return Io{std::move(e)}; }
  static VexlError serialization(json::JsonError e) { return Serialization{std::move(e)}; }
  static VexlError invalid_tenant(std::string msg) { return InvalidTenantId{std::move(msg)}; }

  Code code() const { return static_cast<Code>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The display form: the variant's message text.
  std::string message() const;
  // The debug form: variant name and fields.
  std::string debug_string() const;

 private:
  Variant v_;
};

template <class T>
using Result = Expected<T, VexlError>;

}  // namespace vexl
