// Which log records replay must leave out because another record holds
// their idempotency key.
//
// The write path and import accept a key only while no record of the
// tenant holds it (a deleted one included, until compaction purges it). So
// when the log holds two records with one key, the one logged later was
// accepted while the other was not in the store: an open had left it out,
// or it was lost, or purged. Replaying both would have the memtable refuse
// whichever comes second, which is the one the application holds now (its
// retry of a left-out write, acknowledged by a sync since). This is known
// from the log alone, whatever became of the files of kept frames:
// - a record a table holds keeps its key (it has been shown, and a table is
//   never replayed over);
// - otherwise the record whose first Insert entry was logged latest holds
//   it.
// Every other record with the key stays out, counted and kept like any
// record recovery leaves out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/causal_record.h"
#include "wal/wal_entry.h"

namespace vexl {

struct KeyRefusals {
  // Per entry (in replay order: ascending timestamp), whether it is an
  // Insert entry of a record whose idempotency key another record holds by
  // the rules above.
  std::vector<uint8_t> refused;
  // The record holding a key, and whether a table holds it (otherwise the
  // log does, and it may itself be left out at this open).
  struct Holder {
    EventId id;
    bool in_table = false;
  };
  // By the id of each record refused: the holder of its key.
  std::unordered_map<EventId, Holder, EventIdHash> holder_of;
};

// `records` holds the decoded record of each Insert entry; `tables` the
// records each table holds.
KeyRefusals refused_for_key(const std::vector<WalEntry>& entries,
                            const std::vector<std::optional<CausalRecord>>& records,
                            const std::vector<std::span<const CausalRecord>>& tables);

}  // namespace vexl
