#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"

using namespace vexl;
using namespace vexl::json;

namespace {

std::string f64(double v) {
  std::string s;
  write_f64(s, v);
  return s;
}
std::string f32(float v) {
  std::string s;
  write_f32(s, v);
  return s;
}

TEST(JsonWriter, Float64Layout) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},         {1.0, "1.0"},          {0.0, "0.0"},
      {-0.0, "-0.0"},       {0.00001, "0.00001"},  {123.25, "123.25"},
      {1e-6, "1e-6"},       {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},      {2.5e-7, "2.5e-7"},    {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},   {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

TEST(JsonWriter, Float32Layout) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},          {1e-6f, "0.000001"},  {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e+13"}, {-0.0f, "-0.0"},
      {3.4028235e38f, "3.4028235e+38"}, {1.4e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32(c.v), c.text) << c.text;
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  write_string(out, std::string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/", 16));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/\"");
}

TEST(JsonValue, ObjectsSortKeysAndKeepTheLastDuplicate) {
  auto v = parse(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_string(*v), "{\"Z\":5,\"a\":2,\"b\":3,\"\xc3\xa9\":4}");
}

TEST(JsonValue, NumbersAreHeldByTheirText) {
  struct Case {
    const char* text;
    JsonValue::Type type;
  } cases[] = {
      {"0", JsonValue::Type::U64},
      {"18446744073709551615", JsonValue::Type::U64},
      {"18446744073709551616", JsonValue::Type::F64},
      {"-1", JsonValue::Type::I64},
      {"-9223372036854775808", JsonValue::Type::I64},
      {"-9223372036854775809", JsonValue::Type::F64},
      {"1.0", JsonValue::Type::F64},
      {"1e2", JsonValue::Type::F64},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonReader, NestingLimitIs127Levels) {
  EXPECT_TRUE(parse(nested_arrays(127)).ok());
  auto deep = parse(nested_arrays(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, ErrorKind::DepthLimit);
  // The limit counts the whole document, also when a value is skipped.
  const std::string doc = "{\"x\":" + nested_arrays(127) + "}";
  Reader r(doc);
  ASSERT_TRUE(r.begin_object().ok());
  std::string_view key;
  ASSERT_TRUE(r.next_key(key).value());
  auto skipped = r.skip_value();
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().kind, ErrorKind::DepthLimit);
}

TEST(JsonReader, SurrogatePairsDecode) {
  auto v = parse(R"("\ud83d\ude00 \u00e9")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), "\xf0\x9f\x98\x80 \xc3\xa9");
}

TEST(JsonReader, EverySpecialByteIsSeenAtEveryOffsetOfAString) {
  // Plain text is skipped a word at a time; a special byte must stop the
  // skip wherever it falls within or across eight-byte words.
  struct Special {
    std::string text;       // as it stands between the quotes
    std::string decoded;    // what the string holds, when it parses
    const char* error;      // start of the message, when it does not
  };
  const Special specials[] = {
      {"\\n", "\n", nullptr},
      {"\\\"", "\"", nullptr},
      {"\\\\", "\\", nullptr},
      {"\\u00e9", "\xc3\xa9", nullptr},
      {"\xc3\xa9", "\xc3\xa9", nullptr},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
      {"\x7f", "\x7f", nullptr},
      {std::string(1, '\0'), "", "control character"},
      {"\x1f", "", "control character"},
      {"\n", "", "control character"},
      {"\xc3(", "", "invalid UTF-8"},
      {"\xff", "", "invalid UTF-8"},
  };
  for (const Special& sp : specials)
    for (size_t n = 0; n <= 20; ++n)
      for (size_t i = 0; i <= n; ++i) {
        const std::string before(i, 'a'), after(n - i, 'b');
        const std::string text = "\"" + before + sp.text + after + "\"";
        SCOPED_TRACE(testing::PrintToString(text));
        auto v = parse(text);
        if (sp.error) {
          ASSERT_FALSE(v.ok());
          EXPECT_EQ(v.error().message.rfind(sp.error, 0), 0u) << v.error().message;
        } else {
          ASSERT_TRUE(v.ok()) << v.error().to_string();
          EXPECT_EQ(v->as_string(), before + sp.decoded + after);
        }
      }
  // Unterminated at every length: the word skip must not read past the end.
  for (size_t n = 0; n <= 20; ++n) {
    auto v = parse("\"" + std::string(n, 'a'));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, "EOF while parsing a string");
  }
}

TEST(JsonReader, ErrorsCarryLineAndColumn) {
  auto v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 8u);
  EXPECT_EQ(v.error().to_string(), v.error().message + " at line 2 column 8");
  JsonError no_position{ErrorKind::Custom, "m", 0, 0};
  EXPECT_EQ(no_position.to_string(), "m");
}

TEST(JsonReader, UnsignedConversions) {
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    ErrorKind kind;
  } cases[] = {
      {"4294967295", 4294967295u, true, ErrorKind::Syntax},
      {"4294967296", 4294967295u, false, ErrorKind::InvalidValue},
      {"-1", 4294967295u, false, ErrorKind::InvalidValue},
      {"5.0", 4294967295u, false, ErrorKind::InvalidType},
      {"1e3", 4294967295u, false, ErrorKind::InvalidType},
      {"99999999999999999999", UINT64_MAX, false, ErrorKind::InvalidValue},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n.ok());
    auto v = to_unsigned(r, *n, c.max, "u32");
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (!v.ok()) {
      EXPECT_EQ(v.error().kind, c.kind) << c.text;
    }
  }
}

}  // namespace

namespace {

// A reader at the nesting limit, in front of one more array.
struct AtNestingLimit {
  std::string text = std::string(kMaxDepth, '[') + "[1]";
  Reader r{text};
  AtNestingLimit() {
    for (int i = 0; i < kMaxDepth; ++i) {
      EXPECT_TRUE(r.begin_array().ok()) << i;
      EXPECT_TRUE(*r.next_element());
    }
  }
};

// A reader left untouched: reading on from it gives what reading from the
// start gave, errors included.
template <class T, class Read>
void expect_reads_as_from_start(Reader& r, const JResult<T>& from_start, const Read& read) {
  auto again = read(r);
  ASSERT_EQ(again.ok(), from_start.ok());
  if (again.ok()) EXPECT_EQ(*again, *from_start);
  else EXPECT_EQ(again.error().to_string(), from_start.error().to_string());
}

// The element-by-element reading of an array of u8 values (the reference).
JResult<std::string> bytes_one_by_one(Reader& r) {
  VEXL_TRY(r.begin_array());
  std::string out;
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return out;
    VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
    VEXL_ASSIGN_OR_RETURN(uint64_t b, to_unsigned(r, n, 255, "u8"));
    out.push_back(static_cast<char>(b));
  }
}

// take_byte_array takes exactly the plain arrays and then agrees with the
// element-by-element reading; anything else is left whole for it.
TEST(JsonReader, PlainByteArraysAreTakenWhole) {
  struct Case {
    const char* text;
    size_t exact;
    bool taken;
  } cases[] = {
      {"[]", SIZE_MAX, true},         {"[0]", SIZE_MAX, true},
      {"[0,1,9,10,99,100,255]", SIZE_MAX, true},
      {"[1,2,3]", 3, true},           {"[1,2,3]", 2, false},
      {"[1,2,3]", 4, false},          {"[]", 1, false},
      {"[256]", SIZE_MAX, false},     {"[1000]", SIZE_MAX, false},
      {"[01]", SIZE_MAX, false},      {"[00]", SIZE_MAX, false},
      {"[-1]", SIZE_MAX, false},      {"[1.0]", SIZE_MAX, false},
      {"[1e2]", SIZE_MAX, false},     {"[1, 2]", SIZE_MAX, true},
      {"[ 1]", SIZE_MAX, true},       {"[1,]", SIZE_MAX, false},
      {"[\n  82,\n  148\n]", SIZE_MAX, true},  // as manifest.json writes it
      {"[ ]", SIZE_MAX, true},        {"[\t1 ,\r\n2 ]", 2, true},
      {"[1 2]", SIZE_MAX, false},     {"[1,\n]", SIZE_MAX, false},
      {"[1\f]", SIZE_MAX, false},
      {"[,1]", SIZE_MAX, false},      {"[1", SIZE_MAX, false},
      {"[1,", SIZE_MAX, false},       {"[\"a\"]", SIZE_MAX, false},
      {"[[1]]", SIZE_MAX, false},     {"{}", SIZE_MAX, false},
      {"  [7,8]", SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader fast(c.text);
    std::string out = "x";
    ASSERT_EQ(fast.take_byte_array(out, c.exact), c.taken);
    Reader ref(c.text);
    auto expected = bytes_one_by_one(ref);
    if (c.taken) {
      ASSERT_TRUE(expected.ok());
      EXPECT_EQ(out, "x" + *expected);
      EXPECT_EQ(fast.offset(), ref.offset());
      EXPECT_TRUE(fast.expect_end().ok());
    } else {
      EXPECT_EQ(out, "x");
      expect_reads_as_from_start(fast, expected, bytes_one_by_one);
    }
  }
  // At the nesting limit the array is left for the reader's own error.
  AtNestingLimit deep;
  std::string out;
  EXPECT_FALSE(deep.r.take_byte_array(out));
}

JResult<std::vector<float>> floats_one_by_one(Reader& r) {
  VEXL_TRY(r.begin_array());
  std::vector<float> out;
  while (true) {
    VEXL_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return out;
    VEXL_ASSIGN_OR_RETURN(NumberToken n, r.read_number());
    VEXL_ASSIGN_OR_RETURN(float f, to_f32(r, n));
    out.push_back(f);
  }
}

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

// take_f32_array takes arrays of numbers that read as finite floats, each
// the float strtof rounds its text to, and agrees with the element-by-
// element reading; anything else (underflow to zero included) is left whole
// for that reading and its errors.
TEST(JsonReader, FloatArraysAreTakenWhole) {
  struct Case {
    const char* text;
    bool taken;
    std::vector<const char*> numbers;  // the elements' texts when taken
  } cases[] = {
      {"[]", true, {}},
      {"[ ]", true, {}},
      {"[0]", true, {"0"}},
      {"[-0]", true, {"-0"}},
      {"[0.1,-2.5e-3,1E10,3.4028235e38]", true, {"0.1", "-2.5e-3", "1E10", "3.4028235e38"}},
      {"[\n 1.5 ,\t2\r\n]", true, {"1.5", "2"}},
      {"[0.1000000000000000055511151231257827]", true, {"0.1000000000000000055511151231257827"}},
      {"[1.17549435e-38,-7e+2,5E-1]", true, {"1.17549435e-38", "-7e+2", "5E-1"}},
      {"[0.33333334,123456789]", true, {"0.33333334", "123456789"}},
      {"[1e-50]", false, {}},  {"[3.5e38]", false, {}}, {"[1e39]", false, {}},
      {"[-1e400]", false, {}}, {"[01]", false, {}},    {"[1.]", false, {}},
      {"[.5]", false, {}},     {"[+1]", false, {}},    {"[-]", false, {}},
      {"[1e]", false, {}},     {"[1e+]", false, {}},   {"[NaN]", false, {}},
      {"[inf]", false, {}},    {"[1,]", false, {}},    {"[1 2]", false, {}},
      {"[1", false, {}},       {"[1,", false, {}},     {"[\"a\"]", false, {}},
      {"[[1]]", false, {}},    {"{}", false, {}},      {"[1\f]", false, {}},
      {"[0x10]", false, {}},   {"[2,1e-50]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader fast(c.text);
    std::vector<float> out{9.0f};
    ASSERT_EQ(fast.take_f32_array(out), c.taken);
    Reader ref(c.text);
    auto expected = floats_one_by_one(ref);
    if (c.taken) {
      std::vector<float> oracle{9.0f};
      for (const char* n : c.numbers) oracle.push_back(std::strtof(n, nullptr));
      EXPECT_EQ(bits_of(out), bits_of(oracle));
      ASSERT_TRUE(expected.ok());
      expected->insert(expected->begin(), 9.0f);
      EXPECT_EQ(bits_of(out), bits_of(*expected));
      EXPECT_EQ(fast.offset(), ref.offset());
      EXPECT_TRUE(fast.expect_end().ok());
    } else {
      EXPECT_EQ(bits_of(out), bits_of({9.0f}));
      expect_reads_as_from_start(fast, expected, floats_one_by_one);
    }
  }
  AtNestingLimit deep;
  std::vector<float> out;
  EXPECT_FALSE(deep.r.take_f32_array(out));
}

}  // namespace
