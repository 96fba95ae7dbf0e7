#include "wal/wal_frame.h"
#include "core/crypto_fetch.h"
#include "core/pool.h"
#include "core/text.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexl {
namespace {

EVP_MAC* const kHmac = fetch_mac("HMAC");

EVP_MAC_CTX* ctx_of(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

uint32_t load_le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

void store_le32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

void append_le32(std::string& out, uint32_t v) {
  char b[4];
  store_le32(b, v);
  out.append(b, 4);
}

bool all_zero(std::string_view bytes) {
  for (char c : bytes)
    if (c != 0) return false;
  return true;
}

}  // namespace

// ---- HMAC ----

HmacState::HmacState(HmacState&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
HmacState& HmacState::operator=(HmacState&& o) noexcept {
  if (this != &o) {
    EVP_MAC_CTX_free(ctx_of(ctx_));
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}
HmacState::~HmacState() { EVP_MAC_CTX_free(ctx_of(ctx_)); }

void HmacState::update(std::string_view bytes) {
  int ok = EVP_MAC_update(ctx_of(ctx_), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size());
  assert(ok == 1);
  (void)ok;
}

HmacTag HmacState::finish() {
  HmacTag tag{};
  size_t len = 0;
  int ok = EVP_MAC_final(ctx_of(ctx_), tag.data(), &len, tag.size());
  assert(ok == 1 && len == tag.size());
  (void)ok;
  return tag;
}

Expected<WalHmacKey, std::string> WalHmacKey::from_hex(std::string_view text) {
  if (text.size() % 2 != 0)
    return unexpected(std::string("invalid HMAC hex key: odd-length hex string"));
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0)
      return unexpected(std::string("invalid HMAC hex key: invalid digit found in string"));
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (bytes.empty()) return unexpected(std::string("HMAC key must not be empty"));
  return keyed(bytes);
}

WalHmacKey WalHmacKey::from_bytes(std::string_view bytes) {
  assert(!bytes.empty());
  auto k = keyed(bytes);
  if (!k.ok()) {
    std::fprintf(stderr, "vexl: fatal: %s\n", k.error().c_str());
    std::abort();
  }
  return std::move(k).value();
}

Expected<WalHmacKey, std::string> WalHmacKey::keyed(std::string_view bytes) {
  if (!kHmac) return unexpected(crypto_unavailable("HMAC"));
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kHmac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    // Left on the thread's queue, the errors would be taken for a later
    // caller's own.
    ERR_clear_error();
    return unexpected(std::string("cannot initialise HMAC-SHA256"));
  }
  WalHmacKey k;
  k.bytes_ = std::string(bytes);
  k.prepared_ = std::shared_ptr<void>(ctx, [](void* p) { EVP_MAC_CTX_free(ctx_of(p)); });
  return k;
}

std::optional<HmacState> WalHmacKey::mac() const {
  if (!prepared_) return std::nullopt;
  EVP_MAC_CTX* dup = EVP_MAC_CTX_dup(ctx_of(prepared_.get()));
  if (!dup) {
    std::fputs("fatal: cannot copy an HMAC state\n", stderr);
    std::abort();
  }
  return HmacState(dup);
}

HmacTag WalHmacKey::tag_of(std::string_view bytes) const {
  auto m = mac();
  assert(m);
  m->update(bytes);
  return m->finish();
}

// ---- CRC and frame writing ----

namespace {

uint32_t crc32_zlib(uint32_t crc, const unsigned char* p, size_t len) {
  uLong c = crc;
  while (len > 0) {
    uInt chunk = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
    c = ::crc32(c, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(c);
}

#if defined(__x86_64__)
// CRC-32 (IEEE, reflected) by folding with carry-less multiplication, the
// method of Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ". The CRC is the bulk of the cost of a frame; this runs several
// times faster than the table method. The constants are x^(k) mod P for the
// fold distances (512±64, 128±64 bits, 64 bits), then mu and P for the
// final Barrett reduction. `state` is the raw register (not inverted);
// `len` is at least 64 and a multiple of 16.
#define VEXL_CLMUL __attribute__((target("pclmul,sse4.1")))
VEXL_CLMUL inline __m128i load(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
VEXL_CLMUL inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

VEXL_CLMUL uint32_t crc32_fold_pclmul(uint32_t state,
                              const unsigned char* p, size_t len) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    x1 = _mm_xor_si128(fold(x1, k1k2), load(p));
    x2 = _mm_xor_si128(fold(x2, k1k2), load(p + 16));
    x3 = _mm_xor_si128(fold(x3, k1k2), load(p + 32));
    x4 = _mm_xor_si128(fold(x4, k1k2), load(p + 48));
    p += 64;
    len -= 64;
  }
  x1 = _mm_xor_si128(fold(x1, k3k4), x2);
  x1 = _mm_xor_si128(fold(x1, k3k4), x3);
  x1 = _mm_xor_si128(fold(x1, k3k4), x4);
  while (len >= 16) {
    x1 = _mm_xor_si128(fold(x1, k3k4), load(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64.
  __m128i t = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), t);
  // 64 bits to 32.
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), t);
  // Barrett reduction.
  t = x1;
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_pclmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

uint32_t crc32_ieee(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t len = bytes.size();
#if defined(__x86_64__)
  if (len >= 64 && have_pclmul()) {
    const size_t bulk = len & ~size_t{15};
    const uint32_t state = crc32_fold_pclmul(0xFFFFFFFFu, p, bulk);
    return crc32_zlib(~state, p + bulk, len - bulk);
  }
#endif
  return crc32_zlib(0, p, len);
}

uint32_t crc32_ieee_portable(std::string_view bytes) {
  return crc32_zlib(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void FrameBuilder::prepare(const WalEntry& e) {
  buf_.clear();
  buf_.resize(kHeadRoom);
  write_wal_entry_json_after_sequence(buf_, e);
  tail_len_ = buf_.size() - kHeadRoom;
}

std::string_view FrameBuilder::finish(uint64_t sequence, const WalHmacKey& key) {
  char prefix[12 + 20] = "{\"sequence\":";
  auto [end, ec] = std::to_chars(prefix + 12, prefix + sizeof prefix, sequence);
  assert(ec == std::errc());
  const size_t prefix_len = static_cast<size_t>(end - prefix);
  const size_t text_at = kHeadRoom - prefix_len;
  const size_t start = text_at - kFrameLengthBytes;
  std::memcpy(buf_.data() + text_at, prefix, prefix_len);
  // 64-bit arithmetic throughout; the length field itself is 32 bits and an
  // entry of 4 GiB or more is a broken invariant (records are far smaller).
  const uint64_t n = uint64_t{prefix_len} + uint64_t{tail_len_};
  if (n > UINT32_MAX) {
    std::fputs("fatal: WAL entry of 4 GiB or more\n", stderr);
    std::abort();
  }
  store_le32(buf_.data() + start, static_cast<uint32_t>(n));
  buf_.resize(kHeadRoom + tail_len_);
  // One pass over the whole text: shifting a CRC of the text after the
  // sequence past its length (crc32_combine) costs as much as that CRC.
  append_le32(buf_, crc32_ieee(std::string_view(buf_).substr(text_at, n)));
  if (key.has_key()) {
    HmacTag tag = key.tag_of(std::string_view(buf_).substr(start));
    buf_.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  }
  return std::string_view(buf_).substr(start);
}

std::string encode_frame(const WalEntry& e, const WalHmacKey& key) {
  FrameBuilder b;
  b.prepare(e);
  return std::string(b.finish(e.sequence, key));
}

// ---- reading ----

bool is_torn_stop(FrameStop s) {
  return s == FrameStop::AllZero || s == FrameStop::Incomplete || s == FrameStop::CrcMismatch ||
         s == FrameStop::PartialTag;
}

const char* frame_stop_name(FrameStop s) {
  switch (s) {
    case FrameStop::End: return "end";
    case FrameStop::AllZero: return "zero bytes";
    case FrameStop::Incomplete: return "incomplete frame";
    case FrameStop::CrcMismatch: return "CRC mismatch";
    case FrameStop::PartialTag: return "partial tag";
    case FrameStop::MissingTag: return "missing tag";
    case FrameStop::WrongTag: return "wrong tag";
    case FrameStop::BadEntry: return "undecodable entry";
  }
  return "?";
}

namespace {

// The reason the frame at `p` is not accepted, or End when it is (then
// `entry` and `len` are set).
FrameStop check_frame(std::string_view bytes, uint64_t p, const WalHmacKey& key, WalEntry* entry,
                      uint64_t* len) {
  const uint64_t size = bytes.size();
  const uint64_t r = size - p;
  if (r < kFrameOverhead) return FrameStop::Incomplete;
  const uint64_t n = load_le32(bytes.data() + p);
  if (r < n + kFrameOverhead) return FrameStop::Incomplete;
  std::string_view text = bytes.substr(p + kFrameLengthBytes, n);
  if (crc32_ieee(text) != load_le32(bytes.data() + p + kFrameLengthBytes + n))
    return FrameStop::CrcMismatch;
  uint64_t frame_len = n + kFrameOverhead;
  if (key.has_key()) {
    const uint64_t tag_at = p + n + kFrameOverhead;
    const uint64_t avail = size - tag_at;
    if (avail == 0) return FrameStop::MissingTag;
    HmacTag want = key.tag_of(bytes.substr(p, n + kFrameOverhead));
    const uint64_t have = avail < kFrameTagBytes ? avail : kFrameTagBytes;
    if (have == kFrameTagBytes &&
        CRYPTO_memcmp(want.data(), bytes.data() + tag_at, kFrameTagBytes) == 0) {
      frame_len += kFrameTagBytes;
    } else {
      // A write cut short leaves a prefix of the right tag, possibly
      // followed by zero bytes where a power loss kept the file's length but
      // not its data. Anything else is a wrong tag.
      uint64_t j = 0;
      while (j < have && static_cast<uint8_t>(bytes[tag_at + j]) == want[j]) ++j;
      if (j >= 1 && all_zero(bytes.substr(tag_at + j))) return FrameStop::PartialTag;
      return FrameStop::WrongTag;
    }
  }
  auto e = parse_wal_entry(text);
  if (!e.ok()) return FrameStop::BadEntry;
  *entry = std::move(e).value();
  *len = frame_len;
  return FrameStop::End;
}

}  // namespace

namespace {

// Below this many bytes a segment is checked on the calling thread.
constexpr uint64_t kParallelRunBytes = 1 << 20;

// Where the frames start if every frame is accepted: each accepted frame's
// length follows from its length field alone. The walk stops at the first
// offset whose frame runs past the end; that offset is the last one listed.
std::vector<uint64_t> frame_starts(std::string_view bytes, const WalHmacKey& key) {
  std::vector<uint64_t> starts;
  const uint64_t size = bytes.size();
  const uint64_t tag = key.has_key() ? kFrameTagBytes : 0;
  uint64_t p = 0;
  while (p < size) {
    starts.push_back(p);
    if (size - p < kFrameOverhead) break;
    const uint64_t n = load_le32(bytes.data() + p);
    if (size - p < n + kFrameOverhead + tag) break;
    p += n + kFrameOverhead + tag;
  }
  return starts;
}

}  // namespace

FrameRun read_frame_run(std::string_view bytes, const WalHmacKey& key) {
  FrameRun run;
  if (bytes.size() >= kParallelRunBytes) {
    // The frames are checked and decoded on the worker pool; the run ends
    // at the first one not accepted, whose reason is then found as the
    // sequential walk below would find it.
    const std::vector<uint64_t> starts = frame_starts(bytes, key);
    std::vector<WalEntry> entries(starts.size());
    std::vector<uint8_t> accepted(starts.size(), 0);
    pool::parallel_for(tbb::blocked_range<size_t>(0, starts.size(), 64),
                       [&](const tbb::blocked_range<size_t>& range) {
                         for (size_t i = range.begin(); i != range.end(); ++i) {
                           uint64_t len = 0;
                           accepted[i] = check_frame(bytes, starts[i], key, &entries[i], &len) ==
                                         FrameStop::End;
                         }
                       });
    size_t good = 0;
    while (good < starts.size() && accepted[good]) ++good;
    entries.resize(good);
    run.entries = std::move(entries);
    run.offsets.assign(starts.begin(), starts.begin() + static_cast<ptrdiff_t>(good));
    // Every listed frame accepted: the walk stopped at the end of the bytes.
    const uint64_t p = good < starts.size() ? starts[good] : bytes.size();
    if (p < bytes.size()) {
      WalEntry e;
      uint64_t len = 0;
      const FrameStop s = check_frame(bytes, p, key, &e, &len);
      run.stop = all_zero(bytes.substr(p)) ? FrameStop::AllZero : s;
    }
    run.end = p;
    return run;
  }
  uint64_t p = 0;
  while (p < bytes.size()) {
    WalEntry e;
    uint64_t len = 0;
    FrameStop s = check_frame(bytes, p, key, &e, &len);
    if (s != FrameStop::End) {
      run.stop = all_zero(bytes.substr(p)) ? FrameStop::AllZero : s;
      break;
    }
    run.entries.push_back(std::move(e));
    run.offsets.push_back(p);
    p += len;
  }
  run.end = p;
  return run;
}

bool valid_frame_at(std::string_view bytes, uint64_t at) {
  const uint64_t size = bytes.size();
  if (at >= size || size - at < kFrameOverhead) return false;
  const uint64_t n = load_le32(bytes.data() + at);
  if (n == 0 || size - at < n + kFrameOverhead) return false;
  // An entry text starts with an object or array, maybe after white space;
  // checking that first saves a CRC at almost every offset of a damaged area.
  char c = bytes[at + kFrameLengthBytes];
  if (c != '{' && c != '[' && c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
  std::string_view text = bytes.substr(at + kFrameLengthBytes, n);
  if (crc32_ieee(text) != load_le32(bytes.data() + at + kFrameLengthBytes + n)) return false;
  return parse_wal_entry(text).ok();
}

bool valid_frame_after(std::string_view bytes, uint64_t from) {
  for (uint64_t q = from + 1; q + kFrameOverhead <= bytes.size(); ++q)
    if (valid_frame_at(bytes, q)) return true;
  return false;
}

}  // namespace vexl
