// Embedder: turns one text into a vector of 32-bit floats of a fixed length.
// The engine holds one embedder behind a shared handle and calls it from any
// thread at once, so every implementation is thread-safe; one that cannot run
// two embeddings at once serialises them itself.
//
// EmbeddingError is the error of every embedder: plain data, formatted into
// messages or discarded by callers, never retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace vexl {

class EmbeddingError {
 public:
  struct EmptyText {};
  struct InputTooLong {
    uint64_t tokens;
    uint64_t max;
  };
  struct ModelLoad {
    std::string message;
  };
  struct Tokenizer {
    std::string message;
  };
  struct Inference {
    std::string message;
  };
  struct Io {
    IoError error;
  };

  // Declaration order is the variant order.
  using Variant = std::variant<EmptyText, InputTooLong, ModelLoad, Tokenizer, Inference, Io>;
  enum class Code : uint8_t { EmptyText, InputTooLong, ModelLoad, Tokenizer, Inference, Io };

  template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, EmbeddingError>>>
  EmbeddingError(V v) : v_(std::move(v)) {}

  static EmbeddingError empty_text() { return EmptyText{}; }
  static EmbeddingError input_too_long(uint64_t tokens, uint64_t max) {
    return InputTooLong{tokens, max};
  }
  static EmbeddingError model_load(std::string msg) { return ModelLoad{std::move(msg)}; }
  static EmbeddingError tokenizer(std::string msg) { return Tokenizer{std::move(msg)}; }
  static EmbeddingError inference(std::string msg) { return Inference{std::move(msg)}; }
  static EmbeddingError io(IoError e) { return Io{std::move(e)}; }

  Code code() const { return static_cast<Code>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The display form: the variant's message text.
  std::string message() const;

 private:
  Variant v_;
};

template <class T>
using EmbedResult = Expected<T, EmbeddingError>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // A vector of exactly dimension() floats, or the reason there is none.
  virtual EmbedResult<std::vector<float>> embed(std::string_view text) const = 0;
  virtual size_t dimension() const = 0;
  // Names the model; the view lives as long as the embedder.
  virtual std::string_view model_id() const = 0;
};

}  // namespace vexl
