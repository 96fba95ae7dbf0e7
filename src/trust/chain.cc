#include "trust/chain.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/crypto_fetch.h"
#include "core/json_writer.h"

namespace vexl {

ChainHash compute_record_hash(const CausalRecord& rec) {
  std::string payload;
  payload.reserve(128);
  json::write_value(payload, rec.payload);
  return compute_record_hash(rec, payload);
}

namespace {

// Fetched once: naming EVP_sha256() at each init makes the library look the
// implementation up again, a locked search per record on the write path.
// Fetched as the library loads, as the log's HMAC is.
const EVP_MD* const kSha256 = fetch_digest("SHA256");

[[noreturn]] void digest_failed() {
  if (!kSha256) abort_crypto_unavailable("SHA256");
  // SHA-256 over memory only fails otherwise when the crypto library is
  // broken.
  std::fprintf(stderr, "vexl: fatal: SHA-256 digest failed\n");
  std::abort();
}

// One context per thread, reset by each init, instead of an allocation and
// a free per record.
EVP_MD_CTX* thread_digest_context() {
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  if (!ctx.p) digest_failed();
  return ctx.p;
}

}  // namespace

ChainHash compute_record_hash(const CausalRecord& rec, std::string_view payload) {
  uint8_t ts[8];
  uint64_t packed = rec.write_ts.packed();
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<uint8_t>(packed >> (8 * i));
  static const ChainHash kZero{};
  const ChainHash& prev = rec.prev_chain_hash ? *rec.prev_chain_hash : kZero;

  EVP_MD_CTX* ctx = thread_digest_context();
  ChainHash out{};
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, kSha256, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, rec.event_id.bytes().data(), 16) == 1 &&
            EVP_DigestUpdate(ctx, rec.tenant_id.data(), rec.tenant_id.size()) == 1 &&
            EVP_DigestUpdate(ctx, ts, sizeof ts) == 1 &&
            EVP_DigestUpdate(ctx, payload.data(), payload.size()) == 1 &&
            EVP_DigestUpdate(ctx, prev.data(), prev.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  if (!ok || len != out.size()) digest_failed();
  return out;
}

std::optional<ChainHash> TenantChainTips::tip(std::string_view tenant) const {
  auto it = tips_.find(std::string(tenant));
  if (it == tips_.end()) return std::nullopt;
  return it->second.hash;
}

void TenantChainTips::set_tip(std::string tenant, const ChainHash& hash,
                              HybridTimestamp write_ts) {
  tips_.insert_or_assign(std::move(tenant), Tip{hash, write_ts});
}

bool TenantChainTips::advance(std::string tenant, const ChainHash& hash,
                              HybridTimestamp write_ts) {
  auto [it, fresh] = tips_.try_emplace(std::move(tenant), Tip{hash, write_ts});
  if (fresh) return true;
  if (!(write_ts > it->second.write_ts)) return false;
  it->second = Tip{hash, write_ts};
  return true;
}

void TenantChainTips::link(CausalRecord& rec) {
  rec.prev_chain_hash = tip(rec.tenant_id);
  ChainHash h = compute_record_hash(rec);
  rec.chain_hash = h;
  set_tip(rec.tenant_id, h, rec.write_ts);
}

const ShardedChainTips::Shard& ShardedChainTips::shard_of(std::string_view tenant) const {
  return shards_[std::hash<std::string_view>{}(tenant) % kShards];
}

ShardedChainTips::Shard& ShardedChainTips::shard_of(std::string_view tenant) {
  return shards_[std::hash<std::string_view>{}(tenant) % kShards];
}

std::optional<ChainHash> ShardedChainTips::tip(std::string_view tenant) const {
  const Shard& s = shard_of(tenant);
  std::lock_guard lock(s.mu);
  return s.tips.tip(tenant);
}

void ShardedChainTips::set_tip(std::string tenant, const ChainHash& hash,
                               HybridTimestamp write_ts) {
  Shard& s = shard_of(tenant);
  std::lock_guard lock(s.mu);
  s.tips.set_tip(std::move(tenant), hash, write_ts);
}

bool ShardedChainTips::advance(std::string tenant, const ChainHash& hash,
                               HybridTimestamp write_ts) {
  Shard& s = shard_of(tenant);
  std::lock_guard lock(s.mu);
  return s.tips.advance(std::move(tenant), hash, write_ts);
}

}  // namespace vexl
