#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/config.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/record_check.h"
#include "core/tenant_id.h"
#include "core/text.h"

namespace vexl {
namespace {

// Restores one environment variable when the test ends, so that tests that
// set it do not leak into each other.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = std::string(v);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const std::string& value) { ASSERT_EQ(::setenv(name_, value.c_str(), 1), 0); }
  void unset() { ASSERT_EQ(::unsetenv(name_), 0); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

constexpr const char* kHmacVar = "VEXL_WAL_HMAC_KEY";
constexpr const char* kScanCapVar = "VEXL_RECALL_COMPLETION_SCAN_CAP";

// ---------------------------------------------------------------- defaults

struct DefaultCase {
  const char* field;
  std::function<uint64_t(const VexlConfig&)> get;
  uint64_t expected;
};

TEST(VexlConfigDefaults, IntegerFields) {
  const std::vector<DefaultCase> cases = {
      {"embedding_cache_capacity", [](auto& c) { return c.embedding_cache_capacity; }, 10'000},
      {"max_embed_chars", [](auto& c) { return c.max_embed_chars; }, 2'000},
      {"max_payload_bytes", [](auto& c) { return c.max_payload_bytes; }, 10'485'760},
      {"max_tags", [](auto& c) { return c.max_tags; }, 100},
      {"max_tag_length", [](auto& c) { return c.max_tag_length; }, 256},
      {"max_embedding_dim", [](auto& c) { return c.max_embedding_dim; }, 4'096},
      {"max_causal_parents", [](auto& c) { return c.max_causal_parents; }, 64},
      {"memtable_capacity_bytes", [](auto& c) { return c.memtable_capacity_bytes; }, 67'108'864},
      {"total_memory_budget_bytes", [](auto& c) { return c.total_memory_budget_bytes; },
       1'073'741'824},
      {"recall_completion_scan_cap", [](auto& c) { return c.recall_completion_scan_cap; }, 50'000},
      {"wal_rotation_bytes", [](auto& c) { return c.wal_rotation_bytes; }, 134'217'728},
      {"memory_pressure_threshold", [](auto& c) { return c.memory_pressure_threshold(); },
       805'306'368},
  };
  const VexlConfig plain;
  const VexlConfig built = VexlConfig::for_store("/tmp/store", true);
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.get(plain), c.expected);
    EXPECT_EQ(c.get(built), c.expected);
  }
}

TEST(VexlConfigDefaults, OtherFields) {
  const VexlConfig c;
  EXPECT_EQ(c.data_dir, "");
  EXPECT_EQ(c.embed_text_fields,
            (std::vector<std::string>{"text", "summary", "content", "message"}));
  EXPECT_FALSE(c.auto_embed);
  EXPECT_EQ(c.gc_half_life_hours, 24.0);
  EXPECT_EQ(c.gc_collect_threshold, 0.2);
  EXPECT_EQ(c.memory_pressure_ratio, 0.75);
  EXPECT_FALSE(c.wal_hmac_key.has_value());
}

TEST(VexlConfigDefaults, PressureThresholdIsRatioTimesBudgetTruncated) {
  struct Case {
    double ratio;
    uint64_t budget;
    uint64_t expected;
  };
  const Case cases[] = {
      {0.75, 1'073'741'824, 805'306'368},
      {0.75, 0, 0},          // no budget
      {0.5, 3, 1},           // 1.5 truncated
      {0.29, 100, 28},       // 28.999999999999996 in double precision
      {1.0, 1'000, 1'000},
      {0.0, 1'000, 0},
      {0.999, 1'000, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ratio) + " x " + std::to_string(c.budget));
    VexlConfig cfg;
    cfg.memory_pressure_ratio = c.ratio;
    cfg.total_memory_budget_bytes = c.budget;
    EXPECT_EQ(cfg.memory_pressure_threshold(), c.expected);
  }
}

// ---------------------------------------------------------------- for_store

TEST(VexlConfigForStore, TakesItsInputsAndKeepsEveryOtherDefault) {
  ScopedEnv env(kHmacVar);
  env.unset();
  VexlConfig c = VexlConfig::for_store("/data/my store", false);
  EXPECT_EQ(c.data_dir, "/data/my store");
  EXPECT_FALSE(c.auto_embed);
  EXPECT_FALSE(c.wal_hmac_key.has_value());
  VexlConfig expected;
  expected.data_dir = "/data/my store";
  EXPECT_EQ(c.embed_text_fields, expected.embed_text_fields);
  EXPECT_EQ(c.max_payload_bytes, expected.max_payload_bytes);
  EXPECT_TRUE(VexlConfig::for_store("d", true).auto_embed);
}

TEST(VexlConfigForStore, ReadsTheLogKeyUnchanged) {
  struct Case {
    std::optional<std::string> env;  // nullopt: unset
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"00ff", "00ff"},
      {"", ""},  // empty stays present, so open can refuse it
      {" 0a0B ", " 0a0B "},
      {"xyz", "xyz"},
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF\xFE", std::nullopt},  // not valid Unicode
  };
  ScopedEnv env(kHmacVar);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? "\"" + *c.env + "\"" : std::string("unset"));
    if (c.env)
      env.set(*c.env);
    else
      env.unset();
    VexlConfig cfg = VexlConfig::for_store("d", false);
    EXPECT_EQ(cfg.wal_hmac_key, c.key);
  }
}

TEST(VexlConfigForStore, KeyIsReadOnceAtConstruction) {
  ScopedEnv env(kHmacVar);
  env.set("aa");
  VexlConfig cfg = VexlConfig::for_store("d", false);
  env.set("bb");
  EXPECT_EQ(cfg.wal_hmac_key, std::optional<std::string>("aa"));
  env.unset();
  EXPECT_EQ(cfg.wal_hmac_key, std::optional<std::string>("aa"));
}

// --------------------------------------------------------------- embed_text

JsonValue parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message;
  return v.ok() ? std::move(v).value() : JsonValue();
}

TEST(VexlConfigEmbedText, PicksTheFirstUsableKeyInListOrder) {
  struct Case {
    const char* name;
    std::string payload;
    bool auto_embed;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"blank text falls to summary", R"({"text":"   ","summary":"abc"})", true, "abc"},
      {"number text skipped", R"({"text":5,"summary":"abc"})", true, "abc"},
      {"trimmed", R"({"text":"  hi there \n"})", true, "hi there"},
      {"unicode white space trimmed", "{\"text\":\"\u3000abc\u00a0\\t\"}", true, "abc"},
      {"list order beats payload order", R"({"summary":"s","text":"t"})", true, "t"},
      {"content before message", R"({"message":"m","content":"c"})", true, "c"},
      {"message last", R"({"message":"m","other":"o"})", true, "m"},
      {"non-strings and blanks skipped",
       R"({"text":null,"summary":true,"content":["x"],"message":{"a":"b"}})", true,
       std::nullopt},
      {"all blank", R"({"text":"","summary":" ","content":"\n","message":"\t"})", true,
       std::nullopt},
      {"no listed key", R"({"other":"x","Text":"y"})", true, std::nullopt},
      {"empty object", "{}", true, std::nullopt},
      {"array payload", R"(["text","abc"])", true, std::nullopt},
      {"string payload", R"("text")", true, std::nullopt},
      {"null payload", "null", true, std::nullopt},
      {"auto_embed off", R"({"text":"abc"})", false, std::nullopt},
      {"inner white space kept", R"({"text":" a  b "})", true, "a  b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VexlConfig cfg;
    cfg.auto_embed = c.auto_embed;
    EXPECT_EQ(cfg.embed_text(parsed(c.payload)), c.expected);
  }
}

TEST(VexlConfigEmbedText, CutsToMaxCharactersNeverInsideOne) {
  const std::string e_acute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x98\x80";
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    uint64_t max_chars;
    std::string expected;
  };
  const Case cases[] = {
      {"2001 two-byte chars", repeat(e_acute, 2'001), 2'000, repeat(e_acute, 2'000)},
      {"exactly at the limit", std::string(2'000, 'a'), 2'000, std::string(2'000, 'a')},
      {"one over", std::string(2'001, 'a'), 2'000, std::string(2'000, 'a')},
      {"trimmed before the cut", "   " + std::string(2'001, 'b'), 2'000,
       std::string(2'000, 'b')},
      {"mixed widths", "h" + e_acute + "llo", 3, "h" + e_acute + "l"},
      {"four-byte char", emoji + emoji + "x", 1, emoji},
      {"zero chars", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VexlConfig cfg;
    cfg.auto_embed = true;
    cfg.max_embed_chars = c.max_chars;
    JsonObject payload;
    payload.set("text", JsonValue(c.text));
    auto got = cfg.embed_text(JsonValue(payload));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_TRUE(is_valid_utf8(*got));
  }
  VexlConfig cfg;
  cfg.auto_embed = true;
  JsonObject payload;
  payload.set("text", JsonValue(repeat(e_acute, 2'001)));
  EXPECT_EQ(cfg.embed_text(JsonValue(payload))->size(), 4'000u);
}

// ----------------------------------------------------------- scan cap parse

struct ScanCapCase {
  std::string text;
  std::optional<uint64_t> value;
};

const std::vector<ScanCapCase>& scan_cap_cases() {
  static const std::vector<ScanCapCase> cases = {
      {"+7", 7},
      {"0", 0},
      {"7", 7},
      {"+0", 0},
      {"007", 7},
      {"123456", 123'456},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"\t7", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"++7", std::nullopt},
      {"+-7", std::nullopt},
      {"7a", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"1e3", std::nullopt},
      {"7.0", std::nullopt},
      {"\xD9\xA7", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
  };
  return cases;
}

TEST(ScanCap, ParseTable) {
  for (const ScanCapCase& c : scan_cap_cases()) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(parse_scan_cap(c.text), c.value);
  }
}

TEST(ScanCap, RecallCapReadsTheVariableAtEveryCall) {
  ScopedEnv env(kScanCapVar);
  VexlConfig cfg;
  for (const ScanCapCase& c : scan_cap_cases()) {
    SCOPED_TRACE("\"" + c.text + "\"");
    env.set(c.text);
    EXPECT_EQ(cfg.recall_scan_cap(), c.value.value_or(50'000));
  }
  env.unset();
  EXPECT_EQ(cfg.recall_scan_cap(), 50'000u);

  // The fallback is the record's own value, not a constant.
  VexlConfig custom;
  custom.recall_completion_scan_cap = 123;
  env.set("-1");
  EXPECT_EQ(custom.recall_scan_cap(), 123u);
  env.set("9");
  EXPECT_EQ(custom.recall_scan_cap(), 9u);
  env.set("\xFF");
  EXPECT_EQ(custom.recall_scan_cap(), 123u);
}

// ------------------------------------------------------------- write limits

CausalRecord empty_record() {
  return CausalRecord::make(TenantId::make("t"), MemoryScope::User, MemoryType::LongTerm,
                            JsonValue::object());
}

struct LimitCase {
  std::string name;
  std::function<void(CausalRecord&)> shape;
  size_t payload_bytes;
  std::optional<std::string> message;  // nullopt: accepted
};

std::vector<std::string> tags(size_t n, const std::string& tag = "t") {
  return std::vector<std::string>(n, tag);
}

TEST(WriteLimits, InclusiveLimitsAndExactMessagesInCheckOrder) {
  const std::string e_acute = "\xC3\xA9";
  std::string e128, e129;
  for (int i = 0; i < 128; ++i) e128 += e_acute;
  e129 = e128 + e_acute;
  const std::string a257(257, 'a');
  const std::string quote_tag = "\"" + std::string(256, 'q');

  const std::vector<LimitCase> cases = {
      {"empty record", [](auto&) {}, 2, std::nullopt},
      {"payload at limit", [](auto&) {}, 10'485'760, std::nullopt},
      {"payload one over", [](auto&) {}, 10'485'761,
       "payload size 10485761 bytes exceeds limit of 10485760 bytes"},
      {"100 tags", [](auto& r) { r.tags = tags(100); }, 2, std::nullopt},
      {"101 tags", [](auto& r) { r.tags = tags(101); }, 2, "tag count 101 exceeds limit of 100"},
      {"tag of 256 bytes", [](auto& r) { r.tags = {std::string(256, 'x')}; }, 2, std::nullopt},
      {"tag of 128 two-byte chars", [&](auto& r) { r.tags = {e128}; }, 2, std::nullopt},
      {"tag of 257 bytes", [&](auto& r) { r.tags = {"ok", a257}; }, 2,
       "tag length 257 exceeds limit of 256 chars: \"" + std::string(50, 'a') + "\""},
      {"tag of 129 two-byte chars", [&](auto& r) { r.tags = {e129}; }, 2,
       "tag length 258 exceeds limit of 256 chars: \"" + e128.substr(0, 50) + "\""},
      {"tag quoted with escapes", [&](auto& r) { r.tags = {quote_tag}; }, 2,
       "tag length 257 exceeds limit of 256 chars: \"\\\"" + std::string(49, 'q') + "\""},
      {"4096 components", [](auto& r) { r.embedding = std::vector<float>(4'096, 0.5f); }, 2,
       std::nullopt},
      {"4097 components", [](auto& r) { r.embedding = std::vector<float>(4'097, 0.5f); }, 2,
       "embedding dimension 4097 exceeds limit of 4096"},
      {"64 parents", [](auto& r) { r.caused_by = std::vector<EventId>(64); }, 2, std::nullopt},
      {"65 parents", [](auto& r) { r.caused_by = std::vector<EventId>(65); }, 2,
       "causal parent count 65 exceeds limit of 64"},
      {"everything at its limit",
       [](auto& r) {
         r.tags = tags(100, std::string(256, 'z'));
         r.embedding = std::vector<float>(4'096, 0.0f);
         r.caused_by = std::vector<EventId>(64);
       },
       10'485'760, std::nullopt},
      {"payload checked before tag count", [](auto& r) { r.tags = tags(101); }, 10'485'761,
       "payload size 10485761 bytes exceeds limit of 10485760 bytes"},
      {"tag count checked before tag length",
       [&](auto& r) { r.tags = tags(101, a257); }, 2, "tag count 101 exceeds limit of 100"},
      {"first long tag in list order",
       [&](auto& r) { r.tags = {"short", std::string(300, 'b'), a257}; }, 2,
       "tag length 300 exceeds limit of 256 chars: \"" + std::string(50, 'b') + "\""},
      {"tag length checked before embedding",
       [&](auto& r) {
         r.tags = {a257};
         r.embedding = std::vector<float>(5'000, 0.0f);
       },
       2, "tag length 257 exceeds limit of 256 chars: \"" + std::string(50, 'a') + "\""},
      {"embedding checked before parents",
       [](auto& r) {
         r.embedding = std::vector<float>(4'097, 0.0f);
         r.caused_by = std::vector<EventId>(65);
       },
       2, "embedding dimension 4097 exceeds limit of 4096"},
  };
  const VexlConfig cfg;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    CausalRecord rec = empty_record();
    c.shape(rec);
    auto got = check_write_limits(rec, c.payload_bytes, cfg);
    if (!c.message) {
      EXPECT_TRUE(got.ok()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), VexlError::Code::InputValidation);
    const auto* iv = got.error().get_if<VexlError::InputValidation>();
    ASSERT_NE(iv, nullptr);
    EXPECT_EQ(iv->message, *c.message);
    EXPECT_EQ(got.error().message(), "Input validation failed: " + *c.message);
  }
}

TEST(WriteLimits, TagCutInsideACharacterStillRefusedWithReadableText) {
  // 'a' then two-byte characters: byte 50 falls inside a character.
  std::string tag = "a";
  while (tag.size() < 257) tag += "\xC3\xA9";
  const VexlConfig cfg;
  CausalRecord rec = empty_record();
  rec.tags = {tag};
  auto got = check_write_limits(rec, 2, cfg);
  ASSERT_FALSE(got.ok());
  ASSERT_EQ(got.error().code(), VexlError::Code::InputValidation);
  const std::string& msg = got.error().get_if<VexlError::InputValidation>()->message;
  const std::string head = "tag length " + std::to_string(tag.size()) +
                           " exceeds limit of 256 chars: \"a\xC3\xA9";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  EXPECT_TRUE(is_valid_utf8(msg));
  EXPECT_EQ(msg.back(), '"');
  // At most 50 bytes of the tag between the quotes.
  EXPECT_LE(msg.size() - (head.size() - 3) - 1, 50u);
}

TEST(WriteLimits, FollowTheConfiguredValues) {
  VexlConfig cfg;
  cfg.max_payload_bytes = 10;
  cfg.max_tags = 0;
  cfg.max_tag_length = 3;
  cfg.max_embedding_dim = 1;
  cfg.max_causal_parents = 0;
  CausalRecord rec = empty_record();
  EXPECT_TRUE(check_write_limits(rec, 10, cfg).ok());
  EXPECT_EQ(check_write_limits(rec, 11, cfg).error().message(),
            "Input validation failed: payload size 11 bytes exceeds limit of 10 bytes");
  rec.tags = {"abcd"};
  EXPECT_EQ(check_write_limits(rec, 10, cfg).error().message(),
            "Input validation failed: tag count 1 exceeds limit of 0");
  cfg.max_tags = 1;
  EXPECT_EQ(check_write_limits(rec, 10, cfg).error().message(),
            "Input validation failed: tag length 4 exceeds limit of 3 chars: \"abcd\"");
  rec.tags = {"abc"};
  rec.embedding = std::vector<float>{1.0f, 2.0f};
  EXPECT_EQ(check_write_limits(rec, 10, cfg).error().message(),
            "Input validation failed: embedding dimension 2 exceeds limit of 1");
  rec.embedding = std::vector<float>{};
  rec.caused_by = {EventId{}};
  EXPECT_EQ(check_write_limits(rec, 10, cfg).error().message(),
            "Input validation failed: causal parent count 1 exceeds limit of 0");
  rec.caused_by.clear();
  EXPECT_TRUE(check_write_limits(rec, 10, cfg).ok());
}

}  // namespace
}  // namespace vexl
