// Which log entries recovery takes up: those after the flush watermark, and
// those at or before it whose effect the tables show is not there.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "engine/replay_entries.h"

using namespace vexl;

namespace {

constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kWatermark = 10 * kDay;

EventId id_of(char name) {
  EventId::Bytes b{};
  b[15] = static_cast<uint8_t>(name);
  return EventId(b);
}

struct Step {
  char record;
  WalOperation op;
  uint64_t wall_ms;  // the entry's stamp
  bool kept = false;  // an earlier open left it out
  const char* tenant = "acme";
};

// What the tables hold of a record.
struct TableVersion {
  bool deleted = false;
  bool superseded = false;
};

struct Case {
  const char* name;
  std::vector<Step> log;
  std::map<char, TableVersion> tables;
  std::optional<uint64_t> purged_by_wall_ms;
  std::vector<bool> taken;
  // The newest write time of a record of acme a compaction purged (write
  // times are the Insert entries' stamps here); nothing of any other tenant
  // was purged.
  uint64_t purge_reach_ms = kWatermark;
};

TEST(ReplayEntries, TakesWhatTheTablesDoNotHold) {
  using Op = WalOperation;
  const uint64_t w = kWatermark, before = kWatermark - 10, after = kWatermark + 10;
  const Case cases[] = {
      {"after the watermark: all taken, as they stand",
       {{'a', Op::Insert, after}, {'a', Op::SoftDelete, after + 1}, {'a', Op::Update, after + 2}},
       {{'a', {}}},
       std::nullopt,
       {true, true, true}},
      {"a record a table holds: its entries are flushed",
       {{'a', Op::Insert, before}, {'a', Op::Insert, before + 1}, {'a', Op::Update, before + 2}},
       {{'a', {}}},
       std::nullopt,
       {false, false, false}},
      {"a record no table holds: taken whatever the watermark says",
       {{'b', Op::Insert, before}, {'b', Op::Supersede, w}},
       {},
       std::nullopt,
       {true, true}},
      {"a mark the table version lacks: taken",
       {{'e', Op::SoftDelete, before}, {'g', Op::Supersede, before}},
       {{'e', {}}, {'g', {}}},
       std::nullopt,
       {true, true}},
      {"a mark the table version has: flushed",
       {{'f', Op::SoftDelete, before}, {'h', Op::Supersede, before}},
       {{'f', {true, false}}, {'h', {false, true}}},
       std::nullopt,
       {false, false}},
      {"deleted a day before a compaction could run: purged, not lost",
       {{'c', Op::Insert, before - kDay}, {'c', Op::SoftDelete, before - kDay + 1}},
       {},
       before + 1,
       {false, false}},
      {"deleted less than a day before: no purge, taken",
       {{'d', Op::Insert, before - kDay}, {'d', Op::SoftDelete, before - 5}},
       {},
       before,
       {true, true}},
      {"written after every record a compaction purged: no purge, taken",
       {{'c', Op::Insert, before - kDay}, {'c', Op::SoftDelete, before - kDay + 1}},
       {},
       before + 1,
       {true, true},
       before - kDay - 1},
      {"written when the newest purged record was: purged",
       {{'c', Op::Insert, before - kDay}, {'c', Op::SoftDelete, before - kDay + 1}},
       {},
       before + 1,
       {false, false},
       before - kDay},
      {"only another tenant's records were purged: no purge, taken",
       {{'c', Op::Insert, before - kDay, false, "beta"},
        {'c', Op::SoftDelete, before - kDay + 1, false, "beta"}},
       {},
       before + 1,
       {true, true}},
      {"no compaction ever ran: no purge, taken",
       {{'c', Op::Insert, 10}, {'c', Op::SoftDelete, 11}},
       {},
       std::nullopt,
       {true, true}},
      {"left out before: judged again unless back another way",
       {{'j', Op::Insert, before, true},
        {'k', Op::Insert, before, true},
        {'l', Op::Insert, before, true},
        {'l', Op::Insert, after},
        {'m', Op::Insert, after, true}},
       {{'k', {}}},
       std::nullopt,
       {true, false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WalEntry> entries;
    for (const Step& s : c.log) {
      WalEntry e;
      e.event_id = id_of(s.record);
      e.operation = s.op;
      e.timestamp = {s.wall_ms, 0};
      e.sequence = entries.size();
      e.tenant_id = s.tenant;
      if (s.op == WalOperation::Insert) {
        CausalRecord r;
        r.event_id = e.event_id;
        r.timestamp = r.write_ts = e.timestamp;
        r.tenant_id = s.tenant;
        e.data = record_to_json(r);
      }
      entries.push_back(e);
    }
    std::map<EventId, CausalRecord> held;
    for (const auto& [name, v] : c.tables) {
      CausalRecord r;
      r.event_id = id_of(name);
      if (v.deleted) r.deleted_at = HybridTimestamp{1, 0};
      if (v.superseded) r.superseded_by = id_of('z');
      held.emplace(r.event_id, r);
    }
    const std::vector<bool> taken = entries_to_replay(
        {entries, {w, 0},
         [&](const EventId& id) -> const CausalRecord* {
           auto it = held.find(id);
           return it == held.end() ? nullptr : &it->second;
         },
         [&](const WalEntry& e) { return c.log[e.sequence].kept; }, c.purged_by_wall_ms, kDay,
         [&](std::string_view tenant) {
           return tenant == "acme" ? HybridTimestamp{c.purge_reach_ms, 0} : HybridTimestamp{};
         }});
    EXPECT_EQ(taken, c.taken);
  }
}

}  // namespace
