// Reading the elements of a large JSON array on the worker pool, each on
// its own, with the caller's in-order reader as the answer to any failure.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/pool.h"

namespace vexl {

// `read` turns one element's text into a T, or nothing when the element
// does not read on its own. All of them read, in element order; or nothing
// as soon as one does not, so the caller reads the whole text in order and
// its errors (and their positions) are the in-order reader's. Elements are
// read `grain` to a task.
template <class T, class Read>
std::optional<std::vector<T>> read_elements_apart(std::span<const std::string_view> elements,
                                                  size_t grain, const Read& read) {
  std::vector<T> out(elements.size());
  std::atomic<bool> failed{false};
  pool::parallel_for(tbb::blocked_range<size_t>(0, elements.size(), grain),
                     [&](const tbb::blocked_range<size_t>& range) {
                       for (size_t i = range.begin(); i != range.end(); ++i) {
                         if (failed.load(std::memory_order_relaxed)) return;
                         std::optional<T> one = read(elements[i]);
                         if (!one) {
                           failed = true;
                           return;
                         }
                         out[i] = std::move(*one);
                       }
                     });
  if (failed) return std::nullopt;
  return out;
}

}  // namespace vexl
