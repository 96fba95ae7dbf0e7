/*
 * Checks the log's frame format from both ends: how an entry is encoded under a key or without
 * one, and how a run of frames is read back until one cannot be accepted. Encoded frames are held
 * against zlib's CRC and a tag computed apart from the encoder. One table of whole and damaged
 * runs serves two tests, which read each run alone and then behind more than a megabyte of good
 * frames. The expected offsets are multiples of a single frame size, so the short test entries
 * must all encode to the same length. The CRC routines are held against zlib at the end.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "wal/wal_frame.h"

using namespace vexl;

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// The casts to uint8_t come first because a plain char may be signed: a byte of 0x80 or more would
// otherwise widen with its upper bits set and spoil the other three. The caller must have at least
// four bytes from `at`.
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// Everything derives from seq, so a reader's result can be compared with a freshly built entry.
// The id keeps only the low byte of seq, and for UINT64_MAX the wall time wraps round to 999.
WalEntry entry(uint64_t seq, std::string data = "{\"k\":\"v\"}") {
  WalEntry e;
  e.sequence = seq;
  e.timestamp = {1000 + seq, 0};
  EventId::Bytes b{};
  b[15] = static_cast<uint8_t>(seq);
  e.event_id = EventId(b);
  e.tenant_id = "acme";
  e.data = std::move(data);
  return e;
}

WalHmacKey key_a() { return WalHmacKey::from_bytes("key-a"); }
WalHmacKey key_b() { return WalHmacKey::from_bytes("key-b"); }

TEST(WalHmacKey, FromHex) {
  struct Case {
    const char* text;
    const char* bytes_hex;  // nullptr: error
    const char* error;
  } cases[] = {
      {"00", "00", nullptr},
      {"AbCd", "abcd", nullptr},
      {"abcd", "abcd", nullptr},
      {"", nullptr, "HMAC key must not be empty"},
      {"abc", nullptr, "invalid HMAC hex key: odd-length hex string"},
      {"zz", nullptr, "invalid HMAC hex key: invalid digit found in string"},
      {"0g", nullptr, "invalid HMAC hex key: invalid digit found in string"},
      {"+1", nullptr, "invalid HMAC hex key: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = WalHmacKey::from_hex(c.text);
    if (c.bytes_hex) {
      ASSERT_TRUE(k.ok()) << k.error();
      EXPECT_TRUE(k->has_key());
      EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(k->bytes().data()), k->bytes().size()),
                c.bytes_hex);
    } else {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error(), c.error);
    }
  }
  // A default-constructed key is how the tests ask for frames without a tag.
  EXPECT_FALSE(WalHmacKey().has_key());
  EXPECT_FALSE(WalHmacKey().mac().has_value());
}

// RFC 4231 test cases 1 and 6 (a key longer than the 64-byte block).
TEST(WalHmacKey, MatchesRfc4231) {
  auto k1 = WalHmacKey::from_bytes(std::string(20, '\x0b'));
  auto t1 = k1.tag_of("Hi There");
  EXPECT_EQ(hex(t1.data(), 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  auto k6 = WalHmacKey::from_bytes(std::string(131, '\xaa'));
  auto m = k6.mac();
  ASSERT_TRUE(m.has_value());
  m->update("Test Using Larger Than Block-Size Key ");  // fed in two pieces
  m->update("- Hash Key First");
  auto t6 = m->finish();
  EXPECT_EQ(hex(t6.data(), 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(WalFrame, LayoutLengthCrcAndTag) {
  // The sequences have 1, 1, 2, 9 and 20 digits, so the JSON length, and with it the place of the
  // CRC, changes from round to round.
  for (uint64_t seq : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{123456789},
                       UINT64_MAX}) {
    SCOPED_TRACE(seq);
    WalEntry e = entry(seq, std::string(300, 'x'));
    const std::string json = wal_entry_to_json(e);
    const std::string plain = encode_frame(e, WalHmacKey());
    // The 8 extra bytes are the 4-byte length in front of the JSON and the 4-byte CRC behind it.
    ASSERT_EQ(plain.size(), json.size() + 8);
    EXPECT_EQ(le32(plain, 0), json.size());
    EXPECT_EQ(plain.substr(4, json.size()), json);
    EXPECT_EQ(le32(plain, 4 + json.size()),
              ::crc32(0, reinterpret_cast<const Bytef*>(json.data()), json.size()));
    const std::string keyed = encode_frame(e, key_a());
    // A keyed frame adds a 32-byte tag to those 8 bytes. The length field still counts the JSON
    // alone, which is why the keyed frame must begin with the unkeyed one byte for byte.
    ASSERT_EQ(keyed.size(), json.size() + 40);
    EXPECT_EQ(keyed.substr(0, plain.size()), plain);
    // The tag covers the length field and the CRC as well as the JSON.
    auto tag = key_a().tag_of(plain);
    EXPECT_EQ(keyed.substr(plain.size()),
              std::string(reinterpret_cast<const char*>(tag.data()), 32));
  }
}

TEST(WalFrame, BuilderReusedAcrossEntriesAndSequences) {
  FrameBuilder b;
  for (uint64_t i = 0; i < 30; ++i) {
    WalEntry e = entry(i * 37, std::string(i * 11, static_cast<char>('a' + i % 26)));
    b.prepare(e);
    // The sequence given to finish must replace the one the entry had in prepare: for i = 1 the
    // entry is prepared with 37 and the frame must carry 1000003.
    const uint64_t seq = i * 1000003;
    std::string got(b.finish(seq, i % 2 ? key_a() : WalHmacKey()));
    e.sequence = seq;
    EXPECT_EQ(got, encode_frame(e, i % 2 ? key_a() : WalHmacKey()));
  }
}

// The CRC covers the sequence text written in front of the prepared part;
// a reused buffer holds the bytes of a longer earlier frame behind it.
TEST(WalFrame, ReusedBuilderCrcIsThatOfTheWholeText) {
  FrameBuilder b;
  // Sizes and sequences pair up by index, so both lists need the same length. The longest text
  // comes first to leave its bytes behind the short ones that follow.
  const size_t sizes[] = {5000, 0, 1, 40, 63, 64, 65, 700, 4600, 2};
  const uint64_t seqs[] = {UINT64_MAX, 0, 7, 99, 100, 123456, 9999999999, 1, 42, 18};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    b.prepare(entry(0, std::string(sizes[i], static_cast<char>('0' + i))));
    const std::string frame(b.finish(seqs[i], WalHmacKey()));
    const uint32_t n = le32(frame, 0);
    ASSERT_EQ(frame.size(), n + 8u);
    // The sequence has to be the first field, since finish supplies it after the rest was
    // prepared.
    EXPECT_EQ(frame.compare(4, 12, "{\"sequence\":"), 0);
    EXPECT_EQ(le32(frame, 4 + n),
              ::crc32(0, reinterpret_cast<const Bytef*>(frame.data() + 4), n));
  }
}

std::string frames(const std::vector<uint64_t>& seqs, const WalHmacKey& k) {
  std::string out;
  for (uint64_t s : seqs) out += encode_frame(entry(s), k);
  return out;
}

struct StopCase {
  const char* name;
  std::string bytes;
  // Points at a key that must outlive the case; stop_cases keeps its keys static for this.
  const WalHmacKey* key;
  size_t entries;
  FrameStop stop;
};

// Frame runs of three test frames (one size each), whole or damaged.
std::vector<StopCase> stop_cases() {
  static const WalHmacKey none, ka = key_a(), kb = key_b();
  const std::string p3 = frames({0, 1, 2}, none);
  const std::string k3 = frames({0, 1, 2}, key_a());
  // Sequences 0 to 2 have one digit and their wall times, 1000 to 1002, have four. A sequence of
  // 10 would make a longer frame and break every offset computed from pf.
  const size_t pf = encode_frame(entry(0), none).size();  // every test frame has one size
  const size_t kf = pf + 32;
  // Takes the run by value, so p3 and k3 stay whole for the other cases. At pf + 10 the flip lands
  // six bytes into the middle frame's JSON, past its length field, so the frame is still delimited
  // correctly and the CRC catches it.
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x01;
    return s;
  };
  // Length and CRC are right for this text, so only decoding it as an entry can fail.
  std::string bad_json_frame;
  {
    std::string text = "{\"not\":\"an entry\"}";
    uint32_t n = text.size(), crc = ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), n);
    bad_json_frame.append(reinterpret_cast<const char*>(&n), 4);
    bad_json_frame += text;
    bad_json_frame.append(reinterpret_cast<const char*>(&crc), 4);
  }
  // Eight zero bytes read as length 0 with the matching CRC of an empty text, so before more
  // frames they are a bad entry, while zeros up to the end are a zero tail. Cutting 20 bytes
  // leaves 12 of the tag, and the zeros after them must not turn a partial tag into a wrong one.
  // An unkeyed run read with a key has the next frame's bytes where the tag belongs; a single
  // frame has nothing there, so its tag is missing.
  return {
      {"empty file", "", &none, 0, FrameStop::End},
      {"three whole frames", p3, &none, 3, FrameStop::End},
      {"last frame lacks its final byte", p3.substr(0, p3.size() - 1), &none, 2,
       FrameStop::Incomplete},
      {"five bytes of a header", p3 + p3.substr(0, 5), &none, 3, FrameStop::Incomplete},
      {"CRC mismatch in the middle frame", flip(p3, pf + 10), &none, 1, FrameStop::CrcMismatch},
      {"zero tail", p3 + std::string(100, '\0'), &none, 3, FrameStop::AllZero},
      {"length field 0 then frames", std::string(8, '\0') + p3, &none, 0, FrameStop::BadEntry},
      {"CRC fine, not an entry", bad_json_frame + p3, &none, 0, FrameStop::BadEntry},
      {"keyed, whole", k3, &ka, 3, FrameStop::End},
      {"keyed, tag cut to 1 byte", k3.substr(0, k3.size() - 31), &ka, 2,
       FrameStop::PartialTag},
      {"keyed, tag cut to 31 bytes", k3.substr(0, k3.size() - 1), &ka, 2,
       FrameStop::PartialTag},
      {"keyed, tag cut then zero-filled",
       k3.substr(0, k3.size() - 20) + std::string(50, '\0'), &ka, 2, FrameStop::PartialTag},
      {"keyed, no tag at the end", k3.substr(0, k3.size() - 32), &ka, 2,
       FrameStop::MissingTag},
      {"keyed, last tag byte flipped", flip(k3, k3.size() - 1), &ka, 2,
       FrameStop::WrongTag},
      {"keyed, read with another key", k3, &kb, 0, FrameStop::WrongTag},
      {"unkeyed, read with a key", p3, &ka, 0, FrameStop::WrongTag},
      {"unkeyed single frame, read with a key", p3.substr(0, pf), &ka, 0,
       FrameStop::MissingTag},
      {"keyed, read without key", k3, &none, 1, FrameStop::Incomplete},
      {"keyed single frame, read without key", k3.substr(0, kf), &none, 1,
       FrameStop::Incomplete},
  };
}

TEST(WalFrameRun, StopsAtTheFirstFrameNotAccepted) {
  const size_t pf = encode_frame(entry(0), WalHmacKey()).size();
  const size_t kf = pf + 32;
  for (const auto& c : stop_cases()) {
    SCOPED_TRACE(c.name);
    FrameRun run = read_frame_run(c.bytes, *c.key);
    EXPECT_EQ(run.entries.size(), c.entries);
    EXPECT_EQ(run.stop, c.stop) << frame_stop_name(run.stop);
    for (size_t i = 0; i < run.entries.size(); ++i) EXPECT_EQ(run.entries[i], entry(i));
    // The reader's key decides the frame length, not the writer's. A keyed run read without a key
    // accepts one frame and ends at pf, where the first tag begins.
    const size_t flen = c.key->has_key() ? kf : pf;
    EXPECT_EQ(run.end, c.entries * flen);
  }
}

// A segment of a megabyte or more is checked on the worker pool: after a
// long run of whole frames, every case stops where and as it stops alone.
TEST(WalFrameRun, LongSegmentsStopAsShortOnesDo) {
  const std::string big_data = "{\"k\":\"" + std::string(40000, 'x') + "\"}";
  const size_t pf = encode_frame(entry(0), WalHmacKey()).size();
  const size_t kf = pf + 32;
  for (const auto& c : stop_cases()) {
    SCOPED_TRACE(c.name);
    std::string prefix;
    std::vector<WalEntry> written;
    // The prefix is written with the key the case is read with, even where the case's own bytes
    // used another, so every stop comes from the case. Each frame is about 40 kB, which takes some
    // two dozen to pass the megabyte.
    for (uint64_t s = 0; prefix.size() < (size_t{1} << 20) + 1000; ++s) {
      written.push_back(entry(100 + s, big_data));
      prefix += encode_frame(written.back(), *c.key);
    }
    FrameRun run = read_frame_run(prefix + c.bytes, *c.key);
    // An assertion, because the loops below index entries by these counts.
    ASSERT_EQ(run.entries.size(), written.size() + c.entries);
    EXPECT_EQ(run.stop, c.stop) << frame_stop_name(run.stop);
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(run.entries[i], written[i]);
    for (size_t i = 0; i < c.entries; ++i) EXPECT_EQ(run.entries[written.size() + i], entry(i));
    const size_t flen = c.key->has_key() ? kf : pf;
    EXPECT_EQ(run.end, prefix.size() + c.entries * flen);
    // Offsets run parallel to entries and count from the start of the whole buffer: the case's
    // second frame starts at prefix.size() + flen.
    ASSERT_EQ(run.offsets.size(), run.entries.size());
    for (size_t i = 0; i < c.entries; ++i)
      EXPECT_EQ(run.offsets[written.size() + i], prefix.size() + i * flen);
  }
}

TEST(WalFrameRun, TornStopsAreThoseAWriteCutShortLeaves) {
  EXPECT_TRUE(is_torn_stop(FrameStop::AllZero));
  EXPECT_TRUE(is_torn_stop(FrameStop::Incomplete));
  EXPECT_TRUE(is_torn_stop(FrameStop::CrcMismatch));
  EXPECT_TRUE(is_torn_stop(FrameStop::PartialTag));
  // Not torn, although bytes are absent: a whole unkeyed frame read with a key stops the same way.
  // Counting it as torn would let a log reopened with a key added lose good frames.
  EXPECT_FALSE(is_torn_stop(FrameStop::MissingTag));
  EXPECT_FALSE(is_torn_stop(FrameStop::WrongTag));
  EXPECT_FALSE(is_torn_stop(FrameStop::BadEntry));
}

TEST(WalFrameRun, FindsAValidFrameAfterDamage) {
  const std::string f = frames({0}, WalHmacKey());
  const std::string g = frames({1}, key_a());
  struct Case {
    const char* name;
    std::string bytes;
    // The search looks only past this offset, so a frame starting exactly there does not count.
    uint64_t from;
    bool found;
  } cases[] = {
      {"garbage then frame", "garbage!" + f, 0, true},
      {"frame starts at `from` itself", f, 0, false},
      {"keyed frame counts, tag ignored", "xx" + g, 0, true},
      {"only zeros", std::string(64, '\0'), 0, false},
      {"torn frame only", "xx" + f.substr(0, f.size() - 1), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the zeros case every run of eight bytes has a length of 0 and a matching CRC, so those
    // two checks alone must not make a valid frame.
    EXPECT_EQ(valid_frame_after(c.bytes, c.from), c.found);
  }
}

}  // namespace

namespace {

// The folding CRC against zlib at every length up to 600 (each bulk and
// remainder split) and at unaligned starts, over random bytes.
TEST(WalCrc, MatchesZlibAtEveryLengthAndAlignment) {
  std::string buf(700, '\0');
  // The seed must not be zero, or the shifts and xors below would yield zeros for ever. Being
  // fixed, it gives the same bytes on every run.
  uint64_t x = 88172645463325252ull;
  for (char& c : buf) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Offsets 0, 5, 10 and 15 are tried. The bound is on the sum, so lengths reach 600 at offset 0
  // and 585 at offset 15, inside the 700-byte buffer.
  for (size_t off = 0; off < 16; off += 5)
    for (size_t len = 0; len + off <= 600; ++len) {
      // A view rather than a copy, which would lose the unaligned start.
      std::string_view v(buf.data() + off, len);
      uint32_t want = static_cast<uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(v.data()), static_cast<uInt>(v.size())));
      // Each routine is compared with zlib and not with the other, so an error common to both
      // still shows.
      ASSERT_EQ(crc32_ieee(v), want) << off << " " << len;
      ASSERT_EQ(crc32_ieee_portable(v), want) << off << " " << len;
    }
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(crc32_ieee(std::string(1 << 20, 'a')), crc32_ieee_portable(std::string(1 << 20, 'a')));
}

}  // namespace
