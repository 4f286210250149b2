/*
 * Draws text blocks as strings. Render splits the text into lines, wraps or measures them to
 * settle the content width, adds padding and height rows, then writes each line as border, left
 * padding, text and fill with its own colour codes and resets. JoinHorizontalTop sets finished
 * blocks side by side by their cell widths. Colours depend on the global profile and background at
 * the moment of drawing, not on those in force when the style was built.
 */
#include "tui/kit/style.h"

#include <algorithm>

#include "tui/kit/color.h"
#include "tui/kit/width.h"

namespace cv::tui::kit {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Cuts a plain line into pieces of at most `width` cells (escape-free text assumed per piece).
std::vector<std::string> hardWrap(const std::string& line, int width) {
  std::vector<std::string> out;
  std::string_view rest = line;
  while (StringWidth(rest) > width) {
    std::string head = TruncateCells(rest, width);
    // Counted in bytes, not cells: a wide character fills two cells but may take three bytes.
    size_t taken = head.size();
    if (taken == 0) {  // a wide character in a one-cell width: let it overflow rather than loop
      taken = CharOffset(rest, 1);
      head = std::string(rest.substr(0, taken));
    }
    out.push_back(std::move(head));
    rest.remove_prefix(taken);
  }
  // The rest that fits. An empty line skips the loop and yields one empty piece, so it keeps its
  // row in the block.
  out.emplace_back(rest);
  return out;
}

}  // namespace

const std::string& AdaptiveColor::Current() const { return HasDarkBackground() ? dark : light; }

Style Style::Foreground(AdaptiveColor c) const {
  Style s = *this;
  s.fg_ = std::move(c);
  return s;
}
Style Style::Background(AdaptiveColor c) const {
  Style s = *this;
  s.bg_ = std::move(c);
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::Padding(int vertical, int horizontal) const {
  Style s = *this;
  // Negative values count as none; Render converts these to unsigned sizes, where a negative would
  // become huge.
  s.pad_v_ = std::max(vertical, 0);
  s.pad_h_ = std::max(horizontal, 0);
  return s;
}
Style Style::BorderLeft(std::string glyph, AdaptiveColor c) const {
  Style s = *this;
  s.border_ = std::move(glyph);
  s.border_color_ = std::move(c);
  return s;
}
Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(cells, 0);
  return s;
}
Style Style::Height(int lines) const {
  Style s = *this;
  s.height_ = std::max(lines, 0);
  return s;
}

std::string Style::Render(std::string_view text) const {
  const bool plain = GetColorProfile() == ColorProfile::kPlain;
  // Two prefixes, because padding takes the background alone while foreground, bold and reverse
  // apply to the text only.
  std::string text_on, pad_on;
  if (!plain) {
    std::string bg = bg_ ? ColorSequence(bg_->Current(), true) : "";
    pad_on = bg;
    text_on = bg;
    if (fg_) text_on += ColorSequence(fg_->Current(), false);
    if (bold_) text_on += "\x1b[1m";
    if (reverse_) text_on += "\x1b[7m";
  }

  std::vector<std::string> lines = SplitLines(text);
  // The set width includes the padding: width 6 with padding 1 leaves 4 cells for text. At least
  // one cell is kept even when padding would use up everything, and 0 means that no width was set.
  int content = width_ > 0 ? std::max(width_ - 2 * pad_h_, 1) : 0;
  if (content > 0) {
    std::vector<std::string> wrapped;
    for (const auto& l : lines) {
      for (auto& piece : hardWrap(l, content)) wrapped.push_back(std::move(piece));
    }
    lines = std::move(wrapped);
  } else {
    for (const auto& l : lines) content = std::max(content, StringWidth(l));
  }
  // Padding rows start as empty strings; the drawing loop fills them to the content width like any
  // short line.
  std::vector<std::string> blank(static_cast<size_t>(pad_v_), std::string());
  lines.insert(lines.begin(), blank.begin(), blank.end());
  lines.insert(lines.end(), blank.begin(), blank.end());
  while (static_cast<int>(lines.size()) < height_) lines.emplace_back();

  std::string border;
  if (!border_.empty()) {
    std::string on = plain ? "" : ColorSequence(border_color_.Current(), false);
    border = on.empty() ? border_ : on + border_ + std::string(kReset);
  }
  auto wrap = [&](const std::string& on, std::string_view s) {
    if (on.empty() || s.empty()) return std::string(s);
    return on + std::string(s) + std::string(kReset);
  };
  const std::string side(static_cast<size_t>(pad_h_), ' ');
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    const std::string& l = lines[i];
    // Clamped at zero because a wide character kept whole in a one-cell width makes its line wider
    // than the content.
    std::string fill(static_cast<size_t>(std::max(content - StringWidth(l), 0)), ' ');
    out += border;
    out += wrap(pad_on, side);
    out += wrap(text_on, l);
    out += wrap(pad_on, fill + side);
  }
  return out;
}

std::string JoinHorizontalTop(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    widths.push_back(BlockWidth(b));
    height = std::max(height, split.back().size());
  }
  std::string out;
  for (size_t row = 0; row < height; ++row) {
    if (row > 0) out += '\n';
    for (size_t k = 0; k < split.size(); ++k) {
      // A block with no line left in this row contributes an empty one, which is then filled to
      // the block's width so that later blocks stay in their column.
      const std::string line = row < split[k].size() ? split[k][row] : std::string();
      out += line;
      out.append(static_cast<size_t>(std::max(widths[k] - StringWidth(line), 0)), ' ');
    }
  }
  return out;
}

}  // namespace cv::tui::kit
