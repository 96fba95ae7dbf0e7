#include "core/crypto_fetch.h"

#include <cstdio>
#include <cstdlib>

namespace vexl {

EVP_MAC* fetch_mac_or_abort(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (!m) {
    std::fprintf(stderr, "fatal: %s is not available from the crypto library\n", name);
    std::abort();
  }
  return m;
}

}  // namespace vexl
