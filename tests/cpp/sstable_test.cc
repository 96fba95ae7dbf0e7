/*
 * Tests the table files, in row and columnar form, and the atomic write that puts them on disk.
 * Most damage tests build a good file in memory and patch bytes at fixed offsets, restoring the
 * CRC where a later check is the target, so a change to the frame means changing these offsets
 * too. Write failures are injected through a FaultEnv, and what is left behind is then read
 * through the plain file system. Further tests compare two LZ4 decoders on damaged blocks and feed
 * random damage to the readers.
 */
#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/causal_record.h"
#include "core/fault_env.h"
#include "core/json_reader.h"
#include "core/tenant_id.h"
#include "sstable/atomic_write.h"
#include "sstable/sst_reader.h"
#include "sstable/sst_writer.h"
#include "temp_dir.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;

// The least significant byte comes first. n must not exceed 8, since shifting a 64-bit value by 64
// or more is undefined.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
uint64_t get(const std::string& s, size_t at, int n) {
  uint64_t v = 0;
  // The cast through uint8_t keeps a byte such as 0xFF from being sign-extended, which would set
  // the higher bits of the result.
  for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
  return v;
}
// Replaces n bytes by n bytes, so the length of the file and the later offsets stay as they were.
void put(std::string& s, size_t at, uint64_t v, int n) { s.replace(at, n, le(v, n)); }

// Neighbouring records differ in tenant, tag, write time and the presence of pack_id, and the text
// holds characters of several bytes. importance is a multiple of 0.25, exact in binary, so it can
// be compared for equality after a trip through text.
CausalRecord record(int i) {
  auto payload = json::parse(R"({"text":"note )" + std::to_string(i) +
                             R"( café 東京","n":)" + std::to_string(i) + "}");
  CausalRecord r = CausalRecord::make(TenantId::make(i % 2 ? "acme" : "globex"),
                                      MemoryScope::Workspace, MemoryType::LongTerm,
                                      std::move(payload).value());
  r.write_ts = {1'700'000'000'000 + static_cast<uint64_t>(i), static_cast<uint16_t>(i % 3)};
  r.tags = {"t" + std::to_string(i)};
  if (i % 3 == 0) r.pack_id = "pack/" + std::to_string(i);
  r.importance = 0.25 * (i % 4);
  return r;
}

std::vector<CausalRecord> records(int n) {
  std::vector<CausalRecord> rs;
  for (int i = 0; i < n; ++i) rs.push_back(record(i));
  return rs;
}

std::string row_file(const std::vector<CausalRecord>& rs) {
  SstSummary s;
  return SstWriter::encode(rs, s);
}

// A version-1 file around an arbitrary JSON text, with a correct CRC.
std::string row_file_of_text(const std::string& text, uint32_t count) {
  // The version is at 8, the count at 12, two write times at 16 and 24, the text length at 32, the
  // block length at 40 and the block at 48. A 4-byte CRC and 8 bytes of magic follow, so the frame
  // takes 60 bytes besides the block. The times can be 0 because the reader does not use them.
  std::string block = sst_detail::lz4_compress_block(text);
  std::string f = std::string(kSstMagic) + le(1, 4) + le(count, 4) + le(0, 8) + le(0, 8) +
                  le(text.size(), 8) + le(block.size(), 8) + block;
  return f + le(sst_detail::crc32_of(block), 4) + std::string(kSstMagic);
}

std::string pax_file(const std::vector<CausalRecord>& rs) {
  SstSummary s;
  auto f = SstWriter::encode_pax(rs, s);
  EXPECT_TRUE(f.ok()) << f.error().message();
  return f.ok() ? *f : std::string();
}

std::string open_error(std::string_view bytes) {
  auto r = SstReader::from_bytes(bytes);
  return r.ok() ? "OK" : r.error().message();
}

using vexl_test::TempDir;

std::string slurp(const std::string& path) {
  // A failed read gives a marker text, so the comparison that follows fails with a readable value.
  auto r = Env::posix().read_file(path);
  return r.ok() ? *r : "<missing>";
}

// ------------------------------------------------------------------ writer

TEST(SstWriter, EmptyTableIs63Bytes) {
  std::string f = row_file({});
  ASSERT_EQ(f.size(), 63u);
  EXPECT_EQ(f.substr(0, 8), "VEXLSST1");
  EXPECT_EQ(get(f, 8, 4), 1u);
  EXPECT_EQ(get(f, 12, 4), 0u);
  // With no records the minimum is the largest 64-bit value and the maximum is 0, the neutral
  // values for a minimum and a maximum.
  EXPECT_EQ(get(f, 16, 8), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(get(f, 24, 8), 0u);
  EXPECT_EQ(get(f, 32, 8), 2u);
  EXPECT_EQ(get(f, 40, 8), 3u);
  // In the token 0x20 the high four bits give two literals, which are the brackets of an empty
  // JSON array. The size adds up as 48 + 3 + 12 = 63.
  EXPECT_EQ(f.substr(48, 3), std::string("\x20[]", 3));  // literals-only LZ4 block
  EXPECT_EQ(get(f, 51, 4), sst_detail::crc32_of(f.substr(48, 3)));
  EXPECT_EQ(f.substr(55), "VEXLSST1");
  auto r = SstReader::from_bytes(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE((*r)->records.empty());
  EXPECT_EQ((*r)->summary, SstSummary::from_records({}));
}

TEST(SstWriter, WriteThenOpenReturnsSameRecordsAndSummary) {
  TempDir dir;
  auto rs = records(25);
  auto written = SstWriter::write(dir / "sstables/L0-000000000001.sst", rs);
  ASSERT_TRUE(written.ok()) << written.error().message();
  auto opened = SstReader::open(dir / "sstables/L0-000000000001.sst");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ((*opened)->records, rs);
  EXPECT_EQ((*opened)->summary, *written);
  EXPECT_EQ(written->record_count, 25u);
  std::string f = slurp(dir / "sstables/L0-000000000001.sst");
  EXPECT_EQ(get(f, 16, 8), written->min_ts.packed());
  EXPECT_EQ(get(f, 24, 8), written->max_ts.packed());
  EXPECT_EQ(f.size(), get(f, 40, 8) + 60);
  EXPECT_FALSE(fs::exists(dir / "sstables/L0-000000000001.sst.tmp"));
}

TEST(SstWriter, FailedWriteIsIoAndLeavesTheOldTable) {
  TempDir dir;
  const std::string path = dir / "t.sst";
  ASSERT_TRUE(SstWriter::write(path, records(2)).ok());
  const std::string before = slurp(path);
  FaultEnv env;
  // The rename is the step that replaces the table. When it fails, the new bytes have only reached
  // the temporary, and path must still hold the two-record table.
  env.fail(FaultEnv::Op::Rename, ENOSPC);
  auto r = SstWriter::write(path, records(5), env);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().get_if<SstError::Io>(), nullptr);
  EXPECT_EQ(slurp(path), before);
}

// ------------------------------------------------------------------ reader

TEST(SstReader, RefusesDamagedFilesWithTheirErrors) {
  const std::string good = row_file(records(3));
  const uint64_t p = get(good, 40, 8);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  // 60 bytes is the smallest possible frame, 48 of header and 12 of trailer; below that the error
  // gives the actual size.
  cases.push_back({"59 bytes", good.substr(0, 59), "unexpected EOF reading SSTable at byte 59"});
  {
    std::string b = good;
    b[0] = 'X';
    b[8] = 9;  // the first magic is tested before the version
    cases.push_back({"leading magic", b,
                     "invalid magic: expected VEXLSST1, got [88, 69, 88, 76, 83, 83, 84, 49]"});
  }
  {
    std::string b = good;
    put(b, 8, 3, 4);
    cases.push_back({"version 3", b, "version mismatch: expected 1, got 3"});
  }
  // Cutting 13 bytes takes the 12-byte trailer and the last payload byte. 47 + p bytes remain, and
  // the error names 48 + p, where the payload should have ended.
  cases.push_back({"cut inside the payload", good.substr(0, good.size() - 13),
                   "unexpected EOF reading SSTable at byte " + std::to_string(48 + p)});
  {
    std::string b = good;
    // 48 + P would wrap around to 47 and look like a small offset. The expected position is the
    // 64-bit maximum, so the sum has to saturate.
    put(b, 40, UINT64_MAX, 8);
    cases.push_back({"P at the 64-bit limit", b,
                     "unexpected EOF reading SSTable at byte 18446744073709551615"});
  }
  {
    std::string b = good;
    // 48 + P still fits here and appears in the error as 2^64 - 12, but a size check that adds 60
    // + P would see 0 and accept the length.
    put(b, 40, UINT64_MAX - 59, 8);  // 60 + P wraps to 0
    cases.push_back({"60 + P wrapping", b,
                     "unexpected EOF reading SSTable at byte 18446744073709551604"});
  }
  {
    std::string b = good;
    b[b.size() - 1] = 0;
    put(b, 8, 1, 4);
    cases.push_back({"trailing magic", b,
                     "invalid magic: expected VEXLSST1, got [86, 69, 88, 76, 83, 83, 84, 0]"});
  }
  {
    std::string b = good;
    // The message gives the stored CRC as expected and the CRC of the changed payload as got, so
    // the wanted text is built from both.
    b[48 + p / 2] ^= 0x01;
    char want[80];
    std::snprintf(want, sizeof want, "crc32 mismatch: expected %08x, got %08x",
                  static_cast<uint32_t>(get(good, 48 + p, 4)),
                  sst_detail::crc32_of(b.substr(48, p)));
    cases.push_back({"flipped payload byte", b, want});
  }
  {
    std::string b = good;
    // A stored value with leading zeros shows that the message prints all eight hex digits.
    put(b, 48 + p, 0x0000ab12, 4);
    cases.push_back({"zero-padded crc", b,
                     "crc32 mismatch: expected 0000ab12, got " + [&] {
                       char h[9];
                       std::snprintf(h, sizeof h, "%08x", sst_detail::crc32_of(b.substr(48, p)));
                       return std::string(h);
                     }()});
  }
  {
    std::string b = good;
    put(b, 12, 2, 4);
    cases.push_back({"count 2 over 3 records", b,
                     "json encode/decode failed: record count mismatch: header=2 payload=3"});
  }
  {
    // The count is outside the CRC: a zeroed count must not hide records.
    std::string b = good;
    put(b, 12, 0, 4);
    cases.push_back({"count 0 over 3 records", b,
                     "json encode/decode failed: record count mismatch: header=0 payload=3"});
  }
  {
    std::string b = good;
    // The block now produces one byte more than the header declares. Decoding has to fail rather
    // than write past the declared length or drop the last byte.
    put(b, 32, get(good, 32, 8) - 1, 8);
    cases.push_back({"declared text one byte short", b, ""});
  }
  cases.push_back({"block that is not LZ4", [] {
                     // The first byte announces a long literal run, and each 0xff after it says
                     // that one more length byte follows, so the block ends inside the length. The
                     // CRC is right for these bytes, so the decoder does get to see them.
                     std::string junk = "\xff\xff\xff\xff\xff\xff";
                     std::string f = std::string(kSstMagic) + le(1, 4) + le(1, 4) + le(0, 8) +
                                     le(0, 8) + le(100, 8) + le(junk.size(), 8) + junk;
                     return f + le(sst_detail::crc32_of(junk), 4) + std::string(kSstMagic);
                   }(),
                   ""});
  cases.push_back({"not JSON", row_file_of_text("[{\"event_id\":1},\n x]", 1), ""});
  for (const Case& c : cases) {
    std::string got = open_error(c.bytes);
    // An empty error only asks for a refusal here; the messages of these cases are checked by
    // prefix after the loop.
    if (c.error.empty()) {
      EXPECT_NE(got, "OK") << c.name;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
  // The checks from here on find their cases by position from the end: text one byte short, not
  // LZ4, not JSON. A new case has to go in before those three.
  EXPECT_EQ(open_error(cases[cases.size() - 3].bytes).rfind("lz4 decompression failed: ", 0), 0u);
  EXPECT_EQ(open_error(cases[cases.size() - 2].bytes).rfind("lz4 decompression failed: ", 0), 0u);
  std::string json_err = open_error(cases.back().bytes);
  EXPECT_EQ(json_err.rfind("json encode/decode failed: ", 0), 0u) << json_err;
  EXPECT_NE(json_err.find("line"), std::string::npos) << json_err;
}

TEST(SstReader, AcceptsWhatTheFormatAllows) {
  auto rs = records(3);
  const std::string good = row_file(rs);
  const uint64_t p = get(good, 40, 8);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"as written", good});
  {
    std::string b = good;
    // The payload is found from the front through its length, but the CRC and the closing magic
    // from the end of the file, so bytes between them are not looked at.
    b.insert(48 + p, "extra bytes before the crc");
    cases.push_back({"bytes between payload and crc", b});
  }
  {
    // Bounded by what the block can produce, never allocated as declared.
    std::string b = good;
    put(b, 32, UINT64_MAX, 8);
    cases.push_back({"declared text length at the 64-bit limit", b});
  }
  {
    std::string b = good;
    // The header's minimum is now above its maximum and neither matches the records, yet the table
    // must open with the right records.
    put(b, 16, 12345, 8);
    put(b, 24, 0, 8);
    cases.push_back({"write-time fields unused", b});
  }
  for (const Case& c : cases) {
    auto r = SstReader::from_bytes(c.bytes);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ((*r)->records, rs) << c.name;
  }
  // Array form, whitespace and a record without optional keys.
  std::string text = " [ " + record_to_json(rs[0]) + " ,\n" + record_to_json(rs[1]) + "]\n ";
  auto r = SstReader::from_bytes(row_file_of_text(text, 2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->records, std::vector<CausalRecord>(rs.begin(), rs.begin() + 2));
}

TEST(SstReader, ColumnarTableRoundTripAndFrame) {
  TempDir dir;
  auto rs = records(9);
  auto written = SstWriter::write_pax(dir / "L0-000000000002.sst", rs);
  ASSERT_TRUE(written.ok()) << written.error().message();
  std::string f = slurp(dir / "L0-000000000002.sst");
  // The columnar header has one length field, not two, so the length is at 32, the stream starts
  // at 40 and the frame takes 52 bytes.
  const uint64_t p = get(f, 32, 8);
  EXPECT_EQ(f.substr(0, 8), "VEXLSST1");
  EXPECT_EQ(get(f, 8, 4), 2u);
  EXPECT_EQ(get(f, 12, 4), 9u);
  EXPECT_EQ(get(f, 16, 8), written->min_ts.packed());
  EXPECT_EQ(get(f, 24, 8), written->max_ts.packed());
  ASSERT_EQ(f.size(), p + 52);
  EXPECT_EQ(get(f, 40 + p, 4), sst_detail::crc32_of(f.substr(40, p)));
  // Four 0xff bytes and four zeros close the stream. The explicit length of 8 is needed because a
  // plain C string would stop at the first zero.
  EXPECT_EQ(f.substr(40 + p - 8, 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  auto opened = SstReader::open(dir / "L0-000000000002.sst");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ((*opened)->records, rs);
  EXPECT_EQ((*opened)->summary, *written);
}

TEST(SstReader, RefusesDamagedColumnarFiles) {
  const std::string good = pax_file(records(3));
  const uint64_t p = get(good, 32, 8);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"cut inside the stream", good.substr(0, good.size() - 20),
                   "unexpected EOF reading SSTable at byte " + std::to_string(40 + p)});
  {
    std::string b = good;
    put(b, 12, 0, 4);
    cases.push_back({"count 0 over 3 rows", b,
                     "json encode/decode failed: record count mismatch: header=0 payload=3"});
  }
  {
    std::string b = good;
    b[b.size() - 8] = 'W';
    cases.push_back({"trailing magic", b,
                     "invalid magic: expected VEXLSST1, got [87, 69, 88, 76, 83, 83, 84, 49]"});
  }
  {
    std::string b = good;
    b[40 + p / 2] ^= 0x40;
    cases.push_back({"flipped stream byte", b, ""});
  }
  for (const Case& c : cases) {
    std::string got = open_error(c.bytes);
    if (c.error.empty()) {
      // The changed byte lies in the range that the CRC covers, so the CRC has to report it, not
      // the decoder of the columns.
      EXPECT_EQ(got.rfind("crc32 mismatch: expected ", 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

// No writer makes a table that holds one id twice (a flush writes one
// version per id, compaction merges to one): such a table, row or
// columnar, is refused, naming the id and the two positions.
TEST(SstReader, RefusesATableHoldingOneIdTwice) {
  auto rs = records(6);
  rs[4].event_id = rs[1].event_id;
  const std::string want = "duplicate event id " + rs[1].event_id.to_string() +
                           ": records 1 and 4 of the table both hold it";
  EXPECT_EQ(open_error(row_file(rs)), want);
  EXPECT_EQ(open_error(pax_file(rs)), want);
  // With a different id the same table opens again, so the refusal came from the duplicate alone.
  rs[4].event_id = records(6)[4].event_id;
  EXPECT_EQ(open_error(row_file(rs)), "OK");
}

TEST(SstReader, OpenOfAMissingFileIsIo) {
  TempDir dir;
  auto r = SstReader::open(dir / "none.sst");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("io error: ", 0), 0u) << r.error().message();
}

// ------------------------------------------------------------------- lz4

TEST(Lz4Block, SplicedPiecesDecodeToTheWholeText) {
  // The fixed seed gives the same text on each run. It mixes repeats that compress well, random
  // bytes that do not, and runs of z of up to 299 bytes, which need longer length codes.
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += (rng() % 4 == 0) ? std::string(1, static_cast<char>(rng())) : "abcab";
    if (i % 500 == 0) text += std::string(rng() % 300, 'z');
  }
  // piece sets how much text is compressed at a time, from single bytes up to the whole text.
  // Wherever the joints fall, the result must be one block that the library decodes in a single
  // call.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{4096}, text.size()}) {
    std::string block = sst_detail::lz4_compress_block(text, piece);
    std::string out(text.size(), '\0');
    int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()),
                                static_cast<int>(out.size()));
    ASSERT_EQ(n, static_cast<int>(text.size())) << piece;
    EXPECT_EQ(out, text) << piece;
    auto ours = sst_detail::lz4_decode_block(block, out.data(), out.size(), /*portable=*/true);
    ASSERT_TRUE(ours.ok()) << piece << ": " << ours.error();
    EXPECT_EQ(*ours, text.size());
    EXPECT_EQ(out, text) << piece;
  }
}

// On damaged blocks the two decoders give the same bytes whenever the
// library accepts.
TEST(Lz4Block, PortableDecoderMatchesTheLibrary) {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "memory " + std::to_string(rng() % 50) + " ";
  std::string block = sst_detail::lz4_compress_block(text);
  int agreed = 0;
  for (int round = 0; round < 2000; ++round) {
    // A round overwrites up to three bytes, and every third round first cuts the block to a random
    // length. Odd rounds offer the full output size and even rounds a random one, so running out
    // of room is tested as well.
    std::string b = block;
    if (round % 3 == 0) b.resize(rng() % (b.size() + 1));
    for (int k = 0; k < 1 + round % 3; ++k)
      if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
    size_t cap = round % 2 ? text.size() : rng() % (text.size() + 1);
    std::string a(cap, '\0'), c(cap, '\0');
    auto lib = sst_detail::lz4_decode_block(b, a.data(), cap, false);
    auto own = sst_detail::lz4_decode_block(b, c.data(), cap, true);
    // The library also enforces the encoder's end-of-block rules (last
    // bytes literal) relative to the capacity; ours is only as strict as
    // safety needs, so it may accept more, never less.
    if (lib.ok()) {
      ASSERT_TRUE(own.ok()) << round << ": " << own.error();
      ASSERT_EQ(*lib, *own) << round;
      ASSERT_EQ(a.substr(0, *lib), c.substr(0, *own)) << round;
    }
    agreed += lib.ok() == own.ok();
  }
  // In the rounds where they differ, the portable decoder has accepted what the library refused;
  // this keeps them below 100 of the 2000.
  EXPECT_GT(agreed, 1900);
  EXPECT_EQ(sst_detail::lz4_max_output(UINT64_MAX), UINT64_MAX);
  // One byte of a block can add at most 255 bytes of output, so the bound is 255 times the size,
  // 765 for 3. For the largest size the product has to saturate, not wrap.
  EXPECT_EQ(sst_detail::lz4_max_output(3), 765u);
}

// --------------------------------------------------------------- fuzzing

int fuzz_rounds() {
  // A value that is not a number counts as 0, which leaves out the random flips but keeps the
  // truncations.
  const char* v = std::getenv("VEXL_SST_FUZZ_ROUNDS");
  return v ? std::atoi(v) : 300;
}

// Truncation at every byte and random byte flips of each kind of file: an
// error or a table, never a crash (run under ASan/UBSan too).
TEST(SstFuzz, TruncatedAndFlippedFilesNeverCrash) {
  std::vector<std::string> files = {row_file({}), row_file(records(4)), pax_file(records(3))};
  files.push_back(BloomFilter::with_capacity(7).to_bytes());
  std::mt19937 rng(1234);
  for (size_t fi = 0; fi < files.size(); ++fi) {
    const std::string& f = files[fi];
    // The filter is recognised by its position, so it has to stay the last entry in files.
    const bool bloom = fi == files.size() - 1;
    auto probe = [&](std::string_view b) {
      if (bloom) {
        auto r = BloomFilter::from_bytes(b);
        // Querying an accepted filter reaches code that would read out of bounds if damaged sizes
        // had been let in.
        if (r.ok()) (void)r->may_contain("k");
      } else {
        auto r = SstReader::from_bytes(b);
        if (!r.ok()) (void)r.error().message();
      }
    };
    for (size_t n = 0; n <= f.size(); ++n) probe(f.substr(0, n));
    for (int round = 0; round < fuzz_rounds(); ++round) {
      std::string b = f;
      int flips = 1 + static_cast<int>(rng() % 4);
      // The xor value lies between 1 and 255, so a flip does change its byte.
      for (int k = 0; k < flips; ++k) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
      probe(b);
      // Fix the CRC so that damage reaches the decoders behind it.
      if (!bloom && b.size() >= 60) {
        // In both formats the payload length fills the last 8 bytes of the header, so h - 8 finds
        // it for a row file (40) and a columnar one (32).
        const size_t h = get(b, 8, 4) == 2 ? 40 : 48;
        uint64_t p = get(b, h - 8, 8);
        // Subtracting on this side avoids the overflow that h + p could have with a damaged
        // length. With at least 60 bytes present, the subtraction cannot go below zero.
        if (p <= b.size() - h - 12)
          put(b, b.size() - 12, sst_detail::crc32_of(b.substr(h, p)), 4);
        probe(b);
      }
    }
  }
}

// -------------------------------------------------------------- atomic_write

TEST(AtomicWrite, TempPathNaming) {
  struct Case {
    std::string path, tmp;
  };
  // A slash at the end is dropped, a byte that is not valid UTF-8 becomes U+FFFD, and a path
  // without a file name has no temporary. The literals are split before b because it would
  // otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {"manifest.json", "manifest.json.tmp"},
      {"d/sstables/manifest.json", "d/sstables/manifest.json.tmp"},
      {"/abs/x", "/abs/x.tmp"},
      {"d/name/", "d/name.tmp"},
      {"d/a\xff" "b", "d/a\xef\xbf\xbd" "b.tmp"},
      {"", ""},
      {"/", ""},
      {"d/..", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(atomic_write_temp_path(c.path), c.tmp) << c.path;
}

TEST(AtomicWrite, CreatesTheDirectoryChainAndReplacesWhole) {
  TempDir dir;
  const std::string path = dir / "a/b/c/file.json";
  ASSERT_TRUE(atomic_write(path, "first version, longer").ok());
  EXPECT_EQ(slurp(path), "first version, longer");
  // The second text is shorter than the first, so overwriting the file in place would leave the
  // tail of the old text visible.
  ASSERT_TRUE(atomic_write(path, "second").ok());
  EXPECT_EQ(slurp(path), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(AtomicWrite, FailuresAreIoAndKeepTheTarget) {
  struct Case {
    const char* name;
    FaultEnv::Op op;
    int err;
    bool target_new;  // the rename happened before the failure
  };
  // No failure leaves the temporary behind (a full disk used to leave an
  // empty one per attempt).
  const Case cases[] = {
      {"open", FaultEnv::Op::Open, EIO, false},
      {"write", FaultEnv::Op::Write, EIO, false},
      {"full disk", FaultEnv::Op::Write, ENOSPC, false},
      {"flush", FaultEnv::Op::Sync, EIO, false},
      {"rename", FaultEnv::Op::Rename, EIO, false},
      {"directory flush", FaultEnv::Op::SyncDir, EIO, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "manifest.json";
    ASSERT_TRUE(atomic_write(path, "old").ok());
    FaultEnv env;
    // The old content was written through the plain file system, so the failure applies only to
    // the second write.
    env.fail(c.op, c.err);
    auto r = atomic_write(path, "new", env);
    ASSERT_FALSE(r.ok()) << c.name;
    const auto* io = r.error().get_if<SstError::Io>();
    ASSERT_NE(io, nullptr) << c.name;
    EXPECT_EQ(io->error.os_code, c.err) << c.name;
    // An error does not prove that the old content is still there: when the directory flush fails,
    // the rename is already done and the new content is in place.
    EXPECT_EQ(slurp(path), c.target_new ? "new" : "old") << c.name;
    EXPECT_FALSE(fs::exists(path + ".tmp")) << c.name;
  }
}

TEST(AtomicWrite, TornWriteNeverReachesTheTarget) {
  TempDir dir;
  const std::string path = dir / "t.sst";
  ASSERT_TRUE(atomic_write(path, "old").ok());
  FaultEnv env;
  env.tear_next_write(2);
  ASSERT_FALSE(atomic_write(path, "new content", env).ok());
  // The bytes that did get written went to the temporary, which was not renamed.
  EXPECT_EQ(slurp(path), "old");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(AtomicWrite, SuccessSurvivesAPowerLoss) {
  TempDir dir;
  FaultEnv env;
  const std::string path = dir / "t.sst";
  // The write goes through the same env that then crashes. Once atomic_write has reported success,
  // the caller needs no further flush for the bytes to last.
  ASSERT_TRUE(atomic_write(path, "durable bytes", env).ok());
  env.crash();
  EXPECT_EQ(slurp(path), "durable bytes");
}

TEST(AtomicWrite, RefusedTargets) {
  TempDir dir;
  ASSERT_TRUE(atomic_write(dir / "plain", "x").ok());
  // A file cannot be renamed onto a directory, so this target is refused only at the last step,
  // after the temporary has been written.
  ASSERT_TRUE(fs::create_directories(dir / "busy/inside"));
  struct Case {
    std::string path;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"", "io error: path has no parent"},
      {"/", "io error: path has no parent"},
      {dir / "plain/child", "io error: "},
      {dir / "busy", "io error: "},
  };
  for (const Case& c : cases) {
    auto r = atomic_write(c.path, "data");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << r.error().message();
  }
  EXPECT_EQ(slurp(dir / "plain"), "x");
  // The parent of this target is a plain file, so there is no place for a temporary and the
  // existing file must stay untouched.
  EXPECT_FALSE(fs::exists(dir / "plain/child.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "busy/inside"));
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));  // the failed rename removed it
}

TEST(AtomicWrite, BareNameGoesToTheWorkingDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto r = atomic_write("bare.json", "hello");
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion, which leaves the function when it fails.
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(slurp(dir / "bare.json"), "hello");
  EXPECT_FALSE(fs::exists(dir / "bare.json.tmp"));
}

}  // namespace
}  // namespace vexl
