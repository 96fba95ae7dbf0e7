// UTC date-times of the registry: nanosecond resolution, years 0000-9999.
//
// Read from RFC 3339 text: YYYY-MM-DD, then "T", "t" or a blank, then
// HH:MM:SS with an optional fraction of one or more digits (digits past the
// ninth are dropped), then, after optional blanks, "Z", "z", "UTC" in any
// letter case, or +HH:MM / -HH:MM. Every field has exactly its two (four)
// digits. The value is converted to UTC and must fall within years 0000-9999.
//
// Leap seconds: RFC 3339 allows second 60, and a clock that announces a leap
// second writes it. Our time line, like the system clock's, has no leap
// seconds, so second 60 is accepted only where one can occur (the last minute
// of a UTC day) and denotes the instant after 23:59:59 UTC, i.e. 00:00:00 of
// the next day, as POSIX time counts it; anywhere else it is out of range.
//
// Written as YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits (the fewest
// that hold the nanoseconds; none when they are zero), and "Z".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vexl::skills {

struct UtcTime {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, without leap seconds
  uint32_t nanos = 0;   // 0 to 999999999

  // The system clock's current UTC time.
  static UtcTime now();

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// Failure texts: "premature end of input", "input contains invalid
// characters", "input is out of range", "trailing input".
Expected<UtcTime, std::string> parse_utc_time(std::string_view text);
std::string format_utc_time(const UtcTime& t);

// (later - earlier) truncated toward zero to whole seconds.
int64_t whole_seconds_between(const UtcTime& earlier, const UtcTime& later);

}  // namespace vexl::skills
