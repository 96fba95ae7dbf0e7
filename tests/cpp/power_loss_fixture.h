// The engine over the fault-injecting file layer, with a power loss that
// keeps or drops each file's unflushed tail on its own, as the page cache
// writes files back one by one.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/fault_env.h"
#include "engine_fixture.h"

namespace vexl_test {

class PowerLossTest : public EngineTest {
 protected:
  void SetUp() override { e_ = open_faulty(); }

  std::shared_ptr<vexl::StorageEngine> open_faulty() {
    vexl::EngineOptions o;
    o.env = &fault_;
    return open(faulty_config(), o);
  }
  // The open itself, which may fail.
  vexl::Result<std::shared_ptr<vexl::StorageEngine>> try_open_faulty() {
    vexl::EngineOptions o;
    o.env = &fault_;
    return try_open(faulty_config(), o);
  }
  vexl::VexlConfig faulty_config() {
    vexl::VexlConfig c = config();
    c.wal_hmac_key = wal_key_;
    if (configure_) configure_(c);
    return c;
  }
  vexl::EventId write(const std::string& text, vexl::MemoryScope scope,
                      const std::string& tenant = "acme",
                      std::optional<std::string> idempotency_key = std::nullopt) {
    vexl::CausalRecord r = rec(tenant, text);
    r.scope = scope;
    r.idempotency_key = std::move(idempotency_key);
    return e_->write_auto(std::move(r)).value();
  }
  // An empty data directory, opened: what the file layer knew of the one
  // before is forgotten with it.
  void start_afresh() {
    e_.reset();
    std::filesystem::remove_all(data());
    fault_.forget(data());
    e_ = open_faulty();
  }
  // The process dies with nothing more reaching the disk, then the power
  // goes: files whose path contains `lost` fall back to what was flushed.
  void power_loss(const std::string& lost) {
    fault_.fail(vexl::FaultEnv::Op::Sync, EIO, 1 << 20);
    fault_.fail(vexl::FaultEnv::Op::SyncDir, EIO, 1 << 20);
    e_.reset();
    fault_.crash(lost);
    fault_.clear_faults();
    e_ = open_faulty();
  }
  std::set<vexl::EventId> stored(const std::string& tenant = "acme") {
    std::set<vexl::EventId> out;
    for (const vexl::CausalRecord& r : e_->stored_records(tenant)) out.insert(r.event_id);
    return out;
  }
  void expect_intact(const std::string& tenant = "acme") {
    vexl::ChainVerdict v = e_->recall_consistency_check(tenant);
    EXPECT_TRUE(v.intact) << v.reason.value_or("") << " at " << v.broken_at.value_or("");
  }

  std::optional<std::string> wal_key_;  // the log's key (hexadecimal), if any
  std::function<void(vexl::VexlConfig&)> configure_;  // changes every open's config
  vexl::FaultEnv fault_;                // outlives e_
  std::shared_ptr<vexl::StorageEngine> e_;
};

}  // namespace vexl_test
