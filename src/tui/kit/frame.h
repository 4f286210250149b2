#pragma once
// Frame diffing: the bytes that turn the screen showing the previous frame into the next one,
// rewriting only the lines that changed.

#include <string>
#include <string_view>
#include <vector>

#include "tui/kit/terminal.h"

namespace cv::tui::kit {

class FrameWriter {
 public:
  /// The output for drawing `view` on a screen of `size` (0 means unknown in that direction):
  /// lines are cut to the width and to the height, each changed line is addressed with a cursor
  /// move, written and erased to its end, and lines left over from a taller previous frame are
  /// cleared. Empty when nothing changed.
  [[nodiscard]] std::string Render(std::string_view view, WindowSize size);
  /// Forget the previous frame, so the next Render repaints every line (after a resize).
  void Invalidate() { full_ = true; }

 private:
  std::vector<std::string> lines_;
  bool full_ = true;
};

}  // namespace cv::tui::kit
