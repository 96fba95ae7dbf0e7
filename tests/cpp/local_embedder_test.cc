#include "embedding/local_embedder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "minilm_model.h"
#include "temp_dir.h"

namespace {

using vexl::EmbedderModelFiles;
using vexl::EmbeddingError;
using vexl::LocalEmbedder;

EmbedderModelFiles files_in(const std::string& dir) {
  return {dir + "/config.json", dir + "/tokenizer.json", dir + "/model.safetensors"};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Nothing listens on port 1: any download attempt fails at once.
constexpr const char* kDeadEndpoint = "http://127.0.0.1:1";

class LocalEmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = vexl_test::find_minilm_dir();
    if (!dir) return;
    dir_ = new std::string(*dir);
    auto e = LocalEmbedder::from_files(files_in(*dir));
    ASSERT_TRUE(e.ok()) << e.error().message();
    embedder_ = e->release();
  }
  static void TearDownTestSuite() {
    delete embedder_;
    delete dir_;
    embedder_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (embedder_ == nullptr)
      GTEST_SKIP() << "all-MiniLM-L6-v2 files not found in the Hugging Face cache under $HOME "
                      "nor in .venv (scripts/bootstrap.sh installs them)";
  }
  static LocalEmbedder* embedder_;
  static std::string* dir_;
};
LocalEmbedder* LocalEmbedderTest::embedder_ = nullptr;
std::string* LocalEmbedderTest::dir_ = nullptr;

TEST_F(LocalEmbedderTest, IdentityOfTheEmbedder) {
  EXPECT_EQ(embedder_->dimension(), 384u);
  EXPECT_EQ(embedder_->model_id(), "eigen:sentence-transformers/all-MiniLM-L6-v2");
}

TEST_F(LocalEmbedderTest, TextsBlankAfterTrimmingAreEmptyText) {
  for (const char* text : {"", "   ", "\t\n\r\v\f", "\u3000\u00a0\u2028\u2029\u0085", "\u1680 \u205f"}) {
    auto r = embedder_->embed(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code(), EmbeddingError::Code::EmptyText);
    EXPECT_EQ(r.error().message(), "empty text cannot be embedded");
  }
  // Not White_Space: zero-width space and byte-order mark are text.
  EXPECT_TRUE(embedder_->embed("\u200b").ok());
  EXPECT_TRUE(embedder_->embed("\ufeff").ok());
}

// Expected values: sentence-transformers' encode("hello world").
TEST_F(LocalEmbedderTest, KnownTextAndSurroundingWhiteSpace) {
  auto a = embedder_->embed("hello world");
  ASSERT_TRUE(a.ok()) << a.error().message();
  const float head[] = {-0.034477282f, 0.031023214f, 0.0067349663f, 0.026108958f};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR((*a)[i], head[i], 2e-6);
  for (const char* padded : {"  hello world", "hello world\n", "\u3000\thello world \u2003"}) {
    auto b = embedder_->embed(padded);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*a, *b) << padded;
  }
}

// A text far over 512 tokens is cut to its first 510 word pieces plus the
// two special tokens.
TEST_F(LocalEmbedderTest, LongTextIsTruncatedNotRefused) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "hello ";
  auto v = embedder_->embed(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->size(), 384u);
  EXPECT_NEAR(std::sqrt(dot(*v, *v)), 1.0, 1e-6);
  std::vector<uint32_t> ids(512, 7592);  // "hello"
  ids.front() = 101;
  ids.back() = 102;
  auto direct = embedder_->encoder().embed_ids(ids);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*v, *direct);
}

TEST_F(LocalEmbedderTest, ConcurrentCallsGiveTheSerialResults) {
  const std::vector<std::string> texts = {"memory store", "agents recall facts", "東京タワー",
                                          "🦩 flamingo", "The quick brown fox"};
  std::vector<std::vector<float>> serial;
  for (const auto& t : texts) serial.push_back(embedder_->embed(t).value());
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int th = 0; th < 4; ++th)
    threads.emplace_back([&, th] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < texts.size(); ++i) {
          auto r = embedder_->embed(texts[(i + th) % texts.size()]);
          if (!r.ok() || *r != serial[(i + th) % texts.size()]) ++mismatches[th];
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Loading steps run in order (config, tokenizer, weights); the first bad
// file decides the error.
TEST_F(LocalEmbedderTest, BrokenFilesGiveTheirErrors) {
  vexl_test::TempDir tmp;
  const EmbedderModelFiles real = files_in(*dir_);
  write_file(tmp / "bad_config.json", "{\"vocab_size\": ");
  write_file(tmp / "bad_tokenizer.json", "{\"model\": {\"type\": \"Unigram\"}}");
  write_file(tmp / "short.safetensors", std::string("\x08\0\0\0\0\0\0\0{}", 10));
  struct Case {
    EmbedderModelFiles files;
    EmbeddingError::Code code;
    std::string prefix;
  } cases[] = {
      {{tmp / "absent.json", real.tokenizer, real.weights}, EmbeddingError::Code::Io, "IO error: "},
      {{tmp / "bad_config.json", tmp / "bad_tokenizer.json", real.weights},
       EmbeddingError::Code::ModelLoad, "failed to load model: config parse: "},
      {{real.config, tmp / "bad_tokenizer.json", tmp / "short.safetensors"},
       EmbeddingError::Code::Tokenizer, "tokenizer error: "},
      {{real.config, real.tokenizer, tmp / "short.safetensors"}, EmbeddingError::Code::ModelLoad,
       "failed to load model: safetensors load: "},
      {{real.config, real.tokenizer, tmp / "absent.safetensors"}, EmbeddingError::Code::ModelLoad,
       "failed to load model: safetensors load: "},
  };
  for (const Case& c : cases) {
    auto e = LocalEmbedder::from_files(c.files);
    ASSERT_FALSE(e.ok()) << c.prefix;
    EXPECT_EQ(e.error().code(), c.code) << e.error().message();
    EXPECT_EQ(e.error().message().rfind(c.prefix, 0), 0u) << e.error().message();
  }
}

// With the three files in the cache, construction uses no network (the
// endpoint points at a closed port); without them it names the first file.
TEST_F(LocalEmbedderTest, CreateReadsTheCacheAndNamesAMissingFile) {
  ScopedEnv endpoint("HF_ENDPOINT", kDeadEndpoint);
  namespace fs = std::filesystem;
  vexl_test::TempDir home;
  const fs::path repo =
      fs::path(home.path()) / ".cache/huggingface/hub/models--sentence-transformers--all-MiniLM-L6-v2";
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "snapshots" / commit);
  write_file((repo / "refs/main").string(), commit);
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
    fs::create_symlink(fs::path(*dir_) / f, repo / "snapshots" / commit / f);
  auto e = LocalEmbedder::create(home.path());
  ASSERT_TRUE(e.ok()) << e.error().message();
  auto v = (*e)->embed("hello world");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, embedder_->embed("hello world").value());

  vexl_test::TempDir empty_home;
  auto missing = LocalEmbedder::create(empty_home.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), EmbeddingError::Code::ModelLoad);
  EXPECT_EQ(missing.error().message().rfind("failed to load model: config.json download failed: ", 0),
            0u)
      << missing.error().message();
}

}  // namespace
