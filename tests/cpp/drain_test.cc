#include "engine/drain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/json_reader.h"
#include "temp_dir.h"

using namespace vexl;

namespace {

CausalRecord rec(std::vector<EventId> causes = {}, std::optional<std::vector<float>> v = {}) {
  JsonObject o;
  o.set("text", JsonValue("memory"));
  CausalRecord r = CausalRecord::make(TenantId::make("acme"), MemoryScope::User,
                                      MemoryType::Session, JsonValue(std::move(o)));
  r.caused_by = std::move(causes);
  r.embedding = std::move(v);
  return r;
}

std::shared_ptr<StorageEngine> open(const std::string& dir) {
  VexlConfig c = VexlConfig::for_store(dir, false);
  c.wal_hmac_key.reset();
  auto e = StorageEngine::open(c);
  EXPECT_TRUE(e.ok());
  return e.ok() ? *e : nullptr;
}

TEST(Drain, ReopenedStoreCoversEveryDrainedRecord) {
  vexl_test::TempDir dir;
  EventId root;
  std::vector<EventId> effects;
  {
    auto e = open(dir.path());
    root = *e->write_auto(rec({}, std::vector<float>{1, 0}));
    for (int i = 0; i < 20; ++i)
      effects.push_back(*e->write_auto(rec({root}, std::vector<float>{0, 1})));
    auto drained = drain_store(*e);
    ASSERT_TRUE(drained.ok());
    EXPECT_EQ(drained->tables_flushed, 1u);
    EXPECT_TRUE(drained->checkpoint.dag_saved);
    EXPECT_EQ(drained->checkpoint.dag_node_count, 21u);
    // More records after the drain: in the log only.
    effects.push_back(*e->write_auto(rec({root}, std::vector<float>{0, 1})));
    ASSERT_TRUE(e->sync().ok());
  }
  auto e = open(dir.path());
  EXPECT_EQ(e->dag()->effects_of(root), effects);
  EXPECT_EQ(e->vector_index()->search("acme", {0, 1}, 100, std::nullopt, 0.5f).size(), 21u);
  EXPECT_EQ(e->stats().wal_recovery_records.load(), 1u);
}

TEST(Drain, ConcurrentDrainsLeaveOneWholeCheckpoint) {
  vexl_test::TempDir dir;
  auto e = open(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(e->write_auto(rec()).ok());
        ASSERT_TRUE(drain_store(*e).ok());
      }
    });
  for (auto& t : threads) t.join();
  auto cp = checkpoint::load_manifest(Env::posix(), dir.path());
  ASSERT_TRUE(cp.ok() && *cp);
  EXPECT_EQ((*cp)->checkpoint_id, 20u);  // every drain read the one before it
  EXPECT_FALSE(std::filesystem::exists(dir / "checkpoint.tmp"));
}

}  // namespace
