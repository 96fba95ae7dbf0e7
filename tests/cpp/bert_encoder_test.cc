#include "embedding/bert_encoder.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "embedding/bert_kernels.h"
#include "embedding/safetensors.h"
#include "env_size.h"
#include "minilm_model.h"
#include "temp_dir.h"

namespace {

using vexl::BertConfig;
using vexl::BertEncoder;
using vexl::BertKernelChoice;
using vexl::EmbeddingError;

const char* kMiniLmConfig = R"({
  "architectures": ["BertModel"], "hidden_act": "gelu", "hidden_size": 384,
  "intermediate_size": 1536, "layer_norm_eps": 1e-12, "max_position_embeddings": 512,
  "model_type": "bert", "num_attention_heads": 12, "num_hidden_layers": 6,
  "position_embedding_type": "absolute", "type_vocab_size": 2, "vocab_size": 30522})";

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

TEST(BertConfigTest, ReadsTheModelsConfig) {
  auto c = BertConfig::parse(kMiniLmConfig);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->vocab_size, 30522u);
  EXPECT_EQ(c->hidden_size, 384u);
  EXPECT_EQ(c->num_hidden_layers, 6u);
  EXPECT_EQ(c->num_attention_heads, 12u);
  EXPECT_EQ(c->intermediate_size, 1536u);
  EXPECT_EQ(c->max_position_embeddings, 512u);
  EXPECT_EQ(c->type_vocab_size, 2u);
  EXPECT_EQ(c->layer_norm_eps, 1e-12);
}

TEST(BertConfigTest, RefusesWhatTheEncoderCannotRun) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "config is not a JSON object"},
      {R"({"hidden_size": 384})", "missing field `vocab_size`"},
      {R"({"vocab_size": 10, "hidden_size": "384"})", "field `hidden_size` is not an unsigned integer"},
      {R"({"vocab_size": 10, "hidden_size": 0})", "field `hidden_size` = 0 is outside 1..65536"},
      {R"({"vocab_size": 10, "hidden_size": -4})", "field `hidden_size` is not an unsigned integer"},
      {R"({"vocab_size": 99999999999, "hidden_size": 4})", "field `vocab_size` = 99999999999 is outside 1..16777216"},
      {R"({"vocab_size":10,"hidden_size":384,"num_hidden_layers":6,"num_attention_heads":7,)"
       R"("intermediate_size":8,"max_position_embeddings":8})",
       "hidden_size 384 is not a multiple of num_attention_heads 7"},
      {R"({"vocab_size":10,"hidden_size":384,"num_hidden_layers":6,"num_attention_heads":12,)"
       R"("intermediate_size":8,"max_position_embeddings":8,"hidden_act":"relu"})",
       "unsupported hidden_act \"relu\""},
      {R"({"vocab_size":10,"hidden_size":384,"num_hidden_layers":6,"num_attention_heads":12,)"
       R"("intermediate_size":8,"max_position_embeddings":8,"layer_norm_eps":0})",
       "field `layer_norm_eps` is outside (0, 1)"},
      {R"({"vocab_size":10,"hidden_size":384,"num_hidden_layers":6,"num_attention_heads":12,)"
       R"("intermediate_size":8,"max_position_embeddings":8,"position_embedding_type":"relative_key"})",
       "unsupported position_embedding_type"},
  };
  for (const Case& c : cases) {
    auto r = BertConfig::parse(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(BertKernelsTest, RunTimeChoiceFollowsTheProcessor) {
#if defined(__x86_64__)
  ASSERT_NE(vexl::bert::avx2_kernels(), nullptr);
  EXPECT_STREQ(vexl::bert::avx2_kernels()->name, "avx2");
  ASSERT_NE(vexl::bert::avx512_kernels(), nullptr);
  EXPECT_STREQ(vexl::bert::avx512_kernels()->name, "avx512");
#endif
  EXPECT_STREQ(vexl::bert::generic_kernels().name, "generic");
}

class BertEncoderTest : public ::testing::Test {};

// Expected values from sentence-transformers 6.3 (PyTorch 2.13 CPU) for the
// ids of "hello world": [CLS] hello world [SEP].
TEST_F(BertEncoderTest, MatchesSentenceTransformersOnAKnownInput) {
  VEXL_REQUIRE_MINILM(dir);
  const uint32_t ids[] = {101, 7592, 2088, 102};
  const float head[] = {-0.034477282f, 0.031023214f, 0.0067349663f, 0.026108958f,
                        -0.03936201f,  -0.16030252f, 0.066923976f, -0.0064414288f};
  const float tail[] = {0.023792231f, -0.022889776f, 0.038937535f, 0.030206818f};
  for (auto choice : {BertKernelChoice::Auto, BertKernelChoice::Generic}) {
    SCOPED_TRACE(static_cast<int>(choice));
    auto enc = BertEncoder::load(dir + "/config.json", dir + "/model.safetensors", choice);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    auto v = (*enc)->embed_ids(ids);
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_EQ(v->size(), 384u);
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR((*v)[i], head[i], 2e-6) << i;
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR((*v)[380 + i], tail[i], 2e-6) << i;
    EXPECT_NEAR(std::sqrt(dot(*v, *v)), 1.0, 1e-6);
  }
}

// Every build the processor runs agrees with the baseline build. The
// model's full 512 tokens take a minute in a sanitized debug build, where
// the shorter lengths run the same kernels: there only the normal build
// takes the full length.
TEST_F(BertEncoderTest, KernelBuildsAgreeAtEveryLength) {
  VEXL_REQUIRE_MINILM(dir);
  auto load = [&](BertKernelChoice c) {
    return BertEncoder::load(dir + "/config.json", dir + "/model.safetensors", c);
  };
  auto base = load(BertKernelChoice::Generic);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ((*base)->kernel_name(), "generic");
  std::vector<std::unique_ptr<BertEncoder>> wide;
  if (vexl::bert::cpu_has_avx2_fma()) wide.push_back(std::move(load(BertKernelChoice::Avx2).value()));
  if (vexl::bert::cpu_has_avx512()) wide.push_back(std::move(load(BertKernelChoice::Avx512).value()));
  if (wide.empty()) GTEST_SKIP() << "processor has neither AVX2/FMA nor AVX-512";
  for (size_t n : {1u, 2u, 17u, 128u, 512u}) {
    if (n == 512 && vexl_test::kSanitized) continue;
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>((i * 7919 + 1000) % 30522);
    auto b = (*base)->embed_ids(ids);
    ASSERT_TRUE(b.ok());
    for (const auto& enc : wide) {
      auto a = enc->embed_ids(ids);
      ASSERT_TRUE(a.ok());
      EXPECT_GT(dot(*a, *b), 0.999999) << enc->kernel_name() << " " << n;
      EXPECT_NEAR(std::sqrt(dot(*a, *a)), 1.0, 1e-6);
    }
  }
}

// Where the work runs changes no bit: the calling thread alone and pieces
// on the pool give the same vector at every length.
TEST_F(BertEncoderTest, PoolAndCallingThreadGiveTheSameBits) {
  VEXL_REQUIRE_MINILM(dir);
  auto load = [&](size_t pool_min_tokens) {
    return BertEncoder::load(dir + "/config.json", dir + "/model.safetensors",
                             BertKernelChoice::Auto, pool_min_tokens);
  };
  auto alone = load(SIZE_MAX), pooled = load(1);
  ASSERT_TRUE(alone.ok() && pooled.ok());
  ASSERT_FALSE((*alone)->uses_pool(512));
  ASSERT_TRUE((*pooled)->uses_pool(1));
  for (size_t n : {1u, 2u, 17u, 63u, 64u, 130u, 512u}) {
    if (n == 512 && vexl_test::kSanitized) continue;
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>((i * 7919 + 1000) % 30522);
    auto a = (*alone)->embed_ids(ids), b = (*pooled)->embed_ids(ids);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b) << n;
  }
}

// A short input is encoded on the calling thread: no worker of the arena it
// runs in ever joins the work, so concurrent callers do not queue for the
// pool (with a pool of one, as under ThreadSanitizer, this holds trivially).
TEST_F(BertEncoderTest, ShortInputsStayOnTheCallingThread) {
  VEXL_REQUIRE_MINILM(dir);
  auto enc = BertEncoder::load(dir + "/config.json", dir + "/model.safetensors");
  ASSERT_TRUE(enc.ok());
  tbb::task_arena arena(4);
  struct Joins final : tbb::task_scheduler_observer {
    explicit Joins(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
    ~Joins() override { observe(false); }
    void on_scheduler_entry(bool worker) override { workers += worker ? 1 : 0; }
    std::atomic<int> workers{0};
  } joins(arena);
  for (size_t n : {size_t{1}, size_t{16}, BertEncoder::kPoolMinTokens - 1}) {
    ASSERT_FALSE((*enc)->uses_pool(n));
    std::vector<uint32_t> ids(n, 7592);
    arena.execute([&] { EXPECT_TRUE((*enc)->embed_ids(ids).ok()); });
  }
  EXPECT_EQ(joins.workers.load(), 0);
}

TEST_F(BertEncoderTest, UnavailableKernelChoiceIsRefused) {
  VEXL_REQUIRE_MINILM(dir);
  struct Case {
    BertKernelChoice choice;
    bool available;
    const char* error;
  } cases[] = {
      {BertKernelChoice::Avx2, vexl::bert::cpu_has_avx2_fma() && vexl::bert::avx2_kernels(),
       "failed to load model: BERT build: AVX2/FMA kernels are not available on this processor"},
      {BertKernelChoice::Avx512, vexl::bert::cpu_has_avx512() && vexl::bert::avx512_kernels(),
       "failed to load model: BERT build: AVX-512 kernels are not available on this processor"},
  };
  for (const Case& c : cases) {
    auto e = BertEncoder::load(dir + "/config.json", dir + "/model.safetensors", c.choice);
    EXPECT_EQ(e.ok(), c.available);
    if (!e.ok()) {
      EXPECT_EQ(e.error().message(), c.error);
    }
  }
}

TEST_F(BertEncoderTest, InputsOutsideTheModelAreErrors) {
  VEXL_REQUIRE_MINILM(dir);
  auto enc = BertEncoder::load(dir + "/config.json", dir + "/model.safetensors");
  ASSERT_TRUE(enc.ok());
  struct Case {
    std::vector<uint32_t> ids;
    std::string error;
  } cases[] = {
      {{}, "no tokens to encode"},
      {std::vector<uint32_t>(513, 1000), "513 tokens exceed the 512 positions of the model"},
      {{101, 30522, 102}, "token id 30522 at position 1 is outside the vocabulary of 30522"},
      {{101, 4294967295u}, "token id 4294967295 at position 1 is outside the vocabulary of 30522"},
  };
  for (const Case& c : cases) {
    auto r = (*enc)->embed_ids(c.ids);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The largest input the model takes still runs.
  auto full = (*enc)->embed_ids(std::vector<uint32_t>(512, 30521));
  ASSERT_TRUE(full.ok()) << full.error();
}

// A truncated weight file is refused when it is opened, whatever the cut.
TEST_F(BertEncoderTest, TruncatedWeightsGiveModelLoad) {
  VEXL_REQUIRE_MINILM(dir);
  const std::string weights = read_file(dir + "/model.safetensors");
  uint64_t header = 0;
  for (int i = 7; i >= 0; --i) header = (header << 8) | static_cast<unsigned char>(weights[i]);
  vexl_test::TempDir tmp;
  for (size_t cut : {size_t{0}, size_t{5}, size_t{8}, size_t{100}, size_t(8 + header - 1),
                     size_t(8 + header), size_t(8 + header + 4096), weights.size() - 1}) {
    write_file(tmp / "model.safetensors", weights.substr(0, cut));
    auto enc = BertEncoder::load(dir + "/config.json", tmp / "model.safetensors");
    ASSERT_FALSE(enc.ok()) << cut;
    EXPECT_EQ(enc.error().code(), EmbeddingError::Code::ModelLoad);
    EXPECT_EQ(enc.error().message().rfind("failed to load model: safetensors load: " +
                                              (tmp / "model.safetensors") + ": ",
                                          0),
              0u)
        << enc.error().message();
  }
}

// A config that parses but disagrees with the weights is refused when the
// model is built, naming the tensor.
TEST_F(BertEncoderTest, ConfigThatDisagreesWithWeightsGivesModelLoad) {
  VEXL_REQUIRE_MINILM(dir);
  const std::string st = dir + "/model.safetensors";
  auto with = [](std::string key, std::string value) {
    std::string c = kMiniLmConfig;
    size_t at = c.find("\"" + key + "\": ");
    size_t from = at + key.size() + 4;
    size_t to = c.find_first_of(",}", from);
    return c.substr(0, from) + value + c.substr(to);
  };
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {with("num_hidden_layers", "7"),
       "failed to load model: BERT build: " + st +
           ": tensor \"encoder.layer.6.attention.self.query.weight\" is missing"},
      {with("vocab_size", "30523"),
       "failed to load model: BERT build: " + st +
           ": tensor \"embeddings.word_embeddings.weight\" has shape [30522, 384], expected "
           "[30523, 384]"},
      {with("intermediate_size", "3072"),
       "failed to load model: BERT build: " + st +
           ": tensor \"encoder.layer.0.intermediate.dense.weight\" has shape [1536, 384], "
           "expected [3072, 384]"},
      {with("max_position_embeddings", "1024"),
       "failed to load model: BERT build: " + st +
           ": tensor \"embeddings.position_embeddings.weight\" has shape [512, 384], expected "
           "[1024, 384]"},
      {with("hidden_size", "\"big\""),
       "failed to load model: config parse: field `hidden_size` is not an unsigned integer"},
      {"{\"vocab_size\": 30522,", "failed to load model: config parse: key must be a string at line 1 column 21"},
  };
  vexl_test::TempDir tmp;
  for (const Case& c : cases) {
    write_file(tmp / "config.json", c.config);
    auto enc = BertEncoder::load(tmp / "config.json", st);
    ASSERT_FALSE(enc.ok()) << c.message;
    EXPECT_EQ(enc.error().code(), EmbeddingError::Code::ModelLoad);
    EXPECT_EQ(enc.error().message(), c.message);
  }
  auto missing = BertEncoder::load(tmp / "absent.json", st);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), EmbeddingError::Code::Io);
}

}  // namespace
