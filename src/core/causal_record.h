// CausalRecord: the one stored record type. Its compact JSON object (keys in
// field declaration order) is its only serialised form: log entries, both
// SSTable formats and exports all carry it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/boxed_optional.h"
#include "core/enums.h"
#include "core/event_id.h"
#include "core/hybrid_timestamp.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/tenant_id.h"

namespace vexl {

using ChainHash = std::array<uint8_t, 32>;

struct HypothesisData {
  std::string prediction;
  JsonValue expected_outcome;
  std::optional<HybridTimestamp> resolution_deadline;
  std::optional<double> confidence;

  friend bool operator==(const HypothesisData&, const HypothesisData&) = default;
};

// Field order is the JSON key order and the array form's element order.
struct CausalRecord {
  // The fields that reads judge every candidate by (identity, versions,
  // visibility, tags and the ranking inputs) come first: together they fill
  // the struct's first three cache lines, so a read over thousands of
  // records touches those and not the whole record.
  EventId event_id;
  std::string tenant_id;
  HybridTimestamp timestamp;
  HybridTimestamp write_ts;
  HybridTimestamp commit_ts = HybridTimestamp::not_committed();
  std::optional<HybridTimestamp> deleted_at;
  std::optional<EventId> superseded_by;
  std::vector<std::string> tags;
  double importance = 0.5;
  std::optional<double> importance_hint;

  std::optional<std::vector<float>> embedding;
  std::optional<HybridTimestamp> expires_at;
  MemoryScope scope = MemoryScope::User;
  MemoryType mem_type = MemoryType::Ephemeral;
  std::optional<DecisionLabel> decision;
  bool federable = false;
  uint16_t schema_version = 1;
  std::optional<std::string> run_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> pack_id;
  JsonValue payload;
  std::string actor = "system";
  std::vector<EventId> caused_by;
  JsonValue lineage = JsonValue::object();
  std::optional<double> risk_score;
  std::vector<std::string> capabilities;
  std::optional<uint32_t> est_cost_cents;
  JsonValue consent = JsonValue::object();
  uint64_t access_count = 0;
  HybridTimestamp last_accessed;
  std::optional<std::string> blob_ref;
  std::optional<std::string> idempotency_key;
  std::optional<ChainHash> chain_hash;
  std::optional<ChainHash> prev_chain_hash;
  // Boxed: only hypothesis records carry one, and inline it took 120 bytes
  // of every record.
  BoxedOptional<HypothesisData> hypothesis;

  static constexpr size_t kFieldCount = 35;
  static constexpr uint16_t kCurrentSchemaVersion = 4;

  // A new record: fresh v7 id, one wall-clock reading for timestamp,
  // write_ts and last_accessed, commit_ts not committed, schema version 4.
  static CausalRecord make(const TenantId& tenant, MemoryScope scope, MemoryType mem_type,
                           JsonValue payload);

  bool is_committed() const { return !commit_ts.is_not_committed(); }

  friend bool operator==(const CausalRecord&, const CausalRecord&) = default;
};

// Appends the record's compact JSON object.
void write_record_json(std::string& out, const CausalRecord& rec);
std::string record_to_json(const CausalRecord& rec);
// The same, with the payload's compact JSON (json::to_string of
// rec.payload) already at hand: the write path has it for its checks and the
// chain hash, and it is the largest member to serialise.
void write_record_json(std::string& out, const CausalRecord& rec, std::string_view payload_json);
std::string record_to_json(const CausalRecord& rec, std::string_view payload_json);
void write_hypothesis_json(std::string& out, const HypothesisData& h);

// Reads one record (object or array form) at the reader's position.
json::JResult<CausalRecord> read_record(json::Reader& r);
// Reads a whole document holding one record; only whitespace may follow.
json::JResult<CausalRecord> parse_record(std::string_view text);
// Reads a whole document holding one array of records.
json::JResult<std::vector<CausalRecord>> parse_record_list(std::string_view text);

// The texts of the elements of a JSON array, found by following nesting and
// strings only (each element's own parse checks the rest); none when the
// text is not an array this can split: no elements, an empty element, bytes
// other than white space around elements, a bracket closing what the array
// did not open, nesting near the reader's limit, text after the array. A
// large record list is split this way and its elements parsed in parallel.
// With `end`, text may follow the array: *end is set just past its ']'.
std::optional<std::vector<std::string_view>> split_json_array(std::string_view text,
                                                              size_t* end = nullptr);
// The same answer as split_json_array for every text, with the text scanned
// on the pool in parts of about `part_bytes`: each part resumes at a string
// that opens after '{' or ',' and is checked against the part before it.
// A text the parts cannot vouch for is split in order.
std::optional<std::vector<std::string_view>> split_json_array_in_parts(std::string_view text,
                                                                       size_t part_bytes);

}  // namespace vexl
