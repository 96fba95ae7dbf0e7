// The bounded scan (visit_scan_at: places merged newest first, stopped at
// the limit) against the plain one (scan_every_version_at: every version
// offered, cut at the end) over random histories: several tenants and
// scopes, records in the active, frozen and flushed places, rotations,
// flushes and compactions, uncommitted writes, deletion and supersession
// marks, field updates that copy a flushed record into a memtable, and
// imported records that share a timestamp with others or carry a commit or
// deletion stamp after the read time. Each history is read at stamps just
// before, at and after every mark and commit, for every limit from 0 to
// past the tenant's size. The same histories check the tagged read
// (tagged_at) against get_visible_scoped_at of every id written with a
// filter tag.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/json_writer.h"
#include "engine/newest_first_merge.h"
#include "engine/recall.h"
#include "engine/newest_versions.h"
#include "engine_fixture.h"

namespace vexl_test {
namespace {

using vexl::CausalRecord;
using vexl::EventId;
using vexl::HybridTimestamp;
using vexl::MemoryScope;
using vexl::TimeRange;

class BoundedScanTest : public EngineTest {};

const char* const kTenants[] = {"alpha", "beta", "gamma"};  // gamma never written

HybridTimestamp step(HybridTimestamp t, int d) {
  return HybridTimestamp::from_packed(t.packed() + static_cast<uint64_t>(int64_t{d}));
}

std::vector<std::string> ids_and_forms(const std::vector<CausalRecord>& records) {
  std::vector<std::string> out;
  for (const CausalRecord& r : records) out.push_back(vexl::record_to_json(r));
  return out;
}

std::vector<CausalRecord> bounded(const vexl::StorageEngine& e, std::string_view tenant,
                                  std::optional<MemoryScope> scope, std::optional<TimeRange> range,
                                  size_t limit, HybridTimestamp at) {
  std::vector<CausalRecord> out;
  e.visit_scan_at(tenant, scope, range, limit, at,
                  [&](const CausalRecord& r) {
                    out.push_back(r);
                    return true;
                  });
  return out;
}

// Reads the store every way the test knows and compares the two scans.
void compare_scans(const vexl::StorageEngine& e, std::mt19937_64& rng,
                   const std::vector<HybridTimestamp>& stamps, size_t& compared) {
  std::vector<HybridTimestamp> ats{e.clock()->now()};
  for (HybridTimestamp s : stamps)
    for (int d : {-1, 0, 1}) ats.push_back(step(s, d));
  std::shuffle(ats.begin(), ats.end(), rng);
  ats.resize(std::min<size_t>(ats.size(), 8));

  std::vector<std::optional<MemoryScope>> scopes{std::nullopt, MemoryScope::User,
                                                 MemoryScope::Workspace, MemoryScope::Org,
                                                 MemoryScope::PublicTemplate};
  std::vector<std::optional<TimeRange>> ranges{std::nullopt};
  if (!stamps.empty()) {
    HybridTimestamp a = stamps[rng() % stamps.size()], b = stamps[rng() % stamps.size()];
    if (b < a) std::swap(a, b);
    ranges.push_back(TimeRange{a, b});
    ranges.push_back(TimeRange{b, a});  // empty when a < b
  }
  for (const char* tenant : kTenants)
    for (const auto& scope : scopes)
      for (const auto& range : ranges)
        for (HybridTimestamp at : ats) {
          const auto all = e.scan_every_version_at(tenant, scope, range, SIZE_MAX, at);
          const auto expected = ids_and_forms(all);
          for (size_t limit = 0; limit <= all.size() + 2; ++limit) {
            const auto got = ids_and_forms(bounded(e, tenant, scope, range, limit, at));
            std::vector<std::string> want(expected.begin(),
                                          expected.begin() + std::min(limit, expected.size()));
            ASSERT_EQ(got, want) << tenant << " limit " << limit << " at " << at.packed();
            ++compared;
          }
          // A visitor that stops early gets the same prefix.
          const size_t stop = all.size() / 3 + 1;
          std::vector<CausalRecord> stopped;
          e.visit_scan_at(tenant, scope, range, SIZE_MAX, at, [&](const CausalRecord& r) {
            stopped.push_back(r);
            return stopped.size() < stop;
          });
          ASSERT_EQ(ids_and_forms(stopped),
                    std::vector<std::string>(expected.begin(),
                                             expected.begin() + std::min(stop, all.size())));
          // The plain scan cut early is the prefix of its whole answer.
          const size_t cut = all.size() / 2;
          ASSERT_EQ(ids_and_forms(e.scan_every_version_at(tenant, scope, range, cut, at)),
                    std::vector<std::string>(expected.begin(), expected.begin() + cut));
        }
}

const char* const kTags[] = {"red", "blue", "green"};

// What the tagged read is defined as: each id read as get_visible_scoped_at
// reads it, newest timestamp first, then id.
std::vector<CausalRecord> visible_newest_first(const vexl::StorageEngine& e, const auto& ids,
                                               std::string_view tenant, HybridTimestamp at) {
  std::vector<CausalRecord> all;
  for (const EventId& id : ids)
    if (auto r = e.get_visible_scoped_at(id, tenant, at)) all.push_back(*r);
  std::sort(all.begin(), all.end(), [](const CausalRecord& a, const CausalRecord& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.event_id > b.event_id;
  });
  return all;
}

// tagged_at against its definition: every id written under one of the
// filter tags, read as get_visible_scoped_at reads it, newest first, cut.
void compare_tagged(const vexl::StorageEngine& e, std::mt19937_64& rng,
                    const std::vector<HybridTimestamp>& stamps,
                    const std::map<std::string, std::vector<EventId>>& written_with,
                    size_t& compared) {
  std::vector<HybridTimestamp> ats{e.clock()->now()};
  for (HybridTimestamp s : stamps)
    for (int d : {-1, 0, 1}) ats.push_back(step(s, d));
  std::shuffle(ats.begin(), ats.end(), rng);
  ats.resize(std::min<size_t>(ats.size(), 6));
  const std::vector<std::vector<std::string>> filters{
      {}, {"red"}, {"blue", "green"}, {"red", "blue", "green", "red"}, {"absent"}};
  for (const char* tenant : kTenants)
    for (const auto& filter : filters)
      for (HybridTimestamp at : ats) {
        std::set<EventId> ids;
        for (const std::string& tag : filter)
          if (auto it = written_with.find(tag); it != written_with.end())
            ids.insert(it->second.begin(), it->second.end());
        const std::vector<CausalRecord> all = visible_newest_first(e, ids, tenant, at);
        const auto expected = ids_and_forms(all);
        for (size_t limit : {size_t{0}, size_t{1}, all.size() / 2, all.size(), SIZE_MAX}) {
          const auto tagged = e.tagged_at(tenant, filter, limit, at);
          std::vector<CausalRecord> got;
          for (const CausalRecord* r : tagged.records()) got.push_back(*r);
          std::vector<std::string> want(expected.begin(),
                                        expected.begin() + std::min(limit, expected.size()));
          ASSERT_EQ(ids_and_forms(got), want) << tenant << " limit " << limit;
          ++compared;
        }
      }
}

TEST_F(BoundedScanTest, MatchesEveryVersionScanOverRandomHistories) {
  size_t compared = 0, compared_tagged = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TempDir dir;
    vexl::VexlConfig c = vexl::VexlConfig::for_store(dir.path() + "/data", false);
    c.wal_hmac_key.reset();
    c.memtable_capacity_bytes = uint64_t{1} << 40;
    auto e = open(c);
    ASSERT_TRUE(e);

    std::vector<EventId> written;                 // every id, any tenant
    std::vector<std::pair<EventId, std::string>> live;  // (id, tenant) believed live
    std::vector<HybridTimestamp> stamps;          // commits and marks, for read times
    std::vector<vexl::TxnId> open_txns;
    std::map<std::string, std::vector<EventId>> written_with;  // tag -> ids
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto tag = [&](CausalRecord& x) {
      for (const char* t : kTags)
        if (pick(3) == 0) x.tags.push_back(t);
    };
    auto note_tags = [&](const CausalRecord& x, const EventId& id) {
      for (const std::string& t : x.tags) written_with[t].push_back(id);
    };

    const int ops = 120 + static_cast<int>(pick(80));
    for (int op = 0; op < ops; ++op) {
      if (pick(3) == 0) wall_ms_ += pick(4);
      const std::string tenant = kTenants[pick(2)];
      CausalRecord r = rec(tenant, "text " + std::to_string(op));
      r.scope = static_cast<MemoryScope>(pick(4));
      tag(r);
      const size_t kind = pick(100);
      if (kind < 45) {  // a committed write
        auto id = e->write_auto(r);
        ASSERT_TRUE(id.ok());
        note_tags(r, *id);
        written.push_back(*id);
        live.emplace_back(*id, tenant);
        if (auto got = e->get(*id)) stamps.push_back(got->commit_ts);
      } else if (kind < 50) {  // a write left uncommitted for a while
        const vexl::TxnId txn = e->txn_manager().begin();
        auto id = e->write(txn, r);
        ASSERT_TRUE(id.ok());
        note_tags(r, *id);
        open_txns.push_back(txn);
        written.push_back(*id);
      } else if (kind < 55 && !open_txns.empty()) {
        const size_t i = pick(open_txns.size());
        auto at = e->commit_txn(open_txns[i]);
        ASSERT_TRUE(at.ok());
        stamps.push_back(*at);
        open_txns.erase(open_txns.begin() + static_cast<long>(i));
      } else if (kind < 63 && !live.empty()) {  // a deletion mark
        const size_t i = pick(live.size());
        auto at = e->soft_delete(live[i].first);
        if (at.ok()) stamps.push_back(*at);
        live.erase(live.begin() + static_cast<long>(i));
      } else if (kind < 70 && live.size() > 1) {  // a supersession mark
        const auto& [a, ta] = live[pick(live.size())];
        const auto& [b, tb] = live[pick(live.size())];
        if (a != b && ta == tb) {
          auto at = e->supersede(a, b);
          if (at.ok()) stamps.push_back(*at);
        }
      } else if (kind < 75 && !written.empty()) {  // a field update (copies a flushed record)
        (void)e->update_record(written[pick(written.size())], std::nullopt,
                               [&](CausalRecord& x) {
                                 x.importance = static_cast<double>(pick(100)) / 100;
                                 return true;
                               });
      } else if (kind < 83 && !written.empty()) {
        // An import sharing an existing timestamp, possibly committed or
        // deleted after the read time.
        auto base = e->get(written[pick(written.size())]);
        ASSERT_TRUE(base);
        CausalRecord x = rec(tenant, "imported " + std::to_string(op));
        x.scope = pick(2) ? base->scope : static_cast<MemoryScope>(pick(4));
        tag(x);
        x.timestamp = base->timestamp;
        x.write_ts = base->timestamp;
        const HybridTimestamp now = e->clock()->now();
        x.commit_ts = pick(3) == 0 ? step(now, 5 + static_cast<int>(pick(20))) : x.timestamp;
        if (pick(2)) x.deleted_at = step(now, static_cast<int>(pick(40)) - 20);
        stamps.push_back(x.commit_ts);
        if (x.deleted_at) stamps.push_back(*x.deleted_at);
        auto counts = e->import_records({x});
        ASSERT_TRUE(counts.ok()) << counts.error().message();
        note_tags(x, x.event_id);
        written.push_back(x.event_id);
        if (!x.deleted_at) live.emplace_back(x.event_id, tenant);
      } else if (kind < 92) {
        e->rotate_memtable(true);
      } else if (kind < 97) {
        (void)e->flush_oldest_frozen_memtable();
      } else {
        drain(*e);
      }
      if (op % 40 == 39) {
        compare_scans(*e, rng, stamps, compared);
        compare_tagged(*e, rng, stamps, written_with, compared_tagged);
      }
      if (HasFatalFailure()) return;
    }
    for (vexl::TxnId txn : open_txns) (void)e->commit_txn(txn);
    compare_scans(*e, rng, stamps, compared);
    compare_tagged(*e, rng, stamps, written_with, compared_tagged);
    drain(*e);
    compare_scans(*e, rng, stamps, compared);
    compare_tagged(*e, rng, stamps, written_with, compared_tagged);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(compared, 10'000u);
  EXPECT_GT(compared_tagged, 1'000u);
}

// A tag on thousands of records: the lookups and the scoring of recall are
// split across the pool past a few thousand ids. Versions in every place
// (tables, a frozen memtable, the active one), deleted and uncommitted ones,
// equal timestamps; the read and recall must match their definitions.
TEST_F(BoundedScanTest, ThousandsOfTaggedRecordsReadAsTheirDefinition) {
  auto e = open();
  ASSERT_TRUE(e);
  std::mt19937_64 rng(11);
  std::vector<EventId> hot;
  for (int i = 0; i < 9000; ++i) {
    if (i % 7 == 0) wall_ms_ += 1;  // runs of equal wall times
    CausalRecord r = rec("alpha", "record " + std::to_string(i));
    r.importance = static_cast<double>(rng() % 100) / 100;
    if (i % 3 != 0) r.tags = {"hot"};
    if (i % 5 == 0) r.tags.push_back("Cold");
    vexl::Result<EventId> id = vexl::EventId{};
    if (i % 97 == 0) {
      const vexl::TxnId txn = e->txn_manager().begin();  // never committed
      id = e->write(txn, r);
    } else {
      id = e->write_auto(r);
    }
    ASSERT_TRUE(id.ok());
    if (i % 3 != 0) hot.push_back(*id);
    if (i % 11 == 0) {
      ASSERT_TRUE(e->soft_delete(*id).ok() || i % 97 == 0);
    }
    if (i == 4000) drain(*e);
    if (i == 7000) e->rotate_memtable(true);
  }
  const HybridTimestamp at = e->clock()->now();
  const std::vector<CausalRecord> all = visible_newest_first(*e, hot, "alpha", at);
  ASSERT_GT(all.size(), 4096u);
  for (size_t limit : {size_t{100}, all.size() - 1, SIZE_MAX}) {
    const auto tagged = e->tagged_at("alpha", {"hot"}, limit, at);
    std::vector<CausalRecord> got;
    for (const CausalRecord* r : tagged.records()) got.push_back(*r);
    const std::vector<std::string> expected = ids_and_forms(all);
    ASSERT_EQ(ids_and_forms(got),
              std::vector<std::string>(expected.begin(),
                                       expected.begin() + std::min(limit, expected.size())));
  }
  // Recall over them (no vectors: lexical mode, every record scored) keeps
  // the order of a stable sort of the scores over the newest-first list.
  auto hits = e->recall("record", "alpha", 10, 1'000'000, std::vector<std::string>{"hot"}, false);
  ASSERT_EQ(hits.size(), all.size());
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const uint64_t now_ms = e->clock()->now().wall_ms;
  const std::vector<std::string> words = vexl::query_words("record");
  std::vector<float> score(all.size());
  for (size_t i = 0; i < all.size(); ++i)
    score[i] = vexl::score_lexical(all[i], now_ms, words).total();
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return score[a] > score[b]; });
  for (size_t i = 0; i < order.size(); ++i)
    ASSERT_EQ(hits[i].record.event_id, all[order[i]].event_id) << i;
  // A budget keeps a prefix of that order: the first hit always, then
  // while the payloads' compact JSON stays within four bytes a token. The
  // cuts land inside the first block, across blocks and in a late one.
  for (uint64_t budget : {uint64_t{0}, uint64_t{40}, uint64_t{3'000}, uint64_t{30'000}}) {
    auto cut = e->recall("record", "alpha", 10, budget, std::vector<std::string>{"hot"}, false);
    size_t expected = 0;
    uint64_t used = 0;
    for (size_t i : order) {
      used += vexl::json::to_string(all[i].payload).size();
      if (expected > 0 && used > budget * 4) break;
      ++expected;
    }
    ASSERT_EQ(cut.size(), expected) << budget;
    for (size_t i = 0; i < cut.size(); ++i)
      ASSERT_EQ(cut[i].record.event_id, all[order[i]].event_id) << budget << " " << i;
  }
}

// The query's vector is (1, 0); every other text has none.
class EastEmbedder final : public vexl::Embedder {
 public:
  vexl::EmbedResult<std::vector<float>> embed(std::string_view text) const override {
    if (text != "east") return vexl::unexpected(vexl::EmbeddingError::inference("unknown text"));
    return std::vector<float>{1.0f, 0.0f};
  }
  size_t dimension() const override { return 2; }
  std::string_view model_id() const override { return "east"; }
};

// Thousands of tagged records completing a recall that has vector hits,
// scored on the pool with similarity 0. With and without a cut of the
// tagged list, the completion must come in a stable sort of its scores over
// the newest-first list (the vector hits left out), with exact scores,
// breakdowns and pinned flags; versions that lost the filter tag are left
// out.
TEST_F(BoundedScanTest, TaggedCompletionBesideVectorHitsScoresAsItsDefinition) {
  auto e = open();
  ASSERT_TRUE(e);
  e->install_embedder(std::make_shared<EastEmbedder>(), std::make_shared<vexl::EmbeddingCache>(4));
  std::mt19937_64 rng(5);
  std::vector<EventId> hot, with_vector;  // with_vector: by falling similarity
  for (int i = 0; i < 7000; ++i) {
    if (i % 7 == 0) wall_ms_ += 1;
    CausalRecord r = rec("alpha", "record " + std::to_string(i));
    r.importance = static_cast<double>(rng() % 100) / 100;
    if (i % 3 != 0) r.tags = {"hot"};
    if (i % 4 == 0) r.tags.push_back(i % 8 == 0 ? "NorthEast" : "east-wing");  // "east" overlaps
    if (i % 50 == 0) r.importance_hint = 0.95 + 0.01 * (i % 3);                 // pinned
    if (i % 500 == 1) r.embedding = std::vector<float>{1.0f, 0.001f * static_cast<float>(i)};
    auto id = e->write_auto(r);
    ASSERT_TRUE(id.ok());
    if (i % 3 != 0) hot.push_back(*id);
    if (r.embedding) with_vector.push_back(*id);
    if (i % 13 == 0) {
      ASSERT_TRUE(e->soft_delete(*id).ok());
    } else if (i % 17 == 0) {
      auto changed = e->update_record(*id, std::nullopt, [](CausalRecord& x) {
        x.tags = {"cold"};
        return true;
      });
      ASSERT_TRUE(changed.ok() && changed->has_value());
    }
    if (i == 3000) drain(*e);
    if (i == 5000) e->rotate_memtable(true);
  }
  const HybridTimestamp at = e->clock()->now();
  auto carries_hot = [](const CausalRecord& r) {
    return std::find(r.tags.begin(), r.tags.end(), "hot") != r.tags.end();
  };
  // The index's ten best, kept when they still carry the tag.
  std::set<EventId> vector_hits;
  for (size_t i = 0; i < std::min<size_t>(10, with_vector.size()); ++i)
    if (auto r = e->get_visible_scoped_at(with_vector[i], "alpha", at); r && carries_hot(*r))
      vector_hits.insert(r->event_id);
  ASSERT_FALSE(vector_hits.empty());
  const std::vector<CausalRecord> all = visible_newest_first(*e, hot, "alpha", at);
  const std::vector<std::string> words = vexl::query_words("east");
  for (const char* cap : {static_cast<const char*>(nullptr), "1000"}) {
    SCOPED_TRACE(cap ? cap : "no cap");
    if (cap) setenv("VEXL_RECALL_COMPLETION_SCAN_CAP", cap, 1);
    auto hits = e->recall("east", "alpha", 10, 1'000'000'000, std::vector<std::string>{"hot"}, true);
    unsetenv("VEXL_RECALL_COMPLETION_SCAN_CAP");
    std::set<EventId> got_vector;
    std::vector<const vexl::RecallHit*> completion;
    for (const vexl::RecallHit& h : hits) {
      if (h.breakdown.similarity > 0.0f) got_vector.insert(h.record.event_id);
      else completion.push_back(&h);
    }
    EXPECT_EQ(got_vector, vector_hits);

    std::vector<CausalRecord> listed(all.begin(),
                                     all.begin() + std::min<size_t>(all.size(), cap ? 1000 : SIZE_MAX));
    std::erase_if(listed, [&](const CausalRecord& r) {
      return !carries_hot(r) || vector_hits.contains(r.event_id);
    });
    ASSERT_LT(listed.size(), all.size());
    std::vector<vexl::ScoreBreakdown> breakdown;
    std::vector<float> score;
    for (const CausalRecord& r : listed) {
      breakdown.push_back(vexl::score_record(r, at.wall_ms, words, 0.0f));
      score.push_back(vexl::pinned_score(r, true).value_or(breakdown.back().total()));
    }
    std::vector<size_t> order(listed.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return score[a] > score[b]; });
    ASSERT_EQ(completion.size(), listed.size());
    size_t pinned = 0, overlapping = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const vexl::RecallHit& h = *completion[i];
      const size_t want = order[i];
      ASSERT_EQ(h.record.event_id, listed[want].event_id) << i;
      ASSERT_EQ(h.score, score[want]) << i;
      ASSERT_EQ(h.breakdown, breakdown[want]) << i;
      ASSERT_EQ(h.pinned, vexl::pinned_score(listed[want], true).has_value()) << i;
      pinned += h.pinned;
      overlapping += h.breakdown.tag_overlap > 0.0f;
    }
    EXPECT_GT(pinned, 0u);
    EXPECT_GT(overlapping, 0u);
  }
}

// The engine's flushes and compactions write one version per id, and a
// table file that holds an id twice is refused when it is read, so the
// histories above cannot reach the ties between repeated versions of one
// table. The merge must still resolve them as NewestVersions does: random
// tables of that kind, built in memory (unsorted, versions of one key
// repeated, equal ranks), go straight through the merge and through
// NewestVersions, offered in file order as the plain scan offers them.
TEST(NewestFirstMergeTest, ResolvesRepeatedVersionsInUnsortedTablesAsFileOrder) {
  std::mt19937_64 rng(3);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A few record keys, each stored several times with random marks.
    std::vector<CausalRecord> keys;
    for (size_t k = 0, n = 1 + pick(6); k < n; ++k) {
      CausalRecord r = rec(pick(2) ? "alpha" : "beta", "key " + std::to_string(k));
      r.scope = static_cast<MemoryScope>(pick(2));
      r.timestamp = HybridTimestamp{1000 + pick(3), static_cast<uint16_t>(pick(2))};
      keys.push_back(r);
    }
    std::vector<std::vector<CausalRecord>> tables(1 + pick(3));
    for (auto& table : tables)
      for (size_t i = 0, n = pick(12); i < n; ++i) {
        CausalRecord r = keys[pick(keys.size())];
        r.write_ts = HybridTimestamp{1000 + pick(2), 0};
        if (pick(2)) r.commit_ts = r.write_ts;
        if (pick(3) == 0) r.deleted_at = HybridTimestamp{1001, 0};
        table.push_back(r);
      }
    std::vector<std::shared_ptr<const vexl::SstReader>> readers;
    for (auto& table : tables)
      readers.push_back(
          vexl::SstReader::from_records(table, vexl::SstSummary::from_records(table)));
    const HybridTimestamp at{1000, 5};
    for (const char* tenant : {"alpha", "beta"})
      for (MemoryScope scope : {MemoryScope::User, MemoryScope::Workspace}) {
        vexl::NewestVersions plain;
        for (uint32_t t = 0; t < readers.size(); ++t)
          for (const CausalRecord& r : readers[t]->records)
            if (r.tenant_id == tenant && r.scope == scope && r.is_committed() &&
                r.commit_ts <= at)
              plain.offer(r, true, t);
        std::vector<const CausalRecord*> want;
        plain.for_each([&](const CausalRecord& r) { want.push_back(&r); });
        std::sort(want.begin(), want.end(), [](const CausalRecord* a, const CausalRecord* b) {
          if (a->timestamp != b->timestamp) return a->timestamp > b->timestamp;
          return a->event_id > b->event_id;
        });

        vexl::NewestFirstMerge merge;
        for (uint32_t t = 0; t < readers.size(); ++t)
          merge.add(readers[t]->records,
                    readers[t]->key_run(tenant, scope, HybridTimestamp{},
                                        HybridTimestamp{5000, 0}),
                    t);
        std::vector<const CausalRecord*> got;
        merge.run([&](const CausalRecord& r) { return r.is_committed() && r.commit_ts <= at; },
                  [&](const CausalRecord& r) {
                    got.push_back(&r);
                    return true;
                  });
        ASSERT_EQ(got, want) << tenant;  // the very same stored versions
      }
  }
}

}  // namespace
}  // namespace vexl_test
