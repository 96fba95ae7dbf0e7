#include "embedding/embedder.h"

#include <string>
#include <type_traits>

namespace vexl {

std::string EmbeddingError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EmptyText>) {
          return "empty text cannot be embedded";
        } else if constexpr (std::is_same_v<T, InputTooLong>) {
          return "input too long: " + std::to_string(v.tokens) + " tokens exceeds max " +
                 std::to_string(v.max);
        } else if constexpr (std::is_same_v<T, ModelLoad>) {
          return "failed to load model: " + v.message;
        } else if constexpr (std::is_same_v<T, Tokenizer>) {
          return "tokenizer error: " + v.message;
        } else if constexpr (std::is_same_v<T, Inference>) {
          return "inference error: " + v.message;
        } else {
          return "IO error: " + v.error.to_string();
        }
      },
      v_);
}

}  // namespace vexl
