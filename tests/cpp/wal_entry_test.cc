#include <gtest/gtest.h>

#include "wal/wal_entry.h"

using namespace vexl;

namespace {

EventId id_of(uint8_t b) {
  EventId::Bytes bytes{};
  bytes.fill(b);
  return EventId(bytes);
}

WalEntry insert_entry() {
  WalEntry e;
  e.sequence = 7;
  e.timestamp = {1700000000123, 4};
  e.event_id = id_of(0x11);
  e.tenant_id = "acme";
  e.scope = MemoryScope::Workspace;
  e.operation = WalOperation::Insert;
  e.data = "{\"a\":1}";
  e.policy_decision = DecisionLabel::Challenge;
  e.causal_parents = {id_of(0x22), id_of(0x33)};
  return e;
}

constexpr const char* kInsertText =
    "{\"sequence\":7,\"timestamp\":{\"wall_ms\":1700000000123,\"logical\":4},"
    "\"event_id\":\"11111111-1111-1111-1111-111111111111\",\"tenant_id\":\"acme\","
    "\"scope\":\"workspace\",\"operation\":\"Insert\",\"data\":[123,34,97,34,58,49,125],"
    "\"policy_decision\":\"CHALLENGE\",\"causal_parents\":[\"22222222-2222-2222-2222-"
    "222222222222\",\"33333333-3333-3333-3333-333333333333\"]}";

TEST(WalEntryJson, WritesKeysInFieldOrderCompactly) {
  WalEntry soft;
  soft.sequence = 0;
  soft.timestamp = {5, 0};
  soft.event_id = id_of(0xab);
  soft.tenant_id = "t";
  soft.scope = MemoryScope::PublicTemplate;
  soft.operation = WalOperation::SoftDelete;
  struct Case {
    const char* name;
    WalEntry entry;
    std::string text;
  } cases[] = {
      {"insert", insert_entry(), kInsertText},
      {"soft delete: no decision, no parents, empty data", soft,
       "{\"sequence\":0,\"timestamp\":{\"wall_ms\":5,\"logical\":0},\"event_id\":\"abababab-abab-"
       "abab-abab-abababababab\",\"tenant_id\":\"t\",\"scope\":\"public_template\",\"operation\":"
       "\"SoftDelete\",\"data\":[],\"policy_decision\":null,\"causal_parents\":[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wal_entry_to_json(c.entry), c.text);
    auto back = parse_wal_entry(c.text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.entry);
  }
}

TEST(WalEntryJson, EveryByteValueRoundTrips) {
  WalEntry e = insert_entry();
  e.data.clear();
  for (int i = 0; i < 256; ++i) e.data.push_back(static_cast<char>(i));
  std::string text = wal_entry_to_json(e);
  EXPECT_NE(text.find("\"data\":[0,1,2,"), std::string::npos);
  EXPECT_NE(text.find(",254,255],"), std::string::npos);
  auto back = parse_wal_entry(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
}

TEST(WalEntryJson, OperationNamesInCodeOrder) {
  const char* names[] = {"Insert", "Update", "SoftDelete", "Supersede", "Commit"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(json_name(static_cast<WalOperation>(i)), names[i]);
}

TEST(WalEntryJson, ReadingRules) {
  const std::string ts = "\"timestamp\":{\"logical\":1,\"wall_ms\":2}";
  const std::string id = "\"event_id\":\"11111111-1111-1111-1111-111111111111\"";
  const std::string rest = "\"tenant_id\":\"acme\",\"scope\":\"user\",\"operation\":\"Supersede\"";
  auto obj = [&](const std::string& extra, bool data = true) {
    return "{\"sequence\":3," + ts + "," + id + "," + rest + (data ? ",\"data\":[1,2]" : "") +
           ",\"causal_parents\":[]" + extra + "}";
  };
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"policy_decision absent", obj(""), true},
      {"policy_decision null", obj(",\"policy_decision\":null"), true},
      {"unknown key skipped", obj(",\"zzz\":{\"deep\":[1,2]}"), true},
      {"data missing", obj("", false), false},
      {"key given twice", obj(",\"sequence\":4"), false},
      {"operation wrong case", "{\"sequence\":3," + ts + "," + id +
                                   ",\"tenant_id\":\"acme\",\"scope\":\"user\",\"operation\":"
                                   "\"supersede\",\"data\":[1,2],\"causal_parents\":[]}",
       false},
      {"unknown scope", "{\"sequence\":3," + ts + "," + id +
                            ",\"tenant_id\":\"acme\",\"scope\":\"team\",\"operation\":"
                            "\"Supersede\",\"data\":[1,2],\"causal_parents\":[]}",
       false},
      {"decision wrong case", obj(",\"policy_decision\":\"allow\""), false},
      {"data byte 256", "{\"sequence\":3," + ts + "," + id + "," + rest +
                            ",\"data\":[256],\"causal_parents\":[]}", false},
      {"data byte -1", "{\"sequence\":3," + ts + "," + id + "," + rest +
                           ",\"data\":[-1],\"causal_parents\":[]}", false},
      {"data byte 1.0", "{\"sequence\":3," + ts + "," + id + "," + rest +
                            ",\"data\":[1.0],\"causal_parents\":[]}", false},
      {"data as string", "{\"sequence\":3," + ts + "," + id + "," + rest +
                             ",\"data\":\"ab\",\"causal_parents\":[]}", false},
      {"array form",
       "[3,[2,1],\"11111111-1111-1111-1111-111111111111\",\"acme\",\"user\",\"Supersede\",[1,2],"
       "null,[]]", true},
      {"array form, eight values",
       "[3,[2,1],\"11111111-1111-1111-1111-111111111111\",\"acme\",\"user\",\"Supersede\",[1,2],"
       "null]", false},
      {"empty text", "", false},
      {"trailing text", obj("") + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_wal_entry(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->sequence, 3u);
      EXPECT_EQ(r->timestamp, (HybridTimestamp{2, 1}));
      EXPECT_EQ(r->operation, WalOperation::Supersede);
      EXPECT_EQ(r->data, std::string("\x01\x02"));
      EXPECT_FALSE(r->policy_decision.has_value());
    }
  }
}

}  // namespace
