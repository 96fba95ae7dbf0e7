#include "core/event_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/hybrid_timestamp.h"
#include "core/process_mutex.h"
#include "core/text.h"

namespace vexl {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "vexl: fatal: %s\n", what);
  std::abort();
}

// Ids are made on every write: the generator's bytes come from a per-thread
// pool refilled in blocks, not one system call per id. A forked child starts
// with its parent's pool, so the pool remembers the process it was filled in.
void random_bytes(uint8_t* out, size_t n) {
  constexpr size_t kPool = 512;
  thread_local uint8_t pool[kPool];
  thread_local size_t used = kPool;
  thread_local pid_t owner = 0;
  const pid_t pid = ::getpid();
  if (n > kPool) return fill_system_random(out, n);
  if (used + n > kPool || owner != pid) {
    fill_system_random(pool, kPool);
    used = 0;
    owner = pid;
  }
  std::memcpy(out, pool + used, n);
  used += n;
}

struct WallReading {
  uint64_t secs;
  uint32_t nanos;
};

WallReading read_wall_clock() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) fatal("system clock reads earlier than the Unix epoch");
  return {static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

// The one generator context of the process: ids made one after another
// compare in generation order even when the wall clock steps back.
struct V7Context {
  // A child made by fork() may start with a change half made: its ids then
  // start from a clock reading of the parent's, still unique by their
  // random bits.
  ProcessMutex mu;
  uint64_t last_ms = 0;
  uint64_t secs = 0;
  uint32_t nanos = 0;
  uint64_t counter = 0;
};

V7Context context;

constexpr uint64_t kCounterLimit = uint64_t{1} << 42;

uint64_t fresh_counter() {
  uint8_t b[8];
  random_bytes(b, 8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v & ((uint64_t{1} << 41) - 1);
}

uint64_t to_ms(uint64_t secs, uint32_t nanos) {
  if (secs > UINT64_MAX / 1000) return UINT64_MAX;
  uint64_t ms = secs * 1000;
  uint64_t add = nanos / 1'000'000;
  return ms > UINT64_MAX - add ? UINT64_MAX : ms + add;
}

}  // namespace

void fill_system_random(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string msg =
          std::string("could not retrieve random bytes for uuid: ") + std::strerror(errno);
      fatal(msg.c_str());
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

HybridTimestamp HybridTimestamp::now() {
  WallReading r = read_wall_clock();
  return {to_ms(r.secs, r.nanos), 0};
}

EventId EventId::generate() {
  WallReading now = read_wall_clock();
  uint64_t ms, counter;
  {
    V7Context& ctx = context;
    std::lock_guard<ProcessMutex> lock(ctx.mu);
    uint64_t now_ms = to_ms(now.secs, now.nanos);
    if (now_ms > ctx.last_ms) {
      ctx.counter = fresh_counter();
      ctx.secs = now.secs;
      ctx.nanos = now.nanos;
      ctx.last_ms = now_ms;
    } else {
      ctx.counter += 1;
      if (ctx.counter >= kCounterLimit) {
        ctx.nanos += 1'000'000;
        if (ctx.nanos >= 1'000'000'000) {
          ctx.nanos -= 1'000'000'000;
          ctx.secs += 1;
        }
        ctx.last_ms = to_ms(ctx.secs, ctx.nanos);
        ctx.counter = fresh_counter();
      }
    }
    ms = ctx.last_ms;
    counter = ctx.counter;
  }
  // Only the last four bytes of the id are random; draw just those.
  uint8_t rnd[4];
  random_bytes(rnd, sizeof rnd);

  Bytes b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  b[7] = static_cast<uint8_t>(counter >> 30);
  b[8] = static_cast<uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  b[9] = static_cast<uint8_t>(counter >> 16);
  b[10] = static_cast<uint8_t>(counter >> 8);
  b[11] = static_cast<uint8_t>(counter);
  for (int i = 0; i < 4; ++i) b[12 + i] = rnd[i];
  return EventId(b);
}

std::optional<EventId> EventId::parse(std::string_view text, std::string* why) {
  auto fail = [&](std::string msg) -> std::optional<EventId> {
    if (why) *why = std::move(msg);
    return std::nullopt;
  };
  std::string_view body = text;
  bool hyphenated;
  switch (text.size()) {
    case 32:
      hyphenated = false;
      break;
    case 36:
      hyphenated = true;
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}')
        return fail("expected a braced UUID of the form {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}");
      body = text.substr(1, 36);
      hyphenated = true;
      break;
    case 45:
      if (text.substr(0, 9) != "urn:uuid:")
        return fail("expected a URN of the form urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
      body = text.substr(9);
      hyphenated = true;
      break;
    default:
      return fail("invalid length: expected 32, 36, 38 or 45 characters, found " +
                  std::to_string(text.size()));
  }
  Bytes b{};
  size_t nibble = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return fail("invalid group separator at character " + std::to_string(i + 1));
      continue;
    }
    int v = hex_digit_value(c);
    if (v < 0) {
      std::string msg = "invalid character at position " + std::to_string(i + 1) +
                        ": expected a hexadecimal digit";
      return fail(std::move(msg));
    }
    b[nibble / 2] = static_cast<uint8_t>(b[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return EventId(b);
}

void EventId::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[36];
  size_t p = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[p++] = '-';
    buf[p++] = kHex[bytes_[i] >> 4];
    buf[p++] = kHex[bytes_[i] & 0xF];
  }
  out.append(buf, 36);
}

std::string EventId::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

std::string debug_optional(const std::optional<EventId>& id) {
  return id ? "Some(" + id->debug_string() + ")" : "None";
}

}  // namespace vexl
