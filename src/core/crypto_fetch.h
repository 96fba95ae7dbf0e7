// Algorithms of the crypto library that the library keeps for the whole
// process. Each is fetched once, as the library loads: a fetch names the
// implementation through a locked search, and a first fetch under way in
// one thread as another forks would leave the child waiting for ever on the
// crypto library's locks.
#pragma once

#include <openssl/evp.h>

namespace vexl {

// The MAC `name` ("HMAC", "SIPHASH"). A crypto library without it cannot
// serve the store at all: the process ends with a message naming it.
EVP_MAC* fetch_mac_or_abort(const char* name);

}  // namespace vexl
