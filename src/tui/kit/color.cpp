/*
 * Works out how much colour a terminal can show and whether its background is dark, and turns
 * palette indexes into escape sequences to match. ProfileFromEnv and QueryDarkBackground only
 * return what they find; a caller must hand it to SetColorProfile and SetDarkBackground to make it
 * process-wide. ColorSequence reads the stored profile on each call, so a change affects only
 * sequences built afterwards. Malformed input yields an empty string, false or the dark default,
 * not an exception.
 */
#include "tui/kit/color.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace cv::tui::kit {
namespace {

// Until a setter runs, output is plain and the background counts as dark. Atomics allow reads on
// one thread during a store on another.
std::atomic<ColorProfile> g_profile{ColorProfile::kPlain};
std::atomic<bool> g_dark{true};

// Unset and empty variables look the same to callers. The view points into the environment, so it
// must not outlive a change to that variable.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// The xterm palette as RGB, for choosing the nearest of the 16 basic colours.
std::array<int, 3> paletteRGB(int i) {
  static constexpr std::array<std::array<int, 3>, 16> kBasic = {{{0, 0, 0},
                                                                 {205, 0, 0},
                                                                 {0, 205, 0},
                                                                 {205, 205, 0},
                                                                 {0, 0, 238},
                                                                 {205, 0, 205},
                                                                 {0, 205, 205},
                                                                 {229, 229, 229},
                                                                 {127, 127, 127},
                                                                 {255, 0, 0},
                                                                 {0, 255, 0},
                                                                 {255, 255, 0},
                                                                 {92, 92, 255},
                                                                 {255, 0, 255},
                                                                 {0, 255, 255},
                                                                 {255, 255, 255}}};
  if (i < 16) return kBasic[static_cast<size_t>(i)];
  if (i < 232) {
    static constexpr std::array<int, 6> kLevels = {0, 95, 135, 175, 215, 255};
    int c = i - 16;
    // The 6x6x6 cube, red slowest: 75 gives c = 59, digits 1, 3, 5, so (95, 175, 255).
    return {kLevels[static_cast<size_t>(c / 36)], kLevels[static_cast<size_t>(c / 6 % 6)],
            kLevels[static_cast<size_t>(c % 6)]};
  }
  int g = 8 + (i - 232) * 10;
  return {g, g, g};
}

// Picks the smallest squared RGB distance; the strict comparison keeps the lower index on a tie.
// 196 is (255, 0, 0), at distance 0 from entry 9.
int nearestBasic(int index) {
  if (index < 16) return index;
  auto want = paletteRGB(index);
  int best = 0;
  long best_dist = -1;
  for (int i = 0; i < 16; ++i) {
    auto c = paletteRGB(i);
    long d = 0;
    for (size_t k = 0; k < 3; ++k) d += static_cast<long>(c[k] - want[k]) * (c[k] - want[k]);
    if (best_dist < 0 || d < best_dist) best = i, best_dist = d;
  }
  return best;
}

// One hex channel of 1 to 4 digits scaled to 0..1.
bool parseChannel(std::string_view hex, double* out) {
  // Four digits at most keeps the scaling shift at 16 bits or less. The divisor is the largest
  // value of that length, so "ff" and "ffff" both give 1.0.
  if (hex.empty() || hex.size() > 4) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  // from_chars stops quietly at the first non-hex character, so the end pointer must be checked
  // too.
  if (ec != std::errc() || p != hex.data() + hex.size()) return false;
  *out = static_cast<double>(v) / static_cast<double>((1u << (4 * hex.size())) - 1);
  return true;
}

}  // namespace

void SetColorProfile(ColorProfile p) { g_profile.store(p); }
ColorProfile GetColorProfile() { return g_profile.load(); }
void SetDarkBackground(bool dark) { g_dark.store(dark); }
bool HasDarkBackground() { return g_dark.load(); }

ColorProfile ProfileFromEnv(int fd) {
  if (!env("NO_COLOR").empty() || isatty(fd) != 1) return ColorProfile::kPlain;
  std::string_view colorterm = env("COLORTERM");
  std::string_view term = env("TERM");
  // Tested before COLORTERM, so a dumb terminal stays plain even when COLORTERM says truecolor.
  if (term == "dumb") return ColorProfile::kPlain;
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  if (term.find("256color") != std::string_view::npos) return ColorProfile::kAnsi256;
  if (term.empty()) return ColorProfile::kPlain;
  return ColorProfile::kAnsi16;
}

bool ParseBackgroundReply(std::string_view reply, bool* dark) {
  size_t at = reply.find("\x1b]11;rgb:");
  if (at == std::string_view::npos) return false;
  // 9 is the length of the prefix just found. Text before it, such as early key presses, is
  // skipped.
  std::string_view rest = reply.substr(at + 9);
  size_t end = rest.find_first_of("\a\x1b");
  if (end == std::string_view::npos) return false;
  rest = rest.substr(0, end);
  double rgb[3];
  for (int k = 0; k < 3; ++k) {
    size_t slash = rest.find('/');
    // The first two channels need a slash after them and the third must have none, so "ffff/ffff"
    // fails at k = 1 and a fourth channel fails at k = 2.
    if ((k < 2) != (slash != std::string_view::npos)) return false;
    if (!parseChannel(rest.substr(0, slash), &rgb[k])) return false;
    rest = k < 2 ? rest.substr(slash + 1) : std::string_view();
  }
  // Relative luminance (Rec. 709 weights); below the midpoint reads as a dark background.
  double lum = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  *dark = lum < 0.5;
  return true;
}

bool DarkFromColorFgBg(std::string_view value) {
  size_t semi = value.rfind(';');
  // The last field is the background, which also handles three-part values such as "0;default;7".
  if (semi == std::string_view::npos) return true;
  std::string_view bg = value.substr(semi + 1);
  int n = 0;
  auto [p, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), n);
  if (ec != std::errc() || p != bg.data() + bg.size()) return true;
  return !(n == 7 || (n >= 9 && n <= 15));
}

bool QueryDarkBackground(int in_fd, int out_fd, std::chrono::milliseconds timeout,
                         std::string* leftover) {
  static constexpr std::string_view kQuery = "\x1b]11;?\x1b\\\x1b[c";
  // Computed first, so a failed write, a timeout or an unusable answer all end with this value.
  bool dark = DarkFromColorFgBg(env("COLORFGBG"));
  if (write(out_fd, kQuery.data(), kQuery.size()) != static_cast<ssize_t>(kQuery.size())) {
    return dark;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (true) {
    // The device-attributes answer ends in "c" after "ESC [ ?"; it follows any OSC 11 answer.
    size_t da = got.find("\x1b[?");
    if (da != std::string::npos && got.find('c', da) != std::string::npos) break;
    // Recomputed on every pass, so input trickling in cannot stretch the total wait past the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{in_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n <= 0) break;
    // An answer may be split over several reads, so the searches run on everything received so
    // far.
    got.append(buf, static_cast<size_t>(n));
  }
  bool answer = false;
  if (ParseBackgroundReply(got, &answer)) dark = answer;
  // Hand back whatever is not one of the two answers.
  auto cut = [&](size_t at, size_t len) { got.erase(at, len); };
  if (size_t at = got.find("\x1b]11;"); at != std::string::npos) {
    size_t end = got.find_first_of('\a', at);
    size_t st = got.find("\x1b\\", at);
    size_t stop = std::min(end == std::string::npos ? got.size() : end + 1,
                           st == std::string::npos ? got.size() : st + 2);
    cut(at, stop - at);
  }
  if (size_t at = got.find("\x1b[?"); at != std::string::npos) {
    size_t c = got.find('c', at);
    cut(at, (c == std::string::npos ? got.size() : c + 1) - at);
  }
  if (leftover != nullptr) *leftover = got;
  return dark;
}

std::string ColorSequence(std::string_view index, bool background) {
  ColorProfile p = GetColorProfile();
  if (p == ColorProfile::kPlain || index.empty()) return {};
  int n = -1;
  auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
  // from_chars accepts a minus sign, hence the check for negative values as well as for trailing
  // text.
  if (ec != std::errc() || ptr != index.data() + index.size() || n < 0 || n > 255) return {};
  if (p == ColorProfile::kAnsi16) {
    int b = nearestBasic(n);
    // Basic colours 0..7 use codes 30..37 and 8..15 use 90..97; backgrounds add 10. Background 15
    // is 90 + 15 - 8 + 10 = 107.
    int code = (b < 8 ? 30 + b : 90 + b - 8) + (background ? 10 : 0);
    return "\x1b[" + std::to_string(code) + "m";
  }
  return std::string(background ? "\x1b[48;5;" : "\x1b[38;5;") + std::to_string(n) + "m";
}

}  // namespace cv::tui::kit
