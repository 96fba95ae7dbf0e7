#include "core/crypto_fetch.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace vexl {
namespace {

// Constant-initialised: the fetches run in other files' initialisers, which
// may come before this file's. A slot for each fetch the library makes
// (three), and one to spare.
struct Note {
  const char* name;
  char reason[160];
};
constinit std::array<Note, 4> g_notes{};
constinit size_t g_note_count = 0;

void note_missing(const char* name) {
  assert(g_note_count < g_notes.size());
  if (g_note_count == g_notes.size()) return;
  Note& n = g_notes[g_note_count++];
  n.name = name;
  // The failed fetch left its errors on this thread's queue; the first says
  // why. Cleared, so that no later caller of the crypto library on this
  // thread (the interpreter's own hashing) takes them for its own.
  if (unsigned long e = ERR_peek_error())
    ERR_error_string_n(e, n.reason, sizeof n.reason);
  else
    std::snprintf(n.reason, sizeof n.reason, "no reason given");
  ERR_clear_error();
}

}  // namespace

EVP_MAC* fetch_mac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (!m) note_missing(name);
  return m;
}

EVP_MD* fetch_digest(const char* name) {
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (!m) note_missing(name);
  return m;
}

std::vector<MissingAlgorithm> missing_crypto_algorithms() {
  std::vector<MissingAlgorithm> out;
  for (size_t i = 0; i < g_note_count; ++i) out.push_back({g_notes[i].name, g_notes[i].reason});
  // The initialisers run in link order; the answer does not depend on it.
  std::sort(out.begin(), out.end(),
            [](const MissingAlgorithm& a, const MissingAlgorithm& b) { return a.name < b.name; });
  return out;
}

std::string crypto_unavailable(const char* name) {
  return std::string(name) + " is not available from the crypto library";
}

void abort_crypto_unavailable(const char* name) {
  std::fprintf(stderr, "vexl: fatal: %s\n", crypto_unavailable(name).c_str());
  std::abort();
}

}  // namespace vexl
