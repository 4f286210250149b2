#pragma once
// The named styles every screen draws with, built from the current theme. Screens take a copy
// per frame (CurrentStyles) and derive variants (a width, bold, no padding) from it without
// touching the shared set.

#include "tui/kit/style.h"
#include "tui/theme.h"

namespace cv::tui {

using kit::Style;

struct Styles {
  Style title;
  Style header;
  Style row;
  Style selected;
  Style muted;
  Style help;
  Style pane;
  Style label;
  Style value;
  Style err;
  Style ok;
  Style warn;
  Style dir;
  Style tabActive;
  Style tabInactive;
  Style breadcrumb;
};

/// The styles for `theme`.
[[nodiscard]] Styles newStyles(const Theme& theme);

/// The shared set: built from "velmora" until SetTheme changes it. Thread-safe.
[[nodiscard]] Styles CurrentStyles();

}  // namespace cv::tui
