// NoOpEmbedder: the embedder installed at open when no model is configured.
// Every text, the empty one included, becomes `dimension` zeros; model_id
// "noop" tells callers that no semantic embedding happens.
#pragma once

#include <cstddef>

#include "embedding/embedder.h"

namespace vexl {

class NoOpEmbedder final : public Embedder {
 public:
  explicit NoOpEmbedder(size_t dimension) : dimension_(dimension) {}

  EmbedResult<std::vector<float>> embed(std::string_view text) const override;
  size_t dimension() const override { return dimension_; }
  std::string_view model_id() const override { return "noop"; }

 private:
  size_t dimension_;
};

}  // namespace vexl
