#include "embedding/noop_embedder.h"

namespace vexl {

EmbedResult<std::vector<float>> NoOpEmbedder::embed(std::string_view) const {
  return std::vector<float>(dimension_, 0.0f);
}

}  // namespace vexl
