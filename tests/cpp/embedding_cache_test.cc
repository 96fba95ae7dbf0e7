#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/fault_env.h"
#include "embedding/embedding_cache.h"
#include "temp_dir.h"

namespace vexl {
namespace {

std::vector<float> vec(float x, size_t n = 2) { return std::vector<float>(n, x); }

TEST(EmbeddingCache, RecencyAndCapacityCases) {
  struct Op {
    char kind;  // 'i' insert, 'g' get
    const char* text;
    float value;
  };
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Op> ops;
    std::vector<std::pair<const char*, std::optional<float>>> expect;
    size_t len;
  };
  const Case cases[] = {
      {"capacity 0 stores nothing", 0, {{'i', "a", 1}}, {{"a", std::nullopt}}, 0},
      {"get refreshes: B is evicted", 2,
       {{'i', "A", 1}, {'i', "B", 2}, {'g', "A", 0}, {'i', "C", 3}},
       {{"A", 1.0f}, {"B", std::nullopt}, {"C", 3.0f}}, 2},
      {"re-insert replaces, refreshes, evicts nothing", 2,
       {{'i', "A", 1}, {'i', "B", 2}, {'i', "A", 9}, {'i', "C", 3}},
       {{"A", 9.0f}, {"B", std::nullopt}, {"C", 3.0f}}, 2},
      {"one byte apart is another key", 4, {{'i', "x", 1}, {'i', "x ", 2}, {'i', "X", 3}},
       {{"x", 1.0f}, {"x ", 2.0f}, {"X", 3.0f}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddingCache cache(c.capacity);
    for (const Op& op : c.ops) {
      if (op.kind == 'i') cache.insert(op.text, vec(op.value));
      else (void)cache.get(op.text);
    }
    EXPECT_EQ(cache.len(), c.len);
    for (const auto& [text, want] : c.expect) {
      auto got = cache.get(text);
      EXPECT_EQ(got.has_value(), want.has_value()) << text;
      if (got && want) {
        EXPECT_EQ(*got, vec(*want)) << text;
      }
    }
  }
  EXPECT_EQ(EmbeddingCache::key_of("abc"), EmbeddingCache::key_of(std::string("abc")));
}

TEST(EmbeddingCache, VectorsOfAnotherLengthAreNotCached) {
  EmbeddingCache cache(4);
  cache.insert("a", vec(1, 3));
  cache.insert("b", vec(2, 5));
  cache.insert("a", vec(3, 4));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(*cache.get("a"), vec(1, 3));
  auto back = EmbeddingCache::parse(cache.serialize(), 4);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->len(), 1u);
}

TEST(EmbeddingCache, FileRoundTripKeepsRecencyOrder) {
  vexl_test::TempDir dir;
  EmbeddingCache cache(3);
  cache.insert("one", vec(1, 384));
  cache.insert("two", vec(2, 384));
  cache.insert("three", vec(3, 384));
  (void)cache.get("one");  // order now two, three, one
  const std::string path = dir / "sub/embedding.cache";
  ASSERT_TRUE(cache.save(Env::posix(), path).ok());
  auto bytes = *Env::posix().read_file(path);
  EXPECT_EQ(bytes.size(), 20u + 3 * (8 + 1536));
  EXPECT_EQ(bytes.substr(0, 20), std::string("VEXLEMBC\x01\0\0\0\x03\0\0\0\x80\x01\0\0", 20));
  auto loaded = EmbeddingCache::load(Env::posix(), path, 3);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->serialize(), bytes);
  (*loaded)->insert("four", vec(4, 384));  // evicts "two", the least recent
  EXPECT_FALSE((*loaded)->get("two").has_value());
  EXPECT_EQ(*(*loaded)->get("one"), vec(1, 384));
  // Capacity 0 gives an empty cache whatever the file holds; capacity 1
  // keeps the most recent entry.
  EXPECT_EQ((*EmbeddingCache::load(Env::posix(), path, 0))->len(), 0u);
  auto one = EmbeddingCache::load(Env::posix(), path, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*(*one)->get("one"), vec(1, 384));
  // A failed save leaves the old file in place.
  FaultEnv env;
  env.fail(FaultEnv::Op::Sync, 5);
  EmbeddingCache empty(1);
  EXPECT_FALSE(empty.save(env, path).ok());
  EXPECT_EQ(*Env::posix().read_file(path), bytes);
}

TEST(EmbeddingCache, ReaderRejectsDamageAllOrNothing) {
  EmbeddingCache cache(4);
  cache.insert("a", vec(1, 3));
  cache.insert("b", vec(2, 3));
  const std::string good = cache.serialize();
  std::string magic = good, version = good, forged = good;
  magic[3] = '?';
  version[8] = 7;
  forged[15] = '\x7f';
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"short magic", "VEXL", "failed to fill whole buffer"},
      {"magic", magic, "invalid embedding cache magic"},
      {"short version", good.substr(0, 11), "failed to fill whole buffer"},
      {"version", version, "unsupported cache version: 7"},
      {"short header", good.substr(0, 19), "failed to fill whole buffer"},
      {"cut in an entry", good.substr(0, good.size() - 1), "failed to fill whole buffer"},
      {"forged count", forged, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EmbeddingCache::parse(c.bytes, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(EmbeddingCache::parse(good.substr(0, cut), 4).ok()) << cut;
  EXPECT_EQ((*EmbeddingCache::parse(good + "tail", 4))->serialize(), good);
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string b = good;
    b[rng() % b.size()] = static_cast<char>(rng());
    auto r = EmbeddingCache::parse(b, 4);
    if (r.ok()) {
      EXPECT_LE((*r)->len(), 2u);
    }
  }
}

}  // namespace
}  // namespace vexl
