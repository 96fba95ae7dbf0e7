#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "embedding/tokenizer.h"
#include "temp_dir.h"

namespace vexl {
namespace {

// A BERT tokenizer file shaped like all-MiniLM-L6-v2's, with a 22-entry
// vocabulary. The expected ids below were produced by the PyPI `tokenizers`
// package from this same text (no padding; truncation where noted).
const std::string kTiny = R"({"version": "1.0", "truncation": null, "padding": null,
 "added_tokens": [
  {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
  {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
  {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
  {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}],
 "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},
 "pre_tokenizer": {"type": "BertPreTokenizer"},
 "post_processor": {"type": "TemplateProcessing",
  "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
  "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}, {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
  "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
 "decoder": null,
 "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 10,
  "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 4, "world": 5, "##s": 6, "un": 7, "##believ": 8, "##able": 9, ",": 10, "!": 11, "cafe": 12, "\u4e2d": 13, "the": 14, "##ly": 15, "a": 16, "##b": 17, "istanbul": 18, "i": 19, "##\u0307": 20, "##stanbul": 21}}})";

// kTiny with one piece replaced; the piece must occur exactly once.
std::string tiny_with(const std::string& from, const std::string& to) {
  std::string s = kTiny;
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

Tokenizer tiny() {
  auto t = Tokenizer::from_json(kTiny);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
  return std::move(t).value();
}

struct EncodeCase {
  const char* text;
  size_t max_length;
  std::vector<uint32_t> ids;
};

TEST(Tokenizer, EncodesLikeTheReference) {
  const std::vector<EncodeCase> cases = {
      {"", 512, {2, 3}},
      {"Hello, world!", 512, {2, 4, 10, 5, 11, 3}},
      {"HELLO worlds", 512, {2, 4, 5, 6, 3}},
      {"unable", 512, {2, 7, 9, 3}},
      // 12 characters: over max_input_chars_per_word, so one unknown word.
      {"unbelievable", 512, {2, 1, 3}},
      {"aaaaaaaaaaa", 512, {2, 1, 3}},
      // A word with any unmatched piece is unknown as a whole.
      {"xyz", 512, {2, 1, 3}},
      {"ab", 512, {2, 16, 17, 3}},
      {"abb", 512, {2, 16, 17, 17, 3}},
      {"Caf\xc3\xa9", 512, {2, 12, 3}},                                 // accent stripped
      {"\xc4\xb0stanbul", 512, {2, 18, 3}},                              // dotted capital I
      {"hello \xcc\x81world", 512, {2, 4, 5, 3}},                        // lone combining acute
      {"\xe4\xb8\xad\xe4\xb8\xad", 512, {2, 13, 13, 3}},                 // CJK split per char
      {"a\xc2\xa0" "b", 512, {2, 16, 1, 3}},                             // no-break space splits
      {"hello\xe3\x80\x80world\xe2\x80\xa8!", 512, {2, 4, 5, 11, 3}},    // U+3000, U+2028
      {"hello[SEP]world", 512, {2, 4, 3, 5, 3}},                         // special token in text
      {"[CLS][CLS]", 512, {2, 2, 2, 3}},
      {"hello world hello world", 4, {2, 4, 5, 3}},
      {"hello", 4, {2, 4, 3}},
      {"hello world", 2, {2, 3}},
  };
  Tokenizer t = tiny();
  for (const auto& c : cases) {
    auto e = t.encode(c.text, c.max_length);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->ids, c.ids) << c.text;
    EXPECT_EQ(e->attention_mask, std::vector<uint32_t>(c.ids.size(), 1)) << c.text;
    EXPECT_EQ(e->type_ids, std::vector<uint32_t>(c.ids.size(), 0)) << c.text;
  }
}

TEST(Tokenizer, ControlCharactersAndNulAreDropped) {
  Tokenizer t = tiny();
  auto e = t.encode(std::string_view("\0hello\x07\x1b", 8));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (std::vector<uint32_t>{2, 4, 3}));
}

TEST(Tokenizer, DefaultTruncationKeepsExactly512) {
  Tokenizer t = tiny();
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "hello ";
  auto e = t.encode(text);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->ids.size(), Tokenizer::kMaxLength);
  EXPECT_EQ(e->ids.front(), 2u);
  EXPECT_EQ(e->ids.back(), 3u);
  EXPECT_EQ(e->ids[510], 4u);
}

TEST(Tokenizer, RefusesInvalidUtf8AndTooSmallLimits) {
  Tokenizer t = tiny();
  struct Case {
    std::string text;
    size_t max_length;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\xff", 512, "tokenizer error: input is not valid UTF-8"},
      {"a\xc3", 512, "tokenizer error: input is not valid UTF-8"},
      {"\xed\xa0\x80", 512, "tokenizer error: input is not valid UTF-8"},  // surrogate
      {"hello", 1, "tokenizer error: max length 1 is below the 2 special tokens"},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text, c.max_length);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().code(), EmbeddingError::Code::Tokenizer);
    EXPECT_EQ(e.error().message(), c.message);
  }
}

TEST(Tokenizer, LooksUpTokens) {
  Tokenizer t = tiny();
  EXPECT_EQ(t.vocab_size(), 22u);
  EXPECT_EQ(t.token_to_id("[SEP]"), 3);
  EXPECT_EQ(t.token_to_id("##able"), 9);
  EXPECT_EQ(t.token_to_id("nope"), -1);
}

TEST(Tokenizer, RefusesWhatItDoesNotSupport) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"BPE model", tiny_with(R"("type": "WordPiece")", R"("type": "BPE")"),
       "tokenizer error: unsupported model type `BPE`"},
      {"normalizer", tiny_with(R"("type": "BertNormalizer")", R"("type": "Precompiled")"),
       "tokenizer error: unsupported normalizer type `Precompiled`"},
      {"pre-tokenizer", tiny_with(R"("type": "BertPreTokenizer")", R"("type": "Metaspace")"),
       "tokenizer error: unsupported pre_tokenizer type `Metaspace`"},
      {"post-processor", tiny_with(R"("type": "TemplateProcessing")", R"("type": "ByteLevel")"),
       "tokenizer error: unsupported post_processor type `ByteLevel`"},
      {"lstrip added token",
       tiny_with(R"("content": "[PAD]", "single_word": false, "lstrip": false)",
                 R"("content": "[PAD]", "single_word": false, "lstrip": true)"),
       "tokenizer error: added token `[PAD]`: single_word, lstrip, rstrip and normalized "
       "matching are not supported"},
      {"unknown template piece", tiny_with(R"("single": [{"SpecialToken")", R"("single": [{"Special")"),
       "tokenizer error: post_processor TemplateProcessing: unknown template piece `Special`"},
      {"template names a missing special", tiny_with(R"("special_tokens": {"[CLS]")", R"("special_tokens": {"[XLS]")"),
       "tokenizer error: post_processor TemplateProcessing: missing SpecialToken `[CLS]`"},
      {"unk not in vocabulary", tiny_with(R"("unk_token": "[UNK]")", R"("unk_token": "<unk>")"),
       "tokenizer error: model WordPiece: unk_token `<unk>` is not in the vocabulary"},
      {"negative vocabulary id", tiny_with(R"("hello": 4)", R"("hello": -4)"),
       "tokenizer error: model WordPiece vocab id: not an integer in 0..4294967295"},
      {"fractional vocabulary id", tiny_with(R"("hello": 4)", R"("hello": 4.5)"),
       "tokenizer error: model WordPiece vocab id: not an integer in 0..4294967295"},
      {"vocabulary not an object", tiny_with(R"("vocab": {)", R"("vocab": [)"),
       "tokenizer error: expected `,` or `]` at line 15 column 20"},
      {"no model", tiny_with(R"("model": {)", R"("nodel": {)"),
       "tokenizer error: tokenizer.json: missing field `model`"},
      {"bad regex",
       tiny_with(R"({"type": "BertPreTokenizer"})",
                 R"({"type": "Split", "pattern": {"Regex": "(["}, "behavior": "Isolated", "invert": false})"),
       "tokenizer error: invalid regex pattern \"([\": premature end of char-class"},
      {"unknown behavior",
       tiny_with(R"({"type": "BertPreTokenizer"})",
                 R"({"type": "Split", "pattern": {"String": " "}, "behavior": "Sideways", "invert": false})"),
       "tokenizer error: pre_tokenizer Split: unknown behavior `Sideways`"},
      {"not an object", "[]", "tokenizer error: tokenizer.json: the document is not an object"},
      {"not JSON", "tokenizer", "tokenizer error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().code(), EmbeddingError::Code::Tokenizer) << c.name;
    EXPECT_EQ(t.error().message(), c.message) << c.name;
  }
}

// Every prefix of a valid file, and the file with each byte replaced by
// bytes that break JSON structure, must load or fail with a Tokenizer
// error; none may crash (the sanitizer build watches for bad accesses).
TEST(Tokenizer, DamagedFilesNeverCrash) {
  for (size_t n = 0; n < kTiny.size(); ++n) {
    auto t = Tokenizer::from_json(std::string_view(kTiny).substr(0, n));
    ASSERT_FALSE(t.ok()) << n;
    EXPECT_EQ(t.error().code(), EmbeddingError::Code::Tokenizer);
  }
  int loaded = 0;
  for (size_t i = 0; i < kTiny.size(); i += 3) {
    for (char b : {'0', '"', '}', '\xff', '-'}) {
      std::string s = kTiny;
      s[i] = b;
      auto t = Tokenizer::from_json(s);
      if (t.ok()) {
        ++loaded;
        auto e = t->encode("Hello, world! unable [SEP] \xe4\xb8\xad");
        if (!e.ok()) {
          EXPECT_EQ(e.error().code(), EmbeddingError::Code::Tokenizer);
        }
      } else {
        EXPECT_EQ(t.error().code(), EmbeddingError::Code::Tokenizer);
      }
    }
  }
  EXPECT_GT(loaded, 0);  // some damage (inside strings) still loads
}

TEST(Tokenizer, FromFileReadsAndReportsUnreadableFiles) {
  vexl_test::TempDir dir;
  const std::string path = dir / "tokenizer.json";
  ASSERT_TRUE(write_file_atomic(Env::posix(), path, kTiny, path + ".tmp").ok());
  auto t = Tokenizer::from_file(path);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->encode("hello")->ids, (std::vector<uint32_t>{2, 4, 3}));

  auto missing = Tokenizer::from_file(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), EmbeddingError::Code::Tokenizer);
  EXPECT_EQ(missing.error().message().rfind("tokenizer error: cannot read " + (dir / "absent.json") + ": ", 0), 0u)
      << missing.error().message();
}

TEST(Tokenizer, SupportedComponentsCompose) {
  struct Case {
    const char* name;
    std::string json;
    const char* text;
    std::vector<uint32_t> ids;
  };
  const std::string seq_norm =
      R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "Lowercase"}, {"type": "StripAccents"}]})";
  const std::vector<Case> cases = {
      // Without cleaning, a control character stays inside its word.
      {"sequence normalizer",
       tiny_with(R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})",
                 seq_norm),
       "CAF\xc3\x89 hello", {2, 12, 4, 3}},
      {"no normalizer: case kept",
       tiny_with(R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})",
                 "null"),
       "Hello hello", {2, 1, 4, 3}},
      {"whitespace split keeps punctuation in words",
       tiny_with(R"({"type": "BertPreTokenizer"})", R"({"type": "WhitespaceSplit"})"),
       "hello, world", {2, 1, 5, 3}},
      {"regex split isolated",
       tiny_with(R"({"type": "BertPreTokenizer"})",
                 R"({"type": "Split", "pattern": {"Regex": "\\s+"}, "behavior": "Removed", "invert": false})"),
       "hello \t world", {2, 4, 5, 3}},
      {"bert processing",
       tiny_with(R"("type": "TemplateProcessing",)",
                 R"("type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2],)"),
       "hello", {2, 4, 3}},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    auto e = t->encode(c.text);
    ASSERT_TRUE(e.ok()) << c.name;
    EXPECT_EQ(e->ids, c.ids) << c.name;
  }
}

TEST(TokenizerConcurrency, EncodesFromManyThreads) {
  Tokenizer t = tiny();
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        auto e = t.encode("Hello, world! unable");
        if (!e.ok() || e->ids != std::vector<uint32_t>{2, 4, 10, 5, 11, 7, 9, 3}) ++bad[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vexl
