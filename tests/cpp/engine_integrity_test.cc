// The chain check, the export projection with its lineage Markdown, and
// named snapshots with rollback.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/fault_env.h"
#include "engine/drain.h"
#include "engine_fixture.h"
#include "env_size.h"
#include "sstable/sst_writer.h"
#include "storage/checkpoint.h"
#include "engine/export.h"
#include "wal/wal_frame.h"
#include "wal/wal_partition.h"

using namespace vexl;
using namespace vexl_test;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expected files written by hand beside this test.
std::string expected(const std::string& name) {
  const std::string dir = std::filesystem::path(VEXL_TEST_SOURCE_DIR) / "expected" / "lineage";
  std::string text = read_text(dir + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

EventId id_of(std::string_view text) { return EventId::parse(text).value(); }

// Runs `body` on a thread whose stack holds `bytes`, and waits for it.
template <typename F>
void run_on_stack(size_t bytes, F body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* f) -> void* {
    (*static_cast<F*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

CausalRecord made(std::string_view id, uint64_t wall, std::vector<EventId> causes = {},
                  std::string body = "{}") {
  CausalRecord r = rec("team-a");
  r.event_id = id_of(id);
  r.timestamp = r.write_ts = HybridTimestamp{wall, 0};
  r.caused_by = std::move(causes);
  r.payload = payload(body);
  return r;
}

ChainHash hash_starting(std::initializer_list<uint8_t> head) {
  ChainHash h{};
  std::copy(head.begin(), head.end(), h.begin());
  return h;
}

std::string path_list(const ExportBundle& b) {
  std::string out;
  for (const auto& [path, text] : b.files) out += path + ";";
  return out;
}

// ---- lineage Markdown and the projection ------------------------------------

TEST(LineageMarkdown, WorkedExampleMatchesTheHandWrittenDocument) {
  CausalRecord a = made("019077fd-0000-7000-8000-000000000001", 1720000000000);
  a.tags = {"plan", "q3"};
  a.chain_hash = hash_starting({0x3f, 0xa9, 0xc1, 0xd2, 0xe4, 0xb7, 0x99});
  CausalRecord b = made("019077fe-0000-7000-8000-000000000002", 1720000100000, {a.event_id});
  b.importance = 0.8;
  b.embedding = std::vector<float>{0.25f};
  CausalRecord c =
      made("01907800-0000-7000-8000-000000000003", 1720000200000, {a.event_id, b.event_id});
  c.tags = {"report"};
  c.importance = 0.75;
  c.chain_hash = hash_starting({0x0b, 0x17, 0xc2, 0xaa, 0x9d, 0x04});

  for (ExportFormat format : {ExportFormat::Markdown, ExportFormat::Both}) {
    ExportBundle bundle = render_projection(TenantId::make("team-a"), {c, b, a}, true, format);
    ASSERT_GE(bundle.files.size(), 2u);
    EXPECT_EQ(bundle.files[0].first, "lineage/019077fd.md");
    EXPECT_EQ(bundle.files[0].second, expected("worked_019077fd.md"));
    EXPECT_EQ(bundle.record_count, 3u);
    EXPECT_EQ(bundle.root_count, 1u);
  }
}

// Outside causes, a cut multi-byte payload, two parents in one tree, a
// record under two roots, a cycle without a root, colliding root names and
// a head record without a chain hash.
TEST(LineageMarkdown, EdgeCasesMatchTheHandWrittenDocuments) {
  const EventId outside = id_of("0190ffff-0000-7000-8000-0000000000ff");
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";
  CausalRecord a = made("0190aaaa-0000-7000-8000-000000000001", 1000, {outside},
                        "{\"k\":\"" + long_text + "\"}");
  a.importance = 1.0;
  CausalRecord r2 = made("0190aaaa-0001-7000-8000-000000000002", 1500, {}, "{\"n\":1}");
  r2.tags = {"x", "y z"};
  r2.importance = 0.333;
  r2.chain_hash = hash_starting({0, 1, 2, 3, 4, 5, 6, 7});
  r2.embedding = std::vector<float>{1.0f};
  CausalRecord b = made("0190bbbb-0000-7000-8000-000000000003", 2000, {a.event_id});
  CausalRecord c = made("0190cccc-0000-7000-8000-000000000004", 3000, {a.event_id}, "{\"a\":[1,2]}");
  c.importance = 0.0;
  CausalRecord d = made("0190dddd-0000-7000-8000-000000000005", 4000, {b.event_id, c.event_id});
  CausalRecord g = made("0190eeee-0000-7000-8000-000000000006", 5000, {r2.event_id, a.event_id});
  CausalRecord e = made("0190f000-0000-7000-8000-000000000007", 6000);
  CausalRecord f = made("0190f111-0000-7000-8000-000000000008", 7000, {e.event_id});
  e.caused_by = {f.event_id};

  // Record order is newest timestamp first, as the scan gives it.
  const std::vector<CausalRecord> records = {f, e, g, d, c, b, r2, a};
  ExportBundle bundle =
      render_projection(TenantId::make("team-b"), records, false, ExportFormat::Markdown);
  EXPECT_EQ(path_list(bundle), "lineage/0190aaaa.md;lineage/0190aaaa-0001.md;MANIFEST.json;");
  ASSERT_EQ(bundle.files.size(), 3u);
  EXPECT_EQ(bundle.files[0].second, expected("edges_0190aaaa.md"));
  EXPECT_EQ(bundle.files[1].second, expected("edges_0190aaaa-0001.md"));
  EXPECT_EQ(bundle.files[2].second, expected("edges_MANIFEST.json"));
  EXPECT_EQ(bundle.record_count, 8u);
  EXPECT_EQ(bundle.root_count, 2u);
  EXPECT_FALSE(bundle.chain_intact);
}

TEST(LineageMarkdown, FormatsChooseTheFiles) {
  const std::vector<CausalRecord> one = {made("0190aaaa-0000-7000-8000-000000000001", 1)};
  const TenantId t = TenantId::make("t");
  struct Case {
    ExportFormat format;
    const char* paths;
  };
  for (const Case& c : {Case{ExportFormat::Markdown, "lineage/0190aaaa.md;MANIFEST.json;"},
                        Case{ExportFormat::Json, "records.json;MANIFEST.json;"},
                        Case{ExportFormat::Both,
                             "lineage/0190aaaa.md;records.json;MANIFEST.json;"}}) {
    ExportBundle b = render_projection(t, one, true, c.format);
    EXPECT_EQ(path_list(b), c.paths);
    EXPECT_EQ(b.root_count, 1u);
  }
  ExportBundle empty = render_projection(t, {}, true, ExportFormat::Both);
  EXPECT_EQ(path_list(empty), "records.json;MANIFEST.json;");
  EXPECT_EQ(empty.files[0].second, "[]");
  EXPECT_NE(empty.files[1].second.find("\"chain_head\": null"), std::string::npos);
}

// A long causal chain renders without deep recursion and in linear space:
// the indentation stops growing at kMaxIndentDepth levels while the depth
// label keeps counting. The rendering runs on a thread with a small stack,
// so recursion over the chain would overflow it long before the end: CI's
// 50,000 records show what the long run's million show, at a twentieth of
// the memory (VEXL_LINEAGE_CHAIN_RECORDS=1000000).
TEST(LineageMarkdown, LongChainRendersIterativelyOnASmallStack) {
  const size_t n = env_size("VEXL_LINEAGE_CHAIN_RECORDS", 50'000);
  std::vector<CausalRecord> records(n);
  for (size_t i = 0; i < n; ++i) {
    CausalRecord& r = records[n - 1 - i];  // newest first
    EventId::Bytes bytes{};
    for (int k = 0; k < 8; ++k) bytes[15 - k] = static_cast<uint8_t>(i >> (8 * k));
    bytes[0] = 0x01;
    r.event_id = EventId(bytes);
    r.tenant_id = "t";
    r.timestamp = r.write_ts = HybridTimestamp{i + 1, 0};
    r.payload = JsonValue::object();
    if (i > 0) r.caused_by = {records[n - i].event_id};
  }
  // 1 MiB: room for the iterative walk (sanitizer frames included), and
  // less than 21 bytes per level of a recursive one.
  ExportBundle b;
  run_on_stack(size_t{1} << 20, [&] {
    b = render_projection(TenantId::make("t"), records, true, ExportFormat::Markdown);
  });
  ASSERT_EQ(b.files.size(), 2u);
  EXPECT_EQ(b.root_count, 1u);
  const std::string& doc = b.files[0].second;
  EXPECT_EQ(static_cast<size_t>(std::count(doc.begin(), doc.end(), '\n')), 6 + 4 * n);
  const std::string indent(2 * kMaxIndentDepth, ' ');
  const std::string last = indent + "- **[" + std::to_string(n - 1) + "] `01000000`**\n" +
                           indent + "  - caused_by: `01000000`\n" + indent + "  - ts: " +
                           std::to_string(n) +
                           " · importance: 0.50 · chain: — · embedding: absent\n" + indent +
                           "  - payload: {}\n";
  ASSERT_GT(doc.size(), last.size());
  EXPECT_EQ(doc.substr(doc.size() - last.size()), last);
  EXPECT_NE(doc.find("\n" + std::string(2 * 16, ' ') + "- **[16] `01000000`**\n"),
            std::string::npos);
}

// ---- chain check ------------------------------------------------------------

// Links records as the write path does.
std::vector<CausalRecord> linked_chain(size_t n) {
  TenantChainTips tips;
  std::vector<CausalRecord> out;
  for (size_t i = 0; i < n; ++i) {
    CausalRecord r = rec("acme", "r" + std::to_string(i));
    r.write_ts = HybridTimestamp{1000 + i, 0};
    tips.link(r);
    out.push_back(std::move(r));
  }
  return out;
}

// A purge rule, when given, is asked only about a gap (a link that names no
// examined record), with the record just before it; every other break is
// reported whatever the rule would say.
TEST(VerifyChain, FindsTheFirstBreakWithItsReason) {
  struct Case {
    const char* what;
    std::function<void(std::vector<CausalRecord>&)> edit;
    bool intact;
    uint64_t total;
    std::optional<std::string_view> reason;
    std::optional<bool> purge_explains = std::nullopt;  // none: no rule given
  };
  const std::vector<Case> cases = {
      {"untouched", [](auto&) {}, true, 4, std::nullopt},
      {"first record's link is not examined",
       [](auto& v) { v[0].prev_chain_hash = hash_starting({9}); }, false, 1, kChainTampered},
      {"no chain hash", [](auto& v) { v[2].chain_hash.reset(); }, false, 3, kChainNoHash},
      {"link removed", [](auto& v) { v[1].prev_chain_hash.reset(); }, false, 2, kChainPrevMismatch},
      {"payload edited", [](auto& v) { v[3].payload = payload("{\"text\":\"r4\"}"); }, false, 4,
       kChainTampered},
      {"gap", [](auto& v) { v.erase(v.begin() + 1); }, false, 2, kChainRecordsMissing},
      {"link to a stored record out of order",
       [](auto& v) { v[2].prev_chain_hash = v[0].chain_hash; }, false, 3, kChainPrevMismatch},
      {"window starting mid-chain", [](auto& v) { v.erase(v.begin()); }, true, 3, std::nullopt},
      {"tags, importance and vector are not hashed",
       [](auto& v) {
         v[1].tags = {"x"};
         v[1].importance = 0.9;
         v[1].embedding = std::vector<float>{1.0f};
       },
       true, 4, std::nullopt},
      {"gap a purge explains", [](auto& v) { v.erase(v.begin() + 1); }, true, 3, std::nullopt,
       true},
      {"gap no purge explains", [](auto& v) { v.erase(v.begin() + 1); }, false, 2,
       kChainRecordsMissing, false},
      {"gap before an edited record",
       [](auto& v) {
         v.erase(v.begin() + 1);
         v[1].payload = payload("{\"text\":\"forged\"}");
       },
       false, 2, kChainTampered, true},
      {"link to a stored record out of order, with a rule",
       [](auto& v) { v[2].prev_chain_hash = v[0].chain_hash; }, false, 3, kChainPrevMismatch,
       true},
      {"link removed, with a rule", [](auto& v) { v[1].prev_chain_hash.reset(); }, false, 2,
       kChainPrevMismatch, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CausalRecord> chain = linked_chain(4);
    c.edit(chain);
    ChainVerdict v;
    std::vector<HybridTimestamp> asked;
    if (c.purge_explains)
      verify_chain(chain, v, [&](const CausalRecord& before) {
        asked.push_back(before.write_ts);
        return *c.purge_explains;
      });
    else
      verify_chain(chain, v);
    EXPECT_EQ(v.intact, c.intact);
    EXPECT_EQ(v.total, c.total);
    EXPECT_EQ(v.reason, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt);
    EXPECT_EQ(v.broken_at.has_value(), !c.intact);
    const bool asks = c.purge_explains && std::string_view(c.what).starts_with("gap");
    EXPECT_EQ(asked, asks ? std::vector<HybridTimestamp>{chain[0].write_ts}
                          : std::vector<HybridTimestamp>{});
  }
}

// The first, third, fifth... record: a chain whose deleted half was purged.
std::vector<CausalRecord> every_other(const std::vector<CausalRecord>& chain) {
  std::vector<CausalRecord> out;
  for (size_t i = 0; i < chain.size(); i += 2) out.push_back(chain[i]);
  return out;
}

// The rule read plainly: at every break, every examined record is searched
// for the hash the link names.
ChainVerdict brute_force_verdict(const std::vector<CausalRecord>& v,
                                 const std::function<bool(const CausalRecord&)>& purged_after) {
  ChainVerdict out;
  out.total = v.size();
  for (size_t k = 0; k < v.size(); ++k) {
    std::string_view reason;
    if (!v[k].chain_hash) {
      reason = kChainNoHash;
    } else if (k > 0 && v[k].prev_chain_hash != v[k - 1].chain_hash) {
      const bool stored = std::any_of(v.begin(), v.end(), [&](const CausalRecord& r) {
        return r.chain_hash && r.chain_hash == v[k].prev_chain_hash;
      });
      if (!v[k].prev_chain_hash || stored) reason = kChainPrevMismatch;
      else if (!purged_after || !purged_after(v[k - 1])) reason = kChainRecordsMissing;
    }
    if (reason.empty() && compute_record_hash(v[k]) != *v[k].chain_hash) reason = kChainTampered;
    if (!reason.empty()) {
      out.intact = false;
      out.total = k + 1;
      out.broken_at = v[k].event_id.to_string();
      out.reason = std::string(reason);
      return out;
    }
  }
  return out;
}

// Several gaps in one chain, as a purge of every other record leaves it,
// with a break of each kind after them: the verdict is the plain rule's,
// and the hashes a link may name are gathered once, only when a link
// breaks.
TEST(VerifyChain, ManyGapsGiveThePlainRulesVerdictFromOneGathering) {
  using Edit = std::function<void(std::vector<CausalRecord>&)>;
  auto purge_odd = [](std::vector<CausalRecord>& v) { v = every_other(v); };
  auto then = [&](Edit edit) {
    return [purge_odd, edit](std::vector<CausalRecord>& v) {
      purge_odd(v);
      edit(v);
    };
  };
  struct Case {
    const char* what;
    Edit edit;
    bool rule;  // a purge rule is given
    std::optional<size_t> refused;  // the rule refuses the gap after this record of the chain
    bool intact;
    uint64_t total;
    std::optional<std::string_view> reason;
    bool looked_up;  // a broken link was looked up
  };
  const std::vector<Case> cases = {
      {"intact", [](auto&) {}, true, {}, true, 12, std::nullopt, false},
      {"gaps a purge explains", purge_odd, true, {}, true, 6, std::nullopt, true},
      {"gaps without a rule", purge_odd, false, {}, false, 2, kChainRecordsMissing, true},
      {"a gap no purge explains after gaps one does", purge_odd, true, 6, false, 5,
       kChainRecordsMissing, true},
      {"a link to an earlier stored record after gaps",
       then([](auto& v) { v[4].prev_chain_hash = v[1].chain_hash; }), true, {}, false, 5,
       kChainPrevMismatch, true},
      {"a link to a later stored record after gaps",
       then([](auto& v) { v[3].prev_chain_hash = v[5].chain_hash; }), true, {}, false, 4,
       kChainPrevMismatch, true},
      {"a tampered record after gaps",
       then([](auto& v) { v[4].payload = payload("{\"text\":\"forged\"}"); }), true, {}, false,
       5, kChainTampered, true},
      {"a removed link after gaps", then([](auto& v) { v[3].prev_chain_hash.reset(); }), true,
       {}, false, 4, kChainPrevMismatch, true},
      {"a record without a hash after gaps", then([](auto& v) { v[3].chain_hash.reset(); }),
       true, {}, false, 4, kChainNoHash, true},
      {"a tampered record, no gap",
       [](auto& v) { v[7].payload = payload("{\"text\":\"forged\"}"); }, true, {}, false, 8,
       kChainTampered, false},
      {"a link to a stored record, no gap",
       [](auto& v) { v[9].prev_chain_hash = v[2].chain_hash; }, true, {}, false, 10,
       kChainPrevMismatch, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CausalRecord> chain = linked_chain(12);
    const std::optional<HybridTimestamp> refused =
        c.refused ? std::optional(chain[*c.refused].write_ts) : std::nullopt;
    c.edit(chain);
    std::function<bool(const CausalRecord&)> rule;
    if (c.rule) rule = [&](const CausalRecord& before) { return before.write_ts != refused; };
    ChainVerdict v;
    verify_chain(chain, v, rule);
    const ChainVerdict plain = brute_force_verdict(chain, rule);
    EXPECT_EQ(v.intact, plain.intact);
    EXPECT_EQ(v.total, plain.total);
    EXPECT_EQ(v.broken_at, plain.broken_at);
    EXPECT_EQ(v.reason, plain.reason);
    EXPECT_EQ(v.intact, c.intact);
    EXPECT_EQ(v.total, c.total);
    EXPECT_EQ(v.reason, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt);
    EXPECT_EQ(v.link_lookup_reads, c.looked_up ? chain.size() : 0u);
  }
}

// The cost of the gaps: each examined record is read once for the lookups
// however many gaps there are, and a second check starts afresh.
TEST(VerifyChain, GapsCostOneReadOfEachRecord) {
  for (size_t n : {size_t{2}, size_t{200}, size_t{4000}}) {
    SCOPED_TRACE(n);
    const std::vector<CausalRecord> kept = every_other(linked_chain(2 * n));
    uint64_t asked = 0;
    ChainVerdict v;
    for (int round = 0; round < 2; ++round) {
      verify_chain(kept, v, [&](const CausalRecord&) { return ++asked, true; });
      EXPECT_TRUE(v.intact);
      EXPECT_EQ(v.total, n);
      EXPECT_EQ(v.link_lookup_reads, n);
    }
    EXPECT_EQ(asked, 2 * (n - 1));
  }
}

class IntegrityTest : public EngineTest {
 protected:
  void SetUp() override { e_ = open(); }

  EventId write(std::string text, std::string tenant = "acme",
                MemoryScope scope = MemoryScope::User) {
    CausalRecord r = rec(std::move(tenant), std::move(text));
    r.scope = scope;
    return e_->write_auto(std::move(r)).value();
  }
  std::vector<EventId> write_n(size_t n, const std::string& prefix, std::string tenant = "acme") {
    std::vector<EventId> out;
    for (size_t i = 0; i < n; ++i) out.push_back(write(prefix + std::to_string(i), tenant));
    return out;
  }
  void reopen() {
    e_.reset();
    e_ = open();
  }
  std::set<EventId> live_ids(const std::string& tenant = "acme") {
    std::set<EventId> out;
    for (const CausalRecord& r : e_->scan(tenant, std::nullopt, std::nullopt, 1'000'000))
      out.insert(r.event_id);
    return out;
  }
  void expect_intact(uint64_t total) {
    ChainVerdict v = e_->recall_consistency_check("acme");
    EXPECT_TRUE(v.intact) << v.reason.value_or("") << " at " << v.broken_at.value_or("");
    EXPECT_EQ(v.total, total);
    EXPECT_FALSE(v.partial);
  }

  // Reopens the store over the fault-injecting file layer.
  void reopen_with_faults() {
    e_.reset();
    EngineOptions o;
    o.env = &fault_;
    e_ = open(config(), o);
  }

  // Each flush of a record of another tenant adds a level-0 table; the
  // fourth compacts them into level 1.
  // A fresh store holding three records of "acme", a second apart.
  std::vector<EventId> fresh_three() {
    e_.reset();
    std::filesystem::remove_all(data());
    fault_.forget(data());
    e_ = open();
    std::vector<EventId> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(write("r" + std::to_string(i)));
      wall_ms_ += 1000;
    }
    return ids;
  }
  void compact_level0() {
    for (int i = 0; i < 4; ++i) {
      write("filler", "other");
      drain(*e_);
    }
    ASSERT_FALSE(e_->manifest().levels()->l1.empty());
  }
  // Rewrites every table holding the record without it, through the table
  // writer, so the files' own checks pass. The engine must be closed.
  void remove_from_tables(const EventId& id) {
    size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data() + "/sstables")) {
      if (entry.path().extension() != ".sst") continue;
      auto reader = SstReader::open(entry.path());
      ASSERT_TRUE(reader.ok());
      std::vector<CausalRecord> records = (*reader)->records;
      removed += std::erase_if(records, [&](const CausalRecord& r) { return r.event_id == id; });
      ASSERT_TRUE(SstWriter::write(entry.path(), records).ok());
    }
    ASSERT_GT(removed, 0u);
  }

  FaultEnv fault_;  // outlives e_
  std::shared_ptr<StorageEngine> e_;
};

TEST_F(IntegrityTest, CapDecidesTotalAndPartial) {
  ChainVerdict none = e_->recall_consistency_check("acme");
  EXPECT_TRUE(none.intact);
  EXPECT_EQ(none.total, 0u);
  EXPECT_FALSE(none.partial);
  EXPECT_EQ(none.tenant_id, "acme");
  EXPECT_TRUE(none.feature_enabled);

  write_n(5, "r");
  write_n(2, "other", "other");
  struct Case {
    std::optional<uint64_t> cap;
    uint64_t total;
    bool partial;
  };
  for (const Case& c : {Case{std::nullopt, 5, false}, Case{0, 0, true}, Case{2, 2, true},
                        Case{5, 5, true}, Case{6, 5, false}}) {
    ChainVerdict v = e_->recall_consistency_check("acme", c.cap);
    EXPECT_TRUE(v.intact);
    EXPECT_EQ(v.total, c.total);
    EXPECT_EQ(v.partial, c.partial);
  }
}

// Soft delete, durable field updates, flush, reopen, several scopes and
// concurrent writers are all legitimate: none may read as tampering, and
// every stored record, soft-deleted ones included, is examined.
TEST_F(IntegrityTest, LegitimateOperationsKeepTheChainIntact) {
  std::vector<EventId> ids = write_n(4, "a");
  ids.push_back(write("ws", "acme", MemoryScope::Workspace));
  ASSERT_TRUE(e_->soft_delete(ids[1]).ok());
  expect_intact(5);
  drain(*e_);
  ASSERT_TRUE(e_->soft_delete(ids[2]).ok());
  ASSERT_TRUE(e_->update_record(ids[3], "acme", [](CausalRecord& r) {
                  r.importance = 0.9;
                  return true;
                }).ok());
  // A table-only record and a memtable record, each superseded.
  ASSERT_TRUE(e_->supersede(ids[0], ids[3]).ok());
  const EventId successor = write("successor");
  ASSERT_TRUE(e_->supersede(ids[4], successor).ok());
  expect_intact(6);

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        CausalRecord r = rec("acme", "w" + std::to_string(t) + "-" + std::to_string(i));
        r.scope = t % 2 ? MemoryScope::Org : MemoryScope::User;
        ASSERT_TRUE(e_->write_auto(std::move(r)).ok());
        if (i == 10 && t == 0) drain(*e_);
      }
    });
  for (auto& w : writers) w.join();
  expect_intact(106);
  reopen();
  expect_intact(106);
  ASSERT_TRUE(e_->soft_delete(ids[0]).ok());
  drain(*e_);
  reopen();
  expect_intact(106);
  EXPECT_EQ(live_ids().size(), 103u);
}

// Compaction purges a record deleted a retention period before it runs: the
// gap it leaves is the store's own doing, not tampering. One deleted just
// less long before stays stored. The check reads the same clock.
TEST_F(IntegrityTest, ARecordPurgedByCompactionLeavesTheChainIntact) {
  const uint64_t day = StorageEngine::kTombstoneRetentionSecs * 1000;
  struct Case {
    const char* what;
    uint64_t later_ms;  // from the deletion to the compaction
    bool purged;
  };
  const Case cases[] = {
      {"a day later: purged", day, true},
      {"two days later: purged", 2 * day, true},
      {"just under a day later: kept", day - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<EventId> ids = fresh_three();
    ASSERT_TRUE(e_->soft_delete(ids[1]).ok());
    wall_ms_ += c.later_ms;
    compact_level0();
    EXPECT_EQ(!e_->get(ids[1]).has_value(), c.purged);
    expect_intact(c.purged ? 2 : 3);
    reopen();
    expect_intact(c.purged ? 2 : 3);
  }
}

// The check over a tenant whose deleted half a real compaction purged: as
// many gaps as records, and the hashes the gaps name gathered once; before
// the purge, an unbroken chain gathers none. The export's verdict is the
// same check's.
TEST_F(IntegrityTest, PurgedGapsAreLookedUpInOnePass) {
  constexpr size_t kWritten = 64;
  std::vector<EventId> ids = write_n(kWritten, "r");
  for (size_t i = 0; i < ids.size(); i += 2) ASSERT_TRUE(e_->soft_delete(ids[i]).ok());
  drain(*e_);
  ChainVerdict v = e_->recall_consistency_check("acme");
  EXPECT_TRUE(v.intact);
  EXPECT_EQ(v.total, kWritten);
  EXPECT_EQ(v.link_lookup_reads, 0u);
  wall_ms_ += StorageEngine::kTombstoneRetentionSecs * 1000;
  compact_level0();
  ASSERT_FALSE(e_->get(ids[0]).has_value());
  v = e_->recall_consistency_check("acme");
  EXPECT_TRUE(v.intact) << v.reason.value_or("");
  EXPECT_EQ(v.total, kWritten / 2);
  EXPECT_EQ(v.link_lookup_reads, kWritten / 2);
  EXPECT_TRUE(e_->export_projection(TenantId::make("acme"), ExportFormat::Json).chain_intact);
}

// A record removed from a table by hand is reported unless the store's
// purge could have removed it: a compaction purged a record written after
// the record before the gap. A removal that meets that reads like a purge,
// as it does to recovery; a compaction that purged nothing, or nothing
// that late, explains nothing, whatever the clocks say.
TEST_F(IntegrityTest, AGapNoPurgeExplainsIsReported) {
  const uint64_t day = StorageEngine::kTombstoneRetentionSecs * 1000;
  struct Case {
    const char* what;
    bool deleted_last;  // a fourth record, written last, is deleted
    std::optional<uint64_t> compacted_after_ms;  // from that deletion
    bool intact;
  };
  const Case cases[] = {
      {"no compaction has run", true, std::nullopt, false},
      {"the compaction purged nothing", false, 2 * day, false},
      {"the compaction ran less than a day after the deletion", true, day - 1, false},
      {"a compaction purged a record written after: indistinguishable", true, day, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<EventId> ids = fresh_three();
    if (c.deleted_last) {
      ASSERT_TRUE(e_->soft_delete(write("last")).ok());
    }
    if (c.compacted_after_ms) {
      wall_ms_ += *c.compacted_after_ms;
      compact_level0();
    } else {
      drain(*e_);
    }
    // The log no longer holds the records either (it would bring the
    // removed one back).
    ASSERT_TRUE(drain_store(*e_).ok());
    e_.reset();
    remove_from_tables(ids[1]);
    wall_ms_ += 60'000;
    e_ = open();
    ASSERT_FALSE(e_->get(ids[1]).has_value());
    ChainVerdict v = e_->recall_consistency_check("acme");
    EXPECT_EQ(v.intact, c.intact);
    if (!c.intact) {
      EXPECT_EQ(v.broken_at, ids[2].to_string());
      EXPECT_EQ(v.reason, std::string(kChainRecordsMissing));
      EXPECT_EQ(v.total, 2u);
    }
  }
}

// Rewrites one table record through the table writer, so the file's own
// checks pass and only the chain can tell.
TEST_F(IntegrityTest, EditedTablePayloadIsNamed) {
  std::vector<EventId> ids = write_n(4, "hello-");
  drain(*e_);
  e_.reset();
  const auto dir = std::filesystem::path(data()) / "sstables";
  std::string table;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".sst") table = entry.path();
  ASSERT_FALSE(table.empty());

  struct Case {
    const char* what;
    std::function<void(CausalRecord&)> edit;
    bool intact;
  };
  const std::vector<Case> cases = {
      {"tags are not hashed", [](CausalRecord& r) { r.tags = {"x"}; }, true},
      {"one payload byte", [](CausalRecord& r) { r.payload = payload("{\"text\":\"hellp-2\"}"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = SstReader::open(table);
    ASSERT_TRUE(reader.ok());
    std::vector<CausalRecord> records = (*reader)->records;
    for (CausalRecord& r : records)
      if (r.event_id == ids[2]) c.edit(r);
    ASSERT_TRUE(SstWriter::write(table, records).ok());
    e_ = open();
    ChainVerdict v = e_->recall_consistency_check("acme");
    EXPECT_EQ(v.intact, c.intact);
    if (!c.intact) {
      EXPECT_EQ(v.broken_at, ids[2].to_string());
      EXPECT_EQ(v.reason, std::string(kChainTampered));
      EXPECT_EQ(v.total, 3u);
    }
    e_.reset();
  }
}

// Re-frames the log with one byte of a record's payload changed: frame
// CRCs are valid, recovery replays the edited record.
TEST_F(IntegrityTest, EditedLogPayloadIsNamed) {
  std::vector<EventId> ids = write_n(3, "hello-");
  ASSERT_TRUE(e_->sync().ok());
  e_.reset();
  const std::string segment = data() + "/wal/" + WalPartition::segment_name("acme", MemoryScope::User, 0);
  auto entries = WalPartition::read_all_with_hmac(Env::posix(), segment, WalHmacKey());
  ASSERT_TRUE(entries.ok());
  std::string file;
  FrameBuilder builder;
  int edited = 0;
  for (WalEntry& entry : *entries) {
    const size_t at = entry.data.find("hello-1");
    if (entry.operation == WalOperation::Insert && at != std::string::npos) {
      entry.data[at + 4] = 'p';
      ++edited;
    }
    builder.prepare(entry);
    file += builder.finish(entry.sequence, WalHmacKey());
  }
  ASSERT_EQ(edited, 1);
  std::ofstream(segment, std::ios::binary | std::ios::trunc) << file;

  e_ = open();
  ASSERT_EQ(e_->get(ids[1])->payload, payload("{\"text\":\"hellp-1\"}"));
  ChainVerdict v = e_->recall_consistency_check("acme");
  EXPECT_FALSE(v.intact);
  EXPECT_EQ(v.broken_at, ids[1].to_string());
  EXPECT_EQ(v.reason, std::string(kChainTampered));
  EXPECT_EQ(v.total, 2u);
}

// ---- export -----------------------------------------------------------------

TEST_F(IntegrityTest, ExportLeavesSoftDeletedRecordsOutAndKeepsTheChainIntact) {
  std::vector<EventId> ids = write_n(3, "x");
  CausalRecord child = rec("acme", "child");
  child.caused_by = {ids[1]};
  const EventId child_id = e_->write_auto(std::move(child)).value();
  ASSERT_TRUE(e_->soft_delete(ids[1]).ok());
  ASSERT_TRUE(e_->soft_delete(child_id).ok());
  drain(*e_);
  ExportBundle b = e_->export_projection(TenantId::make("acme"), ExportFormat::Both);
  EXPECT_EQ(b.record_count, 2u);
  EXPECT_EQ(b.root_count, 2u);
  EXPECT_TRUE(b.chain_intact);
  ASSERT_EQ(b.files.size(), 5u);  // two lineage files, then the three below
  EXPECT_EQ(b.files[2].first, "records.json");
  EXPECT_EQ(b.files[3].first, "deleted_records.json");
  EXPECT_EQ(b.files[4].first, "MANIFEST.json");
  const std::string& records = b.files[2].second;
  EXPECT_EQ(records.find(ids[1].to_string()), std::string::npos);
  EXPECT_EQ(records.find(child_id.to_string()), std::string::npos);
  EXPECT_NE(records.find(ids[2].to_string()), std::string::npos);
  // The deleted links travel beside the projection, newest first.
  const std::string& deleted = b.files[3].second;
  const auto at = [&](const EventId& id) {
    return deleted.find("\"event_id\": \"" + id.to_string() + "\"");
  };
  const size_t child_at = at(child_id), parent_at = at(ids[1]);
  ASSERT_NE(child_at, std::string::npos);
  ASSERT_NE(parent_at, std::string::npos);
  EXPECT_LT(child_at, parent_at);
  EXPECT_EQ(deleted.find(ids[2].to_string()), std::string::npos);
}

// The export examines up to a million records, the chain check by default
// 100,000: the export's verdict must still reach an edit in the oldest of
// 100,001 records. The records go straight into one table, linked as the
// write path links them.
// Needs one record more than the check's default cap, so the sanitized
// builds, whose smaller export tests run the same code, leave it to the
// normal build unless VEXL_SANITIZED_CAP_TEST=1.
TEST_F(IntegrityTest, ExportVerdictCoversEveryExportedRecord) {
  if (kSanitized && env_size("VEXL_SANITIZED_CAP_TEST", 0) != 1)
    GTEST_SKIP() << "100,001 records; the normal build runs it (VEXL_SANITIZED_CAP_TEST=1 here)";
  e_.reset();
  constexpr uint64_t kN = StorageEngine::kChainCheckDefaultCap + 1;
  std::vector<CausalRecord> records = linked_chain(kN);
  for (uint64_t i = 0; i < kN; ++i) {
    records[i].write_ts = records[i].timestamp = HybridTimestamp{1'700'000'000'000 + i, 0};
    records[i].commit_ts = records[i].write_ts;
  }
  TenantChainTips tips;
  for (CausalRecord& r : records) tips.link(r);
  records[0].payload = payload("{\"text\":\"edited\"}");

  const std::string tables = data() + "/sstables";
  std::filesystem::create_directories(tables);
  SstEntry entry;
  entry.filename = table_file_name(0, 0);
  auto summary = SstWriter::write(tables + "/" + entry.filename, records);
  ASSERT_TRUE(summary.ok());
  entry.summary = std::move(*summary);
  ManifestBody body;
  body.next_seq = 1;
  body.flushed_high_water_mark = records.back().write_ts;
  body.l0.push_back(std::move(entry));
  std::ofstream(tables + "/manifest.json") << render_manifest(body);
  records.clear();

  e_ = open();
  ChainVerdict capped = e_->recall_consistency_check("acme");
  EXPECT_TRUE(capped.intact);
  EXPECT_TRUE(capped.partial);
  ExportBundle b = e_->export_projection(TenantId::make("acme"), ExportFormat::Json);
  EXPECT_EQ(b.record_count, kN);
  EXPECT_FALSE(b.chain_intact);
}

// ---- named snapshots --------------------------------------------------------

TEST_F(IntegrityTest, ListingSkipsOtherFilesAndSortsNewestFirst) {
  ASSERT_TRUE(e_->list_snapshots().value().empty());
  const std::string dir = data() + "/snapshots";
  std::filesystem::create_directories(dir);
  struct Stamp {
    const char* id;
    uint64_t wall;
    uint16_t logical;
  };
  // Within one millisecond the logical part orders them.
  for (Stamp st : {Stamp{"s5", 5, 0}, Stamp{"s9", 9, 0}, Stamp{"s7b", 7, 2}, Stamp{"s7a", 7, 1}}) {
    checkpoint::NamedSnapshot s;
    s.snapshot_id = st.id;
    s.name = "n";
    s.tenant_id = "acme";
    s.created_at_wall_ms = st.wall;
    s.created_at_logical = st.logical;
    ASSERT_TRUE(checkpoint::write_snapshot(Env::posix(), data(), s).ok());
  }
  const std::string valid = read_text(dir + "/s5.json");
  for (const char* name : {"x.txt", "y.JSON", ".json", "s5.json.tmp"})
    std::ofstream(dir + "/" + name) << valid;
  std::ofstream(dir + "/bad.json") << "{not json";
  auto listed = e_->list_snapshots();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.snapshot_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s9", "s7b", "s7a", "s5"}));
}

TEST_F(IntegrityTest, CreatedDescriptorSurvivesACrash) {
  reopen_with_faults();
  write_n(2, "r");
  auto id = e_->create_snapshot("acme", "before", std::nullopt);
  ASSERT_TRUE(id.ok());
  fault_.crash();
  auto loaded = checkpoint::load_snapshot(Env::posix(), data(), *id);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->name, "before");
  EXPECT_EQ((*loaded)->record_count, 2u);
}

// A snapshot that fails is not listed, wherever the failure comes: the
// directory's flush fails once the descriptor is in place, and then it is
// removed; only when that removal fails too does it stay, and its error
// says so.
TEST_F(IntegrityTest, AFailedSnapshotIsListedOnlyWhenItsErrorSaysSo) {
  using Op = FaultEnv::Op;
  const std::string dir = data() + "/snapshots";
  const std::string eio = ": Input/output error (os error 5)";
  struct Case {
    const char* name;
    std::vector<Op> faults;  // each once, on a path in snapshots/
    std::string said;        // "{id}" stands for the snapshot id
    bool listed;
  };
  const Case cases[] = {
      {"the descriptor's flush", {Op::Sync},
       "injected fault on " + dir + "/{id}.tmp" + eio, false},
      {"the directory's flush", {Op::SyncDir},
       "injected fault on " + dir + eio + "; the snapshot was not created", false},
      {"the directory's flush and the removal", {Op::SyncDir, Op::Remove},
       "injected fault on " + dir + eio + "; " + dir +
           "/{id}.json stays listed but may not survive a power loss (removing it failed: "
           "injected fault on " + dir + "/{id}.json" + eio + ")",
       true},
  };
  reopen_with_faults();
  const std::string kept = e_->create_snapshot("acme", "kept", std::nullopt).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Op op : c.faults) fault_.fail(op, EIO, 1, "/snapshots");
    auto failed = e_->create_snapshot("acme", "failed", std::nullopt);
    fault_.clear_faults();
    ASSERT_FALSE(failed.ok());
    std::string said = failed.error().message();
    const std::string prefix = "Internal error: failed to save snapshot: ";
    ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
    said.erase(0, prefix.size());
    std::string id = "snap-";
    if (const size_t at = said.find(id); at != std::string::npos)
      id = said.substr(at, id.size() + 36);
    for (size_t p; (p = said.find(id)) != std::string::npos;) said.replace(p, id.size(), "{id}");
    EXPECT_EQ(said, c.said);
    // What the listing shows, and every file beside the kept one.
    std::vector<std::string> listed, files;
    const auto all = e_->list_snapshots();
    ASSERT_TRUE(all.ok());
    for (const auto& s : *all)
      if (s.snapshot_id != kept) listed.push_back(s.snapshot_id);
    for (const auto& f : std::filesystem::directory_iterator(dir))
      if (f.path().filename() != kept + ".json") files.push_back(f.path().filename());
    using Names = std::vector<std::string>;
    EXPECT_EQ(listed, c.listed ? Names{id} : Names{});
    EXPECT_EQ(files, c.listed ? Names{id + ".json"} : Names{});
    for (const std::string& f : files) std::filesystem::remove(dir + "/" + f);
  }
}

TEST_F(IntegrityTest, RollbackRestoresExactlyTheOlderRecords) {
  write_n(2500, "old");
  drain(*e_);
  write_n(2500, "old2");
  const std::set<EventId> older = live_ids();
  const std::set<EventId> other = [&] {
    write_n(3, "o", "other");
    return live_ids("other");
  }();
  const std::string snap = e_->create_snapshot("acme", "s", std::nullopt).value();
  write_n(30, "new");
  drain(*e_);
  write_n(20, "new2");
  ASSERT_EQ(live_ids().size(), 5050u);

  EXPECT_EQ(e_->rollback_to_snapshot(snap).value(), 50u);
  EXPECT_EQ(live_ids(), older);
  EXPECT_EQ(live_ids("other"), other);
  EXPECT_EQ(e_->rollback_to_snapshot(snap).value(), 0u);
  expect_intact(5050);
}

TEST_F(IntegrityTest, RollbackKeepsARecordStampedAtTheSnapshotTime) {
  const EventId a = write("a");
  const EventId b = write("b");
  checkpoint::NamedSnapshot s;
  s.snapshot_id = "at-a";
  s.tenant_id = "acme";
  const HybridTimestamp at = e_->get(a)->write_ts;
  s.created_at_wall_ms = at.wall_ms;
  s.created_at_logical = at.logical;
  ASSERT_TRUE(checkpoint::write_snapshot(Env::posix(), data(), s).ok());
  EXPECT_EQ(e_->rollback_to_snapshot("at-a").value(), 1u);
  EXPECT_EQ(live_ids(), std::set<EventId>{a});
  EXPECT_TRUE(e_->get(b)->deleted_at.has_value());
}

// A record whose delete marks a version that is not the one reads show
// (one id held under two keys, the original marked and an edited copy left
// live) is still offered by every later pass. Each id is tried once, so the
// rollback ends. A fuse stands in for a hang: after far more catalogue
// reads than the rollback needs, the log refuses appends, and passes that
// kept offering the id would end in failed deletes.
TEST_F(IntegrityTest, RollbackTriesEachIdOnceAndEnds) {
  write("old");
  const std::string snap = e_->create_snapshot("acme", "s", std::nullopt).value();
  const EventId x = write("x");
  const EventId y = write("y");
  log_shifted_copy(*e_, x, 1000);
  reopen_with_faults();
  int listings = 0;
  std::function<void()> count = [&] {
    if (++listings == 1000)
      fault_.fail(FaultEnv::Op::Write, EIO, 1 << 20, "/wal/");
    else
      fault_.on_pause_point(std::string(StorageEngine::kTablesListed), count);
  };
  fault_.on_pause_point(std::string(StorageEngine::kTablesListed), count);
  auto deleted = e_->rollback_to_snapshot(snap);
  fault_.clear_faults();
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, 2u);
  EXPECT_LT(listings, 1000);
  EXPECT_TRUE(e_->get(y)->deleted_at.has_value());
}

// A rollback covers the writes made before it began. One written while it
// runs is ordered after it and stays: before, every such write was deleted
// by another pass, so a steady writer kept the rollback from returning. The
// write is made at the rollback's first listing of the tenant, where it
// holds no lock.
TEST_F(IntegrityTest, RollbackLeavesAWriteMadeWhileItRuns) {
  reopen_with_faults();
  write("old");
  const std::string snap = e_->create_snapshot("acme", "s", std::nullopt).value();
  const std::vector<EventId> before = write_n(2, "new");
  std::optional<EventId> during;
  fault_.on_pause_point(std::string(StorageEngine::kTablesListed), [&] {
    std::thread([&] { during = e_->write_auto(rec("acme", "during")).value(); }).join();
  });
  auto deleted = e_->rollback_to_snapshot(snap);
  fault_.clear_faults();
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(*deleted, 2u);
  for (const EventId& id : before) EXPECT_TRUE(e_->get(id)->deleted_at.has_value());
  EXPECT_FALSE(e_->get(*during)->deleted_at.has_value());
}

// A write still in progress when the rollback lists the tenant is ordered
// after the rollback too: it is neither deleted nor counted as a failure.
TEST_F(IntegrityTest, RollbackPassesOverAWriteInProgress) {
  const EventId old = write("old");
  const std::string snap = e_->create_snapshot("acme", "s", std::nullopt).value();
  const EventId done = write("done");
  const TxnId open_txn = e_->txn_manager().begin();
  const EventId pending = e_->write(open_txn, rec("acme", "pending")).value();
  auto deleted = e_->rollback_to_snapshot(snap);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, 1u);
  ASSERT_TRUE(e_->commit_txn(open_txn).ok());
  EXPECT_EQ(live_ids(), (std::set<EventId>{old, pending}));
  EXPECT_TRUE(e_->get(done)->deleted_at.has_value());
}

TEST_F(IntegrityTest, RollbackErrors) {
  write("a");
  checkpoint::NamedSnapshot bad;
  bad.snapshot_id = "bad-tenant";
  bad.tenant_id = "no/such";
  ASSERT_TRUE(checkpoint::write_snapshot(Env::posix(), data(), bad).ok());
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"..", "Internal error: load snapshot: invalid snapshot_id"},
      {std::string(257, 'a'), "Internal error: load snapshot: snapshot_id must be 1-256 characters"},
      {"a/b", "Internal error: load snapshot: snapshot_id may only contain alphanumeric "
              "characters, hyphens, and underscores"},
      {"missing", "Internal error: snapshot not found"},
      {"bad-tenant", "Internal error: load snapshot: " + data() +
                         "/snapshots/bad-tenant.json: invalid snapshot descriptor: tenant_id: "
                         "tenant ID contains invalid characters: \"no/such\" (only "
                         "[a-zA-Z0-9_-] allowed)"},
  };
  for (const Case& c : cases) {
    auto r = e_->rollback_to_snapshot(c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(live_ids().size(), 1u);
}

// A rollback whose soft deletes fail says why. Appends that fail for a
// while leave it to go on with the rest, naming the first failure, and a
// second rollback finishes the job. A log that takes no more writes (a
// flush of it failed, before the rollback or during it) refuses every mark
// after that, so the rollback stops at the first refusal and names the
// log's own error, which tells what to do.
TEST_F(IntegrityTest, ARollbackThatFailsSaysWhy) {
  enum class Fault { TwoAppends, LogFlushBefore, LogFlushAtTheThirdMark };
  struct Case {
    const char* name;
    Fault fault;
    std::string said;  // after "Internal error: rollback incomplete: "
    size_t live;       // of 2 records before the snapshot and 5 after
  };
  const std::string segment = data() + "/wal/acme_user.000000.wal";
  const std::string eio = ": Input/output error (os error 5)";
  const std::string refused =
      "the rest refused: the log takes no more writes: flushing " + segment +
      " failed: injected fault on " + segment + eio +
      ". The page cache may show bytes the disk lacks: copy the whole data directory to a "
      "healthy disk while it still reads, and open the copy";
  const Case cases[] = {
      {"two appends fail", Fault::TwoAppends,
       "3 records soft-deleted, 2 soft-delete failures, the first: Internal error: injected "
       "fault on " + segment + eio,
       4},
      {"a log flush failed before", Fault::LogFlushBefore, "0 records soft-deleted, " + refused, 7},
      {"a log flush fails at the third mark", Fault::LogFlushAtTheThirdMark,
       "2 records soft-deleted, " + refused, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e_.reset();
    std::filesystem::remove_all(data());
    fault_.forget(data());
    reopen_with_faults();
    write_n(2, "old");
    const std::string snap = e_->create_snapshot("acme", "s", std::nullopt).value();
    write_n(5, "new");
    int marks = 0;
    std::function<void()> third_mark = [&] {
      if (++marks < 3) {
        fault_.on_pause_point(std::string(StorageEngine::kMarkStamped), third_mark);
        return;
      }
      fault_.fail(FaultEnv::Op::Sync, EIO, 1, "/wal/");
      EXPECT_FALSE(e_->sync().ok());
    };
    switch (c.fault) {
      case Fault::TwoAppends:
        fault_.fail(FaultEnv::Op::Write, EIO, 2, "/wal/");
        break;
      case Fault::LogFlushBefore:
        fault_.fail(FaultEnv::Op::Sync, EIO, 1, "/wal/");
        ASSERT_FALSE(e_->sync().ok());
        break;
      case Fault::LogFlushAtTheThirdMark:
        fault_.on_pause_point(std::string(StorageEngine::kMarkStamped), third_mark);
        break;
    }
    auto r = e_->rollback_to_snapshot(snap);
    fault_.clear_faults();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Internal error: rollback incomplete: " + c.said);
    EXPECT_EQ(live_ids().size(), c.live);
    if (c.fault == Fault::TwoAppends) {
      EXPECT_EQ(e_->rollback_to_snapshot(snap).value(), 2u);
      EXPECT_EQ(live_ids().size(), 2u);
    }
  }
}

}  // namespace
