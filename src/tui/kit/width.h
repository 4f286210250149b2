#pragma once
// Text measurement in terminal cells. Escape sequences (CSI such as colours, OSC) take no cells;
// a grapheme cluster takes the width of its first visible code point (0, 1 or 2 cells), so
// combining marks and joiners add nothing and East Asian wide characters take two.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cv::tui::kit {

/// Cells taken by `s` drawn on one line; newlines count as nothing.
[[nodiscard]] int StringWidth(std::string_view s);

/// Cells taken by the widest line of `s`.
[[nodiscard]] int BlockWidth(std::string_view s);

/// `s` split at every "\n" ("" gives one empty line; a final "\n" gives a final empty line).
[[nodiscard]] std::vector<std::string> SplitLines(std::string_view s);

/// The lines joined with "\n".
[[nodiscard]] std::string JoinLines(const std::vector<std::string>& lines);

/// At most `width` cells of `line`, keeping every escape sequence so colours still reset; a wide
/// character that would straddle the limit is dropped.
[[nodiscard]] std::string TruncateCells(std::string_view line, int width);

/// `s` with every escape sequence removed.
[[nodiscard]] std::string StripEscapes(std::string_view s);

/// Number of code points (an invalid byte counts as one).
[[nodiscard]] size_t CharCount(std::string_view s);
/// The first `n` code points of `s`.
[[nodiscard]] std::string_view CharPrefix(std::string_view s, size_t n);
/// The last `n` code points of `s`.
[[nodiscard]] std::string_view CharSuffix(std::string_view s, size_t n);
/// Byte offset of the code point with index `n` (s.size() when past the end).
[[nodiscard]] size_t CharOffset(std::string_view s, size_t n);

/// Length in bytes of the escape sequence starting at s[i] (s[i] must be ESC); sequences cut off
/// at the end of `s` extend to its end.
[[nodiscard]] size_t EscapeLength(std::string_view s, size_t i);

}  // namespace cv::tui::kit
