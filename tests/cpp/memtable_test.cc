/*
 * Exercises MemTable through its public calls, first on one thread and then under racing threads.
 * Small builders make committed records with the payload {}, so a test spells out just the fields
 * it is about. Most tests then run rows of a local table through inserts, field updates or a
 * freeze, and compare reads by id, by idempotency key, by scan or by full dump with a hand-written
 * or separately computed result. Tests share constants and helpers but no MemTable; within a test,
 * some tables are carried from row to row, so there the row order matters.
 */
#include "storage/memtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json_reader.h"

using namespace vexl;

namespace {

constexpr uint64_t kBig = uint64_t{1} << 40;  // a capacity no test reaches

// Sets byte 15 and, optionally, byte 0 of a zeroed id. Byte 0 is compared first, so id_of(0x00,
// 0x01) sorts after id_of(0x80); note that the low byte is the first argument.
EventId id_of(uint8_t last, uint8_t first = 0) {
  EventId::Bytes b{};
  b[0] = first;
  b[15] = last;
  return EventId(b);
}

// The logical part breaks ties within one wall value, so ts(19, 0xFFFF) is the last instant before
// ts(20). Several boundary cases depend on that step.
HybridTimestamp ts(uint64_t wall, uint16_t logical = 0) { return {wall, logical}; }

// A committed record (commit_ts = timestamp) with an empty payload.
CausalRecord rec(std::string tenant, MemoryScope scope, HybridTimestamp t, EventId id) {
  CausalRecord r;
  r.event_id = id;
  r.tenant_id = std::move(tenant);
  r.scope = scope;
  r.timestamp = t;
  // Write and commit times follow t, which makes the record visible to a scan as of t or later.
  // Tests that need another commit time overwrite it after this call.
  r.write_ts = t;
  r.commit_ts = t;
  // The empty object serialises as {}, two bytes, so one insert of such a record adds 2 + 256 =
  // 258 to the table size. The size checks with 258, 516 and 774 rest on this.
  r.payload = JsonValue::object();
  return r;
}

// Records made with the default time share tenant, scope and timestamp, so the id alone keeps
// their table keys apart. Using the same id twice gives an equal key and therefore a replacement.
CausalRecord rec(EventId id, HybridTimestamp t = ts(1000)) {
  return rec("acme", MemoryScope::User, t, id);
}

// The key is assigned even when it is empty, so keyed(..., "") carries an idempotency key while
// rec(...) carries none. The lookup tests rely on that difference.
CausalRecord keyed(std::string tenant, EventId id, std::string key, HybridTimestamp t = ts(1000)) {
  CausalRecord r = rec(std::move(tenant), MemoryScope::User, t, id);
  r.idempotency_key = std::move(key);
  return r;
}

// Keeps order and repeats, so comparing the result checks the sequence of records as well as which
// ones came back.
std::vector<EventId> ids(const std::vector<CausalRecord>& rs) {
  std::vector<EventId> out;
  for (const auto& r : rs) out.push_back(r.event_id);
  return out;
}

// Uses EXPECT because a function that returns a value cannot contain a fatal ASSERT. A parse
// failure is recorded with its text and the caller goes on with a default JsonValue.
JsonValue parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : JsonValue();
}

// The code is asserted before get_if is dereferenced, since the Internal details exist just for
// that code. A failing ASSERT leaves this helper, not the test that called it.
void expect_frozen_error(const Result<void>& r) {
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().code(), VexlError::Code::Internal);
  EXPECT_EQ(r.error().get_if<VexlError::Internal>()->message, "MemTable is frozen");
  EXPECT_EQ(r.error().message(), "Internal error: MemTable is frozen");
}

// It still lies below HybridTimestamp::not_committed(), so a scan at this time hides records that
// await their commit.
const HybridTimestamp kLate = ts(1'000'000'000);  // an as_of after everything

// ---------------------------------------------------------------------------
// Key order

TEST(MemTable, RecordsComeOutInKeyOrder) {
  // Listed in the expected order: tenant bytes (a proper prefix first, 'Z'
  // 0x5A < '_' 0x5F < 'a' 0x61), then scope code, then the packed timestamp
  // (wall before logical), then the id bytes compared unsigned.
  struct Row {
    const char* tenant;
    MemoryScope scope;
    HybridTimestamp t;
    EventId id;
  } rows[] = {
      {"Zed", MemoryScope::PublicTemplate, ts(1), id_of(1)},
      {"_x", MemoryScope::User, ts(1), id_of(1)},
      {"ab", MemoryScope::User, ts(5), id_of(9)},
      {"ab", MemoryScope::User, ts(7, 0xFFFF), id_of(1)},
      {"ab", MemoryScope::User, ts(8, 0), id_of(1)},
      {"ab", MemoryScope::User, ts(8, 1), id_of(0x7F)},
      {"ab", MemoryScope::User, ts(8, 1), id_of(0x80)},
      {"ab", MemoryScope::User, ts(8, 1), id_of(0x00, 0x01)},
      {"ab", MemoryScope::Workspace, ts(1), id_of(2)},
      {"ab", MemoryScope::Org, ts(1), id_of(2, 1)},
      {"ab", MemoryScope::PublicTemplate, ts(0), id_of(3)},
      {"abc", MemoryScope::User, ts(0), id_of(4)},
      {"b", MemoryScope::User, ts(0), id_of(5)},
  };
  std::vector<CausalRecord> expected;
  for (const auto& r : rows) expected.push_back(rec(r.tenant, r.scope, r.t, r.id));

  std::vector<CausalRecord> shuffled = expected;
  // A fixed seed makes the insertion order repeatable, so a failure shows up again on the next run
  // with the same library.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  MemTable mt(kBig);
  for (auto& r : shuffled) ASSERT_TRUE(mt.insert(r).ok());

  EXPECT_EQ(mt.records_in_key_order(), expected);
  EXPECT_EQ(mt.len(), expected.size());

  // A scan keeps one tenant's records in the same order: "ab" must not pick
  // up "abc", and the order is scope, then time, then id.
  std::vector<EventId> ab;
  // The rows are already in key order, so picking out one tenant gives the expected scan without
  // sorting.
  for (const auto& r : rows)
    if (std::string(r.tenant) == "ab") ab.push_back(r.id);
  EXPECT_EQ(ids(mt.scan("ab", std::nullopt, std::nullopt, kLate, 100)), ab);
  EXPECT_EQ(ids(mt.scan("abc", std::nullopt, std::nullopt, kLate, 100)),
            std::vector<EventId>{id_of(4)});
  // No record belongs to "a", yet it is a prefix of "ab" and "abc". An empty result shows that the
  // scan matches the tenant in full and does not take whatever follows the prefix.
  EXPECT_EQ(ids(mt.scan("a", std::nullopt, std::nullopt, kLate, 100)), std::vector<EventId>{});
}

TEST(MemTable, KeyOrderHoldsAcrossTenantShards) {
  // Records are kept in shards by tenant: with enough tenants to fill every
  // shard many times over, some names prefixes of others, inserted in random
  // order, the whole table still comes out in key order and each tenant's
  // scan holds exactly its own records. Sorting the keys is the oracle.
  std::vector<std::string> tenants;
  // Makes 208 distinct names: the letter varies within a group of 26, the number between groups,
  // and the letter repeats one to three times. For the letter a this gives "a" (i = 0), "aaa1" (i
  // = 26) and "aa2" (i = 52), so "a" is a prefix of the others.
  for (int i = 0; i < 26 * 8; ++i)
    tenants.push_back(std::string(1 + i % 3, static_cast<char>('a' + i % 26)) +
                      (i / 26 == 0 ? "" : std::to_string(i / 26)));
  std::vector<CausalRecord> all;
  // k stays below 208 and fits the id's first byte, so all 624 ids are distinct. Within a tenant,
  // j = 0 and 2 share scope code 0 and j = 1 has code 1, so key order is j = 0, 2, 1 and differs
  // from the order of creation.
  for (size_t k = 0; k < tenants.size(); ++k)
    for (uint8_t j = 0; j < 3; ++j)
      all.push_back(rec(tenants[k], static_cast<MemoryScope>(j % 2), ts(k % 7 + j),
                        id_of(j, static_cast<uint8_t>(k))));
  std::vector<CausalRecord> sorted = all;
  // The oracle uses the table's own key comparison, so it checks how the shards are merged, not
  // the comparison itself. The comparison is pinned down by the hand-ordered rows of the test
  // before.
  std::sort(sorted.begin(), sorted.end(), [](const CausalRecord& a, const CausalRecord& b) {
    return MemTableKey::of(a) < MemTableKey::of(b);
  });
  std::mt19937 rng(11);
  std::shuffle(all.begin(), all.end(), rng);
  MemTable mt(kBig);
  for (const CausalRecord& r : all) ASSERT_TRUE(mt.insert(r).ok());

  EXPECT_EQ(mt.records_in_key_order(), sorted);
  EXPECT_EQ(mt.len(), sorted.size());
  // Scanning tenant by tenant also finds a record filed under the wrong tenant or dropped from a
  // scan, which the full dump alone would not show.
  for (const std::string& t : tenants) {
    std::vector<EventId> want;
    for (const CausalRecord& r : sorted)
      if (r.tenant_id == t) want.push_back(r.event_id);
    EXPECT_EQ(ids(mt.scan(t, std::nullopt, std::nullopt, kLate, 100)), want) << t;
  }
}

// Commit times (30 for b, 50 for a), ids (1 for b, 2 for a) and insertion order would each put b
// first. Getting id 2 first shows that the timestamp, 10 against 20, comes before them.
TEST(MemTable, KeyIgnoresWriteAndCommitTimes) {
  MemTable mt(kBig);
  CausalRecord a = rec(id_of(2), ts(10));
  a.write_ts = ts(1);
  a.commit_ts = ts(50);
  CausalRecord b = rec(id_of(1), ts(20));
  b.write_ts = ts(900);
  b.commit_ts = ts(30);
  ASSERT_TRUE(mt.insert(b).ok());
  ASSERT_TRUE(mt.insert(a).ok());
  EXPECT_EQ(ids(mt.records_in_key_order()), (std::vector<EventId>{id_of(2), id_of(1)}));
}

// ---------------------------------------------------------------------------
// Insert, get, replacement and versions

TEST(MemTable, InsertReplacesEqualKeyAndKeepsOtherVersions) {
  const EventId id = id_of(1);
  const uint64_t per_insert = 2 + 256;  // "{}" + overhead
  struct Step {
    const char* what;
    HybridTimestamp t;  // the inserted copy's timestamp
    double importance;  // tells the copies apart
    size_t len;
    double got_importance;
    size_t scanned;
  } steps[] = {
      {"first insert", ts(100), 0.1, 1, 0.1, 1},
      {"same key again replaces", ts(100), 0.2, 1, 0.2, 1},
      {"new timestamp adds a version", ts(200), 0.3, 2, 0.3, 2},
      {"older key again replaces that version and leads get back",
       ts(100), 0.4, 2, 0.4, 2},
  };
  // One table is carried through the steps, so the len and scanned values of a row count what
  // earlier rows left behind.
  MemTable mt(kBig);
  uint64_t inserts = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    CausalRecord r = rec(id, s.t);
    r.importance = s.importance;
    ASSERT_TRUE(mt.insert(r).ok());
    ++inserts;
    EXPECT_EQ(mt.len(), s.len);
    // Size grows with each accepted insert and is not reduced by a replacement. After the fourth
    // step it is 4 * 258 = 1032, although two records are held.
    EXPECT_EQ(mt.size_bytes(), inserts * per_insert);
    auto got = mt.get(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->importance, s.got_importance);
    EXPECT_EQ(mt.scan("acme", std::nullopt, std::nullopt, kLate, 10).size(), s.scanned);
  }
  // Both versions stay, each as last written; a flush writes the one the
  // id index leads to, which get shows.
  auto all = mt.records_in_key_order();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].timestamp, ts(100));
  EXPECT_EQ(all[0].importance, 0.4);
  EXPECT_EQ(all[1].timestamp, ts(200));
  EXPECT_EQ(all[1].importance, 0.3);
  // The version chosen is the one inserted last, not the one with the latest timestamp: ts(100)
  // was written again after ts(200), so it wins here.
  EXPECT_EQ(mt.one_version_per_id(), std::vector<CausalRecord>{all[0]});
  ASSERT_TRUE(mt.insert(rec(id_of(2), ts(150))).ok());  // an id held once goes as it is
  EXPECT_EQ(ids(mt.one_version_per_id()), (std::vector<EventId>{id, id_of(2)}));
}

TEST(MemTable, GetReturnsACopyOfTheWholeRecord) {
  MemTable mt(kBig);
  CausalRecord r = rec(id_of(3));
  r.payload = parse_json(R"({"note":"hello","n":[1,2]})");
  r.tags = {"t1", "t2"};
  r.embedding = std::vector<float>{0.5f, -1.25f};
  r.idempotency_key = "k";
  ASSERT_TRUE(mt.insert(r).ok());
  auto got = mt.get(id_of(3));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, r);
  got->importance = 9;  // a copy: the table is unchanged
  EXPECT_EQ(mt.get(id_of(3))->importance, r.importance);
  EXPECT_FALSE(mt.get(id_of(4)).has_value());
}

// ---------------------------------------------------------------------------
// Size accounting

TEST(MemTable, SizeIsPayloadJsonLengthPlus256) {
  // Expected lengths from Python:
  //   len(json.dumps(p, sort_keys=True, separators=(",", ":"),
  //                  ensure_ascii=False).encode())
  struct Case {
    const char* payload;
    // Counts UTF-8 bytes after escaping, not characters. In the text case é takes 2 bytes, each
    // ideograph 3, the emoji 4, and the quote, backslash and newline 2 each as escapes: 9 + 17 + 7
    // + 6 + 2 = 41.
    uint64_t json_len;
  } cases[] = {
      {"{}", 2},
      {R"({"a":1})", 7},
      {R"({"z":"x","a":[1,2.5,null,true]})", 31},
      {R"({"text":"café 日本 😀","q":"\"\\\n"})", 41},
      {R"({"neg":-7,"n":{"b":{"c":{}}}})", 29},
  };
  MemTable mt(kBig);
  uint64_t total = 0;
  uint8_t n = 0;
  // Sizes add up across the rows in one table: 258 after the first, then 258 + 263 = 521 after the
  // second. A wrong length therefore shows at the row that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    CausalRecord r = rec(id_of(++n));
    r.payload = parse_json(c.payload);
    ASSERT_TRUE(mt.insert(r).ok());
    total += c.json_len + 256;
    EXPECT_EQ(mt.size_bytes(), total);
  }
}

TEST(MemTable, IsFullAtCapacityAndFieldUpdatesAddNothing) {
  // Room for exactly two records with the payload {}, which lets the test step from below the
  // capacity to equal to it and then past it.
  MemTable mt(2 * 258);
  EXPECT_EQ(mt.capacity_bytes(), 516u);
  EXPECT_FALSE(mt.is_full());
  ASSERT_TRUE(mt.insert(rec(id_of(1))).ok());
  EXPECT_FALSE(mt.is_full());
  EXPECT_TRUE(mt.mark_deleted(id_of(1), ts(5)));
  // A thousand floats leave the size at 258: the accounting follows the payload at insert time, so
  // an embedding added later does not bring the table closer to full.
  EXPECT_TRUE(mt.set_embedding(id_of(1), std::vector<float>(1000, 1.0f)));
  EXPECT_EQ(mt.size_bytes(), 258u);
  ASSERT_TRUE(mt.insert(rec(id_of(2))).ok());
  EXPECT_EQ(mt.size_bytes(), 516u);
  EXPECT_TRUE(mt.is_full());  // equal to the capacity is full
  // Nothing stops inserts past capacity: rotation is the engine's decision.
  ASSERT_TRUE(mt.insert(rec(id_of(3))).ok());
  EXPECT_EQ(mt.size_bytes(), 774u);
  EXPECT_TRUE(mt.is_full());

  // With capacity 0 the size of an empty table already equals the capacity, so it is full before
  // the first insert.
  MemTable zero(0);
  EXPECT_TRUE(zero.is_full());
}

// ---------------------------------------------------------------------------
// Scan

TEST(MemTable, ScanFiltersVisibility) {
  // The logical part is 5, not 0, so that cases can sit exactly on this time or one tick after it.
  // A record is kept when its commit time is at or before as_of and its deletion, if it has one,
  // is later than as_of.
  const HybridTimestamp as_of = ts(500, 5);
  struct Case {
    const char* what;
    std::function<void(CausalRecord&)> shape;
    bool kept;
  } cases[] = {
      {"committed before as_of", [](CausalRecord& r) { r.commit_ts = ts(100); }, true},
      {"committed exactly at as_of", [&](CausalRecord& r) { r.commit_ts = as_of; }, true},
      {"committed one tick after as_of", [](CausalRecord& r) { r.commit_ts = ts(500, 6); }, false},
      {"not committed",
       [](CausalRecord& r) { r.commit_ts = HybridTimestamp::not_committed(); }, false},
      {"same wall as the marker, other logical",
       [](CausalRecord& r) { r.commit_ts = ts(HybridTimestamp::kMaxPackedWallMs, 0); }, false},
      {"deleted before as_of", [](CausalRecord& r) { r.deleted_at = ts(400); }, false},
      {"deleted exactly at as_of", [&](CausalRecord& r) { r.deleted_at = as_of; }, false},
      {"deleted one logical tick after as_of",
       [](CausalRecord& r) { r.deleted_at = ts(500, 6); }, true},
      {"superseded is not filtered", [](CausalRecord& r) { r.superseded_by = id_of(99); }, true},
  };
  MemTable mt(kBig);
  std::vector<EventId> expected;
  uint8_t n = 0;
  for (const auto& c : cases) {
    ++n;
    // The logical part follows the case number, which makes key order equal to case order. That is
    // why the kept ids can be collected as they come and compared as a sequence.
    CausalRecord r = rec(id_of(n), ts(10, n));
    r.commit_ts = ts(50);
    c.shape(r);
    ASSERT_TRUE(mt.insert(r).ok()) << c.what;
    if (c.kept) expected.push_back(r.event_id);
  }
  EXPECT_EQ(ids(mt.scan("acme", std::nullopt, std::nullopt, as_of, 100)), expected);
}

TEST(MemTable, ScanScopeRangeAndLimit) {
  // Tenant "t": User records at 10, 20, 30 (30 twice, ids 4 and 5); Org
  // records at 15, 25. Other tenants around it share the times.
  MemTable mt(kBig);
  // Id 5 goes in before id 4 at the same time, and id 3 goes in last, so the expected order cannot
  // come from the order of insertion.
  struct Row {
    const char* tenant;
    MemoryScope scope;
    HybridTimestamp t;
    uint8_t id;
  } rows[] = {
      {"t", MemoryScope::User, ts(10), 1},   {"t", MemoryScope::User, ts(20), 2},
      {"t", MemoryScope::User, ts(30), 5},   {"t", MemoryScope::User, ts(30), 4},
      {"t", MemoryScope::Org, ts(15), 6},    {"t", MemoryScope::Org, ts(25), 7},
      {"s", MemoryScope::User, ts(20), 8},   {"tt", MemoryScope::User, ts(20), 9},
      {"t", MemoryScope::User, ts(20, 1), 3},
  };
  for (const auto& r : rows) ASSERT_TRUE(mt.insert(rec(r.tenant, r.scope, r.t, id_of(r.id))).ok());

  const auto none = std::nullopt;
  // This value has a single bit set, so cutting it to the packed width would leave 0. As a range
  // end that would make the User range from 20 match nothing, where ids 2, 3, 4 and 5 are
  // expected.
  const auto huge = ts(uint64_t{1} << 50);  // beyond what the packed form holds
  struct Case {
    const char* what;
    std::optional<MemoryScope> scope;
    std::optional<TimeRange> range;
    // Counts records that passed the other filters. With User scope and the range 11 to 30, ids 2,
    // 3, 4 and 5 match and a limit of 2 keeps 2 and 3; limiting before filtering would take 1 and
    // 2 and end up with just 2.
    size_t limit;
    // Listed in key order, so scope comes before time: in the whole tenant, Org ids 6 and 7 at
    // times 15 and 25 follow User id 5 at time 30.
    std::vector<uint8_t> expected;
  } cases[] = {
      {"whole tenant", none, none, 100, {1, 2, 3, 4, 5, 6, 7}},
      {"limit 0", none, none, 0, {}},
      {"limit 1: first in key order", none, none, 1, {1}},
      {"limit 3", none, none, 3, {1, 2, 3}},
      {"user scope", MemoryScope::User, none, 100, {1, 2, 3, 4, 5}},
      {"org scope", MemoryScope::Org, none, 100, {6, 7}},
      {"empty scope", MemoryScope::Workspace, none, 100, {}},
      {"range ends inclusive", none, TimeRange{ts(20), ts(30)}, 100, {2, 3, 4, 5, 7}},
      {"range with logical bounds", none, TimeRange{ts(20, 1), ts(25)}, 100, {3, 7}},
      {"range end one tick short", MemoryScope::User, TimeRange{ts(10), ts(29, 0xFFFF)}, 100,
       {1, 2, 3}},
      {"point range", MemoryScope::User, TimeRange{ts(30), ts(30)}, 100, {4, 5}},
      {"scope, range and limit", MemoryScope::User, TimeRange{ts(11), ts(30)}, 2, {2, 3}},
      {"start after end", none, TimeRange{ts(30), ts(10)}, 100, {}},
      {"end beyond the packed width", MemoryScope::User, TimeRange{ts(20), huge}, 100,
       {2, 3, 4, 5}},
      {"start beyond the packed width", MemoryScope::User, TimeRange{huge, huge}, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<EventId> expected;
    for (uint8_t i : c.expected) expected.push_back(id_of(i));
    EXPECT_EQ(ids(mt.scan("t", c.scope, c.range, kLate, c.limit)), expected);
  }
  // Tenant names are compared with case, and a tenant without records gives an empty list, not an
  // error.
  EXPECT_TRUE(mt.scan("T", std::nullopt, std::nullopt, kLate, 100).empty());
  EXPECT_TRUE(mt.scan("", std::nullopt, std::nullopt, kLate, 100).empty());
}

// ---------------------------------------------------------------------------
// Field updates and commit stamping

TEST(MemTable, FieldUpdatesChangeOneFieldOfTheHeldVersion) {
  // Each row pairs an update made in the table with the same change made to a local copy.
  // Comparing whole records afterwards shows both that the field changed and that nothing else
  // did.
  struct Case {
    const char* what;
    std::function<bool(MemTable&, const EventId&)> update;
    std::function<void(CausalRecord&)> expected_change;
    bool reports = true;  // update_importance reports nothing
  } cases[] = {
      {"mark_deleted", [](MemTable& m, const EventId& id) { return m.mark_deleted(id, ts(70, 2)); },
       [](CausalRecord& r) { r.deleted_at = ts(70, 2); }},
      {"mark_superseded",
       [](MemTable& m, const EventId& id) { return m.mark_superseded(id, id_of(42)); },
       [](CausalRecord& r) { r.superseded_by = id_of(42); }},
      {"set_commit_ts", [](MemTable& m, const EventId& id) { return m.set_commit_ts(id, ts(80)); },
       [](CausalRecord& r) { r.commit_ts = ts(80); }},
      {"set_embedding",
       [](MemTable& m, const EventId& id) {
         return m.set_embedding(id, std::vector<float>{1.5f, 2.5f});
       },
       [](CausalRecord& r) { r.embedding = std::vector<float>{1.5f, 2.5f}; }},
      {"set_embedding to an empty vector",
       [](MemTable& m, const EventId& id) { return m.set_embedding(id, {}); },
       [](CausalRecord& r) { r.embedding = std::vector<float>{}; }},
      {"update_importance sets, no clamp, no increment",
       [](MemTable& m, const EventId& id) {
         m.update_importance(id, 7.5, 3);
         return true;
       },
       [](CausalRecord& r) {
         r.importance = 7.5;
         r.access_count = 3;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The updates run on an active and on a frozen table with the same expected result, because
    // freezing blocks inserts and not field updates.
    for (bool frozen : {false, true}) {
      SCOPED_TRACE(frozen ? "frozen" : "active");
      MemTable mt(kBig);
      CausalRecord old_version = rec(id_of(1), ts(10));
      // Starting at 10 tells setting from adding: update_importance with a count of 3 has to leave
      // 3, not 13.
      old_version.access_count = 10;
      CausalRecord held = old_version;
      held.timestamp = ts(20);
      CausalRecord other = rec(id_of(2), ts(15));
      ASSERT_TRUE(mt.insert(old_version).ok());
      ASSERT_TRUE(mt.insert(other).ok());
      // This insert has to follow old_version, because the id leads to the version inserted last.
      // In the other order the update would change the record at ts(10).
      ASSERT_TRUE(mt.insert(held).ok());
      if (frozen) mt.freeze();
      const uint64_t size = mt.size_bytes();

      EXPECT_TRUE(c.update(mt, id_of(1)));
      c.expected_change(held);
      // Only the version the id index leads to changes; the key (and so the
      // position) stays as inserted.
      EXPECT_EQ(mt.records_in_key_order(),
                (std::vector<CausalRecord>{old_version, other, held}));
      EXPECT_EQ(mt.size_bytes(), size);

      // An id this memtable does not hold: false and nothing changes.
      const bool held_absent = c.update(mt, id_of(3));
      // The update_importance row returns true whatever happens, so its result is not checked; the
      // dump that follows still proves that an absent id changed nothing.
      if (c.reports) {
        EXPECT_FALSE(held_absent);
      }
      EXPECT_EQ(mt.records_in_key_order(),
                (std::vector<CausalRecord>{old_version, other, held}));
    }
  }
}

TEST(MemTable, CommitStampingMakesRecordsVisible) {
  MemTable mt(kBig);
  for (uint8_t i = 1; i <= 3; ++i) {
    CausalRecord r = rec(id_of(i), ts(10, i));
    r.commit_ts = HybridTimestamp::not_committed();
    ASSERT_TRUE(mt.insert(r).ok());
  }
  // Captures the table by reference, so each call scans its present state and the same helper can
  // show the effect of every commit stamp.
  auto visible = [&](HybridTimestamp as_of) {
    return ids(mt.scan("acme", std::nullopt, std::nullopt, as_of, 10));
  };
  EXPECT_TRUE(mt.has_uncommitted());
  EXPECT_TRUE(visible(kLate).empty());

  ASSERT_TRUE(mt.set_commit_ts(id_of(2), ts(20)));
  // Ids 1 and 3 are still waiting, so stamping one record must not clear the answer for the whole
  // table.
  EXPECT_TRUE(mt.has_uncommitted());
  EXPECT_EQ(visible(ts(20)), std::vector<EventId>{id_of(2)});
  // One tick before the commit time the record is still hidden, while at ts(20) itself it is
  // visible: the commit bound is inclusive.
  EXPECT_TRUE(visible(ts(19, 0xFFFF)).empty());

  ASSERT_TRUE(mt.set_commit_ts(id_of(1), ts(30)));
  mt.freeze();  // a frozen memtable still takes the commit of its records
  ASSERT_TRUE(mt.set_commit_ts(id_of(3), ts(30)));
  EXPECT_FALSE(mt.has_uncommitted());
  EXPECT_EQ(visible(ts(25)), std::vector<EventId>{id_of(2)});
  // Results stay in key order although id 2 was committed first, since commit stamping does not
  // move a record.
  EXPECT_EQ(visible(ts(30)), (std::vector<EventId>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_FALSE(mt.set_commit_ts(id_of(4), ts(30)));

  // Only the exact marker counts as not committed.
  MemTable mt2(kBig);
  CausalRecord r = rec(id_of(1));
  // Shares the marker's wall part and differs in the logical part, so a check of the wall part
  // alone would wrongly count this record as waiting.
  r.commit_ts = ts(HybridTimestamp::kMaxPackedWallMs, 0xFFFE);
  ASSERT_TRUE(mt2.insert(r).ok());
  EXPECT_FALSE(mt2.has_uncommitted());
  EXPECT_FALSE(MemTable(kBig).has_uncommitted());
}

// ---------------------------------------------------------------------------
// Freeze

TEST(MemTable, FrozenRefusesOnlyInserts) {
  MemTable mt(kBig);
  ASSERT_TRUE(mt.insert(rec(id_of(1))).ok());
  ASSERT_TRUE(mt.insert(keyed("acme", id_of(2), "k2")).ok());
  EXPECT_FALSE(mt.is_frozen());
  mt.freeze();
  EXPECT_TRUE(mt.is_frozen());
  const uint64_t size = mt.size_bytes();

  expect_frozen_error(mt.insert(rec(id_of(3))));
  expect_frozen_error(mt.insert(rec(id_of(1))));  // even a replacing insert
  expect_frozen_error(mt.insert(keyed("acme", id_of(4), "k4")));
  // A refused insert must not leave its key behind. A stale registration would lead a later lookup
  // to a record that was not stored.
  EXPECT_FALSE(mt.lookup_idempotency_key("acme", "k4").has_value());
  EXPECT_FALSE(mt.get(id_of(3)).has_value());
  EXPECT_EQ(mt.len(), 2u);
  EXPECT_EQ(mt.size_bytes(), size);
  // Fullness depends on size and capacity, not on being frozen, so callers have to ask the two
  // questions separately.
  EXPECT_FALSE(mt.is_full());

  EXPECT_TRUE(mt.mark_deleted(id_of(1), ts(9)));
  EXPECT_TRUE(mt.mark_superseded(id_of(1), id_of(2)));
  EXPECT_TRUE(mt.set_commit_ts(id_of(2), ts(9)));
  EXPECT_TRUE(mt.set_embedding(id_of(2), {1.0f}));
  mt.update_importance(id_of(2), 0.9, 1);
  EXPECT_EQ(mt.get(id_of(2))->importance, 0.9);

  mt.freeze();  // a second freeze changes nothing
  EXPECT_TRUE(mt.is_frozen());
  EXPECT_EQ(mt.len(), 2u);
}

// ---------------------------------------------------------------------------
// Idempotency keys

TEST(MemTable, IdempotencyKeysAreTestedAndRegisteredPerTenant) {
  // Each step inserts into one memtable that already holds
  // ("acme", "k1") -> id 1 at time 1000.
  struct Step {
    const char* what;
    std::string tenant;
    uint8_t id;
    std::string key;
    HybridTimestamp t;
    bool frozen;
    const char* error;  // nullptr: accepted; "frozen"; else conflict message
    size_t len_after;
  };
  const std::string id1 = id_of(1).to_string();
  // The steps below keep pointers into this string through c_str(), so it has to outlive them and
  // stay unmodified.
  const std::string conflict =
      "Idempotency conflict: event with key 'k1' already exists (eid: Some(EventId(" + id1 + ")))";
  Step steps[] = {
      {"another id under a registered key", "acme", 2, "k1", ts(1000), false, conflict.c_str(), 1},
      {"another id, registered key, frozen: conflict comes first", "acme", 2, "k1", ts(1000), true,
       conflict.c_str(), 1},
      {"the registered id again replaces its record", "acme", 1, "k1", ts(1000), false, nullptr,
       1},
      {"the registered id at a new time adds a version", "acme", 1, "k1", ts(2000), false,
       nullptr, 2},
      {"the registered id into a frozen memtable", "acme", 1, "k1", ts(1000), true, "frozen", 1},
      {"the same key text in another tenant", "beta", 2, "k1", ts(1000), false, nullptr, 2},
      {"a key that differs in case", "acme", 2, "K1", ts(1000), false, nullptr, 2},
      {"a key that extends the registered one", "acme", 2, "k1 ", ts(1000), false, nullptr, 2},
      {"a tenant that extends the registered one", "acmex", 2, "k1", ts(1000), false, nullptr, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A new table for each row keeps the rows independent, so a row can freeze its table or add a
    // version without affecting the next.
    MemTable mt(kBig);
    ASSERT_TRUE(mt.insert(keyed("acme", id_of(1), "k1")).ok());
    if (s.frozen) mt.freeze();
    const uint64_t size_before = mt.size_bytes();
    CausalRecord r = keyed(s.tenant, id_of(s.id), s.key, s.t);
    // Sets the new record apart from the one already held, so the later comparison with get shows
    // that the stored copy was really replaced.
    r.importance = 0.75;
    auto res = mt.insert(r);
    if (s.error == nullptr) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      // Grows by 258 even when the insert replaces the registered record: the length stays at 1
      // while the size goes from 258 to 516.
      EXPECT_EQ(mt.size_bytes(), size_before + 258);
      EXPECT_EQ(mt.lookup_idempotency_key(s.tenant, s.key), id_of(s.id));
      EXPECT_EQ(mt.get(id_of(s.id)), r);
    } else if (std::string(s.error) == "frozen") {
      expect_frozen_error(res);
      EXPECT_EQ(mt.size_bytes(), size_before);
    } else {
      ASSERT_FALSE(res.ok());
      ASSERT_EQ(res.error().code(), VexlError::Code::IdempotencyConflict);
      const auto* c = res.error().get_if<VexlError::IdempotencyConflict>();
      EXPECT_EQ(c->key, "k1");
      EXPECT_EQ(c->existing_eid, id_of(1));
      EXPECT_EQ(res.error().message(), s.error);
      EXPECT_EQ(mt.size_bytes(), size_before);
      // The refused id must be absent from the id index too; a conflict leaves neither a record
      // nor any added size.
      EXPECT_FALSE(mt.get(id_of(s.id)).has_value());
    }
    EXPECT_EQ(mt.len(), s.len_after);
    // The original registration is never disturbed.
    EXPECT_EQ(mt.lookup_idempotency_key("acme", "k1"), id_of(1));
  }
}

TEST(MemTable, IdempotencyLookupIsExact) {
  MemTable mt(kBig);
  ASSERT_TRUE(mt.insert(keyed("acme", id_of(1), "order-7")).ok());
  ASSERT_TRUE(mt.insert(keyed("beta", id_of(2), "order-7")).ok());
  ASSERT_TRUE(mt.insert(keyed("acme", id_of(3), "")).ok());  // an empty key is a key
  struct Case {
    const char* tenant;
    const char* key;
    std::optional<EventId> expected;
  } cases[] = {
      {"acme", "order-7", id_of(1)}, {"beta", "order-7", id_of(2)}, {"gamma", "order-7", {}},
      {"acme", "order-", {}},        {"acme", "order-70", {}},      {"ACME", "order-7", {}},
      {"acme", "", id_of(3)},        {"beta", "", {}},
  };
  // Tenant and key both have to match in full. "order-7" leads to id 1 or id 2 depending on the
  // tenant, and a shorter key, a longer key or a tenant in other case finds nothing.
  for (const auto& c : cases)
    EXPECT_EQ(mt.lookup_idempotency_key(c.tenant, c.key), c.expected)
        << c.tenant << " / " << c.key;
  // A record without a key registers nothing.
  ASSERT_TRUE(mt.insert(rec(id_of(4))).ok());
  // Looks for the text "null" in case an absent key were registered in its printed form, which
  // would make unrelated records without a key collide.
  EXPECT_FALSE(mt.lookup_idempotency_key("acme", "null").has_value());
}

TEST(MemTable, ReembeddedRecordSurvivesReplay) {
  // The log holds the original insert and, later, the record rewritten with
  // its new embedding under the same id and key. Replaying both into a fresh
  // memtable must end with the embedding, not refuse the second entry.
  CausalRecord original = keyed("acme", id_of(1), "turn-17");
  // The copy keeps id, tenant, scope and timestamp, so its table key is equal and the second
  // insert replaces the first. A changed timestamp would add a second version and make the length
  // 2.
  CausalRecord reembedded = original;
  reembedded.embedding = std::vector<float>{0.25f, 0.5f, 0.75f};

  MemTable mt(kBig);
  ASSERT_TRUE(mt.insert(original).ok());
  auto res = mt.insert(reembedded);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(mt.len(), 1u);
  EXPECT_EQ(mt.get(id_of(1)), reembedded);
  EXPECT_EQ(mt.records_in_key_order(), std::vector<CausalRecord>{reembedded});
  EXPECT_EQ(mt.lookup_idempotency_key("acme", "turn-17"), id_of(1));

  // A new write that reuses the key is still refused.
  auto dup = mt.insert(keyed("acme", id_of(2), "turn-17"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code(), VexlError::Code::IdempotencyConflict);
}

// ---------------------------------------------------------------------------
// Concurrency (also run under ThreadSanitizer)

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// Eight threads insert under one idempotency key at about the same moment. Testing and registering
// the key has to be one atomic step; otherwise two threads could both find it free and both
// succeed.
TEST(MemTableConcurrency, OneWinnerPerIdempotencyKey) {
  const int rounds = env_count("VEXL_MEMTABLE_RACE_ROUNDS", 50);
  constexpr int kThreads = 8;
  for (int round = 0; round < rounds; ++round) {
    MemTable mt(kBig);
    std::atomic<int> ready{0};
    // Holds int rather than bool because vector<bool> packs its elements into shared words, and
    // threads writing to neighbouring elements would then race with each other.
    std::vector<int> won(kThreads, 0);
    std::vector<std::optional<EventId>> refused_by(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Ids 1 to 8 and times 1000 to 1007 differ between threads, so the shared idempotency key
        // is the one thing that can make an insert fail.
        CausalRecord r = keyed("acme", id_of(static_cast<uint8_t>(t + 1)), "same-key",
                               ts(1000 + t));
        // A spin barrier: the record is built beforehand, then each thread waits until all eight
        // have arrived, so the insert calls overlap as closely as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto res = mt.insert(std::move(r));
        if (res.ok()) {
          won[t] = 1;
        } else {
          ASSERT_EQ(res.error().code(), VexlError::Code::IdempotencyConflict);
          refused_by[t] = res.error().get_if<VexlError::IdempotencyConflict>()->existing_eid;
        }
      });
    }
    // Joining first makes the threads' plain writes to won and refused_by visible here without
    // atomics.
    for (auto& th : threads) th.join();
    int winners = 0, winner = -1;
    for (int t = 0; t < kThreads; ++t)
      if (won[t]) winners++, winner = t;
    ASSERT_EQ(winners, 1) << "round " << round;
    const EventId wid = id_of(static_cast<uint8_t>(winner + 1));
    for (int t = 0; t < kThreads; ++t)
      if (t != winner) {
        // A refusal has to name the id that really holds the key, so every loser must report the
        // same winner.
        EXPECT_EQ(refused_by[t], wid);
      }
    EXPECT_EQ(mt.len(), 1u);
    EXPECT_EQ(mt.lookup_idempotency_key("acme", "same-key"), wid);
    // 258 is the cost of one insert, so the seven refused ones added nothing to the size.
    EXPECT_EQ(mt.size_bytes(), 258u);
  }
}

TEST(MemTableConcurrency, WritersReadersAndFreeze) {
  const int per_writer = env_count("VEXL_MEMTABLE_CONCURRENCY_RECORDS", 300);
  constexpr int kWriters = 6;
  constexpr int kReaders = 3;
  const char* tenants[] = {"t0", "t1"};
  MemTable mt(kBig);
  std::atomic<bool> freeze_now{false};
  std::atomic<int> writers_done{0};
  // Kept apart because a replay of a held record adds bytes but no record: the first is compared
  // with the length, the second with the size.
  std::atomic<uint64_t> accepted{0}, accepted_bytes{0};

  // Builds the same record for the same w and i each time, so readers can work out an id that a
  // writer uses. The id holds w in byte 0 and i in the next two, for example 1 and 44 for i = 300,
  // which keeps ids distinct for i up to 65535.
  auto make = [&](int w, int i) {
    EventId::Bytes b{};
    b[0] = static_cast<uint8_t>(w);
    b[1] = static_cast<uint8_t>(i >> 8);
    b[2] = static_cast<uint8_t>(i);
    CausalRecord r = rec(tenants[i % 2], static_cast<MemoryScope>(i % 4),
                         ts(1000 + static_cast<uint64_t>(i % 50), static_cast<uint16_t>(w)),
                         EventId(b));
    r.payload = JsonValue(JsonObject::from_members({{"i", JsonValue(i)}}));  // {"i":N}
    // Including the writer number keeps keys unique across threads, so no idempotency conflict can
    // arise and a frozen table is the one refusal the writers accept.
    if (i % 3 == 0) r.idempotency_key = "w" + std::to_string(w) + "-" + std::to_string(i);
    // Every fifth record starts uncommitted. Those with i also divisible by 4, such as 20, are
    // stamped later by their writer; others, such as 5, stay hidden from scans to the end.
    if (i % 5 == 0) r.commit_ts = HybridTimestamp::not_committed();
    return r;
  };
  // The text {"i":N} has six characters around the digits, so i = 42 gives 8.
  auto json_len = [](int i) { return 6 + std::to_string(i).size(); };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) {
        // The first writer asks for the freeze halfway through its records, so the freeze lands
        // while other writers may still be inserting.
        if (w == 0 && i == per_writer / 2) freeze_now.store(true);
        CausalRecord r = make(w, i);
        const EventId id = r.event_id;
        auto res = mt.insert(r);
        if (!res.ok()) {
          ASSERT_EQ(res.error().message(), "Internal error: MemTable is frozen");
          continue;
        }
        accepted.fetch_add(1);
        accepted_bytes.fetch_add(json_len(i) + 256);
        // Once insert returned, the record is reachable by id and key.
        auto got = mt.get(id);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->event_id, id);
        if (r.idempotency_key) {
          EXPECT_EQ(mt.lookup_idempotency_key(r.tenant_id, *r.idempotency_key), id);
        }
        // Re-inserting the same record (a replay) is accepted or frozen.
        if (i % 7 == 0) {
          auto again = mt.insert(r);
          // The replayed record has an equal table key and replaces itself, so just the byte total
          // grows. A freeze may come between the two inserts, which is why a refusal is also
          // allowed here.
          if (again.ok()) {
            accepted_bytes.fetch_add(json_len(i) + 256);
          } else {
            EXPECT_EQ(again.error().message(), "Internal error: MemTable is frozen");
          }
        }
        if (i % 4 == 0) {
          // This record was accepted above, so the update has to find it even if the table has
          // been frozen since.
          EXPECT_TRUE(mt.set_commit_ts(id, ts(1)));
          mt.update_importance(id, 1.0, 1);
        }
      }
      writers_done.fetch_add(1);
    });
  }
  // A plain variable is enough: one thread writes it, and it is read after that thread has been
  // joined.
  size_t len_at_freeze = 0;
  threads.emplace_back([&] {
    while (!freeze_now.load()) std::this_thread::yield();
    // The freeze must not return while an insert is still on its way into the table. The length
    // taken right after it is compared with the final length, and a late arrival would make them
    // differ.
    mt.freeze();
    len_at_freeze = mt.len();
  });
  for (int rd = 0; rd < kReaders; ++rd) {
    threads.emplace_back([&, rd] {
      std::mt19937 rng(rd);
      // Readers run until the last writer has finished, so their scans can fall before, during and
      // after the freeze.
      while (writers_done.load() < kWriters) {
        const char* tenant = tenants[rng() % 2];
        auto rs = mt.scan(tenant, std::nullopt, std::nullopt, kLate, 64);
        for (size_t k = 0; k < rs.size(); ++k) {
          ASSERT_EQ(rs[k].tenant_id, tenant);
          ASSERT_FALSE(rs[k].commit_ts.is_not_committed());
          if (k) {
            // Strictly less also rules out duplicates: a record seen twice while a replay replaces
            // it would fail here as surely as one out of order.
            ASSERT_LT(MemTableKey::of(rs[k - 1]), MemTableKey::of(rs[k]));
          }
        }
        // About one pass in sixteen dumps the whole table, which checks the merged order across
        // both tenants while inserts are running.
        if (rng() % 16 == 0) {
          auto all = mt.records_in_key_order();
          for (size_t k = 1; k < all.size(); ++k)
            ASSERT_LT(MemTableKey::of(all[k - 1]), MemTableKey::of(all[k]));
        }
        (void)mt.get(make(static_cast<int>(rng() % kWriters), static_cast<int>(rng() % per_writer))
                         .event_id);
        (void)mt.has_uncommitted();
        (void)mt.is_full();
        std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();

  // Nothing entered the map after freeze returned; every accepted insert is
  // in it (ids are distinct), and the size counts every accepted insert.
  EXPECT_TRUE(mt.is_frozen());
  EXPECT_EQ(mt.len(), len_at_freeze);
  EXPECT_EQ(mt.len(), accepted.load());
  EXPECT_EQ(mt.size_bytes(), accepted_bytes.load());
  // Without this, a run in which every insert was refused would pass the equalities above as 0
  // against 0.
  EXPECT_GT(accepted.load(), 0u);
}

}  // namespace
