#pragma once
// A point in time with nanosecond precision, always in UTC, whose zero value is Go's zero time
// (0001-01-01T00:00:00Z). Vault stamps are written and compared in this form.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/strings.h"

namespace cv::base {

class Time {
 public:
  /// The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  [[nodiscard]] static Time Now();
  /// Seconds and nanoseconds since the Unix epoch; nanos are normalised into [0, 1e9).
  [[nodiscard]] static Time FromUnix(int64_t sec, int64_t nsec);
  [[nodiscard]] static Time FromUnixNanos(int64_t ns) { return FromUnix(0, ns); }

  [[nodiscard]] bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  [[nodiscard]] int64_t UnixSec() const { return sec_; }
  [[nodiscard]] int32_t Nanos() const { return nsec_; }
  /// Nanoseconds since the Unix epoch (saturates outside ±292 years).
  [[nodiscard]] int64_t UnixNanos() const;

  [[nodiscard]] Time Add(Duration d) const;
  /// this - other, saturating at the limits of Duration.
  [[nodiscard]] Duration Sub(Time other) const;
  /// Truncated towards the past to a multiple of `d` since the zero time (like Go's Truncate
  /// for the multiples that matter here: 1us, 1ms, 1s).
  [[nodiscard]] Time Truncate(Duration d) const;

  /// RFC 3339 with as many fractional digits as needed (Go's RFC3339Nano), e.g.
  /// "2026-01-02T03:04:05.5Z"; no fraction when the nanoseconds are zero.
  [[nodiscard]] std::string Format() const;
  /// RFC 3339 with exactly `digits` (0..9) fractional digits, e.g. 6 for microseconds.
  [[nodiscard]] std::string FormatFixed(int digits) const;

  /// Accepts RFC 3339 ("T" or "t" or a space between date and time, "Z"/"z" or ±hh:mm, any
  /// number of fractional digits up to 9) and a plain date "2006-01-02"; converts to UTC.
  [[nodiscard]] static Result<Time> Parse(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

}  // namespace cv::base
