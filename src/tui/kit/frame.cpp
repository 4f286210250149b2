/*
 * Turns a view into terminal output by cutting it to the screen, comparing it row by row with the
 * remembered frame, and then remembering the new one for the next call.
 */
#include "tui/kit/frame.h"

#include "tui/kit/width.h"

namespace cv::tui::kit {
namespace {

std::string moveTo(size_t row) { return "\x1b[" + std::to_string(row + 1) + ";1H"; }

}  // namespace

std::string FrameWriter::Render(std::string_view view, WindowSize size) {
  std::vector<std::string> next = SplitLines(view);
  if (size.height > 0 && next.size() > static_cast<size_t>(size.height)) {
    next.resize(static_cast<size_t>(size.height));
  }
  if (size.width > 0) {
    for (auto& l : next) {
      if (StringWidth(l) > size.width) l = TruncateCells(l, size.width);
    }
  }
  std::string out;
  for (size_t i = 0; i < next.size(); ++i) {
    // lines_ holds lines already cut, so a change beyond the visible width or height causes no
    // output. Rows past the old frame's end are written.
    if (!full_ && i < lines_.size() && lines_[i] == next[i]) continue;
    out += moveTo(i);
    out += next[i];
    // A reset first, so a colour left open by the line does not paint the erased rest.
    if (next[i].find('\x1b') != std::string::npos) out += "\x1b[0m";
    out += "\x1b[K";
  }
  if (full_ || next.size() < lines_.size()) {
    out += moveTo(next.size());
    out += "\x1b[J";
  }
  lines_ = std::move(next);
  full_ = false;
  return out;
}

}  // namespace cv::tui::kit
