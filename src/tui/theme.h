#pragma once
// Colour themes: eight semantic colours, each a light/dark pair of palette indexes. The vault's
// `ui` `theme` setting picks one, else CORVANE_THEME, else the default "velmora".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/kit/style.h"

namespace cv::store {
class Store;
}

namespace cv::tui {

using kit::AdaptiveColor;

struct Theme {
  std::string Name;
  AdaptiveColor Accent;   // titles, the selected row, active tab
  AdaptiveColor Muted;    // secondary text, hints, column headings, pane border
  AdaptiveColor Text;     // ordinary text
  AdaptiveColor Warn;     // warnings and questions
  AdaptiveColor Danger;   // errors
  AdaptiveColor OK;       // confirmations
  AdaptiveColor Dir;      // directory names in the file browser
  AdaptiveColor Surface;  // background of the active tab
};

inline constexpr std::string_view kDefaultTheme = "velmora";

/// The theme called `name` (any case); an empty name means CORVANE_THEME's value. Returns the
/// default theme with found = false for an unknown name, and with found = true when both are
/// empty.
[[nodiscard]] std::pair<Theme, bool> ResolveTheme(std::string_view name);

/// Names of the built-in themes in byte order.
[[nodiscard]] std::vector<std::string> ThemeNames();

/// Makes `theme` the one every later drawing uses (through the shared styles).
void SetTheme(const Theme& theme);

/// Applies the vault's theme setting; an unknown name silently gives the default theme.
void ApplyVaultTheme(const store::Store& store);

}  // namespace cv::tui
