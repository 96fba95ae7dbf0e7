// The engine fixture shared by the engine test files: a store in a fresh
// temporary directory, a record maker and a full drain. The engine reads a
// wall clock the test owns: it stands still unless a test moves it, so no
// score, stamp or order a test asserts depends on how fast the machine runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "engine/engine.h"
#include "mvcc/hlc_clock.h"
#include "temp_dir.h"

namespace vexl_test {

inline vexl::JsonValue payload(std::string_view text) { return vexl::json::parse(text).value(); }

inline vexl::CausalRecord rec(std::string tenant = "acme", std::string text = "hello") {
  vexl::JsonObject o;
  o.set("text", vexl::JsonValue(std::move(text)));
  return vexl::CausalRecord::make(vexl::TenantId::make(tenant), vexl::MemoryScope::User,
                                  vexl::MemoryType::Session, vexl::JsonValue(std::move(o)));
}

struct FileState {
  std::string bytes;
  ino_t inode;  // a replacement by rename gives a new inode even for equal bytes
  bool operator==(const FileState&) const = default;
};

// Every regular file below `dir`, by path: equal before and after a step
// when the step wrote, replaced and removed nothing.
inline std::map<std::string, FileState> tree(const std::string& dir) {
  std::map<std::string, FileState> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    struct stat st {};
    EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
    out[entry.path().string()] = {bytes.str(), st.st_ino};
  }
  return out;
}

inline std::string error_text(const vexl::VexlError& e) { return e.message(); }

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline uint64_t StatsRead(const std::atomic<uint64_t>& counter) { return counter.load(); }

class EngineTest : public ::testing::Test {
 protected:
  vexl::VexlConfig config(uint64_t memtable_capacity = uint64_t{1} << 40) {
    vexl::VexlConfig c = vexl::VexlConfig::for_store(dir_.path() + "/data", false);
    c.wal_hmac_key.reset();
    c.memtable_capacity_bytes = memtable_capacity;
    return c;
  }
  // The open itself, which may fail, on the test's clock unless `o` says.
  vexl::Result<std::shared_ptr<vexl::StorageEngine>> try_open(vexl::VexlConfig c,
                                                              vexl::EngineOptions o = {}) {
    if (!o.wall) o.wall = [this] { return wall_ms_.load(); };
    return vexl::StorageEngine::open(std::move(c), o);
  }
  std::shared_ptr<vexl::StorageEngine> open(vexl::VexlConfig c, vexl::EngineOptions o = {}) {
    auto e = try_open(std::move(c), std::move(o));
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : error_text(e.error()));
    return e.ok() ? *e : nullptr;
  }
  std::shared_ptr<vexl::StorageEngine> open() { return open(config()); }
  std::string data() const { return dir_.path() + "/data"; }

  // Freezes and flushes everything in memory.
  static void drain(vexl::StorageEngine& e) {
    e.rotate_memtable(true);
    while (true) {
      auto r = e.flush_oldest_frozen_memtable();
      ASSERT_TRUE(r.ok());
      if (!*r) break;
    }
  }

  // Logs a copy of the stored record `id` whose timestamp and write time lie
  // `later_ms` after its own, in an entry stamped just before the
  // original's: replay puts the copy in memory first and the original
  // second, each under its own key, as only a record edited outside the
  // store can be held. The copy is the newer version by the version rule;
  // the id index leads to the original.
  static vexl::CausalRecord log_shifted_copy(vexl::StorageEngine& e, const vexl::EventId& id,
                                             uint64_t later_ms) {
    vexl::CausalRecord copy = *e.get(id);
    const vexl::HybridTimestamp original = copy.timestamp;
    copy.timestamp.wall_ms += later_ms;
    copy.write_ts = copy.commit_ts = copy.timestamp;
    const vexl::WalEntry entry = vexl::StorageEngine::insert_entry(
        copy, {original.wall_ms - 1, original.logical}, vexl::record_to_json(copy));
    EXPECT_TRUE(e.wal().append(entry).ok());
    return copy;
  }

  TempDir dir_;
  // Taken once from the system clock, so records stamped by
  // CausalRecord::make are never far ahead of it; it moves only when a
  // test moves it.
  std::atomic<uint64_t> wall_ms_{vexl::system_wall_ms()};
};

}  // namespace vexl_test
