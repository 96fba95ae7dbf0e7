/*
 * Exercises the causal graph in memory and in its saved form. The first half registers records
 * under one-letter ids, then checks cause and effect lists and breadth-first traces as compact
 * strings, and runs writers alongside a tracer. The second half takes sorted snapshots through
 * serialize and parse, then save and load, checking the exact byte layout and the error text for
 * damaged input. FaultEnv makes chosen steps of a save fail, to show which version of the file
 * remains. A small fixture graph with a diamond, a shortcut, an unregistered cause and two kinds
 * of cycle feeds both halves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "causal/causal_dag.h"
#include "core/env.h"
#include "core/fault_env.h"
#include "temp_dir.h"

namespace vexl {
namespace {

// Ids chosen so that their byte order is the order of `n` and the two halves
// differ (the shard hash mixes both).
EventId id(uint8_t n) {
  // Byte 0 carries the letter, which name_of reads back, and byte 15 varies with it: for 'A', 0x41
  // ^ 0x5A gives 0x1B. Distinct letters therefore give distinct ids that sort alphabetically.
  EventId::Bytes b{};
  b[0] = n;
  b[7] = 0x70;
  b[15] = static_cast<uint8_t>(n ^ 0x5A);
  return EventId(b);
}

// With logical left at 0, ts(30) sorts before ts(30, 1); the window cases depend on that.
HybridTimestamp ts(uint64_t wall, uint16_t logical = 0) { return {wall, logical}; }

// Inverts id() by taking byte 0 as a character, so it suits only ids built there, not the chain
// ids of the concurrency test.
std::string name_of(const EventId& e) {
  return std::string(1, static_cast<char>(e.bytes()[0]));
}

// Edges as "from>to@depth" for readable failures.
std::vector<std::string> show(const std::vector<DagEdge>& edges) {
  // The arrow follows the walk, not causality: a backward trace prints "D>B@1" for D's cause B,
  // and a forward trace prints "B>D@2" for B's effect D. Edge order is kept, so comparisons check
  // visiting order too.
  std::vector<std::string> out;
  for (const DagEdge& e : edges)
    out.push_back(name_of(e.from) + ">" + name_of(e.to) + "@" + std::to_string(e.depth));
  return out;
}

std::vector<std::string> names(const std::vector<EventId>& ids) {
  std::vector<std::string> out;
  for (const EventId& e : ids) out.push_back(name_of(e));
  return out;
}

using vexl_test::TempDir;

// ------------------------------------------------------------ registration

TEST(CausalDag, EmptyCausesKeepEarlierListButMoveTimestamp) {
  CausalDag dag;
  dag.register_record(id('B'), {id('A')}, ts(10));
  // An empty cause list means "no new information" about causes: the stored list stays and no
  // second effect is added to A, yet the timestamp still moves from 10 to 20.
  dag.register_record(id('B'), {}, ts(20));
  EXPECT_EQ(names(dag.causes_of(id('B'))), std::vector<std::string>{"A"});
  EXPECT_EQ(dag.timestamp_of(id('B')), ts(20));
  EXPECT_EQ(names(dag.effects_of(id('A'))), std::vector<std::string>{"B"});
  // A was never registered itself: it has effects but no node.
  EXPECT_FALSE(dag.timestamp_of(id('A')).has_value());
  EXPECT_EQ(dag.node_count(), 1u);
}

TEST(CausalDag, NonEmptyCausesReplaceTheListAndEffectsAccumulate) {
  CausalDag dag;
  dag.register_record(id('B'), {id('A')}, ts(10));
  dag.register_record(id('B'), {id('A')}, ts(10));
  // The new list replaces B's causes in the order given, C before A, while each registration
  // naming A appends another B to A's effects. Three registrations thus leave three entries,
  // duplicates included.
  dag.register_record(id('B'), {id('C'), id('A')}, ts(11));
  EXPECT_EQ(names(dag.causes_of(id('B'))), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(names(dag.effects_of(id('A'))), (std::vector<std::string>{"B", "B", "B"}));
  EXPECT_EQ(names(dag.effects_of(id('C'))), std::vector<std::string>{"B"});
}

TEST(CausalDag, UnknownIdsGiveEmptyLists) {
  CausalDag dag;
  // One registered record keeps the graph from being empty, so the lookups below miss on the id
  // itself.
  dag.register_record(id('A'), {}, ts(1));
  EXPECT_TRUE(dag.causes_of(id('Z')).empty());
  EXPECT_TRUE(dag.effects_of(id('Z')).empty());
  EXPECT_TRUE(dag.trace(id('Z'), TraceDirection::Backward, 10).empty());
  EXPECT_TRUE(dag.trace(id('Z'), TraceDirection::Forward, 10).empty());
}

// ------------------------------------------------------------------ traces

// A(10) <- B(20), C(30) <- D(40) <- E(50) <- F(60, also caused by A);
// G(70) caused by X, which is never registered (no timestamp);
// P(100) and Q(110) cause each other; S(120) causes itself.
void build_fixture(CausalDag& dag) {
  dag.register_record(id('A'), {}, ts(10));
  // Registration order matters here: A's effects become B, C, F, and the forward cases expect
  // exactly that order.
  dag.register_record(id('B'), {id('A')}, ts(20));
  dag.register_record(id('C'), {id('A')}, ts(30));
  // Closes the diamond: A is reachable from D through both B and C. B is listed first, so the
  // backward walk reaches A as B>A and drops C>A.
  dag.register_record(id('D'), {id('B'), id('C')}, ts(40));
  dag.register_record(id('E'), {id('D')}, ts(50));
  // The direct cause A is a shortcut past E, D and B. From F, A is found at depth 1, so the longer
  // route never adds B>A to the result.
  dag.register_record(id('F'), {id('E'), id('A')}, ts(60));
  dag.register_record(id('G'), {id('X')}, ts(70));
  // Q has no record yet when P names it; causes may be registered after the records that cite
  // them. The next line completes the cycle.
  dag.register_record(id('P'), {id('Q')}, ts(100));
  dag.register_record(id('Q'), {id('P')}, ts(110));
  // The root counts as visited from the start of a trace, so the edge from S to itself is not
  // reported.
  dag.register_record(id('S'), {id('S')}, ts(120));
}

struct TraceCase {
  const char* what;
  char root;
  TraceDirection dir;
  uint32_t max_depth;
  // Applied to each neighbour's timestamp; nullopt means no time limit.
  std::optional<TraceWindow> window;
  std::vector<std::string> edges;
};

// Each row gives a root, direction, depth limit and optional window, with the exact edges expected
// in order. In the 20..40 window from A, F(60) is rejected at once, B and C pass, D(40) passes
// through B, and E(50) ends the walk. With the lower bound at (30, 1), C(30, 0) fails as well as
// B, so D is never reached although its own time would fit.
TEST(CausalDag, TraceTable) {
  using D = TraceDirection;
  const std::vector<TraceCase> cases = {
      {"depth 0 yields nothing", 'D', D::Backward, 0, std::nullopt, {}},
      {"depth 1: direct causes only", 'D', D::Backward, 1, std::nullopt, {"D>B@1", "D>C@1"}},
      {"shared ancestor reached once, breadth first", 'D', D::Backward, 10, std::nullopt,
       {"D>B@1", "D>C@1", "B>A@2"}},
      {"causes in list order, then the next level", 'F', D::Backward, 10, std::nullopt,
       {"F>E@1", "F>A@1", "E>D@2", "D>B@3", "D>C@3"}},
      {"depth cut in the middle", 'F', D::Backward, 2, std::nullopt,
       {"F>E@1", "F>A@1", "E>D@2"}},
      {"forward follows effects in registration order", 'A', D::Forward, 10, std::nullopt,
       {"A>B@1", "A>C@1", "A>F@1", "B>D@2", "D>E@3"}},
      {"forward depth 2", 'A', D::Forward, 2, std::nullopt,
       {"A>B@1", "A>C@1", "A>F@1", "B>D@2"}},
      {"window stops the walk through out-of-window records", 'A', D::Forward, 10,
       TraceWindow{ts(20), ts(40)}, {"A>B@1", "A>C@1", "B>D@2"}},
      {"window bounds are inclusive", 'A', D::Forward, 10, TraceWindow{ts(30), ts(30)},
       {"A>C@1"}},
      {"window compares the logical part", 'A', D::Forward, 10,
       TraceWindow{ts(30, 1), ts(99)}, {"A>F@1"}},
      {"root is never tested against the window", 'F', D::Backward, 10,
       TraceWindow{ts(10), ts(10)}, {"F>A@1"}},
      {"a neighbour without a timestamp passes the window", 'G', D::Backward, 10,
       TraceWindow{ts(0), ts(0)}, {"G>X@1"}},
      {"unregistered id with effects is a forward root", 'X', D::Forward, 10, std::nullopt,
       {"X>G@1"}},
      {"two-record cycle backward terminates", 'P', D::Backward, 100, std::nullopt,
       {"P>Q@1"}},
      {"two-record cycle forward terminates", 'Q', D::Forward, 100, std::nullopt,
       {"Q>P@1"}},
      {"self cause yields nothing", 'S', D::Backward, 100, std::nullopt, {}},
      {"record without causes", 'A', D::Backward, 10, std::nullopt, {}},
      {"max depth at the top of the range", 'D', D::Backward, UINT32_MAX, std::nullopt,
       {"D>B@1", "D>C@1", "B>A@2"}},
  };
  // One graph serves every row, since trace only reads it.
  CausalDag dag;
  build_fixture(dag);
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(dag.trace(id(c.root), c.dir, c.max_depth, c.window)), c.edges);
  }
}

TEST(CausalDag, DuplicateRegistrationGivesOneForwardEdge) {
  CausalDag dag;
  dag.register_record(id('B'), {id('A')}, ts(1));
  dag.register_record(id('B'), {id('A')}, ts(1));
  EXPECT_EQ(names(dag.effects_of(id('A'))), (std::vector<std::string>{"B", "B"}));
  // The effects list holds B twice, but a trace visits a record once, so only the first entry
  // yields an edge.
  EXPECT_EQ(show(dag.trace(id('A'), TraceDirection::Forward, 5)),
            std::vector<std::string>{"A>B@1"});
}

// Writers and tracers together; run under ThreadSanitizer with
//   cmake -B build-tsan -DVEXL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug &&
//   build-tsan/tests/cpp/vexl_core_tests --gtest_filter='CausalDag*'
TEST(CausalDag, ConcurrentRegistrationAndTraces) {
  CausalDag dag;
  // These must be constants: the checks at the end brace-initialize size_t from their products,
  // which for non-constant ints would be a narrowing error.
  constexpr int kWriters = 4, kPerWriter = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Writer and index together make the id unique. The index needs two bytes because it runs to
  // 299, past what one byte holds.
  auto chain_id = [](int w, int i) {
    EventId::Bytes b{};
    b[0] = static_cast<uint8_t>(w);
    b[1] = static_cast<uint8_t>(i >> 8);
    b[2] = static_cast<uint8_t>(i);
    b[15] = static_cast<uint8_t>(i * 7 + w);
    return EventId(b);
  };
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop variable changes while the thread
    // runs. The other captures are references, valid because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::vector<EventId> causes;
        // Each record names its predecessor as its only cause, so every writer builds its own
        // unbranched chain; record 0 starts it with no cause.
        if (i > 0) causes.push_back(chain_id(w, i - 1));
        dag.register_record(chain_id(w, i), causes, ts(static_cast<uint64_t>(i)));
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      for (int w = 0; w < kWriters; ++w) {
        auto edges = dag.trace(chain_id(w, 0), TraceDirection::Forward, UINT32_MAX);
        // A chain has one edge per level, so edge k must have depth k + 1 however much of the
        // chain is registered so far. A gap or repeat would break the sequence.
        for (size_t k = 0; k < edges.size(); ++k) ASSERT_EQ(edges[k].depth, k + 1);
        (void)dag.snapshot(0);
      }
    }
  });
  // Writers hold indexes 0 to 3 and the tracer is last. The writers must be joined before done is
  // set, so that tracing goes on while they register; joining the tracer first would wait forever.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.back().join();
  EXPECT_EQ(dag.node_count(), size_t{kWriters * kPerWriter});
  for (int w = 0; w < kWriters; ++w) {
    // From the last of 300 records the walk back crosses 299 edges, which shows that no link was
    // lost between threads.
    EXPECT_EQ(dag.trace(chain_id(w, kPerWriter - 1), TraceDirection::Backward, UINT32_MAX)
                  .size(),
              size_t{kPerWriter - 1});
  }
}

// ------------------------------------------------------- snapshot & file

TEST(CausalDag, SnapshotIsSortedByIdAndCopiesLists) {
  CausalDag dag;
  dag.register_record(id('C'), {id('A')}, ts(3, 1));
  dag.register_record(id('B'), {id('A')}, ts(2));
  dag.register_record(id('A'), {}, ts(1));
  DagSnapshot snap = dag.snapshot(42);
  EXPECT_EQ(snap.generation, 42u);
  ASSERT_EQ(snap.nodes.size(), 3u);
  // The two lists are effects, then causes. Nodes are sorted by id, but A's effects keep
  // registration order, C before B.
  EXPECT_EQ(snap.nodes[0], (DagNodeSnapshot{id('A'), ts(1), {id('C'), id('B')}, {}}));
  EXPECT_EQ(snap.nodes[1], (DagNodeSnapshot{id('B'), ts(2), {}, {id('A')}}));
  EXPECT_EQ(snap.nodes[2], (DagNodeSnapshot{id('C'), ts(3, 1), {}, {id('A')}}));
}

TEST(DagSnap, EmptyAndSingleNodeSizes) {
  auto empty = serialize_dag(DagSnapshot{{}, 7});
  ASSERT_TRUE(empty.ok());
  // The header alone: magic 8, version 4, generation 8 and node count 4 make 24 bytes.
  EXPECT_EQ(empty->size(), 24u);
  auto one = serialize_dag(DagSnapshot{{DagNodeSnapshot{id('A'), ts(1), {}, {}}}, 7});
  ASSERT_TRUE(one.ok());
  // A node with empty lists adds 34 bytes: id 16, wall time 8, logical part 2, and two list counts
  // of 4. Each listed id would add 16 more.
  EXPECT_EQ(one->size(), 24u + 34u);
}

// The bytes written out by hand from the layout, one field per line.
TEST(DagSnap, BytesOfOneNodeWrittenByHand) {
  EventId::Bytes a{}, b{}, c{};
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(0xF0 + i);
    c[i] = 0xAB;
  }
  // The values make byte order visible: integers are stored low byte first, so 0x0102030405
  // becomes 05 04 03 02 01 and three zeros, while ids are copied unchanged. Effects and causes
  // differ in length and content, so swapping the lists would show.
  DagSnapshot snap{{DagNodeSnapshot{EventId(a), {0x0102030405, 0xBEEF}, {EventId(b)},
                                    {EventId(c), EventId(b)}}},
                   0x1122334455667788ull};
  const std::vector<uint8_t> want = {
      'V', 'E', 'X', 'L', 'C', 'D', 'A', 'G',                    // magic
      1, 0, 0, 0,                                                // version
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,            // generation
      1, 0, 0, 0,                                                // N
      0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,      // id
      0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0,                     // wall_ms
      0xEF, 0xBE,                                                // logical
      1, 0, 0, 0,                                                // E
      0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,            // effect 0
      0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
      2, 0, 0, 0,                                                // C
      0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,            // cause 0
      0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
      0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,            // cause 1
      0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
  };
  auto got = serialize_dag(snap);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string(want.begin(), want.end()));
  auto back = parse_dag(*got);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // The parser returns just the nodes; the generation is written but not handed back.
  EXPECT_EQ(*back, snap.nodes);
}

DagSnapshot fixture_snapshot() {
  CausalDag dag;
  build_fixture(dag);
  return dag.snapshot(99);
}

TEST(DagSnap, RoundTripAndTrailingBytesIgnored) {
  DagSnapshot snap = fixture_snapshot();
  auto bytes = serialize_dag(snap);
  ASSERT_TRUE(bytes.ok());
  // The node count says where the data ends, so whatever follows the last node must not change the
  // result.
  for (const std::string& extra : {std::string(), std::string("x"), std::string(100, '\xFF')}) {
    auto back = parse_dag(*bytes + extra);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, snap.nodes);
  }
}

TEST(DagSnap, HeaderErrorsTable) {
  std::string good = *serialize_dag(DagSnapshot{{}, 5});
  // Overwrites bytes in place and keeps the length, so an error comes from the changed field and
  // not from a shifted layout.
  auto with = [&](size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    std::string bytes;
    std::string error;  // empty: loads
  };
  // Rows with embedded zero bytes pass an explicit length, since a plain literal would stop at the
  // first one. "\xFF" is split from "ABCDEF" because those letters are hex digits and would be
  // read into the escape.
  const std::vector<Case> cases = {
      {"", "failed to fill whole buffer"},
      {"VEXLCDA", "failed to fill whole buffer"},
      {"vexlcdag", "invalid DAG magic: expected VEXLCDAG, got [118, 101, 120, 108, 99, 100, 97, 103]"},
      {std::string("\0\xFF" "ABCDEF", 8),
       "invalid DAG magic: expected VEXLCDAG, got [0, 255, 65, 66, 67, 68, 69, 70]"},
      {with(0, "VEXLCDAH"), "invalid DAG magic: expected VEXLCDAG, got [86, 69, 88, 76, 67, 68, 65, 72]"},
      {"VEXLCDAG", "failed to fill whole buffer"},
      {"VEXLCDAG\x01", "failed to fill whole buffer"},
      {with(8, std::string("\0\0\0\0", 4)), "unsupported DAG version: 0"},
      {with(8, std::string("\x02\0\0\0", 4)), "unsupported DAG version: 2"},
      {with(8, "\xFF\xFF\xFF\xFF"), "unsupported DAG version: 4294967295"},
      // A wrong version is reported even when the rest of the header is cut.
      {std::string("VEXLCDAG\x02\0\0\0", 12), "unsupported DAG version: 2"},
      {good.substr(0, 23), "failed to fill whole buffer"},
      {good, ""},
      {with(12, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), ""},  // generation is not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto r = parse_dag(c.bytes);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      // Format errors carry code 0, which tells them apart from operating system failures such as
      // the missing file tested further down.
      EXPECT_EQ(r.error().os_code, 0);
    }
  }
}

// Counts far beyond the file's size must fail as truncated without the
// reader sizing anything by them (a reserve of 2^32 nodes or ids would abort).
TEST(DagSnap, ForgedCountsAreTruncatedNotAllocated) {
  std::string one = *serialize_dag(DagSnapshot{{DagNodeSnapshot{id('A'), ts(1), {}, {}}}, 0});
  // A plain literal converted to string_view ends at its first zero byte, so "\x02\0\0\0" replaces
  // only the low byte of the count. The result is still 2, because the upper three bytes were
  // already zero.
  auto with = [&](size_t at, std::string_view bytes) {
    std::string s = one;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Offsets follow the layout: the node count sits at 20, the node starts at 24, its effect count
  // comes 26 bytes later, after id and timestamp, and its cause count 4 bytes after that.
  const std::vector<std::string> cases = {
      with(20, "\xFF\xFF\xFF\xFF"),                             // N
      with(20, "\x02\0\0\0"),                                   // N one too many
      with(24 + 26, "\xFF\xFF\xFF\xFF"),                        // E
      with(24 + 26, "\x01\0\0\0"),                              // E one too many
      with(24 + 30, "\xFF\xFF\xFF\xFF"),                        // C
      with(24 + 30, "\xFF\xFF\xFF\x0F"),                        // C * 16 wraps 32 bits
  };
  for (const std::string& bytes : cases) {
    auto r = parse_dag(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
  }
}

TEST(DagSnap, EveryTruncationIsAnErrorAndEveryFlipIsSafe) {
  const std::string bytes = *serialize_dag(fixture_snapshot());
  // Guards against a fixture too small to be useful: ten nodes with empty lists would already take
  // 24 + 10 * 34 = 364 bytes.
  ASSERT_GT(bytes.size(), 300u);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = parse_dag(std::string_view(bytes).substr(0, cut));
    ASSERT_FALSE(r.ok()) << "cut at " << cut;
    ASSERT_EQ(r.error().to_string(), "failed to fill whole buffer") << "cut at " << cut;
  }
  // A flipped byte either loads (an id, a timestamp or a length that still
  // fits) or gives one of the reader's errors; it never crashes.
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Flips a low, a middle and the top bit, then the whole byte, so a count can change slightly
    // or become enormous.
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      std::string bad = bytes;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      auto r = parse_dag(bad);
      if (r.ok()) continue;
      const std::string msg = r.error().to_string();
      EXPECT_TRUE(msg == "failed to fill whole buffer" ||
                  msg.rfind("invalid DAG magic: expected VEXLCDAG, got [", 0) == 0 ||
                  msg.rfind("unsupported DAG version: ", 0) == 0)
          << msg;
      // Errors follow field order: a failure from a changed byte 0 to 7 must name the magic, and
      // one from bytes 8 to 11 the version.
      if (at < 8) {
        EXPECT_EQ(msg.rfind("invalid DAG magic", 0), 0u);
      } else if (at < 12) {
        EXPECT_EQ(msg.rfind("unsupported DAG version", 0), 0u);
      }
    }
  }
}

TEST(DagSnap, TempPathTable) {
  // Only a dot inside the last path component starts an extension, so the one in "/da.ta" is
  // ignored. A leading dot belongs to the name, hence ".snap.tmp", and a bare trailing dot counts
  // as an empty extension to be replaced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/dag.snap", "/data/dag.tmp"},
      {"dag.snap", "dag.tmp"},
      {"/data/a.b.snap", "/data/a.b.tmp"},
      {"/data/noext", "/data/noext.tmp"},
      {"/da.ta/noext", "/da.ta/noext.tmp"},
      {"/data/.snap", "/data/.snap.tmp"},
      {"/data/dag.", "/data/dag.tmp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dag_temp_path(in), want) << in;
}

TEST(DagSnap, SaveCreatesParentsAndLoadsBack) {
  TempDir dir;
  const std::string path = dir.file("a/b/dag.snap");
  DagSnapshot snap = fixture_snapshot();
  ASSERT_TRUE(save_dag(path, snap).ok());
  auto back = load_dag(path);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, snap.nodes);
  // The temporary file is renamed onto the target, so none remains after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir.file("a/b/dag.tmp")));
  // A second save replaces the file whole.
  ASSERT_TRUE(save_dag(path, DagSnapshot{{}, 1}).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 24u);
}

TEST(DagSnap, PathWithoutParentIsRefused) {
  for (const std::string path : {"", "/", "//"}) {
    auto r = save_dag(path, DagSnapshot{});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().to_string(), "path has no parent");
  }
}

TEST(DagSnap, MissingFileIsAnOsError) {
  TempDir dir;
  auto r = load_dag(dir.file("dag.snap"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code, ENOENT);
}

// Each failing step returns its OS error; before the rename the previous
// file stays whole, after it (the directory flush) the new file is in place.
TEST(DagSnap, SaveFaultsKeepThePreviousFile) {
  using Op = FaultEnv::Op;
  struct Case {
    const char* what;
    Op op;
    int err;
    // True when the fault strikes after the rename, so the save reports an error although the new
    // file is already visible.
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"open of the temporary file", Op::Open, EACCES, false},
      {"write", Op::Write, ENOSPC, false},
      {"flush", Op::Sync, EIO, false},
      {"rename", Op::Rename, EXDEV, false},
      {"directory flush", Op::SyncDir, EIO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("dag.snap");
    FaultEnv env;
    DagSnapshot old_snap = fixture_snapshot();
    // Puts a complete file in place before any fault is armed. The second snapshot is empty, so
    // the node count read back tells which version survived: ten for the old one, zero for the
    // new.
    ASSERT_TRUE(save_dag(env, path, old_snap).ok());
    env.fail(c.op, c.err);
    auto r = save_dag(env, path, DagSnapshot{{}, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code, c.err);
    // Disarms the fault so that the read back tests the file and not the injected error.
    env.clear_faults();
    auto back = load_dag(env, path);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->size(), c.renamed ? 0u : old_snap.nodes.size());
    if (!c.renamed) {
      EXPECT_EQ(*back, old_snap.nodes);
    }
  }
}

TEST(DagSnap, TornWriteLeavesNoTempAndTheNextSaveSucceeds) {
  TempDir dir;
  const std::string path = dir.file("dag.snap");
  FaultEnv env;
  DagSnapshot snap = fixture_snapshot();
  env.tear_next_write(10);
  ASSERT_FALSE(save_dag(env, path, snap).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("dag.tmp")));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Succeeds without clearing faults, since the tear applied only to the one write.
  ASSERT_TRUE(save_dag(env, path, DagSnapshot{{}, 3}).ok());
  EXPECT_EQ(std::filesystem::file_size(path), 24u);
}

// The temporary file is flushed before the rename, so a power loss right
// after the save keeps the whole new file.
TEST(DagSnap, SavedFileSurvivesACrash) {
  TempDir dir;
  const std::string path = dir.file("dag.snap");
  FaultEnv env;
  DagSnapshot snap = fixture_snapshot();
  ASSERT_TRUE(save_dag(env, path, snap).ok());
  env.crash();
  auto back = load_dag(env, path);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, snap.nodes);
}

// Reopen: effects are rebuilt from the saved causes in file (id) order, not
// in their first registration order.
TEST(DagSnap, RestoreRebuildsEffectsInIdOrder) {
  CausalDag dag;
  dag.register_record(id('A'), {}, ts(1));
  dag.register_record(id('D'), {id('A')}, ts(2));
  dag.register_record(id('B'), {id('A')}, ts(3));
  dag.register_record(id('C'), {id('A')}, ts(4));
  // The snapshot saves this order in A's own effect list. Getting B, C, D after the restore
  // therefore shows that the list was rebuilt from the causes and not copied from the file.
  EXPECT_EQ(names(dag.effects_of(id('A'))), (std::vector<std::string>{"D", "B", "C"}));

  TempDir dir;
  ASSERT_TRUE(save_dag(dir.file("dag.snap"), dag.snapshot(1)).ok());
  auto nodes = load_dag(dir.file("dag.snap"));
  ASSERT_TRUE(nodes.ok());
  CausalDag reopened;
  reopened.restore(*nodes);
  EXPECT_EQ(names(reopened.effects_of(id('A'))), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(reopened.timestamp_of(id('C')), ts(4));
  EXPECT_EQ(names(reopened.causes_of(id('D'))), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace vexl
