/*
 * Soft-deletes a record with its effects and builds a certificate of the outcome. revoke gathers
 * the closure, deletes its members one by one, reads the clock, counts the direct effects still
 * standing, then hashes the ids and the time with siphash13_zero_key. Both functions need the
 * SipHash handle fetched at load: the hash ends the process without it, so revoke checks it first
 * and returns an error.
 */
#include "engine/revocation.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/crypto_fetch.h"

namespace vexl {
namespace {

// Fetched as the library loads, as the log's HMAC is.
EVP_MAC* const kSipHash = fetch_mac("SIPHASH");

}  // namespace

uint64_t siphash13_zero_key(std::string_view bytes) {
  static const std::array<unsigned char, 16> kKey{};
  if (!kSipHash) abort_crypto_unavailable("SIPHASH");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kSipHash);
  // OpenSSL defaults to SipHash-2-4 with a 16-byte result, so size and rounds are set explicitly.
  // params points at these locals, which must stay alive until init has read them.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  size_t out_len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, kKey.data(), kKey.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  // A keyed hash over memory only fails when the crypto library is broken.
  if (!ok) {
    std::fprintf(stderr, "vexl: fatal: SipHash-1-3 failed\n");
    std::abort();
  }
  uint64_t v = 0;
  // Bytes 02 01 followed by six zeros give 0x0102.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];  // the digest is little-endian
  return v;
}

Result<RevocationCertificate> revoke(StorageEngine& engine, const EventId& id) {
  // Refused before anything is deleted: the certificate could not be made.
  if (!kSipHash) return unexpected(VexlError::internal(crypto_unavailable("SIPHASH")));
  std::optional<CausalRecord> root = engine.get(id);
  if (!root)
    return unexpected(VexlError::internal("Record " + id.to_string() + " not found for revoke"));
  const std::string tenant = root->tenant_id;
  RevocationCertificate cert;
  cert.revoked = id;
  cert.closure.push_back(id);
  for (const EventId& e : engine.effects_of_scoped(id, tenant)) cert.closure.push_back(e);
  // A failed soft delete does not stop the loop: that member stays in closure but is missing from
  // tombstoned.
  for (const EventId& member : cert.closure)
    if (engine.soft_delete(member).ok()) cert.tombstoned.push_back(member);

  // Read after the deletions, so marks stamped before it count as in force in the comparisons
  // below.
  const HybridTimestamp at = engine.clock()->now();
  cert.at_ms = at.wall_ms;
  // Over the whole effects list: a tombstoned root must not hide the
  // references that still stand.
  for (const EventId& e : engine.dag()->effects_of(id)) {
    std::optional<CausalRecord> r = engine.get(e);
    if (!r || r->tenant_id != tenant) continue;
    if (!r->is_committed() || r->commit_ts > at) continue;
    if (r->deleted_at && *r->deleted_at <= at) continue;
    ++cert.residual_direct_references;
  }

  std::string input;
  auto add = [&](const EventId& e) {
    input.append(reinterpret_cast<const char*>(e.bytes().data()), e.bytes().size());
  };
  add(cert.revoked);
  for (const EventId& e : cert.closure) add(e);
  for (const EventId& e : cert.tombstoned) add(e);
  // The time goes in lowest byte first, whatever the host's byte order: 0x0102 adds 02, 01 and six
  // zeros.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((cert.at_ms >> (8 * i)) & 0xFF));
  cert.digest = siphash13_zero_key(input);
  return cert;
}

}  // namespace vexl
