/*
 * Implements a point in time held as seconds since 1970 in UTC plus nanoseconds, with its
 * arithmetic and RFC 3339 text. Results are built through FromUnix, which brings the nanoseconds
 * into 0 to 999999999 even before 1970, and formatting relies on that range. Nanosecond totals are
 * computed in 128 bits and clamped where an int64 is returned. Text and seconds are linked by two
 * day-count functions that are inverses of each other.
 */
#include "base/time.h"

#include <time.h>

#include <limits>

namespace cv::base {
namespace {

constexpr int64_t kNanosPerSec = 1000000000;
constexpr int64_t kSecsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 rounds down for negative years: -1 gives
  // era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Turns a month counted from March into the days before it: April is 1, and (153 + 2) / 5 = 31,
  // the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// For z = 0 the shifted day is 719468, so era = 4, doe = 135080, yoe = 369, doy = 306 and mp = 10:
// January 1 of 369 + 1600 + 1 = 1970.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// C++ division rounds toward zero, which would put times before 1970 on the wrong day;
// floorDiv(-1, 86400) is -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  // This is the wall clock, so a later call can return an earlier time if the system clock is set
  // back.
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // For sec = 0 and nsec = -1 this stores second -1 and 999999999 nanoseconds.
  t.sec_ = sec + floorDiv(nsec, kNanosPerSec);
  t.nsec_ = static_cast<int32_t>(nsec - floorDiv(nsec, kNanosPerSec) * kNanosPerSec);
  return t;
}

int64_t Time::UnixNanos() const {
  return saturate(static_cast<__int128>(sec_) * kNanosPerSec + nsec_);
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  // The remainder has the sign of d, so the nanosecond sum may be negative or exceed a second;
  // FromUnix carries it over.
  return FromUnix(sec_ + n / kNanosPerSec, nsec_ + n % kNanosPerSec);
}

Duration Time::Sub(Time other) const {
  __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSec + nsec_ - other.nsec_;
  return Duration(saturate(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from kZeroSec, not from 1970, which matters when d doesn't divide
  // the distance between them.
  __int128 since_zero = (static_cast<__int128>(sec_) - kZeroSec) * kNanosPerSec + nsec_;
  __int128 rem = since_zero % d.count();
  // Keeps the remainder non-negative, so times before kZeroSec are also rounded down.
  if (rem < 0) rem += d.count();
  __int128 ns = static_cast<__int128>(sec_) * kNanosPerSec + nsec_ - rem;
  __int128 sec = ns / kNanosPerSec;
  __int128 nsec = ns % kNanosPerSec;
  if (nsec < 0) {
    nsec += kNanosPerSec;
    sec -= 1;
  }
  return FromUnix(static_cast<int64_t>(sec), static_cast<int64_t>(nsec));
}

namespace {

std::string formatWith(int64_t sec, int32_t nsec, int digits, bool trim) {
  int64_t days = floorDiv(sec, kSecsPerDay);
  int64_t secs_of_day = sec - days * kSecsPerDay;
  Civil c = civilFromDays(days);
  // The minus is written apart because the width of four would count it: year -5 must give
  // "-0005".
  std::string out = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, secs_of_day / 3600,
                     secs_of_day / 60 % 60, secs_of_day % 60);
  if (digits > 0) {
    // Digits are cut, not rounded: 1999999 ns is padded to "001999999" and gives "001" for three
    // digits.
    std::string frac = fmt::format("{:09}", nsec).substr(0, static_cast<size_t>(digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::string Time::Format() const { return formatWith(sec_, nsec_, 9, true); }

std::string Time::FormatFixed(int digits) const {
  if (digits < 0) digits = 0;
  if (digits > 9) digits = 9;
  return formatWith(sec_, nsec_, digits, false);
}

namespace {

// A failed call consumes nothing, so Parse can try 'Z' and then a sign at the same position.
// Digits may still have changed its output.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Digits(size_t n, int64_t& out) {
    if (s_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; i++) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  bool Char(std::string_view set) {
    if (s_.empty() || set.find(s_[0]) == std::string_view::npos) return false;
    last_ = s_[0];
    s_.remove_prefix(1);
    return true;
  }
  [[nodiscard]] char Last() const { return last_; }
  [[nodiscard]] bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
  char last_ = 0;
};

}  // namespace

Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Errorf("parsing time {}: {}", Quote(text), why);
  };
  Scanner sc(text);
  int64_t year = 0, month = 0, day = 0;
  if (!sc.Digits(4, year) || !sc.Char("-") || !sc.Digits(2, month) || !sc.Char("-") ||
      !sc.Digits(2, day)) {
    return fail("not an RFC 3339 date");
  }
  // Must come before the day check, because daysIn indexes its table with month - 1.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > daysIn(year, static_cast<unsigned>(month))) return fail("day out of range");
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                 kSecsPerDay;
  // A date alone means midnight UTC.
  if (sc.AtEnd()) return FromUnix(secs, 0);

  int64_t hour = 0, minute = 0, second = 0, nanos = 0;
  if (!sc.Char("Tt ") || !sc.Digits(2, hour) || !sc.Char(":") || !sc.Digits(2, minute) ||
      !sc.Char(":") || !sc.Digits(2, second)) {
    return fail("not an RFC 3339 time");
  }
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  if (sc.Char(".")) {
    int digits = 0;
    int64_t digit = 0;
    while (sc.Digits(1, digit)) {
      if (++digits > 9) return fail("too many fractional digits");
      nanos = nanos * 10 + digit;
    }
    if (digits == 0) return fail("missing fractional digits");
    // Scales to nanoseconds: ".5" has one digit, so eight multiplications give 500000000.
    for (int i = digits; i < 9; i++) nanos *= 10;
  }
  int64_t offset = 0;
  if (!sc.Char("Zz")) {
    if (!sc.Char("+-")) return fail("missing time zone offset");
    int64_t sign = sc.Last() == '-' ? -1 : 1;
    int64_t oh = 0, om = 0;
    if (!sc.Digits(2, oh) || !sc.Char(":") || !sc.Digits(2, om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // "12:00:00+02:00" has offset 7200 and becomes 10:00 UTC. Subtracting in seconds also handles
    // a change of day.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!sc.AtEnd()) return fail("extra text after the time");
  // Local time minus its offset from UTC is UTC.
  return FromUnix(secs + hour * 3600 + minute * 60 + second - offset, nanos);
}

}  // namespace cv::base
