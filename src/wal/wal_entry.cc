#include "wal/wal_entry.h"

#include "core/json_writer.h"
#include "core/typed_json.h"

namespace vexl {

namespace {
constexpr std::string_view kOpNames[] = {"Insert", "Update", "SoftDelete", "Supersede", "Commit"};
}  // namespace

template <>
const EnumNames& enum_names<WalOperation>() {
  static const EnumNames n{kOpNames, kOpNames};
  return n;
}

namespace {

using json::ErrorKind;
using json::JResult;
using json::NumberToken;
using json::Reader;

enum Field { kSequence, kTimestamp, kEventId, kTenantId, kScope, kOperation, kData,
             kPolicyDecision, kCausalParents, kFieldCount };
constexpr std::string_view kFields[kFieldCount] = {
    "sequence", "timestamp", "event_id",        "tenant_id",     "scope",
    "operation", "data",     "policy_decision", "causal_parents"};


JResult<std::string> read_bytes(Reader& r) {
  if (r.peek() != Reader::Kind::Array) return unexpected(r.invalid_type("a sequence"));
  std::string out;
  if (r.take_byte_array(out)) return out;
  VEXL_TRY(r.begin_array());
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    VEXL_ASSIGN_OR_RETURN(uint64_t b, json::read_unsigned(r, 255, "u8"));
    out.push_back(static_cast<char>(b));
  }
  return out;
}

JResult<void> read_field(Reader& r, WalEntry& e, int f) {
  switch (f) {
    case kSequence: {
      VEXL_ASSIGN_OR_RETURN(e.sequence, json::read_unsigned(r, UINT64_MAX, "u64"));
      return {};
    }
    case kTimestamp: {
      VEXL_ASSIGN_OR_RETURN(e.timestamp, json::read_timestamp(r));
      return {};
    }
    case kEventId: {
      VEXL_ASSIGN_OR_RETURN(e.event_id, json::read_event_id(r));
      return {};
    }
    case kTenantId:
      if (r.peek() != Reader::Kind::String) return unexpected(r.invalid_type("a string"));
      return r.read_string_into(e.tenant_id);
    case kScope: {
      VEXL_ASSIGN_OR_RETURN(e.scope, json::read_enum<MemoryScope>(r));
      return {};
    }
    case kOperation: {
      VEXL_ASSIGN_OR_RETURN(e.operation, json::read_enum<WalOperation>(r));
      return {};
    }
    case kData: {
      VEXL_ASSIGN_OR_RETURN(e.data, read_bytes(r));
      return {};
    }
    case kPolicyDecision: {
      if (r.take_null()) {
        e.policy_decision.reset();
        return {};
      }
      VEXL_ASSIGN_OR_RETURN(DecisionLabel d, json::read_enum<DecisionLabel>(r));
      e.policy_decision = d;
      return {};
    }
    case kCausalParents: {
      VEXL_ASSIGN_OR_RETURN(e.causal_parents, json::read_event_id_list(r));
      return {};
    }
  }
  return {};
}

}  // namespace

void write_wal_entry_json_after_sequence(std::string& out, const WalEntry& e) {
  out += ",\"timestamp\":";
  json::write_timestamp(out, e.timestamp);
  out += ",\"event_id\":";
  json::write_event_id(out, e.event_id);
  out += ",\"tenant_id\":";
  json::write_string(out, e.tenant_id);
  out += ",\"scope\":";
  json::write_enum(out, e.scope);
  out += ",\"operation\":";
  json::write_enum(out, e.operation);
  out += ",\"data\":";
  json::write_byte_array(out, {reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size()});
  out += ",\"policy_decision\":";
  if (e.policy_decision)
    json::write_enum(out, *e.policy_decision);
  else
    out += "null";
  out += ",\"causal_parents\":[";
  for (size_t i = 0; i < e.causal_parents.size(); ++i) {
    if (i) out.push_back(',');
    json::write_event_id(out, e.causal_parents[i]);
  }
  out += "]}";
}

void write_wal_entry_json(std::string& out, const WalEntry& e) {
  out += "{\"sequence\":";
  json::write_u64(out, e.sequence);
  write_wal_entry_json_after_sequence(out, e);
}

std::string wal_entry_to_json(const WalEntry& e) {
  std::string s;
  s.reserve(256 + e.data.size() * 4);
  write_wal_entry_json(s, e);
  return s;
}

JResult<WalEntry> read_wal_entry(Reader& r) {
  // policy_decision alone may be absent from the object form.
  static constexpr json::StructShape kShape{
      "struct WalEntry", "struct WalEntry with 9 elements", kFields,
      json::first_fields(kFieldCount) & ~(uint64_t{1} << kPolicyDecision), kFieldCount};
  WalEntry e;
  VEXL_TRY(json::read_struct(r, kShape, [&](size_t f) { return read_field(r, e, static_cast<int>(f)); }));
  return e;
}

JResult<WalEntry> parse_wal_entry(std::string_view text) {
  Reader r(text);
  VEXL_ASSIGN_OR_RETURN(WalEntry e, read_wal_entry(r));
  VEXL_TRY(r.expect_end());
  return e;
}

}  // namespace vexl
