// Tokenizer: our reader of a "tokenizer.json" file (the format written by
// the Hugging Face `tokenizers` library) for BERT-style WordPiece models.
//
// What it understands, and nothing else (anything else is refused with a
// Tokenizer error when the file is loaded, never at encode time):
//   normalizer:     BertNormalizer, Lowercase, NFC/NFD/NFKC/NFKD, StripAccents,
//                   Strip, Sequence of these, or null
//   pre_tokenizer:  BertPreTokenizer, Whitespace, WhitespaceSplit,
//                   Punctuation, Split (string or regex pattern),
//                   Sequence of these, or null
//   model:          WordPiece
//   post_processor: TemplateProcessing, BertProcessing, or null
//   decoder:        ignored (we never decode)
//   added_tokens:   matched verbatim in the raw text (leftmost, longest);
//                   tokens asking for lstrip/rstrip/single_word or for
//                   matching after normalisation are refused
// The file's own "truncation" and "padding" are replaced: every encoding is
// cut to at most 512 tokens (special tokens included; longest first, on the
// right, stride 0) and never padded, which is how the local embedder runs it.
//
// A Tokenizer is immutable after loading; `encode` may run on many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "embedding/embedder.h"

namespace vexl {

struct Encoding {
  std::vector<uint32_t> ids;
  // 1 for every token (there is never padding), kept for the encoder's API.
  std::vector<uint32_t> attention_mask;
  // Segment ids from the post-processor's template (all 0 for one sequence).
  std::vector<uint32_t> type_ids;
};

class Tokenizer {
 public:
  static constexpr size_t kMaxLength = 512;

  // Reads and checks the file; every failure (unreadable file, bad JSON,
  // unsupported component) is EmbeddingError::Tokenizer.
  static EmbedResult<Tokenizer> from_file(const std::string& path, Env& env = Env::posix());
  static EmbedResult<Tokenizer> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Encodes one text with the special tokens, truncated to `max_length`
  // tokens in all (kMaxLength unless a test asks otherwise). Invalid UTF-8
  // is a Tokenizer error.
  EmbedResult<Encoding> encode(std::string_view text, size_t max_length = kMaxLength) const;

  size_t vocab_size() const;
  // The id of a vocabulary entry or added token; -1 when absent.
  int64_t token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexl
