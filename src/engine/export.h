// The chain verdict and the export projection: one tenant's live records
// rendered in memory as lineage Markdown, records.json and MANIFEST.json.
//
// Lineage document of a root (text byte for byte; "·" U+00B7, "—" U+2014,
// "…" U+2026; every line ends with "\n"):
//   # Lineage `<short id>`
//   (empty)
//   _tenant: `<tenant>`_
//   (empty)
//   > Causal projection — each record shows its `caused_by`. This tree is the source of truth; the index is derived.
//   (empty)
// then, depth first and pre-order from the root (depth d, indent 2·d
// spaces), four lines per record not yet written in this document:
//   <indent>- **[<d>] `<short id>`**[ `<tag>`...]
//   <indent>  - caused_by: root | `<short>`, `<short>`
//   <indent>  - ts: <timestamp.wall_ms> · importance: <%.2f> · chain: <12 hex>… | — · embedding: present | absent
//   <indent>  - payload: <compact JSON cut to 280 characters>
// or one line "<indent>- **[<d>] `<short id>`** — (outside export set)" for
// an id no exported record carries. Children are visited in ascending
// packed write_ts. The indent stops growing at kMaxIndentDepth levels (the
// depth label keeps counting): fully indented, a chain of n records would
// take O(n²) bytes, terabytes for a million-record chain.
//
// File names: "lineage/<first 8 characters of the root id>.md"; a root
// whose name is already taken by an earlier root (ids minted in the same
// 65,536 ms window share their first 8 characters) takes the shortest
// longer prefix of its id, cut at a group boundary, that is still free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/causal_record.h"

namespace vexl {

inline constexpr uint64_t kMaxIndentDepth = 16;

struct ChainVerdict {
  bool feature_enabled = true;
  std::string tenant_id;
  bool intact = true;
  // Records examined: all when intact, else the 1-based position of the
  // breaking record in write_ts order.
  uint64_t total = 0;
  // The cap was reached: older records were not examined.
  bool partial = false;
  std::optional<std::string> broken_at;
  std::optional<std::string> reason;
  // Records read to look up the hashes that breaking links name: none when
  // no link breaks, else each examined record once, however many gaps.
  uint64_t link_lookup_reads = 0;
};

inline constexpr std::string_view kChainNoHash =
    "record has no chain_hash (Sprint 7 incomplete linking)";
inline constexpr std::string_view kChainPrevMismatch =
    "prev_chain_hash does not match previous record's chain_hash";
inline constexpr std::string_view kChainTampered = "chain_hash mismatch (record fields tampered)";
// The mismatch where the link names no examined record, and no purge can
// explain it: records are missing from the chain just before the record
// named.
inline constexpr std::string_view kChainRecordsMissing =
    "prev_chain_hash does not match previous record's chain_hash (records are missing before "
    "this record: no stored record of the tenant has the chain_hash it links to, and no "
    "compaction purged a record written after the record before it)";

// Verifies records already in write_ts order; the first record's
// prev_chain_hash is not examined, so a window that starts mid-history
// does not fail at its first record. Sets intact, total, broken_at, reason.
// A record linked to a hash no examined record has, just after `before`,
// is taken as linked when `purged_after(before)` says the store's own purge
// can have removed what lay between.
void verify_chain(const std::vector<CausalRecord>& ordered, ChainVerdict& verdict,
                  const std::function<bool(const CausalRecord& before)>& purged_after = {});

enum class ExportFormat { Markdown, Json, Both };

// Beside records.json (Json and Both), in the same form: the tenant's
// soft-deleted records, newest timestamp first, so an import restores every
// link of the chain (as the deleted records they are). Export order:
// lineage files, "records.json", this file, "MANIFEST.json".
inline constexpr std::string_view kDeletedRecordsFile = "deleted_records.json";

struct ExportBundle {
  std::vector<std::pair<std::string, std::string>> files;  // relative path, text
  uint64_t record_count = 0;
  uint64_t root_count = 0;
  bool chain_intact = true;
};

// The first eight characters of the id's text.
std::string short_id(const EventId& id);

// The pure rendering: `records` in record order (newest timestamp first).
ExportBundle render_projection(const TenantId& tenant, const std::vector<CausalRecord>& records,
                               bool chain_intact, ExportFormat format);

}  // namespace vexl
