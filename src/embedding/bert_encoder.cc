#include "embedding/bert_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>

#include "core/env.h"
#include "core/json_reader.h"
#include "core/pool.h"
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

namespace {

// Buffers of the forward pass start on 64-byte boundaries. Eigen's
// vectorised sums peel scalar elements until the pointer is aligned, so the
// order of additions, and with it the rounding, depends on where a buffer
// starts; fixed alignment makes the same input give the same bits on every
// call. The packed weights need it for their aligned panel loads.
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

// Rounds a float count up to a whole number of 64-byte lines.
constexpr size_t line_floats(size_t n) { return (n + 15) / 16 * 16; }

// Packs the weights `parts` (each [rows, in] as the file stores it), taken
// as one matrix of their rows stacked in order, into `dst` (see
// bert::kPanel). Stacking query, key and value makes one product of three.
void pack_linear(std::initializer_list<std::pair<const float*, size_t>> parts, size_t in,
                 float* dst) {
  size_t total = 0;
  for (const auto& part : parts) total += part.second;
  std::fill_n(dst, bert::packed_panels(total) * in * bert::kPanel, 0.0f);
  size_t first = 0;
  for (const auto& [w, rows] : parts) {
    bert::pack_columns(w, in, 1, rows, in, first, dst);
    first += rows;
  }
}

}  // namespace

struct BertEncoder::Layer {
  // Packed weights (inside packed_) and their biases; the query, key and
  // value projections are one [3H, H] product with the bias qkv_b.
  const float *qkv_w, *ao_w, *i_w, *o_w;
  const float *qkv_b, *ao_b, *i_b, *o_b;
  const float *ln1_g, *ln1_b, *ln2_g, *ln2_b;
};

// The packed copy of every layer's weights and the stacked query, key and
// value biases.
struct BertEncoder::Packed {
  Buffer weights;
  Buffer qkv_bias;
};

// The activations of one forward pass, kept between calls so that a call
// allocates nothing once the longest input seen has been encoded.
struct BertEncoder::Workspace {
  Buffer x, qkv, ctx, tmp, inter, scratch;
};

BertEncoder::~BertEncoder() = default;

std::string_view BertEncoder::kernel_name() const { return kernels_->name; }

Expected<std::unique_ptr<BertEncoder>, std::string> BertEncoder::create(
    const BertConfig& config, std::unique_ptr<SafetensorsFile> weights, BertKernelChoice choice,
    size_t pool_min_tokens) {
  std::unique_ptr<BertEncoder> e(new BertEncoder());
  e->config_ = config;
  e->pool_min_tokens_ = pool_min_tokens;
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
  // Every tensor is bound, shape-checked and validated in the mapped
  // file before any is copied.
  struct Raw {
    const float *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *ao_w, *ao_b, *ln1_g, *ln1_b;
    const float *i_w, *i_b, *o_w, *o_b, *ln2_g, *ln2_b;
  };
  std::vector<Raw> raw;
  for (uint64_t l = 0; l < config.num_hidden_layers && err.empty(); ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    Raw L{};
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
    raw.push_back(L);
  }
  if (!err.empty()) return unexpected(std::move(err));

  // Each packed weight was found in the file with its shape, so the copy
  // is no larger than the file (plus panel padding) and these products
  // cannot overflow.
  const size_t qkv_size = bert::packed_panels(3 * H) * H * bert::kPanel;
  const size_t ao_size = bert::packed_panels(H) * H * bert::kPanel;
  const size_t i_size = bert::packed_panels(I) * H * bert::kPanel;
  const size_t o_size = bert::packed_panels(H) * I * bert::kPanel;
  const size_t layer_size = qkv_size + ao_size + i_size + o_size;
  auto packed = std::make_unique<Packed>();
  packed->weights.resize(raw.size() * layer_size);
  packed->qkv_bias.resize(raw.size() * line_floats(3 * H));
  for (size_t l = 0; l < raw.size(); ++l) {
    const Raw& r = raw[l];
    float* base = packed->weights.data() + l * layer_size;
    float* qkv_b = packed->qkv_bias.data() + l * line_floats(3 * H);
    pack_linear({{r.q_w, H}, {r.k_w, H}, {r.v_w, H}}, H, base);
    pack_linear({{r.ao_w, H}}, H, base + qkv_size);
    pack_linear({{r.i_w, I}}, H, base + qkv_size + ao_size);
    pack_linear({{r.o_w, H}}, I, base + qkv_size + ao_size + i_size);
    std::copy_n(r.q_b, H, qkv_b);
    std::copy_n(r.k_b, H, qkv_b + H);
    std::copy_n(r.v_b, H, qkv_b + 2 * H);
    e->layers_.push_back({base, base + qkv_size, base + qkv_size + ao_size,
                          base + qkv_size + ao_size + i_size, qkv_b, r.ao_b, r.i_b, r.o_b,
                          r.ln1_g, r.ln1_b, r.ln2_g, r.ln2_b});
  }
  e->packed_ = std::move(packed);
  e->weights_ = std::move(weights);
  return e;
}

EmbedResult<std::unique_ptr<BertEncoder>> BertEncoder::load(const std::string& config_path,
                                                            const std::string& weights_path,
                                                            BertKernelChoice kernels,
                                                            size_t pool_min_tokens) {
  auto text = Env::posix().read_file(config_path);
  if (!text.ok()) return unexpected(EmbeddingError::io(std::move(text).error()));
  auto config = BertConfig::parse(*text);
  if (!config.ok()) return unexpected(EmbeddingError::model_load("config parse: " + config.error()));
  auto weights = SafetensorsFile::open(weights_path);
  if (!weights.ok())
    return unexpected(EmbeddingError::model_load("safetensors load: " + weights.error()));
  auto enc = create(*config, std::move(weights).value(), kernels, pool_min_tokens);
  if (!enc.ok()) return unexpected(EmbeddingError::model_load("BERT build: " + enc.error()));
  return std::move(enc).value();
}

namespace {

// Work below this many multiply-adds runs on the calling thread: handing
// it to the pool costs more than it saves.
constexpr size_t kMinParallelWork = size_t{1} << 18;

// Enough pieces per thread that the last round of a dynamic schedule
// leaves few threads idle.
constexpr size_t kPiecesPerThread = 6;

// Runs [n, out] = [n, in] x packed weight + bias (GELU with `gelu`) into y.
// Pieces are whole register tiles: runs of panels, and runs of rows when
// the panels alone are too few to occupy the pool (long inputs, narrow
// layers).
void run_linear(const bert::Kernels& k, const float* x, size_t n, size_t in, const float* wp,
                const float* b, size_t out, bool gelu, float* y, size_t width) {
  const size_t panels = bert::packed_panels(out);
  if (width <= 1 || n * out * in < kMinParallelWork) {
    k.linear(x, in, wp, b, out, 0, n, 0, panels, gelu, y, out);
    return;
  }
  const size_t want = kPiecesPerThread * width;
  const size_t col_pieces = (panels + k.tile_panels - 1) / k.tile_panels;
  const size_t row_tiles = (n + k.tile_rows - 1) / k.tile_rows;
  const size_t row_pieces = std::min(row_tiles, (want + col_pieces - 1) / col_pieces);
  const size_t rows_per_piece = (row_tiles + row_pieces - 1) / row_pieces * k.tile_rows;
  const size_t row_count = (n + rows_per_piece - 1) / rows_per_piece;
  pool::parallel_for(
      tbb::blocked_range<size_t>(0, col_pieces * row_count, 1),
      [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
          const size_t p0 = i / row_count * k.tile_panels;
          const size_t r0 = i % row_count * rows_per_piece;
          k.linear(x, in, wp, b, out, r0, std::min(n, r0 + rows_per_piece), p0,
                   std::min(panels, p0 + k.tile_panels), gelu, y, out);
        }
      },
      tbb::simple_partitioner());
}

// x[r] = LayerNorm(x[r] + add[r]) over row blocks of the pool when the
// rows are many.
void run_layer_norm(const bert::Kernels& k, float* x, const float* add, size_t n, size_t d,
                    const float* g, const float* b, float eps, size_t width) {
  constexpr size_t kRows = 32;
  if (width <= 1 || n < 2 * kRows) {
    k.add_layer_norm(x, add, n, d, g, b, eps);
    return;
  }
  pool::parallel_for(tbb::blocked_range<size_t>(0, n, kRows),
                     [&](const tbb::blocked_range<size_t>& r) {
                       k.add_layer_norm(x + r.begin() * d,
                                        add == nullptr ? nullptr : add + r.begin() * d,
                                        r.size(), d, g, b, eps);
                     });
}

template <class T>
void grow(T& buf, size_t n) {
  if (buf.size() < n) buf.resize(n);
}

}  // namespace

std::unique_ptr<BertEncoder::Workspace> BertEncoder::take_workspace() const {
  {
    std::lock_guard<std::mutex> lock(workspace_mu_);
    if (!workspaces_.empty()) {
      auto ws = std::move(workspaces_.back());
      workspaces_.pop_back();
      return ws;
    }
  }
  return std::make_unique<Workspace>();
}

void BertEncoder::return_workspace(std::unique_ptr<Workspace> ws) const {
  std::lock_guard<std::mutex> lock(workspace_mu_);
  workspaces_.push_back(std::move(ws));
}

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
  // One thread for a short input: every product below then runs in one
  // piece on this thread and nothing is handed to the pool.
  const size_t width = uses_pool(n) ? static_cast<size_t>(pool::max_concurrency()) : 1;

  // Attention runs as tasks of one head and a run of query rows, so that
  // a few heads still occupy a wide pool on long inputs; each task owns
  // one scratch slot, picked by the arena slot so that two tasks running at
  // once never share one.
  size_t q_rows = n;
  const bool parallel_heads = width > 1 && heads * n * n * hd >= kMinParallelWork;
  if (parallel_heads) {
    const size_t per_head = (kPiecesPerThread * width + heads - 1) / heads;
    q_rows = std::max<size_t>(16, (n + per_head - 1) / per_head);
  }
  const size_t slots =
      parallel_heads ? static_cast<size_t>(pool::max_concurrency())
                     : 1;
  // Slots start on 64-byte boundaries too, whichever thread takes one.
  const size_t slot_stride = line_floats(bert::attention_scratch(q_rows, n, hd).total);

  std::unique_ptr<Workspace> ws = take_workspace();
  grow(ws->x, n * H);
  grow(ws->qkv, n * 3 * H);
  grow(ws->ctx, n * H);
  grow(ws->tmp, n * H);
  grow(ws->inter, n * I);
  grow(ws->scratch, slots * slot_stride);
  float* const x = ws->x.data();
  float* const qkv = ws->qkv.data();
  float* const ctx = ws->ctx.data();
  float* const tmp = ws->tmp.data();
  float* const inter = ws->inter.data();
  float* const scratch = ws->scratch.data();

  // Embeddings: word + position + token type 0, then LayerNorm.
  for (size_t i = 0; i < n; ++i) {
    const float* we = word_ + static_cast<size_t>(ids[i]) * H;
    const float* pe = position_ + i * H;
    float* row = x + i * H;
    for (size_t c = 0; c < H; ++c) row[c] = (we[c] + pe[c]) + token_type_[c];
  }
  k.add_layer_norm(x, nullptr, n, H, emb_ln_g_, emb_ln_b_, eps);

  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const size_t q_chunks = (n + q_rows - 1) / q_rows;
  for (const Layer& L : layers_) {
    // One product for query, key and value: row r of qkv is q | k | v.
    run_linear(k, x, n, H, L.qkv_w, L.qkv_b, 3 * H, false, qkv, width);

    auto head = [&](size_t task, float* s) {
      const size_t h = task / q_chunks, r0 = task % q_chunks * q_rows;
      const size_t col = h * hd;
      k.attention_head(qkv + r0 * 3 * H + col, qkv + H + col, qkv + 2 * H + col,
                       std::min(q_rows, n - r0), n, 3 * H, hd, scale, ctx + r0 * H + col, H, s);
    };
    if (!parallel_heads) {
      for (size_t t = 0; t < heads * q_chunks; ++t) head(t, scratch);
    } else {
      pool::parallel_for(tbb::blocked_range<size_t>(0, heads * q_chunks, 1),
                         [&](const tbb::blocked_range<size_t>& r) {
                           Buffer own;
                           float* s;
                           int idx = pool::thread_index();
                           if (idx >= 0 && static_cast<size_t>(idx) < slots) {
                             s = scratch + static_cast<size_t>(idx) * slot_stride;
                           } else {
                             own.resize(slot_stride);
                             s = own.data();
                           }
                           for (size_t t = r.begin(); t != r.end(); ++t) head(t, s);
                         });
    }

    run_linear(k, ctx, n, H, L.ao_w, L.ao_b, H, false, tmp, width);
    run_layer_norm(k, x, tmp, n, H, L.ln1_g, L.ln1_b, eps, width);
    run_linear(k, x, n, H, L.i_w, L.i_b, I, true, inter, width);
    run_linear(k, inter, n, I, L.o_w, L.o_b, H, false, tmp, width);
    run_layer_norm(k, x, tmp, n, H, L.ln2_g, L.ln2_b, eps, width);
  }

  // Mean over the tokens (every mask entry is 1 for a single sequence),
  // then division by the Euclidean norm, raised to at least 1e-12 as
  // sentence-transformers' normalisation does.
  std::vector<float> mean(H, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float* row = x + i * H;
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
  return_workspace(std::move(ws));
  return mean;
}

}  // namespace vexl
