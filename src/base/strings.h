#pragma once
// Text helpers that reproduce Go's formatting, because the messages and file formats of cv are
// defined in those terms ("%q", durations such as "1m30s").

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::base {

/// Go's strconv.Quote (the %q verb): double-quoted, with \a \b \f \n \r \t \v \\ \" escapes,
/// other control characters and invalid UTF-8 bytes as \xNN, non-printable runes as \uNNNN or
/// \UNNNNNNNN; printable Unicode is kept as is.
[[nodiscard]] std::string Quote(std::string_view s);

/// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

using Duration = std::chrono::nanoseconds;

/// Go's time.Duration.String(): "0s", "1.5s", "2m30s", "1h0m0s", "500ms", "1.2µs", "100ns".
[[nodiscard]] std::string FormatDuration(Duration d);

/// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns us µs μs ms s m h.
/// Errors read as Go's: time: invalid duration "x", time: missing unit in duration "1",
/// time: unknown unit "x" in duration "1x".
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

/// Go's net.JoinHostPort: "host:port", with an IPv6 host (one holding a colon) in brackets.
[[nodiscard]] std::string JoinHostPort(std::string_view host, int port);

}  // namespace cv::base
