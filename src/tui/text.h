#pragma once
// Text helpers shared by every screen: cutting to a width with an ellipsis and shortening paths.

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::tui {

/// `text` unchanged when w <= 0 or it fits in w cells; "…" when w is 1; otherwise its first
/// w − 1 characters and "…".
[[nodiscard]] std::string truncate(std::string_view text, int w);
/// Like truncate, but keeps the end: "…" and the last w − 1 characters.
[[nodiscard]] std::string truncateLeft(std::string_view text, int w);
/// "~" in place of $HOME when the path starts with it (a plain text prefix).
[[nodiscard]] std::string abbreviateHome(std::string_view path);

/// Byte counts for people: "512 B", "1.5 KB", "1.0 MB", ... up to EB.
[[nodiscard]] std::string human(int64_t n);

/// `s` followed by spaces up to `n` characters (code points, as "%-*s" counts them).
[[nodiscard]] std::string padRight(std::string_view s, int n);

}  // namespace cv::tui
