// The monotonic clock as a count of nanoseconds, for waits that keep their
// times in plain atomics.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexl {

inline int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vexl
