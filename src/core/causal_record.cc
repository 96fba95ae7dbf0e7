#include "core/causal_record.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/json_writer.h"
#include "core/pool.h"
#include "core/read_apart.h"
#include "core/typed_json.h"

namespace vexl {

using namespace json;

CausalRecord CausalRecord::make(const TenantId& tenant, MemoryScope scope, MemoryType mem_type,
                                JsonValue payload) {
  HybridTimestamp now = HybridTimestamp::now();
  CausalRecord r;
  r.event_id = EventId::generate();
  r.tenant_id = tenant.str();
  r.timestamp = now;
  r.write_ts = now;
  r.last_accessed = now;
  r.scope = scope;
  r.mem_type = mem_type;
  r.payload = std::move(payload);
  r.schema_version = kCurrentSchemaVersion;
  return r;
}

namespace {

// Field names in declaration order.
constexpr std::string_view kFields[CausalRecord::kFieldCount] = {
    "event_id",        "tenant_id",     "run_id",          "trace_id",     "timestamp",
    "write_ts",        "commit_ts",     "scope",           "mem_type",     "pack_id",
    "payload",         "tags",          "actor",           "caused_by",    "lineage",
    "risk_score",      "decision",      "capabilities",    "est_cost_cents", "consent",
    "federable",       "importance_hint", "importance",    "access_count", "last_accessed",
    "expires_at",      "embedding",     "blob_ref",        "idempotency_key", "deleted_at",
    "chain_hash",      "prev_chain_hash", "hypothesis",    "superseded_by", "schema_version",
};

enum Field : int {
  kEventId, kTenantId, kRunId, kTraceId, kTimestamp, kWriteTs, kCommitTs, kScope, kMemType,
  kPackId, kPayload, kTags, kActor, kCausedBy, kLineage, kRiskScore, kDecision, kCapabilities,
  kEstCost, kConsent, kFederable, kImportanceHint, kImportance, kAccessCount, kLastAccessed,
  kExpiresAt, kEmbedding, kBlobRef, kIdempotencyKey, kDeletedAt, kChainHash, kPrevChainHash,
  kHypothesis, kSupersededBy, kSchemaVersion,
};

constexpr uint64_t bits(std::initializer_list<Field> fields) {
  uint64_t m = 0;
  for (Field f : fields) m |= uint64_t{1} << f;
  return m;
}

// The last five fields came later: the array form may leave them off.
constexpr StructShape kRecordShape{
    "struct CausalRecord", "struct CausalRecord with 35 elements", kFields,
    bits({kEventId, kTenantId, kTimestamp, kWriteTs, kCommitTs, kScope, kMemType, kPayload, kTags,
          kActor, kCausedBy, kLineage, kCapabilities, kConsent, kFederable, kImportance,
          kAccessCount, kLastAccessed}),
    30};

// Each field's `,"name":` text, made once: a member's name then costs one
// append.
struct KeyTexts {
  char text[CausalRecord::kFieldCount][24];
  uint8_t len[CausalRecord::kFieldCount];
  constexpr KeyTexts() : text{}, len{} {
    for (size_t f = 0; f < CausalRecord::kFieldCount; ++f) {
      size_t n = 0;
      text[f][n++] = ',';
      text[f][n++] = '"';
      for (char c : kFields[f]) text[f][n++] = c;
      text[f][n++] = '"';
      text[f][n++] = ':';
      len[f] = static_cast<uint8_t>(n);
    }
  }
};
constexpr KeyTexts kKeyTexts;

void key(std::string& out, Field f, bool first = false) {
  out.append(kKeyTexts.text[f] + first, kKeyTexts.len[f] - first);
}

// Room for the whole text up front, so a fresh string is not regrown while
// it is written. Generous on the fixed part (names, times, ids, hashes); the
// free-form members other than the payload are usually tiny.
size_t estimated_json_size(const CausalRecord& r, size_t payload_size) {
  auto opt_len = [](const std::optional<std::string>& s) { return s ? s->size() + 2 : 0; };
  auto list_len = [](const std::vector<std::string>& v) {
    size_t n = 0;
    for (const std::string& s : v) n += s.size() + 3;
    return n;
  };
  size_t n = 800 + payload_size + r.tenant_id.size() + r.actor.size() + opt_len(r.run_id) +
             opt_len(r.trace_id) + opt_len(r.pack_id) + opt_len(r.blob_ref) +
             opt_len(r.idempotency_key) + list_len(r.tags) + list_len(r.capabilities) +
             r.caused_by.size() * 39;
  if (r.chain_hash) n += 129;
  if (r.prev_chain_hash) n += 129;
  if (r.embedding) n += r.embedding->size() * 16;
  if (r.hypothesis) n += 128 + r.hypothesis->prediction.size();
  return n;
}

// `v`: a std::optional or a BoxedOptional.
template <class Optional, class W>
void opt(std::string& out, const Optional& v, W w) {
  if (v)
    w(out, *v);
  else
    out += "null";
}

void write_text_list(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    write_string(out, v[i]);
  }
  out.push_back(']');
}

// ---- reading ----

JResult<std::optional<std::string>> read_opt_text(Reader& r) {
  if (r.take_null()) return std::optional<std::string>();
  VEXL_ASSIGN_OR_RETURN(std::string s, r.read_string());
  return std::optional<std::string>(std::move(s));
}

JResult<std::vector<std::string>> read_text_list(Reader& r) {
  if (r.peek() != Reader::Kind::Array) return unexpected(r.invalid_type("a sequence"));
  VEXL_TRY(r.begin_array());
  std::vector<std::string> out;
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    out.emplace_back();
    VEXL_TRY(r.read_string_into(out.back()));
  }
  return out;
}

JResult<std::vector<float>> read_embedding(Reader& r) {
  std::vector<float> out;
  if (r.take_f32_array(out)) return out;
  if (r.peek() != Reader::Kind::Array) return unexpected(r.invalid_type("a sequence"));
  VEXL_TRY(r.begin_array());
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    if (r.peek() != Reader::Kind::Number) return unexpected(r.invalid_type("f32"));
    VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
    VEXL_ASSIGN_OR_RETURN(float f, to_f32(r, n));
    out.push_back(f);
  }
  return out;
}

template <class T, class F>
JResult<std::optional<T>> read_opt(Reader& r, F f) {
  if (r.take_null()) return std::optional<T>();
  VEXL_ASSIGN_OR_RETURN(T v, f(r));
  return std::optional<T>(std::move(v));
}

JResult<HypothesisData> read_hypothesis(Reader& r) {
  static constexpr std::string_view kNames[] = {"prediction", "expected_outcome",
                                                "resolution_deadline",
                                         "confidence"};
  HypothesisData h;
  auto read_field = [&](int f) -> JResult<void> {
    switch (f) {
      case 0: {
        VEXL_ASSIGN_OR_RETURN(h.prediction, r.read_string());
        return {};
      }
      case 1: {
        VEXL_ASSIGN_OR_RETURN(h.expected_outcome, r.read_value());
        return {};
      }
      case 2: {
        VEXL_ASSIGN_OR_RETURN(h.resolution_deadline,
                              read_opt<HybridTimestamp>(r, read_timestamp));
        return {};
      }
      default: {
        VEXL_ASSIGN_OR_RETURN(h.confidence, read_opt<double>(r, read_f64));
        return {};
      }
    }
  };
  static constexpr StructShape kShape{"struct HypothesisData",
                                     "struct HypothesisData with 4 elements", kNames,
                                     first_fields(2), 4};
  VEXL_TRY(read_struct(r, kShape, read_field));
  return h;
}

JResult<void> read_field(Reader& r, CausalRecord& rec, int f) {
  switch (f) {
    case kEventId: {
      VEXL_ASSIGN_OR_RETURN(rec.event_id, read_event_id(r));
      return {};
    }
    case kTenantId: return r.read_string_into(rec.tenant_id);
    case kRunId: {
      VEXL_ASSIGN_OR_RETURN(rec.run_id, read_opt_text(r));
      return {};
    }
    case kTraceId: {
      VEXL_ASSIGN_OR_RETURN(rec.trace_id, read_opt_text(r));
      return {};
    }
    case kTimestamp: {
      VEXL_ASSIGN_OR_RETURN(rec.timestamp, read_timestamp(r));
      return {};
    }
    case kWriteTs: {
      VEXL_ASSIGN_OR_RETURN(rec.write_ts, read_timestamp(r));
      return {};
    }
    case kCommitTs: {
      VEXL_ASSIGN_OR_RETURN(rec.commit_ts, read_timestamp(r));
      return {};
    }
    case kScope: {
      VEXL_ASSIGN_OR_RETURN(rec.scope, read_enum<MemoryScope>(r));
      return {};
    }
    case kMemType: {
      VEXL_ASSIGN_OR_RETURN(rec.mem_type, read_enum<MemoryType>(r));
      return {};
    }
    case kPackId: {
      VEXL_ASSIGN_OR_RETURN(rec.pack_id, read_opt_text(r));
      return {};
    }
    case kPayload: {
      VEXL_ASSIGN_OR_RETURN(rec.payload, r.read_value());
      return {};
    }
    case kTags: {
      VEXL_ASSIGN_OR_RETURN(rec.tags, read_text_list(r));
      return {};
    }
    case kActor: {
      rec.actor.clear();
      return r.read_string_into(rec.actor);
    }
    case kCausedBy: {
      VEXL_ASSIGN_OR_RETURN(rec.caused_by, json::read_event_id_list(r));
      return {};
    }
    case kLineage: {
      VEXL_ASSIGN_OR_RETURN(rec.lineage, r.read_value());
      return {};
    }
    case kRiskScore: {
      VEXL_ASSIGN_OR_RETURN(rec.risk_score, read_opt<double>(r, read_f64));
      return {};
    }
    case kDecision: {
      VEXL_ASSIGN_OR_RETURN(rec.decision, read_opt<DecisionLabel>(r, read_enum<DecisionLabel>));
      return {};
    }
    case kCapabilities: {
      VEXL_ASSIGN_OR_RETURN(rec.capabilities, read_text_list(r));
      return {};
    }
    case kEstCost: {
      VEXL_ASSIGN_OR_RETURN(auto v, read_opt<uint64_t>(r, [](Reader& rr) {
                              return read_unsigned(rr, UINT32_MAX, "u32");
                            }));
      if (v) rec.est_cost_cents = static_cast<uint32_t>(*v);
      else rec.est_cost_cents.reset();
      return {};
    }
    case kConsent: {
      VEXL_ASSIGN_OR_RETURN(rec.consent, r.read_value());
      return {};
    }
    case kFederable: {
      VEXL_ASSIGN_OR_RETURN(rec.federable, r.read_bool());
      return {};
    }
    case kImportanceHint: {
      VEXL_ASSIGN_OR_RETURN(rec.importance_hint, read_opt<double>(r, read_f64));
      return {};
    }
    case kImportance: {
      VEXL_ASSIGN_OR_RETURN(rec.importance, read_f64(r));
      return {};
    }
    case kAccessCount: {
      VEXL_ASSIGN_OR_RETURN(rec.access_count, read_unsigned(r, UINT64_MAX, "u64"));
      return {};
    }
    case kLastAccessed: {
      VEXL_ASSIGN_OR_RETURN(rec.last_accessed, read_timestamp(r));
      return {};
    }
    case kExpiresAt: {
      VEXL_ASSIGN_OR_RETURN(rec.expires_at, read_opt<HybridTimestamp>(r, read_timestamp));
      return {};
    }
    case kEmbedding: {
      VEXL_ASSIGN_OR_RETURN(rec.embedding, read_opt<std::vector<float>>(r, read_embedding));
      return {};
    }
    case kBlobRef: {
      VEXL_ASSIGN_OR_RETURN(rec.blob_ref, read_opt_text(r));
      return {};
    }
    case kIdempotencyKey: {
      VEXL_ASSIGN_OR_RETURN(rec.idempotency_key, read_opt_text(r));
      return {};
    }
    case kDeletedAt: {
      VEXL_ASSIGN_OR_RETURN(rec.deleted_at, read_opt<HybridTimestamp>(r, read_timestamp));
      return {};
    }
    case kChainHash: {
      VEXL_ASSIGN_OR_RETURN(rec.chain_hash, read_opt<ChainHash>(r, read_hash32));
      return {};
    }
    case kPrevChainHash: {
      VEXL_ASSIGN_OR_RETURN(rec.prev_chain_hash, read_opt<ChainHash>(r, read_hash32));
      return {};
    }
    case kHypothesis: {
      VEXL_ASSIGN_OR_RETURN(rec.hypothesis, read_opt<HypothesisData>(r, read_hypothesis));
      return {};
    }
    case kSupersededBy: {
      VEXL_ASSIGN_OR_RETURN(rec.superseded_by, read_opt<EventId>(r, read_event_id));
      return {};
    }
    case kSchemaVersion: {
      VEXL_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, 0xFFFF, "u16"));
      rec.schema_version = static_cast<uint16_t>(v);
      return {};
    }
  }
  return {};
}

}  // namespace

void write_hypothesis_json(std::string& out, const HypothesisData& h) {
  out += "{\"prediction\":";
  write_string(out, h.prediction);
  out += ",\"expected_outcome\":";
  write_value(out, h.expected_outcome);
  out += ",\"resolution_deadline\":";
  opt(out, h.resolution_deadline, write_timestamp);
  out += ",\"confidence\":";
  opt(out, h.confidence, write_f64);
  out.push_back('}');
}

namespace {

void write_record(std::string& out, const CausalRecord& r, const std::string_view* payload_json) {
  out.push_back('{');
  key(out, kEventId, true);
  write_event_id(out, r.event_id);
  key(out, kTenantId);
  write_string(out, r.tenant_id);
  key(out, kRunId);
  opt(out, r.run_id, write_string);
  key(out, kTraceId);
  opt(out, r.trace_id, write_string);
  key(out, kTimestamp);
  write_timestamp(out, r.timestamp);
  key(out, kWriteTs);
  write_timestamp(out, r.write_ts);
  key(out, kCommitTs);
  write_timestamp(out, r.commit_ts);
  key(out, kScope);
  write_enum(out, r.scope);
  key(out, kMemType);
  write_enum(out, r.mem_type);
  key(out, kPackId);
  opt(out, r.pack_id, write_string);
  key(out, kPayload);
  if (payload_json)
    out.append(*payload_json);
  else
    write_value(out, r.payload);
  key(out, kTags);
  write_text_list(out, r.tags);
  key(out, kActor);
  write_string(out, r.actor);
  key(out, kCausedBy);
  out.push_back('[');
  for (size_t i = 0; i < r.caused_by.size(); ++i) {
    if (i) out.push_back(',');
    write_event_id(out, r.caused_by[i]);
  }
  out.push_back(']');
  key(out, kLineage);
  write_value(out, r.lineage);
  key(out, kRiskScore);
  opt(out, r.risk_score, write_f64);
  key(out, kDecision);
  opt(out, r.decision, write_enum<DecisionLabel>);
  key(out, kCapabilities);
  write_text_list(out, r.capabilities);
  key(out, kEstCost);
  opt(out, r.est_cost_cents, [](std::string& o, uint32_t v) { write_u64(o, v); });
  key(out, kConsent);
  write_value(out, r.consent);
  key(out, kFederable);
  out += r.federable ? "true" : "false";
  key(out, kImportanceHint);
  opt(out, r.importance_hint, write_f64);
  key(out, kImportance);
  write_f64(out, r.importance);
  key(out, kAccessCount);
  write_u64(out, r.access_count);
  key(out, kLastAccessed);
  write_timestamp(out, r.last_accessed);
  key(out, kExpiresAt);
  opt(out, r.expires_at, write_timestamp);
  key(out, kEmbedding);
  if (r.embedding) {
    out.push_back('[');
    for (size_t i = 0; i < r.embedding->size(); ++i) {
      if (i) out.push_back(',');
      write_f32(out, (*r.embedding)[i]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  key(out, kBlobRef);
  opt(out, r.blob_ref, write_string);
  key(out, kIdempotencyKey);
  opt(out, r.idempotency_key, write_string);
  key(out, kDeletedAt);
  opt(out, r.deleted_at, write_timestamp);
  key(out, kChainHash);
  opt(out, r.chain_hash, write_hash32);
  key(out, kPrevChainHash);
  opt(out, r.prev_chain_hash, write_hash32);
  key(out, kHypothesis);
  opt(out, r.hypothesis, write_hypothesis_json);
  key(out, kSupersededBy);
  opt(out, r.superseded_by, write_event_id);
  key(out, kSchemaVersion);
  write_u64(out, r.schema_version);
  out.push_back('}');
}

}  // namespace

void write_record_json(std::string& out, const CausalRecord& rec) {
  write_record(out, rec, nullptr);
}

void write_record_json(std::string& out, const CausalRecord& rec, std::string_view payload_json) {
  write_record(out, rec, &payload_json);
}

std::string record_to_json(const CausalRecord& rec) {
  std::string s;
  // The payload's size is not known yet; most are a few hundred bytes.
  s.reserve(estimated_json_size(rec, 384));
  write_record(s, rec, nullptr);
  return s;
}

std::string record_to_json(const CausalRecord& rec, std::string_view payload_json) {
  std::string s;
  s.reserve(estimated_json_size(rec, payload_json.size()));
  write_record(s, rec, &payload_json);
  return s;
}

JResult<CausalRecord> read_record(Reader& r) {
  CausalRecord rec;
  rec.schema_version = 1;
  VEXL_TRY(read_struct(r, kRecordShape, [&](size_t f) { return read_field(r, rec, static_cast<int>(f)); }));
  return rec;
}

JResult<CausalRecord> parse_record(std::string_view text) {
  Reader r(text);
  VEXL_ASSIGN_OR_RETURN(CausalRecord rec, read_record(r));
  VEXL_TRY(r.expect_end());
  return rec;
}

namespace {

// Bit i of each mask is set when byte i of the 64 is a quotation mark, a
// backslash, or one of { } [ ] , respectively.
struct ByteMasks {
  uint64_t quote = 0, backslash = 0, structural = 0;
};

ByteMasks classify64(const char* block) {
  ByteMasks m;
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i folded = _mm_or_si128(v, case_bit);
    const __m128i nest = _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                      _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    const auto bits = [](__m128i x) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(x)));
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << (16 * k);
    m.backslash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << (16 * k);
    m.structural |= bits(_mm_or_si128(nest, _mm_cmpeq_epi8(v, _mm_set1_epi8(',')))) << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = block[i];
    const uint64_t bit = uint64_t{1} << i;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',') m.structural |= bit;
  }
#endif
  return m;
}

bool is_json_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Where a scan stands between two bytes: inside a string or not, and the
// bytes before `skip_to` taken already (the byte after a backslash).
struct ScanState {
  bool in_string = false;
  size_t skip_to = 0;
};

// Hands each byte of { } [ ] , outside strings in [from, to) to
// `visit(at, c)`, in order, until it returns false. The text is classified
// 64 bytes at a time and only the bytes that matter are visited.
template <class Visit>
void scan_structural(std::string_view text, size_t from, size_t to, ScanState& s,
                     const Visit& visit) {
  for (size_t base = from; base < to; base += 64) {
    char tail[64];
    const char* block = text.data() + base;
    if (to - base < 64) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, to - base);
      block = tail;
    }
    const ByteMasks m = classify64(block);
    if (m.backslash == 0 && s.skip_to <= base) {
      // No escapes: the bytes inside strings are those after an odd number
      // of quotes (a prefix XOR of the quote mask), and only the structural
      // bytes outside them are visited.
      uint64_t inside = m.quote;
      for (int shift = 1; shift < 64; shift *= 2) inside ^= inside << shift;
      if (s.in_string) inside = ~inside;
      for (uint64_t bits = m.structural & ~inside; bits != 0; bits &= bits - 1) {
        const size_t at = base + static_cast<size_t>(__builtin_ctzll(bits));
        if (!visit(at, text[at])) return;
      }
      s.in_string = (inside >> 63) != 0;
      continue;
    }
    for (uint64_t bits = m.quote | m.backslash | m.structural; bits != 0; bits &= bits - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctzll(bits));
      if (at < s.skip_to) continue;
      const char c = text[at];
      if (s.in_string) {
        if (c == '\\') s.skip_to = at + 2;  // a backslash takes the byte after it along
        else if (c == '"') s.in_string = false;
        continue;
      }
      if (c == '"') {
        s.in_string = true;
      } else if (c != '\\' && !visit(at, c)) {
        return;
      }
    }
  }
}

// Just past the '[' that opens the array, or none.
std::optional<size_t> array_body(std::string_view text) {
  size_t p = 0;
  while (p < text.size() && is_json_ws(text[p])) ++p;
  if (p == text.size() || text[p] != '[') return std::nullopt;
  return p + 1;
}

// Nesting deeper than this is left to the in-order reader: the element is
// read one level higher here than inside the array.
constexpr int kSplitDepth = json::kMaxDepth - 2;

}  // namespace

std::optional<std::vector<std::string_view>> split_json_array(std::string_view text,
                                                              size_t* end) {
  const std::optional<size_t> body = array_body(text);
  if (!body) return std::nullopt;
  const size_t n = text.size();
  std::vector<std::string_view> out;
  size_t start = *body;  // of the element being scanned
  int depth = 0;
  enum class Step { Split, Done } step = Step::Split;  // the array never closed
  auto structural = [&](size_t at, char c) {
    if (c == '{' || c == '[') {
      if (++depth < kSplitDepth) return true;
      step = Step::Split;
      return false;
    }
    if ((c == '}' || c == ']') && depth > 0) {
      --depth;
      return true;
    }
    if (depth > 0) return true;  // a comma inside an element
    step = Step::Split;
    std::string_view element = text.substr(start, at - start);
    if (std::all_of(element.begin(), element.end(), is_json_ws)) return false;
    out.push_back(element);
    if (c == '}') return false;  // closes nothing the array opened
    if (c == ']') {
      size_t p = at + 1;
      if (end) {
        *end = p;
      } else {
        while (p < n && is_json_ws(text[p])) ++p;
        if (p != n) return false;
      }
      step = Step::Done;
      return false;
    }
    start = at + 1;
    return true;
  };
  ScanState state{false, *body};
  scan_structural(text, *body, n, state, structural);
  if (step != Step::Done) return std::nullopt;
  return out;
}

namespace {

// Where a scan may start inside the array's text: a quotation mark after
// '{' or ',' and before a byte that may not follow a closing one (anything
// but white space, ':', ',', '}' and ']'). In valid JSON such a mark opens
// a string, so a scan starts there outside strings; the scan of the part
// before checks that it ends outside one.
bool is_resume_point(std::string_view text, size_t at) {
  if (text[at] != '"' || at + 1 >= text.size()) return false;
  const char before = text[at - 1], after = text[at + 1];
  if (before != '{' && before != ',') return false;
  return !is_json_ws(after) && after != ':' && after != ',' && after != '}' && after != ']';
}

}  // namespace

std::optional<std::vector<std::string_view>> split_json_array_in_parts(std::string_view text,
                                                                       size_t part_bytes) {
  const std::optional<size_t> body = array_body(text);
  if (!body || part_bytes == 0) return split_json_array(text);
  const size_t n = text.size();
  // Each part starts at the first resume point past its nominal start;
  // a part without one is taken by the part before.
  const size_t nominal = (n - *body) / part_bytes + 1;
  std::vector<size_t> found(nominal, n);
  pool::parallel_for(size_t{1}, nominal, [&](size_t k) {
    const size_t from = *body + k * part_bytes;
    const size_t to = part_bytes < n - from ? from + part_bytes : n;
    for (size_t at = from; at < to; ++at) {
      if (is_resume_point(text, at)) {
        found[k] = at;
        return;
      }
    }
  });
  std::vector<size_t> starts{*body};
  for (size_t k = 1; k < nominal; ++k)
    if (found[k] != n) starts.push_back(found[k]);
  starts.push_back(n);
  const size_t parts = starts.size() - 1;

  // First pass: how each part changes the nesting (closers counted as if
  // they closed something), and whether it ends outside strings as its
  // successor assumed.
  struct Part {
    int change = 0, highest = 0;
    bool ends_outside = true;
    std::vector<size_t> commas;  // at the array's own level
    size_t closed = 0;           // where the array's ']' is, or 0
    bool refused = false;        // the in-order split decides
  };
  std::vector<Part> part(parts);
  pool::parallel_for(size_t{0}, parts, [&](size_t j) {
    Part& p = part[j];
    int depth = 0;
    ScanState state{false, starts[j]};
    scan_structural(text, starts[j], starts[j + 1], state, [&](size_t, char c) {
      if (c == '{' || c == '[') p.highest = std::max(p.highest, ++depth);
      else if (c == '}' || c == ']') --depth;
      return true;
    });
    p.change = depth;
    p.ends_outside = !state.in_string;
  });
  // Second pass, each part from its own depth: the commas and the ']' of
  // the array's level. Anything the in-order split would refuse, or that
  // the first pass cannot vouch for, hands the text to it.
  std::vector<int> depth_at(parts, 0);
  for (size_t j = 0; j < parts; ++j) {
    if (j + 1 < parts && !part[j].ends_outside) return split_json_array(text);
    if (depth_at[j] + part[j].highest >= kSplitDepth) return split_json_array(text);
    if (j + 1 < parts) depth_at[j + 1] = depth_at[j] + part[j].change;
  }
  pool::parallel_for(size_t{0}, parts, [&](size_t j) {
    Part& p = part[j];
    int depth = depth_at[j];
    ScanState state{false, starts[j]};
    scan_structural(text, starts[j], starts[j + 1], state, [&](size_t at, char c) {
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      } else if (depth == 0) {
        if (c == ',') {
          p.commas.push_back(at);
          return true;
        }
        if (c == ']') p.closed = at;
        else p.refused = true;
        return false;
      }
      return true;
    });
  });
  // The array closes in one part; every part after it holds white space
  // only, and no element is empty.
  std::vector<std::string_view> out;
  size_t start = *body;
  for (size_t j = 0; j < parts; ++j) {
    const Part& p = part[j];
    if (p.refused) return split_json_array(text);
    for (size_t at : p.commas) {
      out.push_back(text.substr(start, at - start));
      start = at + 1;
    }
    if (p.closed == 0) continue;
    out.push_back(text.substr(start, p.closed - start));
    const std::string_view after = text.substr(p.closed + 1);
    if (!std::all_of(after.begin(), after.end(), is_json_ws)) return split_json_array(text);
    for (std::string_view element : out)
      if (std::all_of(element.begin(), element.end(), is_json_ws)) return split_json_array(text);
    return out;
  }
  return split_json_array(text);  // the array never closed
}

namespace {

// Below this many bytes a list is read on the calling thread.
constexpr size_t kParallelListBytes = 1 << 20;
// The parts a whole table's text is scanned in for its elements; a text of
// a few parts is scanned in order.
constexpr size_t kSplitPartBytes = 1 << 20;

}  // namespace

JResult<std::vector<CausalRecord>> parse_record_list(std::string_view text) {
  // A large list (a whole table) is read element by element on the worker
  // pool. Any element that does not parse sends the whole text through the
  // sequential reader below, so errors and their positions stay its own.
  if (text.size() >= kParallelListBytes) {
    auto elements = text.size() >= 4 * kSplitPartBytes
                        ? split_json_array_in_parts(text, kSplitPartBytes)
                        : split_json_array(text);
    if (elements) {
      auto read = [](std::string_view element) -> std::optional<CausalRecord> {
        auto rec = parse_record(element);
        if (!rec.ok()) return std::nullopt;
        return std::move(rec).value();
      };
      if (auto out = read_elements_apart<CausalRecord>(*elements, 64, read)) return std::move(*out);
    }
  }
  Reader r(text);
  if (r.peek() != Reader::Kind::Array) {
    if (r.peek() == Reader::Kind::End)
      return unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
    return unexpected(r.invalid_type("a sequence"));
  }
  VEXL_TRY(r.begin_array());
  std::vector<CausalRecord> out;
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    VEXL_ASSIGN_OR_RETURN(CausalRecord rec, read_record(r));
    out.push_back(std::move(rec));
  }
  VEXL_TRY(r.expect_end());
  return out;
}

}  // namespace vexl
