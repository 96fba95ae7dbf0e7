/*
 * Checks the hash chain that ties each tenant's records together. compute_record_hash digests a
 * record along with the hash of its predecessor, and TenantChainTips::link takes that predecessor
 * from the tenant's current tip, stores both hashes in the record and makes the new hash the tip.
 * The digest is rebuilt by hand with OpenSSL to pin its exact bytes, and a table of changes shows
 * which fields it covers. ShardedChainTips is compared step by step with the unsharded table.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/tenant_id.h"
#include "trust/chain.h"

namespace vexl {
namespace {

// Fills the whole hash with one byte, so different arguments give hashes that are easy to tell
// apart.
ChainHash hash_of(uint8_t fill) {
  ChainHash h;
  h.fill(fill);
  return h;
}

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// Invalid text marks the test as failed and yields a default value, so the caller can run on.
JsonValue parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message;
  return v.ok() ? std::move(v).value() : JsonValue();
}

CausalRecord record(const char* tenant, const std::string& payload = R"({"a":1})") {
  CausalRecord rec = CausalRecord::make(TenantId::make(tenant), MemoryScope::User,
                                        MemoryType::LongTerm, parsed(payload));
  // Replaces the write time, which is part of the digest, with a constant.
  rec.write_ts = {1'700'000'000'123, 4};
  return rec;
}

// ------------------------------------------------------------- chain tips

TEST(TenantChainTips, UnknownTenantHasNoTipAndSetTipReplaces) {
  TenantChainTips tips;
  EXPECT_FALSE(tips.tip("acme").has_value());
  EXPECT_FALSE(tips.tip("").has_value());

  tips.set_tip("acme", hash_of(1));
  ASSERT_TRUE(tips.tip("acme").has_value());
  EXPECT_EQ(*tips.tip("acme"), hash_of(1));
  // Tenant names match exactly: neither another case nor a prefix finds the tip.
  EXPECT_FALSE(tips.tip("ACME").has_value());
  EXPECT_FALSE(tips.tip("acm").has_value());

  tips.set_tip("acme", hash_of(2));
  EXPECT_EQ(*tips.tip("acme"), hash_of(2));

  // Setting the tip of one tenant must leave that of another as it was.
  tips.set_tip("other", hash_of(3));
  EXPECT_EQ(*tips.tip("acme"), hash_of(2));
  EXPECT_EQ(*tips.tip("other"), hash_of(3));
}

TEST(TenantChainTips, LinkChainsEachRecordToItsTenantsPrevious) {
  TenantChainTips tips;
  CausalRecord first = record("acme");
  // A stale value on the record must not survive linking.
  first.prev_chain_hash = hash_of(9);
  tips.link(first);
  // The tenant has no tip yet, so link clears the field rather than keeping the value 9s put there
  // above.
  EXPECT_FALSE(first.prev_chain_hash.has_value());
  ASSERT_TRUE(first.chain_hash.has_value());
  // Hashing again after linking gives the same result because the digest includes prev_chain_hash
  // but not chain_hash. link therefore has to set the previous hash before it computes the
  // record's own.
  EXPECT_EQ(*first.chain_hash, compute_record_hash(first));
  EXPECT_EQ(tips.tip("acme"), first.chain_hash);

  CausalRecord second = record("acme", R"({"a":2})");
  tips.link(second);
  ASSERT_TRUE(second.prev_chain_hash.has_value());
  EXPECT_EQ(*second.prev_chain_hash, *first.chain_hash);
  EXPECT_EQ(*second.chain_hash, compute_record_hash(second));
  EXPECT_NE(*second.chain_hash, *first.chain_hash);
  EXPECT_EQ(tips.tip("acme"), second.chain_hash);
}

TEST(TenantChainTips, LinkStartsFromARestoredTip) {
  TenantChainTips tips;
  // A tip that was set, not produced by link, serves as the predecessor of the next record in the
  // same way.
  tips.set_tip("acme", hash_of(0xAB));
  CausalRecord rec = record("acme");
  tips.link(rec);
  EXPECT_EQ(rec.prev_chain_hash, hash_of(0xAB));
  EXPECT_EQ(tips.tip("acme"), rec.chain_hash);
}

TEST(TenantChainTips, InterleavedTenantsKeepSeparateChains) {
  TenantChainTips tips;
  // Tenant a owns positions 0, 2, 3 and 7, b owns 1, 4 and 6, and c only 5. This covers neighbours
  // of the same tenant, gaps, and a chain of one record.
  const char* order[] = {"a", "b", "a", "a", "b", "c", "b", "a"};
  std::vector<CausalRecord> linked;
  for (size_t i = 0; i < std::size(order); ++i) {
    CausalRecord rec = record(order[i], "{\"n\":" + std::to_string(i) + "}");
    tips.link(rec);
    linked.push_back(rec);
  }
  for (size_t i = 0; i < linked.size(); ++i) {
    SCOPED_TRACE(i);
    // The previous record of the same tenant, if any.
    const CausalRecord* prev = nullptr;
    // The loop runs on after a match, so prev ends at the nearest earlier record: for position 7
    // it passes 0 and 2 and stops at 3.
    for (size_t j = 0; j < i; ++j)
      if (linked[j].tenant_id == linked[i].tenant_id) prev = &linked[j];
    if (prev) {
      ASSERT_TRUE(linked[i].prev_chain_hash.has_value());
      EXPECT_EQ(*linked[i].prev_chain_hash, *prev->chain_hash);
    } else {
      EXPECT_FALSE(linked[i].prev_chain_hash.has_value());
    }
    EXPECT_EQ(*linked[i].chain_hash, compute_record_hash(linked[i]));
  }
  // Each tip is the hash of the tenant's last record, at positions 7, 6 and 5.
  EXPECT_EQ(tips.tip("a"), linked[7].chain_hash);
  EXPECT_EQ(tips.tip("b"), linked[6].chain_hash);
  EXPECT_EQ(tips.tip("c"), linked[5].chain_hash);
}

// -------------------------------------------------------- record digest

TEST(ComputeRecordHash, MatchesSha256OverTheDocumentedBytes) {
  // The digest runs over the 16 id bytes, the tenant name, the packed write time in 8 bytes, the
  // payload as compact JSON with sorted keys, and the 32 bytes of the previous hash. No separators
  // stand between them, so a change to this order or to a width changes each hash and breaks
  // chains already stored.
  CausalRecord rec = record("t", R"({"b":[1,"x"],"a":true})");
  rec.event_id = *EventId::parse("00112233-4455-6677-8899-aabbccddeeff");
  // Packing shifts the wall time left by 16 bits and puts the logical counter below it, so each
  // byte of the result has a different value and a wrong byte order cannot go unnoticed.
  rec.write_ts = {0x0102030405, 0x0607};

  std::string bytes;
  const unsigned char id[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  bytes.append(reinterpret_cast<const char*>(id), sizeof id);
  bytes += "t";
  // The packed time 0x0001020304050607, least significant byte first.
  const unsigned char ts[] = {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
  bytes.append(reinterpret_cast<const char*>(ts), sizeof ts);
  // The record was given b before a; the digest sees the keys sorted.
  bytes += R"({"a":true,"b":[1,"x"]})";

  auto sha256 = [](const std::string& in) {
    ChainHash out{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(len, 32u);
    return out;
  };

  // The string is built from a count and a character, which keeps the NUL bytes that a literal
  // read as a C string would lose.
  EXPECT_EQ(compute_record_hash(rec), sha256(bytes + std::string(32, '\0')));

  rec.prev_chain_hash = hash_of(0x5A);
  EXPECT_EQ(compute_record_hash(rec), sha256(bytes + std::string(32, '\x5A')));
}

TEST(ComputeRecordHash, AbsentPreviousHashCountsAsThirtyTwoZeroBytes) {
  CausalRecord rec = record("t");
  const ChainHash absent = compute_record_hash(rec);
  // ChainHash{} is 32 zero bytes, so a previous hash that is present but zero must digest like one
  // that is absent.
  rec.prev_chain_hash = ChainHash{};
  EXPECT_EQ(compute_record_hash(rec), absent);
}

TEST(ComputeRecordHash, PayloadKeyOrderIsIrrelevant) {
  const std::pair<const char*, const char*> same[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"z":{"y":[{"q":1,"p":2}],"x":null},"a":"s"})",
       R"({"a":"s","z":{"x":null,"y":[{"p":2,"q":1}]}})"},
      // A repeated key keeps its last value, whatever the order.
      {R"({"a":1,"a":3,"b":2})", R"({"b":2,"a":3})"},
  };
  for (const auto& [one, other] : same) {
    SCOPED_TRACE(one);
    CausalRecord a = record("t", one);
    // Copying a keeps the id, tenant and write time equal, so only the payload can make the hashes
    // differ.
    CausalRecord b = a;
    b.payload = parsed(other);
    EXPECT_EQ(compute_record_hash(a), compute_record_hash(b));
  }
}

TEST(ComputeRecordHash, BuiltPayloadHashesLikeParsedPayload) {
  CausalRecord a = record("t", R"({"k1":"v","k2":[1,2]})");
  CausalRecord b = a;
  // The members are given with k2 first and without any JSON text, so the hash must depend on the
  // content and not on how the value was built.
  JsonObject o = JsonObject::from_members({{"k2", JsonValue(JsonValue::Array{1, 2})},
                                           {"k1", JsonValue("v")}});
  b.payload = JsonValue(o);
  EXPECT_EQ(compute_record_hash(a), compute_record_hash(b));
}

// One change to a copy of the base record, with whether the digest has to notice it.
struct Mutation {
  const char* name;
  std::function<void(CausalRecord&)> apply;
  bool changes_digest;
};

TEST(ComputeRecordHash, OnlyIdTenantWriteTimePayloadAndPreviousHashCount) {
  // Entries marked false are fields that may be changed on a linked record without breaking its
  // hash. Moving a field into the digest, or out of it, has to flip its entry here.
  const std::vector<Mutation> mutations = {
      {"event_id",
       [](auto& r) { r.event_id = *EventId::parse("00000000-0000-0000-0000-000000000001"); },
       true},
      {"event_id last byte",
       [](auto& r) {
         // Flipping the lowest bit always gives a different byte, and byte 15 is the last, so a
         // digest that cut the id short would be caught.
         auto b = r.event_id.bytes();
         b[15] ^= 1;
         r.event_id = EventId(b);
       },
       true},
      {"tenant_id", [](auto& r) { r.tenant_id = "u"; }, true},
      {"tenant_id case", [](auto& r) { r.tenant_id = "T"; }, true},
      {"write_ts wall", [](auto& r) { r.write_ts.wall_ms += 1; }, true},
      {"write_ts logical", [](auto& r) { r.write_ts.logical += 1; }, true},
      {"payload value", [](auto& r) { r.payload = parsed(R"({"a":2})"); }, true},
      {"payload nested value",
       [](auto& r) { r.payload = parsed(R"({"a":{"b":[1,2,4]}})"); }, true},
      {"payload key", [](auto& r) { r.payload = parsed(R"({"b":{"b":[1,2,3]}})"); }, true},
      {"payload number as string", [](auto& r) { r.payload = parsed(R"({"a":{"b":[1,2,"3"]}})"); },
       true},
      {"prev from absent", [](auto& r) { r.prev_chain_hash = hash_of(1); }, true},
      {"tags", [](auto& r) { r.tags = {"x", "y"}; }, false},
      {"importance", [](auto& r) { r.importance = 0.99; }, false},
      {"commit_ts", [](auto& r) { r.commit_ts = {5, 5}; }, false},
      {"deleted_at", [](auto& r) { r.deleted_at = HybridTimestamp{9, 9}; }, false},
      {"timestamp", [](auto& r) { r.timestamp = {1, 1}; }, false},
      {"own chain_hash", [](auto& r) { r.chain_hash = hash_of(7); }, false},
      {"actor", [](auto& r) { r.actor = "someone"; }, false},
      {"scope", [](auto& r) { r.scope = MemoryScope::Org; }, false},
      {"mem_type", [](auto& r) { r.mem_type = MemoryType::Summary; }, false},
      {"embedding", [](auto& r) { r.embedding = std::vector<float>{1.0f}; }, false},
      {"caused_by", [](auto& r) { r.caused_by = {EventId{}}; }, false},
      {"access_count", [](auto& r) { r.access_count = 42; }, false},
      {"superseded_by", [](auto& r) { r.superseded_by = EventId{}; }, false},
      {"idempotency_key", [](auto& r) { r.idempotency_key = "k"; }, false},
      {"lineage", [](auto& r) { r.lineage = parsed(R"({"from":"x"})"); }, false},
      // The packed form drops the top 16 bits of wall_ms, so a wall time
      // 2^48 later packs to the same 8 bytes.
      {"write_ts wall plus 2^48", [](auto& r) { r.write_ts.wall_ms += uint64_t{1} << 48; },
       false},
  };
  CausalRecord base = record("t", R"({"a":{"b":[1,2,3]}})");
  const ChainHash base_hash = compute_record_hash(base);
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    // Each change starts from a fresh copy, so an earlier one cannot hide or cause a difference.
    CausalRecord changed = base;
    m.apply(changed);
    if (m.changes_digest) {
      EXPECT_NE(compute_record_hash(changed), base_hash);
    } else {
      EXPECT_EQ(compute_record_hash(changed), base_hash);
    }
  }

  // Both records have a previous hash, and the two hashes differ only in byte 31. The table only
  // goes from absent to present, which would not show whether the last byte counts.
  CausalRecord with_prev = base;
  with_prev.prev_chain_hash = hash_of(1);
  CausalRecord other_prev = base;
  other_prev.prev_chain_hash = hash_of(1);
  (*other_prev.prev_chain_hash)[31] = 2;
  EXPECT_NE(compute_record_hash(with_prev), compute_record_hash(other_prev));
}

TEST(TenantChainTips, AdvanceMovesOnlyToALaterRecord) {
  TenantChainTips tips;
  struct Step {
    uint64_t wall;
    uint8_t hash;
    bool moves;
  };
  // The tip moves only for a strictly later time: 100 sets it, 50 is earlier, a second 100 is
  // merely equal, and 101 moves it, leaving hash 4.
  const Step steps[] = {{100, 1, true}, {50, 2, false}, {100, 3, false}, {101, 4, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.wall);
    EXPECT_EQ(tips.advance("acme", hash_of(s.hash), {s.wall, 0}), s.moves);
  }
  EXPECT_EQ(tips.tip("acme"), hash_of(4));
  // A tip set by the write path carries its record's write_ts too.
  tips.set_tip("beta", hash_of(5), {200, 0});
  // The wall time is compared before the logical counter, so {199, 9} is earlier than {200, 0}
  // despite its larger counter.
  EXPECT_FALSE(tips.advance("beta", hash_of(6), {199, 9}));
  EXPECT_EQ(tips.tip("beta"), hash_of(5));
}

TEST(ShardedChainTips, AnswersAsOneUnshardedTableWouldForManyTenants) {
  // Enough tenants to meet in every shard, each taking set_tip and advance
  // steps in turn; the unsharded table is the oracle.
  ShardedChainTips sharded;
  TenantChainTips oracle;
  std::vector<std::string> tenants;
  for (int i = 0; i < 300; ++i) tenants.push_back("tenant-" + std::to_string(i));
  for (int round = 0; round < 4; ++round) {
    for (size_t t = 0; t < tenants.size(); ++t) {
      // The cast wraps modulo 256: round 3 with tenant 299 gives 93 + 299 = 392, stored as 136.
      // Both tables receive the same value, so the wrap does not affect the comparison.
      const auto fill = static_cast<uint8_t>(round * 31 + t);
      // Even rounds set; odd rounds advance, half of them to an earlier time.
      const HybridTimestamp at{100 + static_cast<uint64_t>(round) * 10 - (t % 2) * 15, 0};
      if (round % 2 == 0) {
        sharded.set_tip(tenants[t], hash_of(fill), at);
        oracle.set_tip(tenants[t], hash_of(fill), at);
      } else {
        // The returned answer is compared as well as the tip, so a shard that reports a move
        // differently from the plain table fails at once.
        EXPECT_EQ(sharded.advance(tenants[t], hash_of(fill), at),
                  oracle.advance(tenants[t], hash_of(fill), at))
            << tenants[t] << " round " << round;
      }
    }
    // Looking at all 300 tenants after each round would reveal a step for one tenant that touched
    // another in the same shard.
    for (const std::string& t : tenants) ASSERT_EQ(sharded.tip(t), oracle.tip(t)) << t;
  }
  EXPECT_EQ(sharded.tip("nobody"), std::nullopt);
}

}  // namespace
}  // namespace vexl

