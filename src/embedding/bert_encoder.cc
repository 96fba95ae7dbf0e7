#include "embedding/bert_encoder.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <utility>

#include "core/env.h"
#include "core/json_reader.h"
#include "embedding/bert_kernels.h"
#include "embedding/safetensors.h"

namespace vexl {

// The model file stores little-endian floats, which are mapped as they are.
static_assert(std::endian::native == std::endian::little);

namespace {

struct SizeField {
  std::string_view name;
  uint64_t BertConfig::*field;
  uint64_t max;
  bool required;
};

// Generous limits: large enough for any BERT-family model, small enough
// that products of two of them cannot overflow a size_t.
constexpr SizeField kSizeFields[] = {
    {"vocab_size", &BertConfig::vocab_size, 1u << 24, true},
    {"hidden_size", &BertConfig::hidden_size, 1u << 16, true},
    {"num_hidden_layers", &BertConfig::num_hidden_layers, 1u << 10, true},
    {"num_attention_heads", &BertConfig::num_attention_heads, 1u << 10, true},
    {"intermediate_size", &BertConfig::intermediate_size, 1u << 18, true},
    {"max_position_embeddings", &BertConfig::max_position_embeddings, 1u << 16, true},
    {"type_vocab_size", &BertConfig::type_vocab_size, 1u << 16, false},
};

}  // namespace

Expected<BertConfig, std::string> BertConfig::parse(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc.ok()) return unexpected(doc.error().to_string());
  if (!doc->is_object()) return unexpected(std::string("config is not a JSON object"));
  BertConfig c;
  c.type_vocab_size = 2;
  for (const SizeField& f : kSizeFields) {
    const JsonValue* v = doc->get(f.name);
    if (v == nullptr) {
      if (f.required) return unexpected("missing field `" + std::string(f.name) + "`");
      continue;
    }
    if (v->type() != JsonValue::Type::U64)
      return unexpected("field `" + std::string(f.name) + "` is not an unsigned integer");
    const uint64_t u = v->as_u64();
    if (u == 0 || u > f.max)
      return unexpected("field `" + std::string(f.name) + "` = " + std::to_string(u) +
                        " is outside 1.." + std::to_string(f.max));
    c.*f.field = u;
  }
  if (c.hidden_size % c.num_attention_heads != 0)
    return unexpected("hidden_size " + std::to_string(c.hidden_size) +
                      " is not a multiple of num_attention_heads " +
                      std::to_string(c.num_attention_heads));
  if (const JsonValue* v = doc->get("layer_norm_eps")) {
    if (!v->is_number()) return unexpected(std::string("field `layer_norm_eps` is not a number"));
    c.layer_norm_eps = v->number_as_f64();
    if (!(c.layer_norm_eps > 0.0 && c.layer_norm_eps < 1.0))
      return unexpected(std::string("field `layer_norm_eps` is outside (0, 1)"));
  }
  if (const JsonValue* v = doc->get("hidden_act")) {
    if (!v->is_string()) return unexpected(std::string("field `hidden_act` is not a string"));
    c.hidden_act = v->as_string();
  }
  // Only the exact (erf) GELU is built; a model trained with another
  // activation would give quietly wrong vectors.
  if (c.hidden_act != "gelu")
    return unexpected("unsupported hidden_act \"" + c.hidden_act + "\"");
  if (const JsonValue* v = doc->get("position_embedding_type")) {
    if (!v->is_string() || v->as_string() != "absolute")
      return unexpected(std::string("unsupported position_embedding_type"));
  }
  return c;
}

struct BertEncoder::Layer {
  const float *q_w, *q_b, *k_w, *k_b, *v_w, *v_b;
  const float *ao_w, *ao_b, *ln1_g, *ln1_b;
  const float *i_w, *i_b, *o_w, *o_b, *ln2_g, *ln2_b;
};

BertEncoder::~BertEncoder() = default;

std::string_view BertEncoder::kernel_name() const { return kernels_->name; }

Expected<std::unique_ptr<BertEncoder>, std::string> BertEncoder::create(
    const BertConfig& config, std::unique_ptr<SafetensorsFile> weights, BertKernelChoice choice) {
  std::unique_ptr<BertEncoder> e(new BertEncoder());
  e->config_ = config;
  switch (choice) {
    case BertKernelChoice::Generic:
      e->kernels_ = &bert::generic_kernels();
      break;
    case BertKernelChoice::Avx2:
      if (bert::avx2_kernels() == nullptr || !bert::cpu_has_avx2_fma())
        return unexpected(std::string("AVX2/FMA kernels are not available on this processor"));
      e->kernels_ = bert::avx2_kernels();
      break;
    case BertKernelChoice::Avx512:
      if (bert::avx512_kernels() == nullptr || !bert::cpu_has_avx512())
        return unexpected(std::string("AVX-512 kernels are not available on this processor"));
      e->kernels_ = bert::avx512_kernels();
      break;
    case BertKernelChoice::Auto:
      if (bert::avx512_kernels() != nullptr && bert::cpu_has_avx512())
        e->kernels_ = bert::avx512_kernels();
      else if (bert::avx2_kernels() != nullptr && bert::cpu_has_avx2_fma())
        e->kernels_ = bert::avx2_kernels();
      else
        e->kernels_ = &bert::generic_kernels();
      break;
  }

  const uint64_t H = config.hidden_size, I = config.intermediate_size;
  SafetensorsFile& w = *weights;
  std::string err;
  // Binds one tensor of exactly the given shape; the first failure is kept.
  auto bind = [&](const std::string& name, std::initializer_list<uint64_t> shape) -> const float* {
    if (!err.empty()) return nullptr;
    std::vector<uint64_t> s(shape);
    auto t = w.f32(name, s);
    if (!t.ok()) {
      err = t.error();
      return nullptr;
    }
    return t->data();
  };
  e->word_ = bind("embeddings.word_embeddings.weight", {config.vocab_size, H});
  e->position_ = bind("embeddings.position_embeddings.weight", {config.max_position_embeddings, H});
  e->token_type_ = bind("embeddings.token_type_embeddings.weight", {config.type_vocab_size, H});
  e->emb_ln_g_ = bind("embeddings.LayerNorm.weight", {H});
  e->emb_ln_b_ = bind("embeddings.LayerNorm.bias", {H});
  for (uint64_t l = 0; l < config.num_hidden_layers && err.empty(); ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    Layer L{};
    L.q_w = bind(p + "attention.self.query.weight", {H, H});
    L.q_b = bind(p + "attention.self.query.bias", {H});
    L.k_w = bind(p + "attention.self.key.weight", {H, H});
    L.k_b = bind(p + "attention.self.key.bias", {H});
    L.v_w = bind(p + "attention.self.value.weight", {H, H});
    L.v_b = bind(p + "attention.self.value.bias", {H});
    L.ao_w = bind(p + "attention.output.dense.weight", {H, H});
    L.ao_b = bind(p + "attention.output.dense.bias", {H});
    L.ln1_g = bind(p + "attention.output.LayerNorm.weight", {H});
    L.ln1_b = bind(p + "attention.output.LayerNorm.bias", {H});
    L.i_w = bind(p + "intermediate.dense.weight", {I, H});
    L.i_b = bind(p + "intermediate.dense.bias", {I});
    L.o_w = bind(p + "output.dense.weight", {H, I});
    L.o_b = bind(p + "output.dense.bias", {H});
    L.ln2_g = bind(p + "output.LayerNorm.weight", {H});
    L.ln2_b = bind(p + "output.LayerNorm.bias", {H});
    e->layers_.push_back(L);
  }
  if (!err.empty()) return unexpected(std::move(err));
  e->weights_ = std::move(weights);
  return e;
}

EmbedResult<std::unique_ptr<BertEncoder>> BertEncoder::load(const std::string& config_path,
                                                            const std::string& weights_path,
                                                            BertKernelChoice kernels) {
  auto text = Env::posix().read_file(config_path);
  if (!text.ok()) return unexpected(EmbeddingError::io(std::move(text).error()));
  auto config = BertConfig::parse(*text);
  if (!config.ok()) return unexpected(EmbeddingError::model_load("config parse: " + config.error()));
  auto weights = SafetensorsFile::open(weights_path);
  if (!weights.ok())
    return unexpected(EmbeddingError::model_load("safetensors load: " + weights.error()));
  auto enc = create(*config, std::move(weights).value(), kernels);
  if (!enc.ok()) return unexpected(EmbeddingError::model_load("BERT build: " + enc.error()));
  return std::move(enc).value();
}

namespace {

// Buffers of the forward pass start on 64-byte boundaries. Eigen's
// vectorised sums peel scalar elements until the pointer is aligned, so the
// order of additions, and with it the rounding, depends on where a buffer
// starts; fixed alignment makes the same input give the same bits on every
// call.
template <class T>
struct Aligned64 {
  using value_type = T;
  Aligned64() = default;
  template <class U>
  Aligned64(const Aligned64<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
  template <class U>
  bool operator==(const Aligned64<U>&) const {
    return true;
  }
};
using Buffer = std::vector<float, Aligned64<float>>;

// Threads the pool may use now: the arena's size, lowered by a
// global_control limit when one is active.
size_t pool_width() {
  size_t arena = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<size_t>(1, std::min(arena, limit));
}

// Column blocks for a linear layer: about two per thread, multiples of 16
// columns, at least 64 wide (narrower blocks cost more in packing the
// input than they gain), one block when single-threaded.
size_t column_block(size_t out, size_t width) {
  if (width <= 1) return out;
  size_t blk = (out + 2 * width - 1) / (2 * width);
  blk = (blk + 15) / 16 * 16;
  return std::max<size_t>(blk, std::min<size_t>(out, 64));
}

struct LinearJob {
  const float* w;
  const float* b;
  float* y;
  size_t out;
};

// Runs several independent linear layers over the same input x [n, in],
// split into column blocks across the pool, and into row blocks as well
// when column blocks alone would leave threads idle (long inputs).
void run_linears(const bert::Kernels& k, const float* x, size_t n, size_t in,
                 std::span<const LinearJob> jobs, bool gelu, size_t width) {
  struct Piece {
    const LinearJob* job;
    size_t r0, r1, c0, c1;
  };
  size_t col_pieces = 0;
  for (const LinearJob& j : jobs) {
    const size_t blk = column_block(j.out, width);
    col_pieces += (j.out + blk - 1) / blk;
  }
  size_t row_blk = n;
  if (width > 1 && n >= 32 && col_pieces < 2 * width) {
    const size_t want = (2 * width + col_pieces - 1) / col_pieces;
    row_blk = std::max<size_t>(16, (n + want - 1) / want);
  }
  std::vector<Piece> pieces;
  for (const LinearJob& j : jobs) {
    const size_t blk = column_block(j.out, width);
    for (size_t r = 0; r < n; r += row_blk)
      for (size_t c = 0; c < j.out; c += blk)
        pieces.push_back({&j, r, std::min(n, r + row_blk), c, std::min(j.out, c + blk)});
  }
  auto run = [&](const Piece& p) {
    k.linear(x + p.r0 * in, p.r1 - p.r0, in, p.job->w, p.job->b, p.job->out, p.c0, p.c1, gelu,
             p.job->y + p.r0 * p.job->out);
  };
  if (pieces.size() == 1 || width <= 1) {
    for (const Piece& p : pieces) run(p);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.size(), 1),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i) run(pieces[i]);
                    });
}

}  // namespace

Expected<std::vector<float>, std::string> BertEncoder::embed_ids(
    std::span<const uint32_t> ids) const {
  const size_t n = ids.size();
  const size_t H = config_.hidden_size, I = config_.intermediate_size;
  const size_t heads = config_.num_attention_heads, hd = H / heads;
  if (n == 0) return unexpected(std::string("no tokens to encode"));
  if (n > config_.max_position_embeddings)
    return unexpected(std::to_string(n) + " tokens exceed the " +
                      std::to_string(config_.max_position_embeddings) + " positions of the model");
  for (size_t i = 0; i < n; ++i)
    if (ids[i] >= config_.vocab_size)
      return unexpected("token id " + std::to_string(ids[i]) + " at position " +
                        std::to_string(i) + " is outside the vocabulary of " +
                        std::to_string(config_.vocab_size));

  const bert::Kernels& k = *kernels_;
  const float eps = static_cast<float>(config_.layer_norm_eps);
  const size_t width = pool_width();

  // Embeddings: word + position + token type 0, then LayerNorm.
  Buffer x(n * H), q(n * H), kk(n * H), v(n * H), ctx(n * H), tmp(n * H), inter(n * I);
  for (size_t i = 0; i < n; ++i) {
    const float* we = word_ + static_cast<size_t>(ids[i]) * H;
    const float* pe = position_ + i * H;
    float* row = x.data() + i * H;
    for (size_t c = 0; c < H; ++c) row[c] = (we[c] + pe[c]) + token_type_[c];
  }
  k.add_layer_norm(x.data(), nullptr, n, H, emb_ln_g_, emb_ln_b_, eps);

  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const size_t slots =
      width <= 1 ? 1 : static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Slots start on 64-byte boundaries too, whichever thread takes one.
  const size_t slot_stride = (n * n + 15) / 16 * 16;
  Buffer scratch(slots * slot_stride);
  for (const Layer& L : layers_) {
    const LinearJob qkv[] = {{L.q_w, L.q_b, q.data(), H},
                             {L.k_w, L.k_b, kk.data(), H},
                             {L.v_w, L.v_b, v.data(), H}};
    run_linears(k, x.data(), n, H, qkv, false, width);

    auto head = [&](size_t h, float* s) {
      k.attention_head(q.data() + h * hd, kk.data() + h * hd, v.data() + h * hd, n, H, hd, scale,
                       ctx.data() + h * hd, s);
    };
    if (width <= 1) {
      for (size_t h = 0; h < heads; ++h) head(h, scratch.data());
    } else {
      // Each task owns one n*n scratch slot, picked by the arena slot so
      // that two heads running at once never share one.
      tbb::parallel_for(tbb::blocked_range<size_t>(0, heads, 1),
                        [&](const tbb::blocked_range<size_t>& r) {
                          Buffer own;
                          float* s;
                          int idx = tbb::this_task_arena::current_thread_index();
                          if (idx >= 0 && static_cast<size_t>(idx) < slots) {
                            s = scratch.data() + static_cast<size_t>(idx) * slot_stride;
                          } else {
                            own.resize(n * n);
                            s = own.data();
                          }
                          for (size_t h = r.begin(); h != r.end(); ++h) head(h, s);
                        });
    }

    const LinearJob ao[] = {{L.ao_w, L.ao_b, tmp.data(), H}};
    run_linears(k, ctx.data(), n, H, ao, false, width);
    k.add_layer_norm(x.data(), tmp.data(), n, H, L.ln1_g, L.ln1_b, eps);

    const LinearJob it[] = {{L.i_w, L.i_b, inter.data(), I}};
    run_linears(k, x.data(), n, H, it, true, width);
    const LinearJob out[] = {{L.o_w, L.o_b, tmp.data(), H}};
    run_linears(k, inter.data(), n, I, out, false, width);
    k.add_layer_norm(x.data(), tmp.data(), n, H, L.ln2_g, L.ln2_b, eps);
  }

  // Mean over the tokens (every mask entry is 1 for a single sequence),
  // then division by the Euclidean norm, raised to at least 1e-12 as
  // sentence-transformers' normalisation does.
  std::vector<float> mean(H, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float* row = x.data() + i * H;
    for (size_t c = 0; c < H; ++c) mean[c] += row[c];
  }
  const float count = std::max(static_cast<float>(n), 1e-9f);
  float sq = 0.0f;
  for (size_t c = 0; c < H; ++c) {
    mean[c] /= count;
    sq += mean[c] * mean[c];
  }
  const float norm = std::max(std::sqrt(sq), 1e-12f);
  for (float& m : mean) m /= norm;
  return mean;
}

}  // namespace vexl
