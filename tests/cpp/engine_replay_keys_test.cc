// Of two records with one idempotency key, the log alone says which holds
// it: the one logged later was accepted while the other was not in the
// store. So the application's retry of a write a power loss left out, once
// a sync covered it, outlives anything that happens to the file that kept
// the first write's frames; and when both were left out, the retry holds
// the key once they come back, the other counted at that open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kept_frames_fixture.h"

using namespace vexl;
using namespace vexl_test;
namespace fs = std::filesystem;

namespace {

enum class Damage { Flip, Cut, Emptied, Removed };
enum class Back { Nothing, Import, SegmentPutBack };

class ReplayKeysTest : public KeptFramesTest {
 protected:
  // After a sync: P0 to scope user, then X (keyed "job-1") to org, linked
  // to P0. The power loss keeps org's tail and drops user's, so the open
  // leaves X out and keeps its frame beside org's segment. The application
  // retries: X2, with X's key, covered by a sync.
  struct Retried {
    EventId p0, x, x2;
    CausalRecord p0_record;
    fs::path user_segment, kept;
    std::string user_with_p0;
  };
  Retried lose_x_and_retry() {
    start_afresh();
    Retried r;
    write("s0", MemoryScope::User);
    write("s1", MemoryScope::Org);
    EXPECT_TRUE(e_->sync().ok());
    r.p0 = write("P0", MemoryScope::User);
    r.x = write("X", MemoryScope::Org, "acme", "job-1");
    r.p0_record = *e_->get(r.p0);
    r.user_segment = fs::path(wal()) / "acme_user.000000.wal";
    r.user_with_p0 = read_bytes(r.user_segment);
    power_loss("acme_user");
    EXPECT_FALSE(e_->get(r.x));
    EXPECT_EQ(StatsRead(e_->stats().wal_recovery_orphans), 1u);
    r.x2 = write("X again", MemoryScope::Org, "acme", "job-1");
    EXPECT_TRUE(e_->sync().ok());
    e_.reset();
    const std::vector<fs::path> files = kept_files(wal());
    EXPECT_EQ(files.size(), 1u);
    r.kept = files.at(0);
    EXPECT_TRUE(fs::exists(r.kept.string().substr(0, r.kept.string().find(".orphans-"))));
    return r;
  }
  size_t orphans() { return StatsRead(e_->stats().wal_recovery_orphans); }

  void run(Damage damage, Back back) {
    const Retried r = lose_x_and_retry();
    // X's frame is the file's first: the damage is at offset 0.
    std::string bytes = read_bytes(r.kept);
    const uint32_t n = static_cast<uint8_t>(bytes[0]) |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8;
    const char* stop = nullptr;
    switch (damage) {
      case Damage::Flip:
        bytes[4 + n / 2] ^= 0x01;
        write_bytes(r.kept, bytes);
        stop = "CRC mismatch";
        break;
      case Damage::Cut:
        fs::resize_file(r.kept, 4 + n / 2);
        stop = "incomplete frame";
        break;
      case Damage::Emptied:
        write_bytes(r.kept, "");
        stop = "incomplete frame";
        break;
      case Damage::Removed:
        fs::remove(r.kept);
        break;
    }
    auto opened = try_open_faulty();
    if (stop) {
      // Refused at once, beside its segment, not a drain later.
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().code(), VexlError::Code::WalCorruption);
      EXPECT_EQ(opened.error().message(),
                "WAL corruption detected at offset 0 in " + r.kept.string() + " (" + stop +
                    " in a file of kept frames beside its segment)");
      // The README's remedy: cut the file there, its rest kept outside the
      // log directory; cut at offset 0, nothing is left, so it moves out.
      fs::rename(r.kept, data() + "/../kept.rest");
      opened = try_open_faulty();
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    e_ = *opened;
    opened = Result<std::shared_ptr<StorageEngine>>(nullptr);  // e_ alone holds the store
    switch (back) {
      case Back::Nothing:
        break;
      case Back::Import:
        ASSERT_TRUE(e_->import_records({r.p0_record}).ok());
        reopen();
        break;
      case Back::SegmentPutBack:
        e_.reset();
        write_bytes(r.user_segment, r.user_with_p0);
        e_ = open_faulty();
        break;
    }
    ASSERT_EQ(live(r.p0), back != Back::Nothing);
    // The retry holds the key; X, refused for it, is counted at this open.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_TRUE(live(r.x2));
      EXPECT_EQ(times_listed(r.x2), 1u);
      EXPECT_FALSE(e_->get(r.x));
      if (round == 0) {
        EXPECT_EQ(orphans(), 1u);
      }
      const ChainVerdict v = e_->recall_consistency_check("acme");
      if (back == Back::Nothing) {
        EXPECT_TRUE(v.intact) << v.reason.value_or("");
      } else {
        // X2 was written while P0 was lost, so it links past P0.
        EXPECT_EQ(v.broken_at, r.x2.to_string()) << v.reason.value_or("");
      }
      if (round == 1) {
        ASSERT_TRUE(drain_store(*e_).ok());
      }
      reopen();
    }
    // Once its segment went, X's frames retired: refused for a key the
    // store's record holds, it is no more counted.
    EXPECT_EQ(orphans(), 0u);
    EXPECT_FALSE(kept_now().count(r.x));
  }
};

TEST_F(ReplayKeysTest, ASyncedRetryOutlivesDamageToTheKeptFileBesideItsSegment) {
  const std::pair<const char*, Damage> damages[] = {
      {"a bit flipped", Damage::Flip},
      {"cut inside a frame", Damage::Cut},
      {"emptied", Damage::Emptied},
      {"removed", Damage::Removed},
  };
  const std::pair<const char*, Back> backs[] = {
      {"predecessor still lost", Back::Nothing},
      {"predecessor imported", Back::Import},
      {"segment put back", Back::SegmentPutBack},
  };
  for (const auto& [damage_name, damage] : damages)
    for (const auto& [back_name, back] : backs)
      for (const bool keyed : {false, true}) {
        SCOPED_TRACE(damage_name);
        SCOPED_TRACE(back_name);
        SCOPED_TRACE(keyed ? "keyed log" : "no key");
        wal_key_ = keyed ? std::optional<std::string>("00112233445566778899aabbccddeeff")
                         : std::nullopt;
        run(damage, back);  // a failed assertion ends this case only
      }
}

// X is left out by one power loss, the application's retry X2 by a second;
// both come back with their predecessors (imported). The retry holds the
// key: X stays out, counted at that open, and its frames go once its
// segment has.
TEST_F(ReplayKeysTest, OfTwoLeftOutRecordsWithOneKeyTheRetryComesBack) {
  for (const bool segments_collected : {false, true})
    for (const bool keyed : {false, true}) {
      SCOPED_TRACE(segments_collected ? "segments collected" : "segments there");
      SCOPED_TRACE(keyed ? "keyed log" : "no key");
      wal_key_ = keyed ? std::optional<std::string>("00112233445566778899aabbccddeeff")
                       : std::nullopt;
      start_afresh();
      write("s0", MemoryScope::User);
      write("s1", MemoryScope::Org);
      ASSERT_TRUE(e_->sync().ok());
      const EventId p0 = write("P0", MemoryScope::User);
      const EventId x = write("X", MemoryScope::Org, "acme", "job-1");
      const CausalRecord p0_record = *e_->get(p0);
      power_loss("acme_user");
      ASSERT_FALSE(e_->get(x));
      const EventId q0 = write("Q0", MemoryScope::User);
      const EventId x2 = write("X again", MemoryScope::Org, "acme", "job-1");
      const CausalRecord q0_record = *e_->get(q0);
      power_loss("acme_user");
      ASSERT_FALSE(e_->get(x) || e_->get(x2));
      ASSERT_EQ(orphans(), 2u);
      if (segments_collected) {
        const fs::path org = fs::path(wal()) / "acme_org.000000.wal";
        for (int i = 0; i < 8 && fs::exists(org); ++i) {
          write("filler", MemoryScope::User, "other");
          ASSERT_TRUE(drain_store(*e_).ok());
        }
        ASSERT_FALSE(fs::exists(org));
      }
      ASSERT_TRUE(e_->import_records({p0_record, q0_record}).ok());

      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        reopen();
        EXPECT_TRUE(live(x2));
        EXPECT_EQ(times_listed(x2), 1u);
        EXPECT_FALSE(e_->get(x));
        // Counted at the open that brings X2 back, and at every open that
        // finds its frames kept; they go once their segment has (the
        // drain of round 1 collects it). X2's go with them.
        const bool in_files = !segments_collected && round < 2;
        EXPECT_EQ(orphans(), round == 0 || !segments_collected ? 1u : 0u);
        EXPECT_EQ(kept_now().count(x), in_files ? 1u : 0u);
        EXPECT_EQ(kept_now().count(x2), in_files ? 1u : 0u);
        if (round == 1) {
          ASSERT_TRUE(drain_store(*e_).ok());
        }
      }
      reopen();
      EXPECT_TRUE(live(x2));
      EXPECT_FALSE(e_->get(x));
      EXPECT_EQ(orphans(), 0u);
      EXPECT_TRUE(kept_files(wal()).empty());
    }
}

}  // namespace
