/*
 * Checks the conversions against fixed expected texts and values, mostly in tables that a test
 * loops over. Formatting and parsing are tested on their own and then chained in a round trip,
 * which catches disagreement between the two. EXPECT lets a loop go on to the next case, while
 * ASSERT ends the test where a following line needs the Result to be in a given state.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <limits>

namespace cv::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The input is a std::string so that a case can hold a NUL byte, given with an explicit length.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, MatchesGoStrconvQuote) {
  // Raw literals hold the expected escapes as plain characters. Where the output keeps the input's
  // bytes, an ordinary literal is used, since \x inside a raw one would stay text. The surrogate
  // and out-of-range cases would decode to 0xD800 and 0x110000; once the lead byte is refused, the
  // continuation bytes are refused one by one as well, so every byte gets its own escape.
  const QuoteCase cases[] = {
      // Plain ASCII and the two escaped printable characters.
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      // Named control escapes, other C0 controls and DEL as \x.
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each bad byte on its own (stray, truncated, overlong, surrogate).
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable Unicode stays as it is.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},             // a real U+FFFD
      {"\xcc\x81", "\"\xcc\x81\""},                     // combining mark
      // Non-printable runes: spaces other than U+0020, format, private use, unassigned.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  // The message shows the expected text because the input may hold bytes that don't print.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.want;
}

// Used in both directions: d is the input when formatting and the expected result when parsing.
struct DurationCase {
  Duration d;
  std::string text;
};

TEST(FormatDurationTest, MatchesGoDurationString) {
  // Covers the switch from one unit to the next, zero parts that must stay ("1h0m0s") and zeros
  // inside a fraction ("8m0.000000001s"). The two extremes differ in their last digit because the
  // minimum's magnitude is one larger than the maximum, which a signed negation could not hold.
  const DurationCase cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(3300), "3.3s"},
      {milliseconds(500), "500ms"},
      {seconds(1), "1s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(ParseDurationTest, AcceptsGoSyntax) {
  // 9007199254740993 is 2^53 + 1, which a double can't represent, so whole numbers must stay in
  // integer arithmetic. The fraction of "0.100000000000000000000h" has more digits than 63 bits
  // hold: the parser keeps 19 of them, 10^18 over a scale of 10^19, and still gets six minutes.
  // The minimum is reached as one number, as a sum of units and through a fraction.
  const DurationCase cases[] = {
      {nanoseconds(0), "0"},
      {nanoseconds(0), "-0"},
      {nanoseconds(0), "+0"},
      {seconds(5), "5s"},
      {seconds(-5), "-5s"},
      {seconds(5), "+5s"},
      {seconds(1478), "1478s"},
      {seconds(5), "5.0s"},
      {milliseconds(5600), "5.6s"},
      {seconds(5), "5.s"},
      {milliseconds(500), ".5s"},
      {milliseconds(100001), "100.00100s"},
      {nanoseconds(10), "10ns"},
      {microseconds(11), "11us"},
      {microseconds(12), "12\xc2\xb5s"},  // micro sign
      {microseconds(12), "12\xce\xbcs"},  // Greek mu
      {milliseconds(13), "13ms"},
      {minutes(15), "15m"},
      {hours(16), "16h"},
      {hours(3) + minutes(30), "3h30m"},
      {seconds(10) + milliseconds(500) + minutes(4), "10.5s4m"},
      {-(minutes(2) + milliseconds(3400)), "-2m3.4s"},
      {hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6),
       "1h2m3s4ms5us6ns"},
      {minutes(20), "0.3333333333333333333h"},
      {minutes(6), "0.100000000000000000000h"},
      {minutes(49) + seconds(48) + nanoseconds(372539827), "0.830103483285477580700h"},
      {nanoseconds((int64_t{1} << 53) + 1), "9007199254740993ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "9223372036854775807ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "9223372036854775.807us"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "9223372036s854ms775us807ns"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-9223372036854775808ns"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-9223372036s854ms775us808ns"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // The value is read on the next line, so a failed parse must stop here. The streamed error()
    // is evaluated only on failure, when it is valid.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.d.count()) << c.text;
  }
}

TEST(ParseDurationTest, RoundTripsFormatDuration) {
  // 3723000000001 passes through "1h2m3.000000001s" and -90000000000 through "-1m30s", so several
  // units, a fraction and the sign are all read back. The minimum also has to survive the
  // fraction's trip through a double without losing a nanosecond.
  for (int64_t n : {int64_t{1}, int64_t{1100}, int64_t{2200000}, int64_t{3723000000001},
                    int64_t{-90000000000}, std::numeric_limits<int64_t>::min()}) {
    auto got = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(got->count(), n);
  }
}

TEST(ParseDurationTest, ErrorsReadAsGo) {
  // The overflow cases stop at different checks. Twenty nines fail while digits are read and
  // "3000000h" when multiplied by its unit. The positive inputs worth exactly 2^63 pass both and
  // are refused by the last test, because the same magnitude is allowed with a minus sign. In
  // "1\xc2\xb5x" the micro sign is expected as \x bytes, where Quote would keep it.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      // Overflow of the 63-bit magnitude.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      // Numbers without units.
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h1", R"(time: missing unit in duration "1h1")"},
      // Unknown units, quoted by the time package's own rules (non-ASCII as \x bytes).
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2S", R"(time: unknown unit "S" in duration "2S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1\xc2\xb5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    // The streamed count is read only if parsing succeeded against expectation, so it never
    // touches a missing value.
    ASSERT_FALSE(got.ok()) << in << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(JoinHostPortTest, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("db", 5432), "db:5432");
  EXPECT_EQ(JoinHostPort("10.0.0.5", 22), "10.0.0.5:22");
  EXPECT_EQ(JoinHostPort("fe80::1", 22), "[fe80::1]:22");
  // An empty host and port 0 are joined as they are; neither is validated.
  EXPECT_EQ(JoinHostPort("", 0), ":0");
}

}  // namespace
}  // namespace cv::base
