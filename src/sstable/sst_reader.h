// Opening a table of either version: the whole file is read, checked (size,
// magics, version, CRC), decoded and summarised; the result is immutable and
// shared by reference count. Layout in sstable/sst_writer.h and
// docs/formats/sstable.md.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/causal_record.h"
#include "core/env.h"
#include "core/event_id_map.h"
#include "sstable/bloom.h"
#include "sstable/sst_error.h"

namespace vexl {

class SstReader {
 public:
  // Every record of the table in file order.
  std::vector<CausalRecord> records;
  // SstSummary::from_records over `records`.
  SstSummary summary;

  // The record with `id`, or null: one hash lookup, so a read by id never
  // walks the table. A table holds at most one record per id (a table that
  // holds one twice is refused as it is read).
  const CausalRecord* find(const EventId& id) const {
    const uint32_t* at = first_of_.find(id);
    return at ? &records[*at] : nullptr;
  }

  // Positions (into `records`) of the records of `tenant` in `scope` whose
  // timestamps lie in [lo, hi], ascending by (timestamp, event id), file
  // order among equal keys. A bounded scan walks it from the back, so it
  // reads the newest records of a tenant without touching the rest.
  std::span<const uint32_t> key_run(std::string_view tenant, MemoryScope scope,
                                    HybridTimestamp lo, HybridTimestamp hi) const;

  static SstResult<std::shared_ptr<const SstReader>> open(const std::string& path,
                                                          Env& env = Env::posix());
  // The checks and decoding of `open` over file bytes already in memory.
  // Any bytes give a reader or an error, never a crash.
  static SstResult<std::shared_ptr<const SstReader>> from_bytes(std::string_view file);
  // The reader of a table just written from `records`, whose writer
  // returned `summary`: what `open` of that file would give, without
  // reading it back.
  static std::shared_ptr<const SstReader> from_records(std::vector<CausalRecord> records,
                                                       SstSummary summary);
  // The reader of records decoded from a table, their summary computed
  // here. Two records with one event id are the error DuplicateId: no
  // writer makes such a table, and reads by id and by scan would disagree
  // on which of the two is stored.
  static SstResult<std::shared_ptr<const SstReader>> from_decoded(
      std::vector<CausalRecord> records);

 private:
  // `duplicate` gets the positions of the first two records found with one
  // id, if any.
  static std::shared_ptr<const SstReader> build(
      std::vector<CausalRecord> records, std::optional<SstSummary> summary,
      std::optional<std::pair<uint32_t, uint32_t>>& duplicate);

  EventIdMap<uint32_t> first_of_;
  // Every position, ordered by (tenant, scope, timestamp, event id, file
  // position): built when the table is read, not stored, so tables of any
  // version get it. Tables written from a memtable are already in this
  // order, and then building it is one pass.
  std::vector<uint32_t> by_key_;
  // Where each (tenant, scope) begins and ends in by_key_, ascending: a
  // table holds few of them, so finding one costs nothing next to a search
  // of by_key_.
  struct Run {
    std::string tenant;
    uint8_t scope;
    uint32_t begin, end;
  };
  std::vector<Run> runs_;
};

namespace sst_detail {

// Decodes one LZ4 block into `dst` (capacity `cap`), returning the number of
// bytes produced. A malformed block, or one that needs more than `cap`
// bytes, is an error text. Blocks or capacities beyond the library's int
// range, or `portable` set, use our own bounds-checked decoder.
Expected<size_t, std::string> lz4_decode_block(std::string_view src, char* dst, size_t cap,
                                               bool portable = false);

// The most bytes any LZ4 block of `compressed` bytes can decode to: each
// length-extension byte adds at most 255 bytes of output.
uint64_t lz4_max_output(uint64_t compressed);

}  // namespace sst_detail

}  // namespace vexl
