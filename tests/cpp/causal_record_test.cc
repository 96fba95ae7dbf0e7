/*
 * Checks how records turn into JSON and back, how lists of records are read, and how the text of a
 * JSON array is cut into its elements. Most inputs grow from one minimal set of required fields,
 * which `with` extends and `without` shortens before parse_record or parse_record_list reads them.
 * The array splitter is held against split_byte_by_byte, a plain scanner that serves as the
 * reference, on random and altered texts and with several part sizes. A large list is judged by
 * reading the same elements again in small lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/json_writer.h"

using namespace vexl;
using json::ErrorKind;

namespace {

// The 18 required fields and nothing else.
const std::string kRequired =
    R"("event_id":"0190f5a1-7c2e-7d4b-9a3f-0123456789ab","tenant_id":"t",)"
    R"("timestamp":{"wall_ms":1,"logical":0},"write_ts":{"wall_ms":1,"logical":0},)"
    R"("commit_ts":{"wall_ms":2,"logical":0},"scope":"user","mem_type":"session",)"
    R"("payload":{"x":1},"tags":[],"actor":"a","caused_by":[],"lineage":{},)"
    R"("capabilities":[],"consent":{},"federable":false,"importance":0.5,)"
    R"("access_count":0,"last_accessed":{"wall_ms":1,"logical":0})";

// `extra` lands directly behind the last required field, so it must be empty or begin with a
// comma.
std::string with(const std::string& extra) { return "{" + kRequired + extra + "}"; }

// The field has to be one of the required ones, because the result of find is used unchecked.
// Callers put a replacement in with insert(1, ...), just behind the opening brace, so their text
// must end in a comma.
std::string without(const std::string& field) {
  // Drops `"field":<value>,` from the required set (values here hold no
  // top-level commas except inside braces, which we skip by depth).
  std::string s = kRequired + ",";
  size_t at = s.find("\"" + field + "\":");
  // Skips the name, its two quotes and the colon: for `scope` that is 5 + 3 = 8 characters, which
  // leaves i on the first character of the value.
  size_t i = at + field.size() + 3;
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '{' || s[i] == '[') ++depth;
    if (s[i] == '}' || s[i] == ']') --depth;
    if (s[i] == ',' && depth == 0) break;
  }
  s.erase(at, i + 1 - at);
  // A comma is left at the end in either case: the one appended above, or, when last_accessed was
  // dropped together with that one, the comma behind access_count.
  s.pop_back();
  return "{" + s + "}";
}

// Compares the complete text, so a key that is renamed, moved or left out when null fails here.
// The id and the wall time differ between runs and are therefore taken from the record itself. The
// expected commit_ts holds 2^48 - 1 and 2^16 - 1, the largest values that fit 48 and 16 bits.
TEST(CausalRecord, FreshRecordWritesEveryKeyInOrder) {
  CausalRecord r = CausalRecord::make(TenantId::make("acme"), MemoryScope::Org,
                                      MemoryType::Artifact, JsonValue::object());
  EXPECT_EQ(r.timestamp, r.write_ts);
  EXPECT_EQ(r.timestamp, r.last_accessed);
  EXPECT_EQ(r.timestamp.logical, 0);
  std::string t = record_to_json(r);
  std::string ts = R"({"wall_ms":)" + std::to_string(r.timestamp.wall_ms) + R"(,"logical":0})";
  std::string expected = R"({"event_id":")" + r.event_id.to_string() +
                         R"(","tenant_id":"acme","run_id":null,"trace_id":null,"timestamp":)" +
                         ts + R"(,"write_ts":)" + ts +
                         R"(,"commit_ts":{"wall_ms":281474976710655,"logical":65535},)"
                         R"("scope":"org","mem_type":"artifact","pack_id":null,"payload":{},)"
                         R"("tags":[],"actor":"system","caused_by":[],"lineage":{},)"
                         R"("risk_score":null,"decision":null,"capabilities":[],)"
                         R"("est_cost_cents":null,"consent":{},"federable":false,)"
                         R"("importance_hint":null,"importance":0.5,"access_count":0,)"
                         R"("last_accessed":)" +
                         ts +
                         R"(,"expires_at":null,"embedding":null,"blob_ref":null,)"
                         R"("idempotency_key":null,"deleted_at":null,"chain_hash":null,)"
                         R"("prev_chain_hash":null,"hypothesis":null,"superseded_by":null,)"
                         R"("schema_version":4})";
  EXPECT_EQ(t, expected);
  // Reading the text back must give an equal record, which also covers the null fields and the
  // commit_ts at its upper limit.
  auto back = parse_record(t);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(CausalRecord, RequiredFieldsOnlyGiveDefaults) {
  auto r = parse_record(with(""));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // A text without schema_version reads as version 1, whereas a record from CausalRecord::make is
  // written with 4. The default must not follow the current version, or texts without the field
  // would change their meaning.
  EXPECT_EQ(r->schema_version, 1);
  // These 16 optional fields and schema_version, added to the 18 required ones, make the 35
  // elements that the message for `[]` names in ReadErrors.
  EXPECT_FALSE(r->run_id || r->trace_id || r->pack_id || r->risk_score || r->decision ||
               r->est_cost_cents || r->importance_hint || r->expires_at || r->embedding ||
               r->blob_ref || r->idempotency_key || r->deleted_at || r->chain_hash ||
               r->prev_chain_hash || r->hypothesis || r->superseded_by);
}

// Pins which error wins as well as that there is one. A second `scope` is a duplicate even though
// its value `Org` is no known variant, and a first `run_id` of null still counts as seen. Keys are
// case-sensitive, so `Event_Id` does not stand in for `event_id`. For est_cost_cents, 4294967296
// (2^32) and -1 are bad values, but 5.0 is a bad type. Structs may also come as arrays, which is
// why `[]` fails on its length and a hypothesis of five elements is too long.
TEST(CausalRecord, ReadErrors) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;  // empty: only the kind is checked
  } cases[] = {
      {without("payload"), ErrorKind::MissingField, "missing field `payload`"},
      {"{" + kRequired.substr(kRequired.find("\"timestamp\"")) + "}", ErrorKind::MissingField,
       "missing field `event_id`"},
      {with(R"(,"run_id":null,"run_id":"x")"), ErrorKind::DuplicateField,
       "duplicate field `run_id`"},
      {"{\"Event_Id\":\"x\"," + kRequired.substr(kRequired.find("\"tenant_id\"")) + "}",
       ErrorKind::MissingField, "missing field `event_id`"},
      {with(R"(,"scope":"Org")"), ErrorKind::DuplicateField, ""},
      {without("scope").insert(1, R"("scope":"Org",)"), ErrorKind::UnknownVariant,
       "unknown variant `Org`, expected one of `user`, `workspace`, `org`, `public_template`"},
      {with(R"(,"est_cost_cents":4294967296)"), ErrorKind::InvalidValue, ""},
      {with(R"(,"est_cost_cents":-1)"), ErrorKind::InvalidValue, ""},
      {with(R"(,"est_cost_cents":5.0)"), ErrorKind::InvalidType, ""},
      {with(R"(,"chain_hash":[ ])"), ErrorKind::InvalidLength,
       "invalid length 0, expected an array of length 32"},
      {with(R"(,"hypothesis":{"prediction":"p"})"), ErrorKind::MissingField,
       "missing field `expected_outcome`"},
      {with(R"(,"hypothesis":["p",1,null,0.5,9])"), ErrorKind::InvalidLength, ""},
      {with(R"(,"embedding":[0.1,null])"), ErrorKind::InvalidType, ""},
      {with(R"(,"importance_hint":"x")"), ErrorKind::InvalidType, ""},
      {"\"just a string\"", ErrorKind::InvalidType, ""},
      {"[]", ErrorKind::InvalidLength,
       "invalid length 0, expected struct CausalRecord with 35 elements"},
  };
  for (const auto& c : cases) {
    auto r = parse_record(c.text);
    // Stops the test if a text is accepted, since the lines below read the error, which a
    // successful result does not have.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << " -> " << r.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

// Builds an array of n numbers whose first is `value` and whose others are their own index:
// hash_of(3, 256) gives [256,1,2]. With the lengths used here the indexes stay below 256, so only
// the first element can be out of range for a byte.
std::string hash_of(int n, int value) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i == 0 ? value : i);
  return s + "]";
}

// Tries one length below and one above 32, then the right length with 256, one more than a byte
// holds. The last text differs from that one only in having 255, so its success shows that the
// range check alone caused the rejection.
TEST(CausalRecord, ChainHashLength) {
  auto short_hash = parse_record(with(R"(,"chain_hash":)" + hash_of(31, 0)));
  ASSERT_FALSE(short_hash.ok());
  EXPECT_EQ(short_hash.error().message, "invalid length 31, expected an array of length 32");
  EXPECT_FALSE(parse_record(with(R"(,"chain_hash":)" + hash_of(33, 0))).ok());
  EXPECT_FALSE(parse_record(with(R"(,"chain_hash":)" + hash_of(32, 256))).ok());
  auto ok = parse_record(with(R"(,"chain_hash":)" + hash_of(32, 255)));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok->chain_hash)[0], 255);
}

TEST(CausalRecord, ValueRules) {
  // An enum value may also be written as an object with the variant as its key and null as its
  // content, and it means the same as the plain string "org".
  auto r = parse_record(without("scope").insert(1, R"("scope":{"org":null},)") );
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->scope, MemoryScope::Org);

  // Null is a valid payload and differs from a payload that is absent, which ReadErrors expects to
  // be a missing field.
  auto p = parse_record(without("payload").insert(1, R"("payload":null,)"));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->payload.is_null());

  // An integer is accepted for a floating-point field, but it is written back as 1.0, so the text
  // may change on a round trip while the value does not.
  auto i = parse_record(without("importance").insert(1, R"("importance":1,)"));
  ASSERT_TRUE(i.ok());
  EXPECT_NE(record_to_json(*i).find(R"("importance":1.0,)"), std::string::npos);

  // 4294967295 is 2^32 - 1, the largest cost accepted; ReadErrors has the next number rejected.
  auto e = parse_record(with(R"(,"embedding":[0.1],"decision":null,"est_cost_cents":4294967295)"));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ((*e->embedding)[0], 0.1f);
  EXPECT_FALSE(e->decision.has_value());
  EXPECT_EQ(*e->est_cost_cents, 4294967295u);
  // The element is a float, and it must be written with the shortest digits that give the float
  // back. Widened to double first, it would come out as 0.10000000149011612.
  EXPECT_NE(record_to_json(*e).find(R"("embedding":[0.1])"), std::string::npos);

  // An expected_outcome of null satisfies the required field, keys may come in another order, and
  // the unknown key `x` is ignored.
  auto h = parse_record(with(R"(,"hypothesis":{"expected_outcome":null,"prediction":"p","x":1})"));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_TRUE(h->hypothesis->expected_outcome.is_null());
}

// Whitespace is allowed around and inside the list, but a comma behind the closing bracket is
// trailing text. A bad element fails the whole list, even when the elements before it are good.
TEST(CausalRecord, ListReader) {
  auto empty = parse_record_list(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto two = parse_record_list("[" + with("") + ",\n" + with("") + "]\n");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
  auto trailing = parse_record_list("[" + with("") + "] ,");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().kind, ErrorKind::TrailingCharacters);
  auto bad_element = parse_record_list("[" + with("") + ",1]");
  ASSERT_FALSE(bad_element.ok());
  EXPECT_EQ(bad_element.error().kind, ErrorKind::InvalidType);
}

// Lists of a table's size are read element by element on the worker pool;
// the records, and every error with its position, are those of reading the
// whole text in order, which a list of the same elements split into small
// lists (each read on the calling thread) gives independently.
TEST(CausalRecord, LargeListReadsAsItsSmallParts) {
  std::vector<std::string> elements;
  for (int i = 0; i < 10000; ++i) {
    // The replacement below covers 17 characters, the length of `"payload":{"x":1}`. The number i
    // makes each record different, so elements returned in the wrong order show up in the
    // comparison.
    std::string text = with("");
    // Distinct records with strings holding brackets, commas, quotes and
    // escapes, which a split at the wrong place would break.
    text.replace(text.find(R"("payload":{"x":1})"), 17,
                 R"("payload":{"x":)" + std::to_string(i) + R"(,"t":"a],[{\"b\\\"}, ]x"})");
    elements.push_back(std::move(text));
  }
  // Joins the elements from `from` up to but not including `to`. The newline in the separator is
  // what gives each element its own line, on which the expected error lines further down rely.
  auto list_of = [](const std::vector<std::string>& parts, size_t from, size_t to) {
    std::string out = "[";
    for (size_t i = from; i < to; ++i) out += (i > from ? ",\n " : "") + parts[i];
    return out + "]";
  };
  const std::string whole = list_of(elements, 0, elements.size());
  // Large enough for the scan for its elements to run in parts too.
  ASSERT_GE(whole.size(), size_t{4} << 20);
  auto big = parse_record_list(whole);
  ASSERT_TRUE(big.ok()) << big.error().to_string();
  ASSERT_EQ(big->size(), elements.size());
  // 10000 is a multiple of 500, so from + 500 never runs past the last element. Element i of a
  // part corresponds to element from + i of the large list.
  for (size_t from = 0; from < elements.size(); from += 500) {
    auto part = parse_record_list(list_of(elements, from, from + 500));
    ASSERT_TRUE(part.ok());
    for (size_t i = 0; i < part->size(); ++i) EXPECT_EQ((*big)[from + i], (*part)[i]);
  }

  // A payload nested as deep as a record read alone allows, one level too
  // deep for a record inside a list.
  std::string deep;
  // Searches for the depth instead of naming it: k brackets are put around the payload object
  // until the record reads alone but fails inside a list, where the list itself adds one level.
  for (int k = 100; k < 140 && deep.empty(); ++k) {
    std::string text = elements[0];
    text.replace(text.find(R"({"x":0,)"), 1, std::string(k, '[') + "{");
    // The search for the closing `"}` starts at `]x"` because the string holds an escaped quote
    // followed by a brace, which an earlier start would find first.
    text.replace(text.find(R"("})", text.find(R"(]x")")), 2, "\"}" + std::string(k, ']'));
    if (parse_record(text).ok() && !parse_record_list("[" + text + "]").ok()) deep = text;
  }
  ASSERT_FALSE(deep.empty());

  // Each element sits on its own line: line k + 1 holds element k.
  const size_t last = elements.size();
  // The edits at the end put the error in the last lines, those at the start put it before the
  // first newline. Cutting 40 characters leaves `"la` of the key last_accessed, so the added
  // bracket falls inside a string that never closes. A brace behind the first element is a syntax
  // error, but a bracket there ends the list properly and turns the rest into trailing text.
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
    size_t line;
  } cases[] = {
      {"a bad element at the end", whole.substr(0, whole.size() - 1) + ",1]",
       ErrorKind::InvalidType, last},
      {"text after the list", whole + " ,", ErrorKind::TrailingCharacters, last},
      {"an element cut short", whole.substr(0, whole.size() - 40) + "]", ErrorKind::Syntax,
       last},
      {"an empty element", "[" + elements[0] + ",," + whole.substr(1), ErrorKind::Syntax, 1},
      {"a closing brace in place of a comma", "[" + elements[0] + "}" + whole.substr(1),
       ErrorKind::Syntax, 1},
      {"a closing bracket in place of a comma", "[" + elements[0] + "]" + whole.substr(1),
       ErrorKind::TrailingCharacters, 1},
      {"nesting one level too deep", whole.substr(0, whole.size() - 1) + ",\n" + deep + "]",
       ErrorKind::DepthLimit, last + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_record_list(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
    EXPECT_EQ(r.error().line, c.line) << r.error().to_string();
  }
}

// The rules split_json_array follows, one byte at a time.
std::optional<std::vector<std::string_view>> split_byte_by_byte(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  size_t p = 0;
  while (p < text.size() && is_ws(text[p])) ++p;
  // Only whitespace may come before the opening bracket; a text of another kind has no elements to
  // split.
  if (p == text.size() || text[p] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  // The first element begins right behind the bracket, and `start` later moves behind each
  // separating comma.
  size_t start = ++p;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (; p < text.size(); ++p) {
    const char c = text[p];
    if (in_string) {
      // A backslash covers exactly one character, so in `\\"` the second backslash is used up and
      // the quote closes the string, while in `\"` the quote is part of it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // An element may nest at most kMaxDepth - 3 levels; reaching kMaxDepth - 2 gives up on the
      // whole text.
      if (++depth >= json::kMaxDepth - 2) return std::nullopt;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // Brackets are counted without comparing their kinds, so `[{]]` yields the element `{]`.
      // Finding such mistakes is left to whoever parses the element.
      --depth;
    } else if (depth == 0 && (c == ',' || c == '}' || c == ']')) {
      std::string_view element = text.substr(start, p - start);
      // An element of nothing but whitespace is refused. That covers `[1,,2]` and `[1,]`, and also
      // `[]`, which yields no value instead of an empty list.
      if (std::all_of(element.begin(), element.end(), is_ws)) return std::nullopt;
      // Elements keep the whitespace around them: `[ 1 , 2]` gives ` 1 ` and ` 2`. They are views
      // into `text`, which has to outlive them.
      out.push_back(element);
      if (c == '}') return std::nullopt;
      if (c == ']') {
        // Behind the closing bracket only whitespace may follow.
        while (++p < text.size())
          if (!is_ws(text[p])) return std::nullopt;
        return out;
      }
      start = p + 1;
    }
  }
  // The text ended before the array closed, possibly in the middle of a string.
  return std::nullopt;
}

// Random arrays whose strings are full of brackets, commas, quotes and runs
// of backslashes, over many 64-byte blocks, whole and with one byte
// changed, inserted or removed: the splitter's blocks and masks, and the
// split in parts, against the plain scan.
TEST(CausalRecord, SplitJsonArrayFollowsStringsAndNestingAcrossBlocks) {
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(5);
  // Gives a number from 0 to n - 1, so n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string ws[] = {"", " ", "\n  ", "\t", "\r\n"};
  // Has to be a std::function because the lambda calls itself by name. From depth 4 on only the
  // three scalar cases can be picked, which bounds the nesting to four containers inside each
  // other.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 3 ? pick(3) : pick(5)) {
      case 0: return std::to_string(pick(100000));
      case 1: return "true";
      case 2: {
        std::string str = "\"";
        for (size_t i = 0, n = pick(90); i < n; ++i) {
          switch (pick(8)) {
            case 0: str += std::string(2 * (1 + pick(3)), '\\'); break;  // escaped backslashes
            case 1: str += "\\\""; break;
            case 2: str += "{}[],:"[pick(6)]; break;
            case 3: str += "\\u005c"; break;
            default: str += static_cast<char>('a' + pick(26));
          }
        }
        return str + "\"";
      }
      case 3: {
        std::string arr = "[" + ws[pick(5)];
        for (size_t i = 0, n = pick(4); i < n; ++i) arr += std::string(i ? "," : "") + value(depth + 1);
        return arr + ws[pick(5)] + "]";
      }
      default: {
        std::string obj = "{";
        for (size_t i = 0, n = pick(4); i < n; ++i)
          obj += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":" +
                 ws[pick(5)] + value(depth + 1);
        return obj + "}";
      }
    }
  };
  size_t compared = 0, split = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text = ws[pick(5)] + "[";
    // At least one value is generated, because both splitters return nothing for an empty array.
    for (size_t i = 0, n = 1 + pick(40); i < n; ++i)
      text += std::string(i ? "," : "") + ws[pick(5)] + value(0) + ws[pick(5)];
    text += "]" + ws[pick(5)];
    std::vector<std::string> variants{text};
    // Each variant differs from the whole text in one byte at a random place. The change may leave
    // the text splittable, for instance inside a string, so the reference scan decides what to
    // expect.
    for (int k = 0; k < 6; ++k) {
      std::string v = text;
      const size_t at = pick(v.size());
      const char c = "\"\\[]{},x "[pick(9)];
      switch (pick(3)) {
        case 0: v[at] = c; break;
        case 1: v.insert(at, 1, c); break;
        default: v.erase(at, 1);
      }
      variants.push_back(v);
    }
    for (const std::string& v : variants) {
      SCOPED_TRACE(testing::PrintToString(v));
      const auto expected = split_byte_by_byte(v);
      const auto got = split_json_array(v);
      // Whether a text splits at all is compared before the elements, so that neither side is
      // dereferenced when empty.
      ASSERT_EQ(got.has_value(), expected.has_value());
      // Parts smaller than a block, about a block, a few blocks and the
      // whole text: parts resume inside strings, escapes and nesting.
      for (size_t part : {size_t{1}, size_t{7}, size_t{64}, size_t{150}, SIZE_MAX}) {
        const auto in_parts = split_json_array_in_parts(v, part);
        ASSERT_EQ(in_parts.has_value(), expected.has_value()) << "parts of " << part;
        if (in_parts) {
          ASSERT_EQ(*in_parts, *expected) << "parts of " << part;
        }
      }
      if (got) {
        ASSERT_EQ(*got, *expected);
        ++split;
        // Asked where the array ends, text may follow it.
        const std::string followed = v + ",{\"tail\":[1]}";
        size_t end = 0;
        const auto prefix = split_json_array(followed, &end);
        ASSERT_TRUE(prefix.has_value());
        // Since v split as a whole, its last character that is not whitespace is the closing
        // bracket, and `end` must be the offset behind it: 3 for `[1] `.
        EXPECT_EQ(end, v.find_last_not_of(" \n\t\r") + 1);
        ASSERT_EQ(prefix->size(), expected->size());
        for (size_t i = 0; i < prefix->size(); ++i) EXPECT_EQ((*prefix)[i], (*expected)[i]);
      }
      ++compared;
    }
  }
  // The comparison is strict, so some altered texts must have split as well; otherwise the
  // variants would only test rejection.
  EXPECT_GT(split, 400u);  // the whole texts at least
  // Each round compares the whole text and its six variants.
  EXPECT_EQ(compared, 400u * 7);

  // Nesting just below and at the split's limit, with parts resuming
  // inside it.
  for (int levels : {json::kMaxDepth - 4, json::kMaxDepth - 3, json::kMaxDepth - 2}) {
    std::string deep;
    // Two levels give `{"k":{"k":1}}`.
    for (int i = 0; i < levels; ++i) deep += "{\"k\":";
    deep += "1" + std::string(static_cast<size_t>(levels), '}');
    // With the element twice, the depth has to return to 0 at the comma, or the second copy would
    // be refused or joined to the first.
    const std::string v = "[" + deep + "," + deep + "]";
    const auto expected = split_byte_by_byte(v);
    // The two smaller depths split and kMaxDepth - 2 does not, which fixes the limit from both
    // sides.
    EXPECT_EQ(expected.has_value(), levels < json::kMaxDepth - 2) << levels;
    for (size_t part : {7, 64}) EXPECT_EQ(split_json_array_in_parts(v, part), expected) << levels;
  }
}

// The hypothesis is held behind a pointer: copies must not share it, and
// equality and the JSON form must not see the difference.
TEST(CausalRecord, HypothesisCopiesAreDeepAndCompareByValue) {
  CausalRecord a;
  a.hypothesis = HypothesisData{"rain", JsonValue(true), std::nullopt, 0.5};
  CausalRecord b = a;
  ASSERT_TRUE(b.hypothesis);
  EXPECT_EQ(a, b);
  // Writing through b must leave a alone; a copy of the pointer would change both.
  b.hypothesis->prediction = "sun";
  EXPECT_EQ(a.hypothesis->prediction, "rain");
  EXPECT_NE(a, b);
  // Assignment is tested apart from construction, because here b already holds a hypothesis that
  // has to be replaced.
  b = a;
  EXPECT_EQ(a, b);
  CausalRecord moved = std::move(b);
  EXPECT_EQ(moved, a);
  CausalRecord none;
  // A hypothesis on one side only makes records unequal, and the comparison must cope with the
  // empty side.
  EXPECT_NE(none, a);
  a.hypothesis.reset();
  EXPECT_EQ(record_to_json(a), record_to_json(none));
  auto back = parse_record(record_to_json(moved));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, moved);
}

// For each payload and set of extra fields, the text made from the record alone is compared with
// the text made when the payload's JSON is passed in.
TEST(CausalRecord, TextWithPayloadAtHandIsTheSame) {
  // The write path hands over the payload text it already made; the record
  // text must not differ by a byte from the one that serialises it itself.
  const std::string payloads[] = {
      R"({"x":1})", "null", "{}", "[]", R"("only a string")", "-0.0",
      R"({"b":[1,-2,3.5,1e-7,18446744073709551615,-9223372036854775808],"a":{"\u0000\"\\":"\u001f\n"}})",
      R"({"deep":[[[[{"z":{"y":[true,false,null,""]}}]]]],"é":"漢字😀"})",
  };
  const std::string extras[] = {
      "",
      R"(,"run_id":"r\"1","chain_hash":[0,9,10,99,100,255,0,9,10,99,100,255,0,9,10,99,100,255,0,9,10,99,100,255,0,9,10,99,100,255,1,2],"prev_chain_hash":[255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255],"embedding":[0.5,-1.0],"hypothesis":{"prediction":"p","expected_outcome":{"b":1,"a":2}})",
  };
  for (const std::string& payload : payloads) {
    for (const std::string& extra : extras) {
      auto rec = parse_record(without("payload").insert(1, "\"payload\":" + payload + ","));
      ASSERT_TRUE(rec.ok()) << payload << rec.error().to_string();
      if (!extra.empty()) {
        auto full = parse_record(with(extra));
        ASSERT_TRUE(full.ok()) << full.error().to_string();
        // with(extra) carries the fixed payload {"x":1}, so the payload under test is copied over
        // it.
        full->payload = rec->payload;
        rec = std::move(full);
      }
      const std::string plain = record_to_json(*rec);
      const std::string at_hand = json::to_string(rec->payload);
      EXPECT_EQ(record_to_json(*rec, at_hand), plain);
      // The prefix shows that write_record_json appends to the string and keeps what it already
      // holds.
      std::string appended = "prefix";
      write_record_json(appended, *rec, at_hand);
      EXPECT_EQ(appended, "prefix" + plain);
      // And the record text reads back to the same text.
      auto again = parse_record(plain);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(record_to_json(*again), plain);
    }
  }
}

TEST(CausalRecord, HandWrittenTexts) {
  auto r = parse_record(with(
      R"(,"run_id":"\u0000\u0001\b\t\n\u000b\f\r\u001f\u007f\"\\/","chain_hash":[0,9,10,99,100,255,0,9,10,99,100,255,0,9,10,99,100,255,0,9,10,99,100,255,0,9,10,99,100,255,1,2])"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The explicit length of 8 keeps the NUL in the string, where the constructor from a plain
  // literal would stop. Two tags are exactly eight bytes long, one with and one without a
  // character to escape, and the last is UTF-8 that must pass through unescaped.
  r->tags = {"", "a", "12345678", std::string("1234567\0", 8), "\xc3\xa9\xe6\xbc\xa2"};
  const std::string text = record_to_json(*r);
  // Control characters below 0x20 come back escaped, 0x7f is written as the raw byte, and the
  // escaped slash loses its backslash. The `\x7f` sits in an ordinary literal because a raw one
  // would not interpret it.
  EXPECT_NE(text.find(R"({"event_id":"0190f5a1-7c2e-7d4b-9a3f-0123456789ab","tenant_id":"t",)"
                      R"("run_id":"\u0000\u0001\b\t\n\u000b\f\r\u001f)" "\x7f" R"(\"\\/","trace_id":null,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(,"tags":["","a","12345678","1234567\u0000","é漢"],"actor":"a",)"),
            std::string::npos)
      << text;
  // The numbers 9, 10, 99 and 100 lie on both sides of each change in digit count.
  EXPECT_NE(text.find(R"(,"chain_hash":[0,9,10,99,100,255,0,9,10,99,100,255,0,9,10,99,100,255,)"
                      R"(0,9,10,99,100,255,0,9,10,99,100,255,1,2],"prev_chain_hash":null,)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"hypothesis":null,"superseded_by":null,"schema_version":1})"))
      << text;
}

// Covers all 256 byte values, then an empty array and a single element. The last call does not
// clear `out`, so `[][255]` shows again that the writer appends.
TEST(JsonWriter, ByteArrays) {
  std::vector<uint8_t> all(256);
  std::string expected = "[";
  for (int v = 0; v < 256; ++v) {
    all[v] = static_cast<uint8_t>(v);
    expected += (v ? "," : "") + std::to_string(v);
  }
  expected += "]";
  std::string out = "x";
  json::write_byte_array(out, all);
  EXPECT_EQ(out, "x" + expected);
  out.clear();
  json::write_byte_array(out, {});
  EXPECT_EQ(out, "[]");
  const uint8_t one[] = {255};
  json::write_byte_array(out, one);
  EXPECT_EQ(out, "[][255]");
}

}  // namespace
