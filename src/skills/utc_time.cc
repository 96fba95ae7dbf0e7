/*
 * Turns RFC 3339 text into seconds and nanoseconds since 1970 and back. parse_utc_time walks the
 * text with a Scanner, whose checking methods return null or an error text that VEXL_SCAN passes
 * on, then checks ranges, counts days with days_from_civil and subtracts the offset.
 * format_utc_time goes the other way through civil_from_days. Seconds are floored, so the
 * nanoseconds count forward from them even before 1970.
 */
#include "skills/utc_time.h"

#include <chrono>
#include <cstdio>

namespace vexl::skills {
namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid for every year we accept.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from 1 March, so that a leap day falls at the end; January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down for negative years too: 0000-01-01 becomes year -1, thus era -1 and year 399 of
  // it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * i + 2) / 5 is the number of days before month i counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that division by 365 gives 0 to 399; the last day, 146096, becomes
  // 145999 and yields 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// The first and last accepted instants: 0000-01-01T00:00:00Z and
// 9999-12-31T23:59:59.999999999Z.
const int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
const int64_t kMaxSeconds = days_from_civil(10000, 1, 1) * kSecondsPerDay - 1;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // peek and skip check no bounds; callers test at_end first.
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }
  void skip_blanks() {
    while (!at_end() && s_[pos_] == ' ') ++pos_;
  }

  // Exactly `width` decimal digits.
  const char* digits(int width, unsigned& out) {
    out = 0;
    for (int i = 0; i < width; ++i) {
      if (at_end()) return kTooShort;
      const char c = s_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return nullptr;
  }

  const char* literal(char c) {
    if (at_end()) return kTooShort;
    if (s_[pos_] != c) return kInvalid;
    ++pos_;
    return nullptr;
  }

  // `word` must be in capitals, since only the text is folded; without a full match the position
  // stays put.
  bool take_word_ignoring_case(std::string_view word) {
    if (s_.size() - pos_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = s_[pos_ + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

#define VEXL_SCAN(expr)                          \
  do {                                           \
    if (const char* vexl_scan_err_ = (expr))     \
      return unexpected(std::string(vexl_scan_err_)); \
  } while (0)

}  // namespace

UtcTime UtcTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so one nanosecond before 1970 leaves 0 and -1 and becomes
  // second -1 plus 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<uint32_t>(rem)};
}

// Syntax is judged before the date and time ranges, so "2024-13" fails as too short, not as a bad
// month.
Expected<UtcTime, std::string> parse_utc_time(std::string_view text) {
  Scanner s(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  VEXL_SCAN(s.digits(4, year));
  VEXL_SCAN(s.literal('-'));
  VEXL_SCAN(s.digits(2, month));
  VEXL_SCAN(s.literal('-'));
  VEXL_SCAN(s.digits(2, day));
  if (s.at_end()) return unexpected(std::string(kTooShort));
  if (s.peek() != 'T' && s.peek() != 't' && s.peek() != ' ')
    return unexpected(std::string(kInvalid));
  s.skip();
  VEXL_SCAN(s.digits(2, hour));
  VEXL_SCAN(s.literal(':'));
  VEXL_SCAN(s.digits(2, minute));
  VEXL_SCAN(s.literal(':'));
  VEXL_SCAN(s.digits(2, second));
  uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.skip();
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      // Digits past the ninth are consumed but not used; ".5" gives 5 here and 500000000 after the
      // padding below.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(s.peek() - '0');
      ++count;
      s.skip();
    }
    if (count == 0) return unexpected(std::string(s.at_end() ? kTooShort : kInvalid));
    for (; count < 9; ++count) nanos *= 10;
  }
  s.skip_blanks();
  // A time without a zone is refused rather than taken as UTC.
  if (s.at_end()) return unexpected(std::string(kTooShort));
  int64_t offset_seconds = 0;
  if (s.peek() == 'Z' || s.peek() == 'z') {
    s.skip();
  } else if (s.take_word_ignoring_case("UTC")) {
    // The word stands for the offset +00:00.
  } else if (s.peek() == '+' || s.peek() == '-') {
    const bool east = s.peek() == '+';
    s.skip();
    unsigned oh = 0, om = 0;
    VEXL_SCAN(s.digits(2, oh));
    VEXL_SCAN(s.literal(':'));
    VEXL_SCAN(s.digits(2, om));
    if (oh > 23 || om > 59) return unexpected(std::string(kOutOfRange));
    offset_seconds = (east ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    return unexpected(std::string(kInvalid));
  }
  if (!s.at_end()) return unexpected(std::string(kTrailing));

  // The month test comes first because days_in_month would index outside its table otherwise.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return unexpected(std::string(kOutOfRange));
  const int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                        minute * 60 + second;
  // East offsets are ahead of UTC: 01:30+02:00 is 23:30 of the day before. Second 60 is judged on
  // this value, so 00:59:60+01:00 passes.
  const int64_t utc = local - offset_seconds;
  // A leap second ends a UTC day; it then counts as the next day's first
  // second, which is what `utc` already is.
  if (second == 60 && ((utc % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay != 0)
    return unexpected(std::string(kOutOfRange));
  // Tested after the offset, which can push a valid local date over either end of the range.
  if (utc < kMinSeconds || utc > kMaxSeconds) return unexpected(std::string(kOutOfRange));
  return UtcTime{utc, nanos};
}

std::string format_utc_time(const UtcTime& t) {
  int64_t days = t.seconds / kSecondsPerDay;
  int64_t secs = t.seconds % kSecondsPerDay;
  // Floors times before 1970: second -1 becomes day -1 and 86399, printed as 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(c.year), c.month, c.day,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    out.append(buf, static_cast<size_t>(n));
  }
  out.push_back('Z');
  return out;
}

int64_t whole_seconds_between(const UtcTime& earlier, const UtcTime& later) {
  int64_t secs = later.seconds - earlier.seconds;
  // From 0.9 s to 2.1 s: 2 seconds and -800000000 nanoseconds, so 1.2 truncates to 1.
  const int64_t nanos = static_cast<int64_t>(later.nanos) - static_cast<int64_t>(earlier.nanos);
  // The fraction has the sign of `nanos`; truncating toward zero moves the
  // whole seconds one step toward zero when the two signs differ.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

}  // namespace vexl::skills
