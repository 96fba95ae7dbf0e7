#include "embedding/local_embedder.h"

#include <utility>

#include "core/env.h"
#include "core/pool.h"
#include "core/text.h"
#include "embedding/safetensors.h"

namespace vexl {

EmbedResult<std::unique_ptr<LocalEmbedder>> LocalEmbedder::create(
    std::optional<std::string> home) {
  VEXL_ASSIGN_OR_RETURN(EmbedderModelFiles files, fetch_embedder_model_files(std::move(home)));
  return from_files(files);
}

EmbedResult<std::unique_ptr<LocalEmbedder>> LocalEmbedder::from_files(
    const EmbedderModelFiles& files, BertKernelChoice kernels, size_t pool_min_tokens) {
  auto text = Env::posix().read_file(files.config);
  if (!text.ok()) return unexpected(EmbeddingError::io(std::move(text).error()));
  auto config = BertConfig::parse(*text);
  if (!config.ok()) return unexpected(EmbeddingError::model_load("config parse: " + config.error()));
  // Tokenizer::from_file already fails with the Tokenizer variant; its own
  // truncation (512, longest first, right, stride 0) and no padding are
  // fixed inside it.
  VEXL_ASSIGN_OR_RETURN(Tokenizer tokenizer, Tokenizer::from_file(files.tokenizer));
  auto weights = SafetensorsFile::open(files.weights);
  if (!weights.ok())
    return unexpected(EmbeddingError::model_load("safetensors load: " + weights.error()));
  auto encoder =
      BertEncoder::create(*config, std::move(weights).value(), kernels, pool_min_tokens);
  if (!encoder.ok()) return unexpected(EmbeddingError::model_load("BERT build: " + encoder.error()));
  return std::unique_ptr<LocalEmbedder>(
      new LocalEmbedder(std::move(tokenizer), std::move(encoder).value()));
}

EmbedResult<std::vector<float>> LocalEmbedder::embed(std::string_view text) const {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return unexpected(EmbeddingError::empty_text());

  // The tokenizer is immutable and may run on many threads at once.
  VEXL_ASSIGN_OR_RETURN(Encoding enc, tokenizer_.encode(trimmed, kMaxTokens));
  if (enc.ids.size() > kMaxTokens)
    return unexpected(EmbeddingError::input_too_long(enc.ids.size(), kMaxTokens));
  auto encode = [&] {
    // A short text runs on this thread alone, beside other callers' texts.
    if (!encoder_->uses_pool(enc.ids.size())) return encoder_->embed_ids(enc.ids);
    // Texts that occupy the pool go one at a time. Isolated: while this
    // thread waits for the encoder's parallel work it holds the lock, so it
    // must not pick up an unrelated task (a recall's search, say) that could
    // embed and wait for the lock it holds.
    std::lock_guard<std::mutex> lock(mu_);
    return pool::isolate([&] { return encoder_->embed_ids(enc.ids); });
  };
  auto out = encode();
  if (!out.ok()) return unexpected(EmbeddingError::inference("BERT forward: " + out.error()));
  if (out->size() != kDimension)
    return unexpected(EmbeddingError::inference("expected " + std::to_string(kDimension) +
                                                "-dim output, got " +
                                                std::to_string(out->size())));
  return std::move(out).value();
}

}  // namespace vexl
