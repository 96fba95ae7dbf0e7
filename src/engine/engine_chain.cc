// The tenant chain check.
//
// The chain links every record a tenant ever stored, in write_ts order (the
// write path stamps and links under the tenant's lock). So the check walks
// the newest version of every stored record of the tenant — soft-deleted,
// superseded and uncommitted ones included, since each is a link — rather
// than what a read shows: leaving any of them out would open a gap the
// check would report as tampering. Every version keeps the hash inputs
// (id, tenant, write_ts, payload, prev_chain_hash), so which version is
// read does not matter to the hash.
//
// Compaction does remove links: it purges records deleted more than a
// retention period ago. A gap is taken for such a purge only when a
// compaction purged a record of the tenant written after the record before
// the gap: the store records, per tenant, the newest write time any
// compaction purged (purge_reach()), and a record written at or after it
// was followed by none that a purge removed. Another tenant's purges say
// nothing of this chain. A link that names another stored record, or a gap
// no purge explains, is reported.
#include <algorithm>

#include "engine/engine.h"
#include "engine/export.h"

namespace vexl {
namespace {

// Link order; equal stamps (only possible from outside the write path)
// fall back to the id so the order is the same on every run.
bool link_order(const CausalRecord& a, const CausalRecord& b) {
  if (a.write_ts != b.write_ts) return a.write_ts < b.write_ts;
  return a.event_id < b.event_id;
}

// The chain hashes of the examined records, gathered at the first link that
// breaks: a whole chain never pays for them, and one with a gap at every
// record a purge removed pays one pass and a sort, not a scan per gap.
class StoredHashes {
 public:
  StoredHashes(const std::vector<CausalRecord>& ordered, uint64_t& reads)
      : ordered_(ordered), reads_(reads) {}

  // Whether no examined record has the chain hash `link` names.
  bool lacks(const std::optional<ChainHash>& link) {
    if (!link) return false;  // a record that claims no predecessor: not a gap
    if (!gathered_) gather();
    return !std::binary_search(hashes_.begin(), hashes_.end(), *link);
  }

 private:
  void gather() {
    gathered_ = true;
    hashes_.reserve(ordered_.size());
    for (const CausalRecord& r : ordered_)
      if (r.chain_hash) hashes_.push_back(*r.chain_hash);
    reads_ += ordered_.size();
    std::sort(hashes_.begin(), hashes_.end());
  }

  const std::vector<CausalRecord>& ordered_;
  uint64_t& reads_;
  bool gathered_ = false;
  std::vector<ChainHash> hashes_;
};

}  // namespace

void verify_chain(const std::vector<CausalRecord>& ordered, ChainVerdict& verdict,
                  const std::function<bool(const CausalRecord& before)>& purged_after) {
  verdict.intact = true;
  verdict.total = ordered.size();
  verdict.broken_at.reset();
  verdict.reason.reset();
  verdict.link_lookup_reads = 0;
  StoredHashes stored(ordered, verdict.link_lookup_reads);
  const ChainHash* prev = nullptr;
  for (size_t k = 0; k < ordered.size(); ++k) {
    const CausalRecord& r = ordered[k];
    std::string_view reason;
    if (!r.chain_hash)
      reason = kChainNoHash;
    else if (prev && (!r.prev_chain_hash || *r.prev_chain_hash != *prev)) {
      if (!stored.lacks(r.prev_chain_hash))
        reason = kChainPrevMismatch;
      else if (!purged_after || !purged_after(ordered[k - 1]))
        reason = kChainRecordsMissing;
    }
    if (reason.empty() && compute_record_hash(r) != *r.chain_hash) reason = kChainTampered;
    if (!reason.empty()) {
      verdict.intact = false;
      verdict.total = k + 1;
      verdict.broken_at = r.event_id.to_string();
      verdict.reason = std::string(reason);
      return;
    }
    prev = &*r.chain_hash;
  }
}

ChainVerdict StorageEngine::recall_consistency_check(std::string_view tenant,
                                                     std::optional<uint64_t> max_records) const {
  const uint64_t cap = max_records.value_or(kChainCheckDefaultCap);
  ChainVerdict verdict;
  verdict.tenant_id = std::string(tenant);
  std::vector<CausalRecord> records = stored_records(tenant);
  // A capped check examines the newest `cap` links: the end of the chain,
  // where a fresh edit is most likely, and a contiguous stretch of it.
  if (records.size() > cap) {
    const auto cut = records.end() - static_cast<std::ptrdiff_t>(cap);
    std::nth_element(records.begin(), cut, records.end(), link_order);
    records.erase(records.begin(), cut);
  }
  std::sort(records.begin(), records.end(), link_order);
  verdict.partial = records.size() == cap;
  const HybridTimestamp reach = purge_reach(tenant);
  verify_chain(records, verdict,
               [&](const CausalRecord& before) { return before.write_ts < reach; });
  return verdict;
}

}  // namespace vexl
