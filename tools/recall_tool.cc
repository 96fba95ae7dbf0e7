// Test-only driver: lets the Python suite check recall's scores, query
// words and token overlap against a numpy float32 reference.
//
// stdin: one JSON object per line with "now_ms", "query", "similarity",
// "other" (a second text for token_overlap) and "record" ({"payload",
// "tags", "importance", "importance_hint" (number or null), "wall_ms"}).
// stdout: one JSON object per line:
//   {"words": [...], "tokens": [...], "vector": [5 bits], "vector_total": bits,
//    "lexical": [5 bits], "lexical_total": bits, "pinned": bits or null,
//    "overlap": bits}
// where bits are float32 bit patterns as unsigned integers. Exit status 2
// on malformed input.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "engine/recall.h"

using namespace vexl;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "vexl_recall_tool: " << why << "\n";
  std::exit(2);
}

const JsonValue& member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.is_object() ? v.get(key) : nullptr;
  if (!m) fail("missing member " + std::string(key));
  return *m;
}

JsonValue bits(float f) { return JsonValue(static_cast<uint64_t>(std::bit_cast<uint32_t>(f))); }

JsonValue strings(const std::vector<std::string>& v) {
  JsonValue::Array a;
  for (const std::string& s : v) a.push_back(JsonValue(s));
  return JsonValue(std::move(a));
}

JsonValue components(const ScoreBreakdown& b) {
  return JsonValue(JsonValue::Array{bits(b.similarity), bits(b.recency), bits(b.causal_proximity),
                                    bits(b.importance), bits(b.tag_overlap)});
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto in = json::parse(line);
    if (!in.ok()) fail("bad JSON line");
    const JsonValue& given = member(*in, "record");
    CausalRecord r = CausalRecord::make(TenantId::make("t"), MemoryScope::User,
                                        MemoryType::Session, member(given, "payload"));
    for (const JsonValue& t : member(given, "tags").as_array()) r.tags.push_back(t.as_string());
    r.importance = member(given, "importance").number_as_f64();
    const JsonValue& hint = member(given, "importance_hint");
    if (!hint.is_null()) r.importance_hint = hint.number_as_f64();
    r.timestamp = {member(given, "wall_ms").as_u64(), 0};

    const uint64_t now = member(*in, "now_ms").as_u64();
    const std::string& query = member(*in, "query").as_string();
    const auto similarity = static_cast<float>(member(*in, "similarity").number_as_f64());
    const std::vector<std::string> words = query_words(query);
    const ScoreBreakdown v = score_record(r, now, words, similarity);
    const ScoreBreakdown l = score_lexical(r, now, words);
    const std::optional<float> pinned = pinned_score(r, true);

    JsonObject out;
    out.set("words", strings(words));
    out.set("tokens", strings(tokens(query)));
    out.set("vector", components(v));
    out.set("vector_total", bits(v.total()));
    out.set("lexical", components(l));
    out.set("lexical_total", bits(l.total()));
    out.set("pinned", pinned ? bits(*pinned) : JsonValue());
    out.set("overlap", bits(token_overlap(query, member(*in, "other").as_string())));
    std::cout << json::to_string(JsonValue(std::move(out))) << "\n";
  }
  return 0;
}
