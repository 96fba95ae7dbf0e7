// BertEncoder: the BERT forward pass of a sentence-embedding model over
// memory-mapped safetensors weights, followed by mean pooling and scaling
// to unit length (what sentence-transformers does for all-MiniLM-L6-v2).
//
// One call encodes one token sequence (a batch of one, so every attention
// mask entry is 1 and token types are all 0). Layers: embeddings (word +
// position + token type, LayerNorm), then per layer: self-attention with
// `num_attention_heads` heads, output projection, residual + LayerNorm,
// intermediate projection with GELU, output projection, residual +
// LayerNorm. The pooler of the file is not used.
//
// Weights are 32-bit floats; the arithmetic is too. The layer weights are
// validated in the mapped file and then copied once, at load, into the
// panel layout the matrix kernels read (about 42 MB for all-MiniLM-L6-v2);
// the embeddings are read from the mapping. The AVX-512 or AVX2/FMA kernels
// run when the processor has them.
//
// Where the work runs: a sequence of at least `pool_min_tokens` tokens is
// split over the process-wide oneTBB pool; a shorter one is encoded on the
// calling thread alone. A short input's products are too small to pay for
// handing them over: on the pool its CPU time grew several times over for
// a small gain in latency, and concurrent callers (recalls embedding their
// queries) then queued for the pool instead of running side by side. The
// split never changes a bit of the result: each output is one sum in a
// fixed order, whichever thread computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "embedding/embedder.h"

namespace vexl {

class SafetensorsFile;
namespace bert {
struct Kernels;
}

// The fields of a Hugging Face BERT "config.json" that the forward pass
// uses; other members are ignored.
struct BertConfig {
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t intermediate_size = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
  std::string hidden_act = "gelu";

  // Errors name the field; every size is checked for range and for the
  // head split (hidden_size divisible by num_attention_heads).
  static Expected<BertConfig, std::string> parse(std::string_view json_text);
};

enum class BertKernelChoice : uint8_t {
  Auto,     // the widest build the processor runs: AVX-512, AVX2/FMA, baseline
  Generic,  // always the baseline build
  Avx2,     // the AVX2/FMA build; refused at load when unavailable
  Avx512,   // the AVX-512 build; refused at load when unavailable
};

class BertEncoder {
 public:
  // Sequences of this many tokens or more are encoded on the pool (see
  // above): the length from which the pool's gain in latency outweighs the
  // CPU time it costs, measured on all-MiniLM-L6-v2 (bench/README.md).
  static constexpr size_t kPoolMinTokens = 64;

  // Builds the model from weights already opened; errors are the texts the
  // embedder puts after "BERT build: ". `pool_min_tokens` other than the
  // default serves tests that compare the two ways of running.
  static Expected<std::unique_ptr<BertEncoder>, std::string> create(
      const BertConfig& config, std::unique_ptr<SafetensorsFile> weights,
      BertKernelChoice kernels = BertKernelChoice::Auto, size_t pool_min_tokens = kPoolMinTokens);

  // Reads DIR/config.json and maps DIR/model.safetensors. Errors are the
  // embedder's: Io for an unreadable config, ModelLoad with "config parse: ",
  // "safetensors load: " or "BERT build: " before the reason.
  static EmbedResult<std::unique_ptr<BertEncoder>> load(
      const std::string& config_path, const std::string& weights_path,
      BertKernelChoice kernels = BertKernelChoice::Auto, size_t pool_min_tokens = kPoolMinTokens);

  ~BertEncoder();

  // The unit-length mean of the last layer's token outputs: hidden_size
  // floats. Ids must be below vocab_size and their count in
  // [1, max_position_embeddings]; errors are messages.
  Expected<std::vector<float>, std::string> embed_ids(std::span<const uint32_t> ids) const;

  // True when embed_ids of `tokens` ids hands work to the pool.
  bool uses_pool(size_t tokens) const { return tokens >= pool_min_tokens_; }

  const BertConfig& config() const { return config_; }
  // "avx512", "avx2" or "generic": the kernels in use.
  std::string_view kernel_name() const;

 private:
  struct Layer;
  struct Packed;
  struct Workspace;
  BertEncoder() = default;
  std::unique_ptr<Workspace> take_workspace() const;
  void return_workspace(std::unique_ptr<Workspace> ws) const;

  BertConfig config_;
  size_t pool_min_tokens_ = kPoolMinTokens;
  std::unique_ptr<SafetensorsFile> weights_;
  const bert::Kernels* kernels_ = nullptr;
  const float* word_ = nullptr;
  const float* position_ = nullptr;
  const float* token_type_ = nullptr;
  const float* emb_ln_g_ = nullptr;
  const float* emb_ln_b_ = nullptr;
  std::vector<Layer> layers_;
  std::unique_ptr<Packed> packed_;
  // Activation buffers of finished calls, one per call that ran at once.
  mutable std::mutex workspace_mu_;
  mutable std::vector<std::unique_ptr<Workspace>> workspaces_;
};

}  // namespace vexl
