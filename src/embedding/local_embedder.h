// LocalEmbedder: sentence embeddings of "sentence-transformers/all-MiniLM-L6-v2"
// computed in the process: our tokenizer, our BERT encoder over the
// memory-mapped weights, mean pooling and unit length; 384 floats per text.
//
// The model files come from the Hugging Face cache under the home directory
// and are downloaded into it when missing (ModelHub). A short text (below
// BertEncoder::kPoolMinTokens tokens, a recall's query say) is encoded on
// the calling thread without any lock, so concurrent callers run side by
// side; longer texts, which the encoder spreads over the worker pool, run one
// at a time per embedder (a mutex). Trimming, the empty-text check and
// tokenizing happen before the mutex, so an empty text never waits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/bert_encoder.h"
#include "embedding/embedder.h"
#include "embedding/model_hub.h"
#include "embedding/tokenizer.h"

namespace vexl {

class LocalEmbedder final : public Embedder {
 public:
  static constexpr size_t kDimension = 384;
  static constexpr size_t kMaxTokens = 512;
  static constexpr std::string_view kModelId = "eigen:sentence-transformers/all-MiniLM-L6-v2";

  // Finds (or downloads) the three model files and loads them. `home`
  // replaces the home-directory lookup when given (tests).
  static EmbedResult<std::unique_ptr<LocalEmbedder>> create(
      std::optional<std::string> home = std::nullopt);
  // Loads from files already on disk, in the order and with the error
  // texts of `create`'s loading steps. `pool_min_tokens` is the encoder's
  // (benchmarks try others).
  static EmbedResult<std::unique_ptr<LocalEmbedder>> from_files(
      const EmbedderModelFiles& files, BertKernelChoice kernels = BertKernelChoice::Auto,
      size_t pool_min_tokens = BertEncoder::kPoolMinTokens);

  EmbedResult<std::vector<float>> embed(std::string_view text) const override;
  size_t dimension() const override { return kDimension; }
  std::string_view model_id() const override { return kModelId; }

  const BertEncoder& encoder() const { return *encoder_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  LocalEmbedder(Tokenizer tokenizer, std::unique_ptr<BertEncoder> encoder)
      : tokenizer_(std::move(tokenizer)), encoder_(std::move(encoder)) {}

  mutable std::mutex mu_;
  Tokenizer tokenizer_;
  std::unique_ptr<BertEncoder> encoder_;
};

}  // namespace vexl
