#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embedding/embedder.h"
#include "embedding/noop_embedder.h"

namespace vexl {
namespace {

using Code = EmbeddingError::Code;

struct MessageCase {
  const char* name;
  EmbeddingError error;
  Code code;
  std::string message;
};

TEST(EmbeddingError, MessagesFollowTheirVariant) {
  const std::vector<MessageCase> cases = {
      {"empty", EmbeddingError::empty_text(), Code::EmptyText, "empty text cannot be embedded"},
      {"too long: tokens first, max second", EmbeddingError::input_too_long(513, 512),
       Code::InputTooLong, "input too long: 513 tokens exceeds max 512"},
      {"model load chains nested text unchanged",
       EmbeddingError::model_load("config.json: tokenizer error: bad"), Code::ModelLoad,
       "failed to load model: config.json: tokenizer error: bad"},
      {"model load empty", EmbeddingError::model_load(""), Code::ModelLoad,
       "failed to load model: "},
      {"tokenizer", EmbeddingError::tokenizer("no vocab"), Code::Tokenizer,
       "tokenizer error: no vocab"},
      {"inference", EmbeddingError::inference("shape"), Code::Inference, "inference error: shape"},
      {"io with errno", EmbeddingError::io(IoError{2, "No such file or directory"}), Code::Io,
       "IO error: No such file or directory (os error 2)"},
      {"io without errno", EmbeddingError::io(IoError{0, "short read"}), Code::Io,
       "IO error: short read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(EmbeddingError, InputTooLongKeepsItsFields) {
  EmbeddingError e = EmbeddingError::input_too_long(700, 512);
  const auto* f = e.get_if<EmbeddingError::InputTooLong>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->tokens, 700u);
  EXPECT_EQ(f->max, 512u);
  EXPECT_EQ(e.get_if<EmbeddingError::ModelLoad>(), nullptr);
}

TEST(NoOpEmbedder, ReturnsZerosOfItsDimensionForEveryText) {
  struct Case {
    size_t dim;
    const char* text;
  };
  const Case cases[] = {{384, "hello"}, {384, ""}, {384, "   "}, {0, "hello"}, {0, ""}, {3, "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dim) + " '" + c.text + "'");
    std::shared_ptr<const Embedder> e = std::make_shared<NoOpEmbedder>(c.dim);
    auto v = e->embed(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, std::vector<float>(c.dim, 0.0f));
    EXPECT_EQ(e->dimension(), c.dim);
    EXPECT_EQ(e->model_id(), "noop");
  }
}

TEST(EmbedderConcurrency, NoOpEmbedderServesManyThreads) {
  auto e = std::make_shared<const NoOpEmbedder>(16);
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto v = e->embed("text");
        if (v.ok() && v->size() == 16) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 200);
}

}  // namespace
}  // namespace vexl
