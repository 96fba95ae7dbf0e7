// The per-tenant hash chain that makes tampering with stored records
// detectable.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/causal_record.h"

namespace vexl {

// SHA-256 over, with no separators: the 16 id bytes, the tenant's UTF-8
// bytes, the packed write_ts as 8 little-endian bytes, the payload's compact
// JSON (sorted keys), and prev_chain_hash (32 zero bytes when absent).
ChainHash compute_record_hash(const CausalRecord& rec);
// The same, with the payload's compact JSON already at hand.
ChainHash compute_record_hash(const CausalRecord& rec, std::string_view payload_json);

// Each tenant's latest chain hash, with the write_ts of the record that
// carries it. Not synchronised (ShardedChainTips below is).
class TenantChainTips {
 public:
  std::optional<ChainHash> tip(std::string_view tenant) const;
  void set_tip(std::string tenant, const ChainHash& hash, HybridTimestamp write_ts = {});
  // Sets the tip only when the tenant has none or `write_ts` is later than
  // the current tip's: a restored record older than the tip is linked into
  // the middle of the chain, never at its end. Returns whether it moved.
  bool advance(std::string tenant, const ChainHash& hash, HybridTimestamp write_ts);
  // Sets prev_chain_hash from the tip, computes chain_hash and advances the
  // tip: the three steps the write path performs under the mutex.
  void link(CausalRecord& rec);

 private:
  struct Tip {
    ChainHash hash;
    HybridTimestamp write_ts;
  };
  std::unordered_map<std::string, Tip> tips_;
};

// TenantChainTips split by tenant into shards, each behind its own mutex,
// held only for one lookup or update. A tenant's tip is read and moved by
// one writer at a time (the engine's tenant write lock), so writers of
// different tenants never wait for one another here.
class ShardedChainTips {
 public:
  std::optional<ChainHash> tip(std::string_view tenant) const;
  void set_tip(std::string tenant, const ChainHash& hash, HybridTimestamp write_ts = {});
  bool advance(std::string tenant, const ChainHash& hash, HybridTimestamp write_ts);

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    TenantChainTips tips;
  };
  const Shard& shard_of(std::string_view tenant) const;
  Shard& shard_of(std::string_view tenant);
  std::array<Shard, kShards> shards_;
};

}  // namespace vexl
