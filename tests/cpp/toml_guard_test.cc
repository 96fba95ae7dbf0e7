// Policy text the TOML parser cannot be handed as it is (see
// policy/toml_guard.h): shapes that trip its assertions are refused with the
// message its release build gives, and code points its whitespace lookup
// mishandles reach it only as stand-ins, so every document reads as before.
// Under the sanitizers any input that still reached the parser's undefined
// behaviour or an assertion would end the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "policy/policy.h"
#include "policy/toml_guard.h"

namespace vexl {
namespace {

const std::string kMeta = "[meta]\nid = \"p\"\nversion = \"1\"\ndescription = \"d\"\n";

// An independent UTF-8 encoder for the expected values.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(TomlGuard, AssertionTrapsAreRefusedWithTheParsersMessage) {
  const std::string key = "Error while parsing key: expected bare key starting character or "
                          "string delimiter, saw '";
  const std::string type = "Error while parsing value: could not determine value type";
  const std::string hour = "Error while parsing time: expected 2-digit hour, saw '";
  struct Case {
    std::string text;
    std::string message;
    size_t line, column;
  };
  const Case cases[] = {
      // A table header whose key cannot start where it does.
      {"[=]", key + "='", 1, 2},
      {"[\n", key + "\\n'", 1, 2},
      {"[ \t#]", key + "#'", 1, 4},
      {"[[ .a]]", key + ".'", 1, 4},
      {"[[[", key + "['", 1, 3},
      {std::string(1000, '[') + std::string(1000, ']'), key + "['", 1, 3},
      {"[\x01]", key + "\\u0001'", 1, 2},
      {"[\x7f]", key + "\\u007F'", 1, 2},
      {"[\xC3\xA9]", key + "\xC3\xA9'", 1, 2},
      {"\xEF\xBB\xBF\xEF\xBB\xBF[=]", key + "='", 1, 3},  // one mark read by each
      {kMeta + "a = 1\n  [}", key + "}'", 6, 4},
      // An array element that starts with a value terminator.
      {"a = [}]", type, 1, 6},
      {"a = [1,\n# c\n}]", type, 3, 1},
      {"a = [[}]]", type, 1, 7},
      {"a = [\xC2\x85]", type, 1, 6},
      {"a = [ \xE2\x80\xA8]", type, 1, 7},
      {"a = { b = [\xE2\x80\xA9] }", type, 1, 12},
      // A date-time with no digit after its 'T'.
      {"a = 1979-05-27T:", hour + ":'", 1, 16},
      {"a = [2024-02-29t::]", hour + ":'", 1, 17},
      {"a = 1979-05-27T:00:00Z", hour + ":'", 1, 16},
      // A date, a blank, one digit and a value terminator.
      {"a = 1979-05-27 0\n", type, 1, 5},
      {"a = 1979-05-27 0 ", type, 1, 5},
      {"a = [1979-05-27 0]", type, 1, 6},
      {"a = { b = 1979-05-27 0}", type, 1, 11},
      {"a = 1979-05-2_7 0,", type, 1, 5},
  };
  for (const auto& c : cases) {
    auto p = Policy::from_toml(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().message, c.message) << c.text;
    EXPECT_EQ(p.error().line, c.line) << c.text;
    EXPECT_EQ(p.error().column, c.column) << c.text;
  }
}

// Shapes beside the traps: valid documents, which read in full, and invalid
// ones the parser refuses by itself before any trap, which the walk leaves to
// it.
TEST(TomlGuard, NeighboursOfTheTrapsAreLeftToTheParser) {
  const std::vector<std::string> valid = {
      "[a]\n", "[ \"a\" ]\n", "[[a]]\n", "['a'.b]\n", "[a] # [=]\n",
      "x = [\n  [\n    1]]\n",  // a nested array opening on its own line
      "x = [ # c\n]\n", "x = [1,\n]\n", "x = [{}, {a = [1]}]\n", "x = \"[=]\"\n",
      "x = '''\n[=]\n'''\n", "# [=]\n", "x = 1979-05-27T07:32:00Z\n", "x = 1979-05-27t07:32:00\n",
      "x = 1979-05-27 07:32:00\n", "x = 1979-05-27 # 0\n", "x = [1979-05-27 ]\n",
      "x = 1979-05-27\ny = 0\n", "x = 1979-05-27 07:32:00.999+01:00\n",
      "1979-05-27T = 1\n",  // a bare key, not a date
      "x = \"\"\"a\"\"\"\"\"\n[b]\n", "x = \"\\\"[=]\"\n",
  };
  for (const auto& text : valid) {
    EXPECT_EQ(find_toml_assertion_trap(text), std::nullopt) << text;
    auto p = Policy::from_toml(text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, "missing field `meta`") << text;
  }
  const std::vector<std::string> refused_by_the_parser = {
      "[]", "[ [a]]", "[a", "x = [1 }]", "x = }", "x = [1979-05-27T]", "x = 1979-05-27 x\n",
      "x = 1979-13-27T:", "x = 2023-02-29T:", "x = [\n\v}]", "x = [\n\r}]", "x = [\xC2\xA0}]",
      "x = 1\n\xC2\xA0[=]", "x = {a = 1,}\n[=]", "\"\"\"a\"\"\" = 1\n[=]",
  };
  for (const auto& text : refused_by_the_parser) {
    EXPECT_EQ(find_toml_assertion_trap(text), std::nullopt) << text;
    EXPECT_FALSE(Policy::from_toml(text).ok()) << text;
  }
}

// Every code point from U+0080 to U+FFFF and a few beyond, as a quoted key,
// in a basic and a literal string, in a multi-line string after a
// line-ending backslash (where the parser asks whether it is whitespace) and
// in a comment: each reads back as itself. 256 of them to a document.
TEST(TomlGuard, EveryCodePointReadsBackAsItself) {
  std::vector<char32_t> points;
  for (char32_t c = 0x80; c <= 0xFFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) points.push_back(c);
  for (char32_t c : {0x10000u, 0x1F600u, 0xF0000u, 0x10FFFDu}) points.push_back(c);
  for (size_t first = 0; first < points.size(); first += 256) {
    const size_t last = std::min(points.size(), first + 256);
    std::string entries, comment;
    for (size_t k = first; k < last; ++k) {
      const std::string u = utf8(points[k]);
      entries += (k == first ? "\"" : ", \"") + u + "\" = [\"" + u + "\", '" + u +
                 "', \"\"\"\\\n" + u + "\"\"\"]";
      comment += u;
    }
    const std::string text =
        "rules = [{ name = \"r\", message = \"m\", on_violation = \"BLOCK\", "
        "type = \"field_predicate\", field = \"f\", operator = \"eq\", value = { " +
        entries + " } }] # " + comment + "\n" + kMeta;
    auto p = Policy::from_toml(text);
    ASSERT_TRUE(p.ok()) << std::hex << static_cast<uint32_t>(points[first]) << "\n"
                        << p.error().display;
    const auto* f = p->rules.at(0).check.get_if<PolicyCheck::FieldPredicate>();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->value.is_object());
    ASSERT_EQ(f->value.as_object().size(), last - first);
    for (size_t k = first; k < last; ++k) {
      const std::string u = utf8(points[k]);
      // The parser also skips the non-ASCII blanks it knows after a
      // line-ending backslash.
      const std::string continued = is_toml_library_whitespace(points[k]) ? "" : u;
      const JsonValue* v = f->value.as_object().find(u);
      ASSERT_NE(v, nullptr) << std::hex << static_cast<uint32_t>(points[k]);
      EXPECT_EQ(*v, JsonValue(JsonValue::Array{JsonValue(u), JsonValue(u), JsonValue(continued)}))
          << std::hex << static_cast<uint32_t>(points[k]);
    }
  }
}

TEST(TomlGuard, StandInsAreNoCodePointTheTextNames) {
  // U+F0000 is the first stand-in; the text names it literally and U+F0001
  // as an escape, so neither may stand in for 'é'.
  const std::string text = kMeta + "[[rules]]\nname = \"\xF3\xB0\x80\x80\\U000F0001\xC3\xA9\"\n"
                                   "message = '\\U000F0002'\non_violation = \"BLOCK\"\n"
                                   "type = \"no_side_effects\"\n";
  auto p = Policy::from_toml(text);
  ASSERT_TRUE(p.ok()) << p.error().display;
  EXPECT_EQ(p->rules.at(0).name, utf8(0xF0000) + utf8(0xF0001) + utf8(0xE9));
  EXPECT_EQ(p->rules.at(0).message, "\\U000F0002");

  auto stand_ins = TomlStandIns::make(text);
  ASSERT_TRUE(stand_ins.ok());
  std::string swapped(stand_ins->text(text));
  EXPECT_EQ(swapped.find("\xC3\xA9"), std::string::npos);
  EXPECT_NE(swapped.find(utf8(0xF0003)), std::string::npos);  // é's stand-in
  EXPECT_EQ(swapped.find(utf8(0xF0001)), std::string::npos);
  EXPECT_EQ(swapped.find(utf8(0xF0002)), std::string::npos);
  // The parser's messages name a code point as itself or as an escape.
  std::string message = "saw '" + utf8(0xF0003) + "', \\U000F0003, \\U000F0000";
  stand_ins->restore_message(message);
  EXPECT_EQ(message, "saw '\xC3\xA9', \\u00E9, \\U000F0000");
  // Messages keep their positions in characters of the text.
  auto refused = Policy::from_toml("\xC3\xA9\xC3\xA9 = 1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "Error while parsing root table: expected keys, tables, whitespace or comments, saw "
            "'\xC3\xA9'");
  EXPECT_EQ(refused.error().column, 1u);
  EXPECT_EQ(Policy::from_toml("a = 1 \xD7\xA9").error().column, 7u);
}

TEST(TomlGuard, RefusedWhenNoStandInIsLeft) {
  // A comment holding every supplementary code point leaves none free.
  std::string text = "x = 1\n# ";
  for (char32_t c = 0x10000; c <= 0x10FFFF; ++c) text += utf8(c);
  text += "\ny = '\xC3\xA9'\n";
  auto p = Policy::from_toml(text);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message,
            "the document holds too many distinct supplementary characters to be read");
  EXPECT_EQ(p.error().line, 3u);
  EXPECT_EQ(p.error().column, 6u);
  // One code point fewer leaves one stand-in, enough for 'é'.
  std::string fewer = text;
  fewer.erase(fewer.find(utf8(0x10FFFD)), 4);
  auto stand_ins = TomlStandIns::make(fewer);
  ASSERT_TRUE(stand_ins.ok());
  std::string swapped(stand_ins->text(fewer));
  EXPECT_EQ(swapped.substr(swapped.size() - 9), "= '" + utf8(0x10FFFD) + "'\n");
}

}  // namespace
}  // namespace vexl
