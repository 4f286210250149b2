/*
 * Checks Time purely through its public interface, mostly with tables that pair Unix seconds and
 * nanoseconds with the text naming the same instant. FromUnix supplies the expected values and
 * mustParse turns text into a Time, so formatting and parsing are each held against an independent
 * number. The other cases pin the edges: nanoseconds outside one second, saturation, malformed
 * text and rounding before 1970. The tests share no state, and all but the last use fixed
 * instants.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace cv::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reports a failed parse without stopping the caller, which then goes on with the zero time
// instead of dereferencing an error.
Time mustParse(std::string_view text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.ok()) << text << ": " << (t.ok() ? "" : t.error().message());
  return t.ok() ? *t : Time();
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatFixed(6), "0001-01-01T00:00:00.000000Z");
  // A failed parse would give the zero time too, but mustParse has already recorded that failure.
  EXPECT_TRUE(mustParse("0001-01-01T00:00:00Z").IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // The zero time lies about 6.2e19 ns before 1970, while int64_t ends near 9.2e18.
  EXPECT_EQ(zero.UnixNanos(), std::numeric_limits<int64_t>::min());  // saturated
}

// Unix time, nanoseconds and the RFC3339Nano text that names the same instant.
struct FormatCase {
  int64_t sec;
  // Must lie in [0, 1e9) here, because the round trip compares it with Nanos() unchanged.
  int64_t nsec;
  std::string text;
};

TEST(TimeTest, FormatAndParseRoundTrip) {
  // The year 1 case adds 31 + 28 = 59 days to 1 January and lands on 1 March, as that year has no
  // leap day. Trailing zeros of a fraction are dropped, so 120000000 ns prints as .12, while
  // leading ones stay.
  const FormatCase cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1767323045, 500000000, "2026-01-02T03:04:05.5Z"},
      {1767323045, 1, "2026-01-02T03:04:05.000000001Z"},
      {1767323045, 123456789, "2026-01-02T03:04:05.123456789Z"},
      {1767323045, 120000000, "2026-01-02T03:04:05.12Z"},
      // Leap days, the end of a leap year and a century that is not a leap year.
      {1709208000, 0, "2024-02-29T12:00:00Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {1735603199, 0, "2024-12-30T23:59:59Z"},
      {-2203891200, 0, "1900-03-01T00:00:00Z"},
      // Before 1970 the nanoseconds still count forwards within the second.
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {-86400, 0, "1969-12-31T00:00:00Z"},
      {-62135596800 + 86400 * 59, 0, "0001-03-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.Format(), c.text);
    EXPECT_EQ(mustParse(c.text), t) << c.text;
    EXPECT_EQ(t.UnixSec(), c.sec);
    EXPECT_EQ(t.Nanos(), c.nsec);
  }
}

TEST(TimeTest, FromUnixNormalisesNanos) {
  EXPECT_EQ(Time::FromUnixNanos(-1), Time::FromUnix(-1, 999999999));
  // 2500000000 ns carries two whole seconds: 1 + 2 = 3, with 500000000 left. A negative count
  // borrows instead, so 1 s and -1 ns become 0 s and 999999999 ns.
  EXPECT_EQ(Time::FromUnix(1, 2500000000), Time::FromUnix(3, 500000000));
  EXPECT_EQ(Time::FromUnix(1, -1), Time::FromUnix(0, 999999999));
  EXPECT_EQ(Time::FromUnixNanos(1767323045123456789).UnixNanos(), 1767323045123456789);
}

TEST(TimeTest, FormatFixedKeepsExactlyTheDigits) {
  Time t = Time::FromUnix(1767323045, 123456789);
  EXPECT_EQ(t.FormatFixed(0), "2026-01-02T03:04:05Z");
  EXPECT_EQ(t.FormatFixed(3), "2026-01-02T03:04:05.123Z");
  // Digits are cut, not rounded: rounding .123456789 to six places would end in 7.
  EXPECT_EQ(t.FormatFixed(6), "2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(t.FormatFixed(9), "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(Time::FromUnix(1767323045, 500000000).FormatFixed(6), "2026-01-02T03:04:05.500000Z");
  EXPECT_EQ(Time::FromUnix(1767323045, 0).FormatFixed(3), "2026-01-02T03:04:05.000Z");
}

TEST(TimeTest, ParseAcceptsVariantsAndConvertsToUtc) {
  // An offset is subtracted to reach UTC, so 03:04:05-05:30 becomes 08:34:05. The last two cases
  // cross midnight, one of them back into a leap day.
  const std::pair<std::string, std::string> cases[] = {
      {"2026-01-02t03:04:05z", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02", "2026-01-02T00:00:00Z"},
      {"2026-01-02T03:04:05.1Z", "2026-01-02T03:04:05.1Z"},
      {"2026-01-02T03:04:05.000000Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05+02:00", "2026-01-02T01:04:05Z"},
      {"2026-01-02T03:04:05-05:30", "2026-01-02T08:34:05Z"},
      {"2026-01-02T03:04:05.25+00:00", "2026-01-02T03:04:05.25Z"},
      {"2026-01-01T23:30:00-01:00", "2026-01-02T00:30:00Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mustParse(in).Format(), want) << in;
}

TEST(TimeTest, ParseRejectsMalformedText) {
  // Days are checked against month and year, hence 2026-04-31 and 1900-02-29. Second 60, hour 24
  // and a tenth fractional digit are each one past the limit, and a time without a zone is
  // refused.
  for (std::string_view bad : {
           "", "2026", "2026-1-02", "2026-13-01", "2026-00-10", "2026-04-31", "2023-02-29",
           "1900-02-29", "2026-01-02T", "2026-01-02T24:00:00Z", "2026-01-02T03:60:00Z",
           "2026-01-02T03:04:60Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z",
           "2026-01-02T03:04:05.1234567890Z", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05+24:00",
           "2026-01-02T03:04:05Zjunk", "2026-01-02x", "x2026-01-02"}) {
    auto t = Time::Parse(bad);
    // The streamed text is evaluated only if the assertion fails, which is exactly when t holds a
    // value to format.
    ASSERT_FALSE(t.ok()) << bad << " parsed as " << t->Format();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(t.error().message().rfind("parsing time " + Quote(bad) + ": ", 0), 0u)
        << t.error().message();
  }
}

TEST(TimeTest, Arithmetic) {
  Time t = Time::FromUnix(10, 900000000);
  EXPECT_EQ(t.Add(milliseconds(200)), Time::FromUnix(11, 100000000));
  EXPECT_EQ(t.Add(milliseconds(-1000)), Time::FromUnix(9, 900000000));
  // 10.9 s minus 11 s is -0.1 s, held as second -1 plus 900000000 ns.
  EXPECT_EQ(t.Add(seconds(-11)), Time::FromUnix(-1, 900000000));
  EXPECT_EQ(t.Sub(Time::FromUnix(9, 950000000)), milliseconds(950));
  EXPECT_EQ(Time::FromUnix(9, 950000000).Sub(t), milliseconds(-950));
  // Differences beyond ±292 years saturate instead of wrapping.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0, 0)).count(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Time::FromUnix(0, 0).Sub(Time()).count(), std::numeric_limits<int64_t>::max());
  // The defaulted comparison looks at seconds before nanoseconds, which orders instants correctly
  // because the nanoseconds stay within one second.
  EXPECT_LT(Time(), Time::FromUnix(0, 0));
  EXPECT_LT(Time::FromUnix(5, 1), Time::FromUnix(5, 2));
}

TEST(TimeTest, TruncateRoundsTowardsThePast) {
  Time t = Time::FromUnix(5, 123456789);
  EXPECT_EQ(t.Truncate(seconds(1)), Time::FromUnix(5, 0));
  EXPECT_EQ(t.Truncate(milliseconds(1)), Time::FromUnix(5, 123000000));
  EXPECT_EQ(t.Truncate(std::chrono::microseconds(1)), Time::FromUnix(5, 123456000));
  // A zero duration has no multiples to round to and leaves the time as it is.
  EXPECT_EQ(t.Truncate(nanoseconds(0)), t);
  // This is one nanosecond before 1970. Rounding towards zero would give second 0, but the past
  // means second -1.
  EXPECT_EQ(Time::FromUnix(-1, 999999999).Truncate(seconds(1)), Time::FromUnix(-1, 0));
  EXPECT_EQ(Time::FromUnix(-1, 999999999).Truncate(milliseconds(1)),
            Time::FromUnix(-1, 999000000));
}

TEST(TimeTest, NowIsRecentAndUtc) {
  Time now = Time::Now();
  EXPECT_GT(now, mustParse("2024-01-01T00:00:00Z"));
  EXPECT_EQ(now.Format().back(), 'Z');
  EXPECT_EQ(mustParse(now.Format()), now);
}

}  // namespace
}  // namespace cv::base
