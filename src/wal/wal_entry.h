// One log entry: the unit of the write-ahead log, and its JSON text (the
// payload of a frame, see docs/formats/wal.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.h"
#include "core/event_id.h"
#include "core/hybrid_timestamp.h"
#include "core/json_reader.h"

namespace vexl {

// Written by name; codes follow declaration order.
enum class WalOperation : uint8_t { Insert, Update, SoftDelete, Supersede, Commit };

template <>
const EnumNames& enum_names<WalOperation>();

struct WalEntry {
  // Assigned by WalManager::append, which overwrites the caller's value.
  uint64_t sequence = 0;
  HybridTimestamp timestamp;
  EventId event_id;
  // Taken as text when read back; append validates it before any file work.
  std::string tenant_id;
  MemoryScope scope = MemoryScope::User;
  WalOperation operation = WalOperation::Insert;
  // A byte string (always UTF-8 JSON text in practice), written as an array
  // of byte values.
  std::string data;
  std::optional<DecisionLabel> policy_decision;
  std::vector<EventId> causal_parents;

  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// Compact JSON, keys in field order. Appends to `out`; cannot fail.
void write_wal_entry_json(std::string& out, const WalEntry& e);
// Everything after the sequence number: the text that follows
// `{"sequence":<digits>` in the full form.
void write_wal_entry_json_after_sequence(std::string& out, const WalEntry& e);
std::string wal_entry_to_json(const WalEntry& e);

// Object (keys in any order, unknown keys skipped, duplicates refused,
// policy_decision optional) or the nine values as an array in field order.
json::JResult<WalEntry> read_wal_entry(json::Reader& r);
json::JResult<WalEntry> parse_wal_entry(std::string_view text);

}  // namespace vexl
