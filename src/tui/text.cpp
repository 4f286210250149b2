/*
 * String helpers that fit text into columns and shorten paths and byte counts for display. The
 * truncate pair measures width in cells, while padRight counts characters.
 */
#include "tui/text.h"

#include <fmt/format.h>

#include <cstdlib>

#include "tui/kit/width.h"

namespace cv::tui {

std::string truncate(std::string_view text, int w) {
  if (w <= 0 || kit::StringWidth(text) <= w) return std::string(text);
  if (w == 1) return "…";
  return std::string(kit::CharPrefix(text, static_cast<size_t>(w - 1))) + "…";
}

std::string truncateLeft(std::string_view text, int w) {
  if (w <= 0 || kit::StringWidth(text) <= w) return std::string(text);
  if (w == 1) return "…";
  return "…" + std::string(kit::CharSuffix(text, static_cast<size_t>(w - 1)));
}

std::string abbreviateHome(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(path);
  std::string_view h(home);
  if (path.substr(0, h.size()) != h) return std::string(path);
  return "~" + std::string(path.substr(h.size()));
}

std::string padRight(std::string_view s, int n) {
  std::string out(s);
  size_t have = kit::CharCount(s);
  // The sign is tested before the cast, since a negative n would become a huge size_t.
  if (n > 0 && have < static_cast<size_t>(n)) out.append(static_cast<size_t>(n) - have, ' ');
  return out;
}

std::string human(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  int divisions = 1;
  double div = 1024;
  // q finds the unit while div follows as the matching power of 1024. For 1048576, q starts at
  // 1024, so one step gives divisions 2 and div 1048576, printed as "1.0 MB".
  for (int64_t q = n / 1024; q >= 1024 && divisions < 6; q /= 1024) {
    ++divisions;
    div *= 1024;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / div, kUnits[divisions - 1]);
}

}  // namespace cv::tui
