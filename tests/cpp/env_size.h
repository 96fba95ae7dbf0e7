// Sizes of the long tests. CI runs them small; a long run raises them through
// the environment (README.md lists the variables).
#pragma once

#include <cstdint>
#include <cstdlib>

namespace vexl_test {

// The positive whole number in environment variable `name`, or `fallback`
// when it is unset, empty, not a number or not positive.
inline uint64_t env_size(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0 || v[0] == '-') return fallback;
  return n;
}

// Whether this build runs under AddressSanitizer or ThreadSanitizer, where
// every memory access costs several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace vexl_test
