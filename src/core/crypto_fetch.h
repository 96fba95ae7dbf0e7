// Algorithms of the crypto library that the library keeps for the whole
// process. Each is fetched once, as the library loads: a fetch names the
// implementation through a locked search, and a first fetch under way in
// one thread as another forks would leave the child waiting for ever on the
// crypto library's locks.
//
// A crypto library may lack one (its configuration can activate only
// providers without it, as a FIPS-only one has no SipHash). The load does
// not end the process then: the fetch gives null and notes the name, the
// Python module refuses to import naming what is missing, so none of its
// calls can reach an absent algorithm, and a C++ use of one fails naming it.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace vexl {

// The MAC `name` ("HMAC", "SIPHASH") or the digest `name` ("SHA256"), or
// null when the crypto library does not offer it, noted for
// missing_crypto_algorithms(). Called only by initialisers of namespace
// scope, which run as the library loads, before any thread can call into
// it: the notes take no lock.
EVP_MAC* fetch_mac(const char* name);
EVP_MD* fetch_digest(const char* name);

struct MissingAlgorithm {
  std::string name;
  std::string reason;  // the crypto library's error text for the fetch
};

// What the fetches as the library loaded did not get, by name.
std::vector<MissingAlgorithm> missing_crypto_algorithms();

// "<name> is not available from the crypto library".
std::string crypto_unavailable(const char* name);

// Ends the process with crypto_unavailable(name): for a use of a missing
// algorithm where no error can be returned. The Python module never gets
// there, since it does not load without every algorithm.
[[noreturn]] void abort_crypto_unavailable(const char* name);

}  // namespace vexl
