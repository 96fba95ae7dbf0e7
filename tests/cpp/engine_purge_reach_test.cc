// The purge reach of a tenant where nothing else tells a purge from a
// loss: recovery after a power loss that followed a pause of a day or more
// (its rule for a predecessor that may have been purged asks the reach, as
// the chain check does), and a gap in a tenant's chain while only other
// tenants' records were purged.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/export.h"
#include "kept_frames_fixture.h"

using namespace vexl;
using namespace vexl_test;

namespace {

class PurgeReachTest : public KeptFramesTest {
 protected:
  // Z of tenant zed, deleted, and purged a day later.
  void purge_z() {
    const EventId z = write("Z", MemoryScope::User, "zed");
    ASSERT_TRUE(e_->soft_delete(z).ok());
    wall_ms_ += kDay + kHour;
    compact();
    ASSERT_FALSE(e_->get(z)) << "Z was not purged";
  }
  struct Lost {
    EventId m, s;
  };
  // acme: `before`, B flushed, `after`, then M (scope org) and S (scope
  // user, linked to M), not synced.
  Lost history(const std::function<void()>& before, const std::function<void()>& after) {
    start_afresh();
    compact();  // the marks exist
    before();
    wall_ms_ += kMinute;
    write("P0", MemoryScope::Org);
    write("B", MemoryScope::User);
    EXPECT_TRUE(drain_store(*e_).ok());
    after();
    wall_ms_ += kMinute;
    return {write("M", MemoryScope::Org), write("S", MemoryScope::User)};
  }
};

// A power loss drops M, never synced, and keeps S: recovery must leave S
// out (no compaction purged anything written after B, so M was lost, not
// purged), or the chain check reports records missing from a store that
// lost nothing it acknowledged.
TEST_F(PurgeReachTest, APowerLossAfterADaysPauseLeavesTheChainIntact) {
  struct Row {
    const char* what;
    bool compaction_after_the_pause;
  };
  const Row rows[] = {
      {"a day's pause, then a drain that does not compact", false},
      {"a day's pause, then a compaction that purged nothing", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Lost l = history([] {}, [&] {
      wall_ms_ += kDay + kHour;
      if (row.compaction_after_the_pause) return compact();
      write("filler", MemoryScope::User, "other");  // the watermark passes B
      ASSERT_TRUE(drain_store(*e_).ok());
      ASSERT_LT(e_->manifest().levels()->l0.size(), 3u);
    });
    power_loss("acme_org");
    ASSERT_TRUE(e_);
    ASSERT_FALSE(e_->get(l.m));
    EXPECT_FALSE(e_->get(l.s)) << "S replayed, its predecessor lost";
    expect_intact();
  }
}

// Another tenant's purge says nothing of acme's chain. M, synced, is lost
// with its segment, written after the only compaction that purged
// anything, so none can have purged it: the check must report the gap at S
// wherever zed's purged record was written.
TEST_F(PurgeReachTest, AnotherTenantsPurgeExplainsNoGap) {
  struct Row {
    const char* what;
    bool z_after_b;
  };
  const Row rows[] = {
      {"zed's purged record written before B", false},
      {"zed's purged record written after B", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Lost l = history([&] { if (!row.z_after_b) purge_z(); },
                           [&] { if (row.z_after_b) purge_z(); });
    ASSERT_TRUE(e_->sync().ok());
    lose_partition("acme_org");
    ASSERT_FALSE(e_->get(l.m));
    const ChainVerdict v = e_->recall_consistency_check("acme");
    EXPECT_FALSE(v.intact) << "M's loss taken for zed's purge";
    EXPECT_EQ(v.broken_at, l.s.to_string());
  }
}

}  // namespace
