#pragma once
// How styled text reaches the terminal: the colour depth it can show and whether its background
// is dark. One process-wide setting, read by every Style::Render; set once when a program starts
// (DetectOutput) and pinned by tests (SetColorProfile(ColorProfile::kPlain)).

#include <chrono>
#include <string>
#include <string_view>

namespace cv::tui::kit {

enum class ColorProfile {
  kPlain,     // no escape sequences at all: NO_COLOR, not a terminal, TERM=dumb
  kAnsi16,    // the 16 basic colours
  kAnsi256,   // the 256-colour palette
  kTrueColor  // 24-bit; palette colours are still sent as palette indexes
};

void SetColorProfile(ColorProfile p);
[[nodiscard]] ColorProfile GetColorProfile();
void SetDarkBackground(bool dark);
[[nodiscard]] bool HasDarkBackground();

/// The profile the environment allows for output on `fd`: plain when NO_COLOR is set (to
/// anything non-empty) or `fd` is not a terminal; otherwise from COLORTERM ("truecolor",
/// "24bit") and TERM ("*256color*", "dumb", empty).
[[nodiscard]] ColorProfile ProfileFromEnv(int fd);

/// Parses an OSC 11 answer ("\x1b]11;rgb:RRRR/GGGG/BBBB" followed by BEL or ESC \) and says
/// whether that colour is dark. False when `reply` holds no such answer.
[[nodiscard]] bool ParseBackgroundReply(std::string_view reply, bool* dark);

/// Dark unless COLORFGBG ("fg;bg") names a light background colour (7 or 9..15).
[[nodiscard]] bool DarkFromColorFgBg(std::string_view value);

/// Asks the terminal on (in_fd, out_fd), which must already be in raw mode, for its background
/// colour, waiting at most `timeout`. Sends a device-attributes query after it, which every
/// terminal answers, so a terminal that ignores OSC 11 costs one round trip, not the timeout.
/// Bytes that arrive and are not part of the answers (early key presses) go to `leftover`.
/// Falls back to COLORFGBG, then dark.
[[nodiscard]] bool QueryDarkBackground(int in_fd, int out_fd, std::chrono::milliseconds timeout,
                                       std::string* leftover);

/// The escape sequence selecting palette colour `index` (text of a decimal number 0..255) as
/// foreground (or background) under the current profile; empty for kPlain or an invalid index.
[[nodiscard]] std::string ColorSequence(std::string_view index, bool background);

}  // namespace cv::tui::kit
