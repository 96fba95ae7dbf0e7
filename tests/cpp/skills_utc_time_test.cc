/*
 * Checks the conversion between RFC 3339 text and a UTC time held as seconds since the Unix epoch
 * plus nanoseconds, and the difference of two such times in whole seconds. The first table sends
 * text through the parser and back through the formatter. The epoch table then looks at the
 * numbers themselves, because matching errors in both directions would cancel out in the round
 * trip. The last test makes the same round trip with the running clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "skills/utc_time.h"

namespace vexl::skills {
namespace {

struct ParseCase {
  const char* text;
  const char* written;  // the UTC form, or the refusal's text
  bool ok;
};

TEST(UtcTimeParse, AcceptsRfc3339AndWritesUtcWithTheShortestFraction) {
  // An offset is subtracted to reach UTC: 07:08:09-05:30 becomes 12:38:09. The fraction is written
  // with no digits, three, six or nine, so .5 becomes .500 and .1234 becomes .123400; a tenth
  // digit is accepted but not kept. The refusals tell apart text that ends too early, a wrong
  // character, a field or date that cannot exist, and extra text after a complete time.
  const ParseCase cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", true},
      {"2024-03-05t07:08:09z", "2024-03-05T07:08:09Z", true},
      {"2024-03-05 07:08:09Z", "2024-03-05T07:08:09Z", true},
      {"2024-03-05T07:08:09UTC", "2024-03-05T07:08:09Z", true},
      {"2024-03-05T07:08:09 utc", "2024-03-05T07:08:09Z", true},
      {"2024-03-05T07:08:09  Z", "2024-03-05T07:08:09Z", true},
      {"2024-03-05T07:08:09+01:00", "2024-03-05T06:08:09Z", true},
      {"2024-03-05T07:08:09-05:30", "2024-03-05T12:38:09Z", true},
      {"2024-03-05T07:08:09-00:00", "2024-03-05T07:08:09Z", true},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z", true},
      {"2024-03-05T07:08:09.5Z", "2024-03-05T07:08:09.500Z", true},
      {"2024-03-05T07:08:09.120Z", "2024-03-05T07:08:09.120Z", true},
      {"2024-03-05T07:08:09.000Z", "2024-03-05T07:08:09Z", true},
      {"2024-03-05T07:08:09.123456Z", "2024-03-05T07:08:09.123456Z", true},
      {"2024-03-05T07:08:09.1234Z", "2024-03-05T07:08:09.123400Z", true},
      {"2024-03-05T07:08:09.123456789Z", "2024-03-05T07:08:09.123456789Z", true},
      {"2024-03-05T07:08:09.1234567891Z", "2024-03-05T07:08:09.123456789Z", true},
      {"2024-03-05T07:08:09.000000001Z", "2024-03-05T07:08:09.000000001Z", true},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", true},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z", true},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z", true},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", true},
      // Leap seconds: only in the last minute of a UTC day, counted as the
      // next day's first second.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", true},
      {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.250Z", true},
      {"2017-01-01T00:59:60+01:00", "2017-01-01T00:00:00Z", true},
      {"2016-12-31T12:30:60Z", "input is out of range", false},
      {"2016-12-31T23:59:60+01:00", "input is out of range", false},
      // Calendar and field ranges.
      {"2023-02-29T00:00:00Z", "input is out of range", false},
      {"1900-02-29T00:00:00Z", "input is out of range", false},
      {"2024-04-31T00:00:00Z", "input is out of range", false},
      {"2024-13-01T00:00:00Z", "input is out of range", false},
      {"2024-00-01T00:00:00Z", "input is out of range", false},
      {"2024-01-00T00:00:00Z", "input is out of range", false},
      {"2024-01-32T00:00:00Z", "input is out of range", false},
      {"2024-01-01T24:00:00Z", "input is out of range", false},
      {"2024-01-01T00:60:00Z", "input is out of range", false},
      {"2024-01-01T00:00:61Z", "input is out of range", false},
      {"2024-01-01T00:00:00+24:00", "input is out of range", false},
      {"2024-01-01T00:00:00+01:60", "input is out of range", false},
      // Outside years 0000-9999 once in UTC.
      {"9999-12-31T23:00:00-01:00", "input is out of range", false},
      {"0000-01-01T00:30:00+01:00", "input is out of range", false},
      // Shape.
      {"", "premature end of input", false},
      {"2024-03-05", "premature end of input", false},
      {"2024-03-05T07:08", "premature end of input", false},
      {"2024-03-05T07:08:09", "premature end of input", false},
      {"2024-03-05T07:08:09.", "premature end of input", false},
      {"2024-03-05T07:08:09+01", "premature end of input", false},
      {"2024-03-05X07:08:09Z", "input contains invalid characters", false},
      {"2024-3-05T07:08:09Z", "input contains invalid characters", false},
      {"24-03-05T07:08:09Z", "input contains invalid characters", false},
      {"+2024-03-05T07:08:09Z", "input contains invalid characters", false},
      {"2024-03-05T07:08:09.Z", "input contains invalid characters", false},
      {"2024-03-05T07:08:09,5Z", "input contains invalid characters", false},
      {"2024-03-05T07:08:09+0100", "input contains invalid characters", false},
      {"2024-03-05T07:08:09GMT", "input contains invalid characters", false},
      {"2024-03-05T07:08:09Zjunk", "trailing input", false},
      {"2024-03-05T07:08:09Z ", "trailing input", false},
      {"2024-03-05T07:08:09+01:00:00", "trailing input", false},
  };
  for (const auto& c : cases) {
    auto t = parse_utc_time(c.text);
    // A mismatch must stop the test here, because the next step reads either the value or the
    // error, and only one of them is there.
    ASSERT_EQ(t.ok(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(format_utc_time(*t), c.written) << c.text;
    else
      EXPECT_EQ(t.error(), c.written) << c.text;
  }
}

TEST(UtcTimeParse, CountsSecondsFromTheUnixEpoch) {
  // The nanoseconds count forward even before 1970: a quarter second after 23:59:59 on the last
  // day of 1969 is -1 seconds plus 250000000. 2000-03-01 is day 11017, and 11017 * 86400 =
  // 951868800, which comes out only if the leap day of 2000 is counted.
  const struct {
    const char* text;
    int64_t seconds;
    uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01T00:00:01.5Z", 1, 500000000},
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"2000-03-01T00:00:00Z", 951868800, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_utc_time(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(UtcTime, WholeSecondsBetweenTruncateTowardZero) {
  // The nanoseconds take part before the result is cut: {20, 0} to {10, 500000000} is -9.5 seconds
  // and gives -9, where rounding down would give -10. {11, 0} to {10, 999999999} is one nanosecond
  // back and gives 0, where subtracting the seconds alone would give -1.
  const struct {
    UtcTime earlier, later;
    int64_t seconds;
  } cases[] = {
      {{0, 0}, {604800, 0}, 604800},
      {{0, 1}, {604800, 0}, 604799},
      {{0, 0}, {604800, 999999999}, 604800},
      {{10, 999999999}, {11, 0}, 0},
      {{11, 0}, {10, 999999999}, 0},
      {{20, 0}, {10, 500000000}, -9},
      {{20, 500000000}, {10, 0}, -10},
      {{5, 5}, {5, 5}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_seconds_between(c.earlier, c.later), c.seconds)
        << c.earlier.seconds << "." << c.earlier.nanos << " -> " << c.later.seconds;
}

TEST(UtcTime, NowIsTheSystemClockAndFormatsBackToItself) {
  const UtcTime now = UtcTime::now();
  // This bound lies in November 2023, so the machine's clock must be set later than that. It
  // catches a clock that counts from some other start, such as the last boot.
  EXPECT_GT(now.seconds, 1'700'000'000);
  EXPECT_LT(now.nanos, 1'000'000'000u);
  // The formatter writes nine digits where they are needed, so no nanosecond is lost and the two
  // times must be equal, not just close.
  auto again = parse_utc_time(format_utc_time(now));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, now);
}

}  // namespace
}  // namespace vexl::skills
