/*
 * Checks the core value types (event ids, hybrid timestamps, tenant ids and their aliases, small
 * enums) and their JSON forms by comparing results with fixed tables of input and expected output.
 * Most tests loop over a local case table and name the current row with SCOPED_TRACE, so a failure
 * shows which input caused it. The JSON tests build a json::Reader over the row's text and pass it
 * to a typed read function, then look at either the value or the error's kind, message and
 * position. One timestamp table serves two tests, one reading from text and one from an already
 * parsed value, so both routes must agree. Error wording is compared as well, so rewording a
 * message in the library means changing it here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/event_id.h"
#include "core/hybrid_timestamp.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "core/tenant_id.h"
#include "core/typed_json.h"

namespace vexl {
namespace {

using json::ErrorKind;

// The bytes stand in the order of the hex pairs in kSampleText. Byte 6 is 0x7d, whose high nibble
// is version 7, and byte 8 is 0x8f, whose top two bits are the variant 10.
constexpr EventId::Bytes kSampleBytes = {0x01, 0x91, 0xd7, 0xa2, 0x3b, 0x4c, 0x7d, 0x5e,
                                         0x8f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6};
// Must spell kSampleBytes in lower case with hyphens, because the tests compare it directly with
// the output of to_string().
constexpr const char* kSampleText = "0191d7a2-3b4c-7d5e-8f60-718293a4b5c6";

// ---------------------------------------------------------------- EventId

TEST(EventIdParse, EveryAcceptedShapeInEitherCaseGivesTheSameBytes) {
  // Four shapes are accepted: hyphenated, 32 bare digits, hyphenated in braces, and hyphenated
  // after urn:uuid:. The hex digits may be in either case, even mixed within one id.
  const char* cases[] = {
      "0191d7a2-3b4c-7d5e-8f60-718293a4b5c6",
      "0191D7A2-3B4C-7D5E-8F60-718293A4B5C6",
      "0191d7A2-3b4C-7D5e-8f60-718293a4B5c6",
      "0191d7a23b4c7d5e8f60718293a4b5c6",
      "0191D7A23B4C7D5E8F60718293A4B5C6",
      "{0191d7a2-3b4c-7d5e-8f60-718293a4b5c6}",
      "{0191D7A2-3B4C-7D5E-8F60-718293A4B5C6}",
      "urn:uuid:0191d7a2-3b4c-7d5e-8f60-718293a4b5c6",
      "urn:uuid:0191D7A2-3B4C-7D5E-8F60-718293A4B5C6",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::string why;
    auto id = EventId::parse(text, &why);
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(id.has_value()) << why;
    EXPECT_EQ(id->bytes(), kSampleBytes);
    // Whatever shape and case came in, the text going out is the one lower-case hyphenated form.
    EXPECT_EQ(id->to_string(), kSampleText);
  }
}

TEST(EventIdParse, RefusesEverythingOutsideTheFourShapes) {
  const std::string good = kSampleText;
  // The three swaps keep the length at 36 and the number of hyphens at four, so only a check of
  // the hyphen positions can refuse them. Here "0191d7a2-3b4c" becomes "0191d7a23-b4c".
  std::string hyphen_right = good;  // hyphen at 9 instead of 8
  std::swap(hyphen_right[8], hyphen_right[9]);
  std::string hyphen_left = good;  // hyphen at 7 instead of 8
  std::swap(hyphen_left[7], hyphen_left[8]);
  std::string last_hyphen_moved = good;  // hyphen at 24 instead of 23
  std::swap(last_hyphen_moved[23], last_hyphen_moved[24]);
  std::string non_hex = good;
  non_hex[0] = 'g';
  // Has the right length of 32, with the bad digit in last place, so a parser that stops early or
  // checks only the length would let it through.
  std::string plain_non_hex = "0191d7a23b4c7d5e8f60718293a4b5cz";

  // Each row is a near miss. The urn:uuid: prefix must be lower case, and the prefix and the
  // braces go only with the hyphenated form, not with 32 bare digits. Surrounding white space is
  // not trimmed. Lengths one short and one over are tried for both the 36 and the 32 character
  // forms. The leading "+" would be taken as a sign by a general number parser, but here it is
  // simply not a hex digit.
  const std::vector<std::string> cases = {
      "",
      " " + good,
      good + " ",
      "\t" + good,
      " 0191d7a23b4c7d5e8f60718293a4b5c6",
      "URN:UUID:" + good,
      "Urn:Uuid:" + good,
      "urn:uuid:0191d7a23b4c7d5e8f60718293a4b5c6",
      "uuid:" + good,
      "{" + good,
      good + "}",
      "[" + good + "]",
      "(" + good + ")",
      "{0191d7a23b4c7d5e8f60718293a4b5c6}",
      hyphen_right,
      hyphen_left,
      last_hyphen_moved,
      non_hex,
      plain_non_hex,
      good.substr(0, 35),
      good + "0",
      "0191d7a23b4c7d5e8f60718293a4b5c",
      "0191d7a23b4c7d5e8f60718293a4b5c60",
      "0191d7a2-3b4c-7d5e-8f60718293a4b5c6",
      "0191d7a2_3b4c_7d5e_8f60_718293a4b5c6",
      "+191d7a2-3b4c-7d5e-8f60-718293a4b5c6",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    // Declared inside the loop so that it starts empty for each row; otherwise text left by an
    // earlier refusal would satisfy the check below.
    std::string why;
    EXPECT_FALSE(EventId::parse(text, &why).has_value());
    EXPECT_FALSE(why.empty()) << "a refused id must come with a description of the fault";
  }
}

TEST(EventIdParse, NilIdIsAnOrdinaryId) {
  // The nil id gets no special refusal, so a successful parse can return an id equal to a
  // default-constructed one. Callers have to tell failure from nil by the optional, not by the
  // value.
  auto id = EventId::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->bytes(), EventId::Bytes{});
  EXPECT_EQ(*id, EventId{});
  EXPECT_EQ(id->to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(id->debug_string(), "EventId(00000000-0000-0000-0000-000000000000)");
}

TEST(EventIdText, AlwaysLowerCaseHyphenatedWithHyphensAtFixedPlaces) {
  struct Case {
    EventId::Bytes bytes;
    const char* text;
  };
  // The rows show that both nibbles of a byte are written, high one first, and that leading zeros
  // stay: a last byte of 1 gives "01", not "1".
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67,
        0x89},
       "abcdef01-2345-6789-abcd-ef0123456789"},
      {kSampleBytes, kSampleText},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "00000000-0000-0000-0000-000000000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EventId id(c.bytes);
    std::string s = id.to_string();
    EXPECT_EQ(s, c.text);
    // Starts with content in the string to show that append_to adds at the end and does not clear
    // what is there.
    std::string appended = "x";
    id.append_to(appended);
    EXPECT_EQ(appended, std::string("x") + c.text);
    EXPECT_EQ(id.debug_string(), std::string("EventId(") + c.text + ")");
  }
}

TEST(EventIdText, DebugFormOfOptionalId) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  // The debug form of the id is nested inside Some(...), so the two closing brackets belong to
  // different wrappers.
  EXPECT_EQ(debug_optional(EventId(kSampleBytes)),
            std::string("Some(EventId(") + kSampleText + "))");
}

TEST(EventIdOrder, ComparesRawBytesLexicographically) {
  // The first differing byte decides. lo ends in 0xFF and hi in 0x00, yet lo is smaller because
  // 0x01 comes before 0x02 at byte 0; a comparison starting from the last byte would order them
  // the other way.
  EventId::Bytes lo{}, hi{};
  lo[0] = 0x01;
  lo[15] = 0xFF;
  hi[0] = 0x02;
  EXPECT_LT(EventId(lo), EventId(hi));
  EventId::Bytes a{}, b{};
  a[15] = 1;
  b[15] = 2;
  EXPECT_LT(EventId(a), EventId(b));
  EXPECT_NE(EventId(a), EventId(b));
  EXPECT_EQ(EventId(a), EventId(a));
  // Equal ids must hash equally no matter how they were made, here once from bytes and once from
  // text, or lookups in hashed containers would miss.
  EXPECT_EQ(std::hash<EventId>{}(EventId(kSampleBytes)),
            std::hash<EventId>{}(*EventId::parse(kSampleText)));
}

TEST(EventIdOrder, AgreesWithByteComparisonOnEveryPairOfAMixedTable) {
  // Ids that differ in one byte at every position, in both words, and at the
  // extreme values, so a word compare in the wrong byte order shows.
  std::vector<EventId::Bytes> table;
  // Gives 16 positions times 5 values, so 80 ids and 6400 ordered pairs. The filler 0x40 is not
  // among the tried values, so no two entries are alike and an entry equals only itself. 0x7F and
  // 0x80 are there because a signed byte comparison would swap them.
  for (int pos = 0; pos < 16; ++pos)
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
      EventId::Bytes b{};
      b.fill(0x40);
      b[pos] = v;
      table.push_back(b);
    }
  for (const auto& a : table)
    for (const auto& b : table) {
      // memcmp compares as unsigned bytes and promises only the sign of its result, so the checks
      // below use only whether it is below or equal to zero.
      const int bytes = std::memcmp(a.data(), b.data(), 16);
      const auto got = EventId(a) <=> EventId(b);
      EXPECT_EQ(got < 0, bytes < 0);
      EXPECT_EQ(got == 0, bytes == 0);
      EXPECT_EQ(EventId(a) == EventId(b), bytes == 0);
    }
}

TEST(EventIdGenerate, TenThousandIdsIncreaseStrictlyAndCarryVersionAndVariant) {
  // Taken before the first id and again after the last, so that the two readings bracket the time
  // stored in each id.
  const uint64_t before = HybridTimestamp::now().wall_ms;
  std::vector<EventId> ids;
  ids.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) ids.push_back(EventId::generate());
  const uint64_t after = HybridTimestamp::now().wall_ms;

  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& b = ids[i].bytes();
    // The version sits in the high nibble of byte 6 and the variant in the top two bits of byte 8.
    // The ASSERT forms end the test at the first bad id instead of reporting thousands.
    ASSERT_EQ(b[6] >> 4, 0x7) << "id " << i << " " << ids[i].to_string();
    ASSERT_EQ(b[8] >> 6, 0b10) << "id " << i << " " << ids[i].to_string();
    uint64_t ms = 0;
    // The first six bytes hold the milliseconds with the highest byte first. For the sample id, 01
    // 91 d7 a2 3b 4c would build up to 0x0191D7A23B4C.
    for (int k = 0; k < 6; ++k) ms = (ms << 8) | b[k];
    // A counter overflow could move the millisecond ahead, but not within
    // ten thousand ids, so the embedded time lies within the loop's span.
    ASSERT_GE(ms, before) << "id " << i;
    // Both bounds are inclusive, since ids made within the same millisecond as a clock reading
    // carry an equal value.
    ASSERT_LE(ms, after) << "id " << i;
    if (i > 0) {
      // Many ids can share a millisecond, so strict order cannot come from the time alone; the
      // bits after it have to grow too.
      ASSERT_LT(ids[i - 1], ids[i]) << "ids " << i - 1 << " and " << i << ": "
                                    << ids[i - 1].to_string() << " " << ids[i].to_string();
      // Repeats the order check on the raw bytes, so it holds for anything that sorts ids as plain
      // bytes and does not rest on EventId's own operator.
      ASSERT_LT(std::memcmp(ids[i - 1].bytes().data(), b.data(), 16), 0);
    }
  }
}

TEST(EventIdGenerate, GeneratedIdTextParsesBackToTheSameBytes) {
  for (int i = 0; i < 100; ++i) {
    EventId id = EventId::generate();
    auto back = EventId::parse(id.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->bytes(), id.bytes());
  }
}

// ------------------------------------------------------- EventId in JSON

TEST(EventIdJson, WrittenAsStringAndReadBack) {
  std::string out;
  json::write_event_id(out, EventId(kSampleBytes));
  EXPECT_EQ(out, std::string("\"") + kSampleText + "\"");

  // The kind and message_prefix fields matter only when ok is false; good rows leave them blank.
  struct Case {
    std::string text;
    bool ok;
    ErrorKind kind;
    std::string message_prefix;
  };
  // The reader takes the same id shapes as EventId::parse. A string that is no id gives a Custom
  // error, while a JSON value that is no string gives InvalidType. White space before the JSON
  // string is skipped, but a space inside the quotes is part of the id text and makes it fail.
  const Case cases[] = {
      {out, true, {}, ""},
      {"  \"0191D7A2-3B4C-7D5E-8F60-718293A4B5C6\"", true, {}, ""},
      {"\"{0191d7a2-3b4c-7d5e-8f60-718293a4b5c6}\"", true, {}, ""},
      // Escapes are decoded before the text is parsed as an id.
      {"\"\\u0030191d7a2-3b4c-7d5e-8f60-718293a4b5c6\"", true, {}, ""},
      {"\"0191d7a2-3b4c-7d5e-8f60-718293a4b5c\"", false, ErrorKind::Custom,
       "UUID parsing failed: "},
      {"\" 0191d7a2-3b4c-7d5e-8f60-718293a4b5c6\"", false, ErrorKind::Custom,
       "UUID parsing failed: "},
      {"17", false, ErrorKind::InvalidType, ""},
      {"null", false, ErrorKind::InvalidType, ""},
      {"[\"0191d7a2-3b4c-7d5e-8f60-718293a4b5c6\"]", false, ErrorKind::InvalidType, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    auto id = json::read_event_id(r);
    if (c.ok) {
      ASSERT_TRUE(id.ok()) << id.error().message;
      EXPECT_EQ(id->bytes(), kSampleBytes);
      continue;
    }
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().kind, c.kind) << id.error().message;
    // Calling rfind with position 0 looks for a match only at the start, so this tests for a
    // prefix. The blank prefix of the InvalidType rows matches everything, and those rows get
    // their own text check below.
    EXPECT_EQ(id.error().message.rfind(c.message_prefix, 0), 0u) << id.error().message;
    if (c.kind == ErrorKind::InvalidType) {
      EXPECT_NE(id.error().message.find("a formatted UUID string"), std::string::npos)
          << id.error().message;
    }
    // Positions count from 1 for errors found in text. Zero is what timestamp_from_value reports
    // when there is no text to point at.
    EXPECT_EQ(id.error().line, 1u) << "text errors carry a position";
    EXPECT_GT(id.error().column, 0u);
  }
}

// ------------------------------------------------------- HybridTimestamp

TEST(HybridTimestampPacked, PacksWallAboveLogical) {
  struct Case {
    HybridTimestamp ts;
    uint64_t packed;
  };
  // The packed form is wall_ms shifted left by 16 bits with logical in the low 16. {5, 7} gives 5
  // * 65536 + 7 = 327687, and the largest logical, 65535, sits just below the packed form of {1,
  // 0}.
  const Case cases[] = {
      {{0, 0}, 0},
      {{1, 0}, 65'536},
      {{0, 65'535}, 65'535},
      {{5, 7}, (uint64_t{5} << 16) | 7},
      {{1'700'000'000'123, 42}, (uint64_t{1'700'000'000'123} << 16) | 42},
      {HybridTimestamp::not_committed(), 18'446'744'073'709'551'615ull},
      {{(uint64_t{1} << 48) - 1, 0}, 0xFFFFFFFFFFFF0000ull},
      // The top 16 bits of wall_ms fall off unmasked.
      {{uint64_t{1} << 48, 3}, 3},
      {{(uint64_t{1} << 48) + 2, 0}, uint64_t{2} << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ts.wall_ms) + "/" + std::to_string(c.ts.logical));
    EXPECT_EQ(c.ts.packed(), c.packed);
  }
}

TEST(HybridTimestampPacked, FromPackedRoundTripsBelowTwoToTheFortyEight) {
  // All wall values here fit in 48 bits, which is the condition for packing without loss; the
  // marker is the largest pair that does.
  const HybridTimestamp round_trips[] = {
      {0, 0}, {1, 0}, {0, 65'535}, {5, 7}, {1'700'000'000'123, 9}, {(uint64_t{1} << 48) - 1, 1},
      HybridTimestamp::not_committed(),
  };
  for (const HybridTimestamp& ts : round_trips) {
    SCOPED_TRACE(std::to_string(ts.wall_ms) + "/" + std::to_string(ts.logical));
    EXPECT_EQ(HybridTimestamp::from_packed(ts.packed()), ts);
  }
  EXPECT_EQ(HybridTimestamp::from_packed(65'536), (HybridTimestamp{1, 0}));
  EXPECT_EQ(HybridTimestamp::from_packed(UINT64_MAX), HybridTimestamp::not_committed());
  EXPECT_TRUE(HybridTimestamp::from_packed(UINT64_MAX).is_not_committed());

  // Bit 48 of the wall time moves to bit 64 and is lost, so packing 2^48 with logical 3 leaves
  // just 3, which unpacks to {0, 3}. No error is raised, so the caller must keep wall times below
  // 2^48 before packing.
  const HybridTimestamp too_wide{uint64_t{1} << 48, 3};
  EXPECT_NE(HybridTimestamp::from_packed(too_wide.packed()), too_wide);
  EXPECT_EQ(HybridTimestamp::from_packed(too_wide.packed()), (HybridTimestamp{0, 3}));
}

TEST(HybridTimestampMarker, NotCommittedIsTheAllOnesPair) {
  const HybridTimestamp m = HybridTimestamp::not_committed();
  EXPECT_EQ(m.wall_ms, 281'474'976'710'655ull);
  EXPECT_EQ(m.logical, 65'535);
  EXPECT_TRUE(m.is_not_committed());

  // The first two rows differ from the marker by one in a single half. The last row packs to the
  // same all-ones number as the marker, yet it does not count as the marker, so the test for it
  // has to compare the two fields and not the packed value.
  const HybridTimestamp committed[] = {
      {281'474'976'710'655ull, 65'534},
      {281'474'976'710'654ull, 65'535},
      {0, 0},
      {UINT64_MAX, 65'535},
  };
  for (const HybridTimestamp& ts : committed) {
    SCOPED_TRACE(std::to_string(ts.wall_ms) + "/" + std::to_string(ts.logical));
    EXPECT_FALSE(ts.is_not_committed());
  }
}

TEST(HybridTimestampOrder, WallFirstThenLogicalInBothForms) {
  struct Case {
    HybridTimestamp lo, hi;
  };
  // The rows with logical 65535 sit at the carry: {0, 65535} packs to 65535 and {1, 0} to 65536,
  // so pair order and packed order must agree across the step. The marker sorts after an ordinary
  // time.
  const Case cases[] = {
      {{0, 65'535}, {1, 0}},
      {{5, 7}, {5, 8}},
      {{5, 65'535}, {6, 0}},
      {{1'700'000'000'000, 3}, HybridTimestamp::not_committed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo.wall_ms) + "/" + std::to_string(c.lo.logical));
    EXPECT_LT(c.lo, c.hi);
    EXPECT_FALSE(c.hi < c.lo);
    EXPECT_LT(c.lo.packed(), c.hi.packed());
  }
  EXPECT_EQ((HybridTimestamp{5, 7}), (HybridTimestamp{5, 7}));
  EXPECT_NE((HybridTimestamp{5, 7}), (HybridTimestamp{5, 8}));
  EXPECT_NE((HybridTimestamp{5, 7}), (HybridTimestamp{6, 7}));
}

TEST(HybridTimestampNow, ReadsTheWallClockWithLogicalZero) {
  using namespace std::chrono;
  // Reads the system clock on its own and cuts to whole milliseconds, giving bounds that do not
  // depend on HybridTimestamp.
  auto ms = [] {
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const uint64_t before = ms();
  const HybridTimestamp now = HybridTimestamp::now();
  const uint64_t after = ms();
  EXPECT_EQ(now.logical, 0);
  // The bounds are inclusive because all three readings often fall in the same millisecond.
  EXPECT_GE(now.wall_ms, before);
  EXPECT_LE(now.wall_ms, after);
}

// --------------------------------------------------- timestamps in JSON

TEST(TimestampJson, WriterEmitsWallThenLogical) {
  std::string out;
  json::write_timestamp(out, {5, 7});
  // Compares the whole text, so the key order and the lack of spaces are both fixed by this check.
  EXPECT_EQ(out, R"({"wall_ms":5,"logical":7})");
  // As a free-form value the keys are sorted.
  EXPECT_EQ(json::to_string(json::timestamp_value({5, 7})), R"({"logical":7,"wall_ms":5})");
}

// How closely a row pins its outcome. Exact fixes the error kind and checks the message,
// TypeOrValue takes either of two kinds, and Fails asks only for some error.
enum class Expect { Ok, Exact, TypeOrValue, Fails };

// A row of the table shared by the text and the parsed-value tests. Fields that do not apply to
// the row's Expect value are left blank and are not read.
struct TsCase {
  std::string text;
  Expect expect;
  HybridTimestamp ts;      // when Ok
  ErrorKind kind;          // when Exact
  std::string message;     // when Exact: the whole message; otherwise a fragment or ""
};

// Built once on the first call and returned by reference, so both tests walk the same rows.
const std::vector<TsCase>& timestamp_cases() {
  static const std::vector<TsCase> cases = {
      {R"({"logical": 7, "wall_ms": 5, "extra": [1, 2]})", Expect::Ok, {5, 7}, {}, ""},
      {R"({"wall_ms":5,"logical":7})", Expect::Ok, {5, 7}, {}, ""},
      {"[5, 7]", Expect::Ok, {5, 7}, {}, ""},
      {" [ 5 , 7 ] ", Expect::Ok, {5, 7}, {}, ""},
      {R"({"a": {"wall_ms": 1, "logical": 2}, "wall_ms": 3, "b": null, "logical": 4, "c": "x"})",
       Expect::Ok, {3, 4}, {}, ""},
      {R"({"wall_ms": 18446744073709551615, "logical": 65535})", Expect::Ok,
       {UINT64_MAX, 65'535}, {}, ""},
      {"[0, 0]", Expect::Ok, {0, 0}, {}, ""},
      {R"({"wall_ms": 5})", Expect::Exact, {}, ErrorKind::MissingField,
       "missing field `logical`"},
      {"{}", Expect::Exact, {}, ErrorKind::MissingField, "missing field `wall_ms`"},
      {R"({"logical": 1})", Expect::Exact, {}, ErrorKind::MissingField, "missing field `wall_ms`"},
      {R"({"Wall_ms": 5, "logical": 1})", Expect::Exact, {}, ErrorKind::MissingField,
       "missing field `wall_ms`"},
      {R"({"wall_ms": 5, "LOGICAL": 1})", Expect::Exact, {}, ErrorKind::MissingField,
       "missing field `logical`"},
      {R"({"extra": 1})", Expect::Exact, {}, ErrorKind::MissingField, "missing field `wall_ms`"},
      {R"({"logical": 65536, "wall_ms": 5})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": -1, "wall_ms": 5})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": 1, "wall_ms": -1})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": 1, "wall_ms": 1.0})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": 1, "wall_ms": 1e3})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": 1.5, "wall_ms": 1})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": 1, "wall_ms": 18446744073709551616})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": 1, "wall_ms": "5"})", Expect::TypeOrValue, {}, {}, ""},
      {R"({"logical": null, "wall_ms": 5})", Expect::TypeOrValue, {}, {}, ""},
      {"[5, -1]", Expect::TypeOrValue, {}, {}, ""},
      {"[5.0, 1]", Expect::TypeOrValue, {}, {}, ""},
      {"[5]", Expect::Exact, {}, ErrorKind::InvalidLength,
       "struct HybridTimestamp with 2 elements"},
      {"[]", Expect::Exact, {}, ErrorKind::InvalidLength,
       "struct HybridTimestamp with 2 elements"},
      {"[5, 7, 9]", Expect::Fails, {}, {}, ""},
      {"\"5\"", Expect::Exact, {}, ErrorKind::InvalidType, "struct HybridTimestamp"},
      {"5", Expect::Exact, {}, ErrorKind::InvalidType, "struct HybridTimestamp"},
      {"null", Expect::Exact, {}, ErrorKind::InvalidType, "struct HybridTimestamp"},
      {"true", Expect::Exact, {}, ErrorKind::InvalidType, "struct HybridTimestamp"},
  };
  return cases;
}

// Exact-message errors of missing fields compare whole; the others name the
// expectation somewhere in the reader's own wording.
void check_timestamp_result(const TsCase& c, const json::JResult<HybridTimestamp>& got) {
  // An ASSERT here returns only from this helper, not from the test, and such macros need a
  // function returning void. The callers therefore test got.ok() again before they look at the
  // error.
  switch (c.expect) {
    case Expect::Ok:
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->wall_ms, c.ts.wall_ms);
      EXPECT_EQ(got->logical, c.ts.logical);
      break;
    case Expect::Exact:
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
      // A missing-field message is fixed in full. For the other exact kinds only the part naming
      // what was expected is looked for, as the rest describes the input in the reader's words.
      if (c.kind == ErrorKind::MissingField) {
        EXPECT_EQ(got.error().message, c.message);
      } else {
        EXPECT_NE(got.error().message.find(c.message), std::string::npos)
            << got.error().message;
      }
      break;
    case Expect::TypeOrValue:
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().kind == ErrorKind::InvalidType ||
                  got.error().kind == ErrorKind::InvalidValue)
          << got.error().message;
      break;
    case Expect::Fails:
      EXPECT_FALSE(got.ok());
      break;
  }
}

TEST(TimestampJson, ReadFromTextFollowsTheTable) {
  for (const TsCase& c : timestamp_cases()) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    auto got = json::read_timestamp(r);
    check_timestamp_result(c, got);
    // Rows that succeed carry no error, so a position is checked only for the failing ones.
    if (!got.ok()) {
      EXPECT_EQ(got.error().line, 1u) << "text errors carry a position";
      EXPECT_GT(got.error().column, 0u);
    }
  }
}

TEST(TimestampJson, RepeatedKeysFailWithDuplicateField) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The second row repeats wall_ms with the same value 5 and still fails, so it is the repeated
  // key that counts and not a conflict between values. These rows are kept out of the shared table
  // and are read from text only.
  const Case cases[] = {
      {R"({"wall_ms": 5, "wall_ms": 6, "logical": 1})", "duplicate field `wall_ms`"},
      {R"({"wall_ms": 5, "logical": 1, "wall_ms": 5})", "duplicate field `wall_ms`"},
      {R"({"logical": 1, "wall_ms": 5, "logical": 2})", "duplicate field `logical`"},
      // The duplicate is reported at once, before the missing field.
      {R"({"logical": 1, "logical": 2})", "duplicate field `logical`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    auto got = json::read_timestamp(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::DuplicateField);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(TimestampJson, ReadFromAParsedValueFollowsTheSameTableWithoutPositions) {
  for (const TsCase& c : timestamp_cases()) {
    SCOPED_TRACE(c.text);
    // Parsing comes first and must succeed for every row, even those with an out-of-range number;
    // the refusal has to come from timestamp_from_value.
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.ok()) << value.error().message;
    auto got = json::timestamp_from_value(*value);
    check_timestamp_result(c, got);
    if (!got.ok()) {
      // The parsed value is all the function gets, with no text to point into, so line and column
      // stay 0.
      EXPECT_EQ(got.error().line, 0u);
      EXPECT_EQ(got.error().column, 0u);
    }
  }
}

TEST(TimestampJson, ValueBuiltInMemoryKeepsNumberKinds) {
  // A float or negative number held in a value must not pass as an integer.
  JsonObject float_wall;
  // The float 1.0 equals the integer 1, but its kind is float and it has to be refused just as
  // "1.0" in text is.
  float_wall.set("wall_ms", JsonValue(1.0));
  float_wall.set("logical", JsonValue(0));
  JsonObject negative_wall;
  negative_wall.set("wall_ms", JsonValue(int64_t{-1}));
  negative_wall.set("logical", JsonValue(0));
  for (const JsonValue& v : {JsonValue(float_wall), JsonValue(negative_wall)}) {
    SCOPED_TRACE(json::to_string(v));
    auto got = json::timestamp_from_value(v);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().kind == ErrorKind::InvalidType ||
                got.error().kind == ErrorKind::InvalidValue);
  }
  // Uses the largest logical value, so a conversion that narrowed it to fewer than 16 bits would
  // show.
  const HybridTimestamp ts{1'700'000'000'123, 65'535};
  auto back = json::timestamp_from_value(json::timestamp_value(ts));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, ts);
}

// --------------------------------------------------------------- TenantId

TEST(TenantIdValidate, MessagesFollowTheCheckOrder) {
  // One character in two UTF-8 bytes, used to tell a byte count from a character count.
  const std::string e_acute = "\xC3\xA9";
  std::string long_non_ascii;
  for (int i = 0; i < 65; ++i) long_non_ascii += e_acute;  // 130 bytes

  // An empty message means the text is a valid tenant id.
  struct Case {
    std::string text;
    std::optional<std::string> message;
  };
  // The checks run in the order empty, length, characters. A thousand spaces breaks both later
  // rules and gets the length message. Length is counted in bytes: 65 accented letters report 130.
  // In the invalid-character message, quotes, backslashes and newlines are escaped, while the
  // accented letter appears as it is. 128 bytes is the longest accepted length.
  const std::vector<Case> cases = {
      {"", "tenant ID must not be empty"},
      {std::string(128, 'a'), std::nullopt},
      {std::string(129, 'a'), "tenant ID must be at most 128 characters, got 129"},
      {std::string(1000, ' '), "tenant ID must be at most 128 characters, got 1000"},
      {long_non_ascii, "tenant ID must be at most 128 characters, got 130"},
      {"a b",
       "tenant ID contains invalid characters: \"a b\" (only [a-zA-Z0-9_-] allowed)"},
      {"a/b",
       "tenant ID contains invalid characters: \"a/b\" (only [a-zA-Z0-9_-] allowed)"},
      {e_acute, "tenant ID contains invalid characters: \"" + e_acute +
                    "\" (only [a-zA-Z0-9_-] allowed)"},
      {"a\"b",
       "tenant ID contains invalid characters: \"a\\\"b\" (only [a-zA-Z0-9_-] allowed)"},
      {"a\\b",
       "tenant ID contains invalid characters: \"a\\\\b\" (only [a-zA-Z0-9_-] allowed)"},
      {"a\nb",
       "tenant ID contains invalid characters: \"a\\nb\" (only [a-zA-Z0-9_-] allowed)"},
      {"a.b",
       "tenant ID contains invalid characters: \"a.b\" (only [a-zA-Z0-9_-] allowed)"},
      {" ", "tenant ID contains invalid characters: \" \" (only [a-zA-Z0-9_-] allowed)"},
      {"A-Z_09", std::nullopt},
      {"unknown", std::nullopt},
      {"-", std::nullopt},
      {"_", std::nullopt},
      {"brinholt-ai-us", std::nullopt},
  };
  for (const Case& c : cases) {
    // Cuts long texts to 40 bytes so that a failure does not print a thousand characters.
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    auto got = TenantId::validate(c.text);
    EXPECT_EQ(got, c.message);

    std::string why;
    auto parsed = TenantId::parse(c.text, &why);
    // parse must accept exactly what validate accepts, and on refusal hand back the same message.
    EXPECT_EQ(parsed.has_value(), !c.message.has_value());
    if (c.message) {
      EXPECT_EQ(why, *c.message);
    } else {
      EXPECT_EQ(parsed->str(), c.text);
    }
  }
}

TEST(TenantIdForms, TextAndDebugForms) {
  TenantId t = TenantId::make("acme-01");
  EXPECT_EQ(t.str(), "acme-01");
  EXPECT_EQ(t.debug_string(), "TenantId(\"acme-01\")");
  EXPECT_EQ(TenantId::unknown().str(), "unknown");
  EXPECT_EQ(TenantId::make("a"), TenantId::make("a"));
  // Order is case sensitive and follows the character codes, where 'A' (65) comes before 'a' (97).
  EXPECT_LT(TenantId::make("A"), TenantId::make("a"));
}

// ---------------------------------------------------------- tenant aliases

TEST(TenantAliases, CanonicalTenantForWrite) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only an exact match of an alias is replaced; other case or an added space leaves the text as
  // it was. Canonical names map to themselves, so applying the function twice changes nothing
  // more. The empty text and the invalid name also come back unchanged, which shows that this step
  // does no validation and callers needing a valid id must check it separately.
  const Case cases[] = {
      {"US", "brinholt-ai-us"},
      {"IN", "brinholt-ai-in"},
      {"vexl-store", "vexl-store-data"},
      {"brinholt-ai-us", "brinholt-ai-us"},
      {"vexl-store-data", "vexl-store-data"},
      {"us", "us"},
      {"in", "in"},
      {"Vexl-Store", "Vexl-Store"},
      {"US ", "US "},
      {" US", " US"},
      {"not a/valid tenant!", "not a/valid tenant!"},
      {"", ""},
      {"acme", "acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tenant_aliases::canonical_tenant_for_write(c.in), c.out);
  }
}

TEST(TenantAliases, TableQueriesKeepTableOrder) {
  // The result follows the alias table and is not sorted: "brinholt-ai-us" comes before
  // "brinholt-ai-in". Reordering the table would break this check.
  EXPECT_EQ(tenant_aliases::all_canonical_tenants(),
            (std::vector<std::string>{"brinholt-ai-us", "brinholt-ai-in", "vexl-store-data"}));
  EXPECT_EQ(tenant_aliases::legacy_aliases_for("brinholt-ai-us"),
            std::vector<std::string>{"US"});
  EXPECT_EQ(tenant_aliases::legacy_aliases_for("brinholt-ai-in"),
            std::vector<std::string>{"IN"});
  EXPECT_EQ(tenant_aliases::legacy_aliases_for("vexl-store-data"),
            std::vector<std::string>{"vexl-store"});
  // The lookup goes from canonical name to aliases only. Passing an alias, or the canonical name
  // in other case, gives an empty list and not an error.
  EXPECT_TRUE(tenant_aliases::legacy_aliases_for("US").empty());
  EXPECT_TRUE(tenant_aliases::legacy_aliases_for("BRINHOLT-AI-US").empty());

  struct Case {
    const char* text;
    bool canonical, legacy;
  };
  // No row is both canonical and legacy, and an unknown tenant is neither, so a false answer from
  // one query does not imply a true one from the other.
  const Case cases[] = {
      {"brinholt-ai-us", true, false}, {"brinholt-ai-in", true, false},
      {"vexl-store-data", true, false}, {"US", false, true},
      {"IN", false, true},              {"vexl-store", false, true},
      {"us", false, false},             {"BRINHOLT-AI-US", false, false},
      {"", false, false},               {"acme", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tenant_aliases::is_canonical_tenant(c.text), c.canonical);
    EXPECT_EQ(tenant_aliases::is_legacy_tenant(c.text), c.legacy);
  }
}

// ------------------------------------------------------------ enumerations

TEST(Enums, NamesAndCodesFollowDeclarationOrder) {
  // Position in each array is the numeric code of the enumerator, so inserting or reordering
  // enumerators fails here even if all the names survive.
  const char* type_json[] = {"ephemeral", "session", "long_term", "artifact", "summary",
                             "hypothesis"};
  const char* type_debug[] = {"Ephemeral", "Session", "LongTerm", "Artifact", "Summary",
                              "Hypothesis"};
  for (uint8_t code = 0; code < 6; ++code) {
    auto t = static_cast<MemoryType>(code);
    EXPECT_EQ(json_name(t), type_json[code]);
    EXPECT_EQ(debug_name(t), type_debug[code]);
    // Looks the name up again, so the name table has to work in both directions.
    EXPECT_EQ(enum_from_name<MemoryType>(type_json[code]), t);
  }
  const char* scope_json[] = {"user", "workspace", "org", "public_template"};
  for (uint8_t code = 0; code < 4; ++code) {
    auto s = static_cast<MemoryScope>(code);
    EXPECT_EQ(json_name(s), scope_json[code]);
    EXPECT_EQ(enum_from_name<MemoryScope>(scope_json[code]), s);
  }
  const char* label_json[] = {"ALLOW", "CHALLENGE", "DEGRADE", "SANDBOX", "BLOCK"};
  const char* label_debug[] = {"Allow", "Challenge", "Degrade", "Sandbox", "Block"};
  for (uint8_t code = 0; code < 5; ++code) {
    auto d = static_cast<DecisionLabel>(code);
    EXPECT_EQ(json_name(d), label_json[code]);
    EXPECT_EQ(debug_name(d), label_debug[code]);
    EXPECT_EQ(enum_from_name<DecisionLabel>(label_json[code]), d);
  }
  // Fixes a few codes by name as well, since the loops above build their values from numbers and
  // do not mention the enumerators.
  EXPECT_EQ(static_cast<uint8_t>(MemoryType::LongTerm), 2);
  EXPECT_EQ(static_cast<uint8_t>(MemoryScope::PublicTemplate), 3);
  EXPECT_EQ(static_cast<uint8_t>(DecisionLabel::Block), 4);
  // Lookup takes the JSON name only, in exact case. The debug name "LongTerm" and the lower-case
  // "block" both give no value.
  EXPECT_EQ(enum_from_name<MemoryType>("LongTerm"), std::nullopt);
  EXPECT_EQ(enum_from_name<DecisionLabel>("block"), std::nullopt);
  EXPECT_EQ(sizeof(MemoryType), 1u);
}

TEST(Enums, WriterEmitsTheJsonName) {
  std::string out;
  // write_enum appends the quoted name to what the string already holds; the commas come from the
  // test, not from the writer.
  json::write_enum(out, MemoryType::LongTerm);
  out += ',';
  json::write_enum(out, MemoryScope::PublicTemplate);
  out += ',';
  json::write_enum(out, DecisionLabel::Sandbox);
  EXPECT_EQ(out, R"("long_term","public_template","SANDBOX")");
}

// The tail shared by the unknown-variant messages below. It lists the JSON names in declaration
// order, so a new MemoryType has to be added here too.
const char* const kTypeList =
    "one of `ephemeral`, `session`, `long_term`, `artifact`, `summary`, `hypothesis`";

TEST(Enums, ReadMemoryType) {
  // A row without a value expects an error, and then kind and perhaps message apply.
  struct Case {
    const char* text;
    std::optional<MemoryType> value;
    ErrorKind kind;
    std::string message;  // exact when not empty
  };
  // An enum can be read from a string or from an object whose single key is the name and whose
  // value is null. White space around the JSON value is skipped, but inside the quotes it belongs
  // to the name, so " long_term" is unknown and is quoted back with its space. A wrong name gives
  // UnknownVariant in both forms, while a number, null, boolean or array gives InvalidType.
  const Case cases[] = {
      {"\"long_term\"", MemoryType::LongTerm, {}, ""},
      {"\"ephemeral\"", MemoryType::Ephemeral, {}, ""},
      {"\"hypothesis\"", MemoryType::Hypothesis, {}, ""},
      {" \"summary\" ", MemoryType::Summary, {}, ""},
      {R"({"long_term": null})", MemoryType::LongTerm, {}, ""},
      {R"({ "artifact" : null })", MemoryType::Artifact, {}, ""},
      {"\"Long_Term\"", std::nullopt, ErrorKind::UnknownVariant,
       std::string("unknown variant `Long_Term`, expected ") + kTypeList},
      {"\"LONG_TERM\"", std::nullopt, ErrorKind::UnknownVariant,
       std::string("unknown variant `LONG_TERM`, expected ") + kTypeList},
      {"\"long-term\"", std::nullopt, ErrorKind::UnknownVariant,
       std::string("unknown variant `long-term`, expected ") + kTypeList},
      {"\" long_term\"", std::nullopt, ErrorKind::UnknownVariant,
       std::string("unknown variant ` long_term`, expected ") + kTypeList},
      {"\"\"", std::nullopt, ErrorKind::UnknownVariant,
       std::string("unknown variant ``, expected ") + kTypeList},
      {R"({"LongTerm": null})", std::nullopt, ErrorKind::UnknownVariant,
       std::string("unknown variant `LongTerm`, expected ") + kTypeList},
      {"1", std::nullopt, ErrorKind::InvalidType, ""},
      {"null", std::nullopt, ErrorKind::InvalidType, ""},
      {"true", std::nullopt, ErrorKind::InvalidType, ""},
      {"[\"long_term\"]", std::nullopt, ErrorKind::InvalidType, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    auto got = json::read_enum<MemoryType>(r);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.value);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    // The InvalidType rows leave the message blank and are checked below for the expected-type
    // wording only.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
    if (c.kind == ErrorKind::InvalidType) {
      EXPECT_NE(got.error().message.find("variant identifier"), std::string::npos)
          << got.error().message;
    }
  }
}

TEST(Enums, ObjectFormNeedsExactlyOneNullMember) {
  // Covers a value that is not null, a second member beside a correct first one, and no member at
  // all. Only failure is required; the error kind is left open.
  const char* cases[] = {
      R"({"long_term": 1})",
      R"({"long_term": {}})",
      R"({"long_term": null, "session": null})",
      R"({})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    json::Reader r(text);
    EXPECT_FALSE(json::read_enum<MemoryType>(r).ok());
  }
}

TEST(Enums, ReadScopeAndDecision) {
  {
    // Each block has its own scope with a fresh reader, and the object form is tried here on a
    // second enum type to show it is not tied to MemoryType.
    json::Reader r(R"({"user": null})");
    auto got = json::read_enum<MemoryScope>(r);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, MemoryScope::User);
  }
  {
    json::Reader r("\"public_template\"");
    auto got = json::read_enum<MemoryScope>(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, MemoryScope::PublicTemplate);
  }
  {
    // The list in the message comes from the enum being read, so here it names the four scopes.
    json::Reader r("\"User\"");
    auto got = json::read_enum<MemoryScope>(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message,
              "unknown variant `User`, expected one of `user`, `workspace`, `org`, "
              "`public_template`");
  }
  {
    json::Reader r("\"BLOCK\"");
    auto got = json::read_enum<DecisionLabel>(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, DecisionLabel::Block);
  }
  {
    // "Block" is the debug name of the label; JSON takes only "BLOCK".
    json::Reader r("\"Block\"");
    auto got = json::read_enum<DecisionLabel>(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::UnknownVariant);
    EXPECT_EQ(got.error().message,
              "unknown variant `Block`, expected one of `ALLOW`, `CHALLENGE`, `DEGRADE`, "
              "`SANDBOX`, `BLOCK`");
  }
  {
    // 1 is the code of the workspace scope, but numeric codes are not accepted in JSON, only
    // names.
    json::Reader r("1");
    auto got = json::read_enum<MemoryScope>(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidType);
  }
}

}  // namespace
}  // namespace vexl
