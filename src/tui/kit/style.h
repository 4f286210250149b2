#pragma once
// Styles for drawing text blocks: adaptive colours, bold, padding, a left border, fixed width and
// height. A Style is a small value; the setters return a changed copy so shared styles are never
// modified by the screens that derive variants from them.
//
//   Style s = Style().Foreground({"27", "75"}).Bold().Padding(0, 1);
//   std::string line = s.Render("corvane");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::tui::kit {

/// A pair of 256-colour palette indexes written in decimal: `light` is used on light terminal
/// backgrounds, `dark` on dark ones. An empty member means "no colour".
struct AdaptiveColor {
  std::string light;
  std::string dark;
  /// The member for the current background.
  [[nodiscard]] const std::string& Current() const;
  friend bool operator==(const AdaptiveColor&, const AdaptiveColor&) = default;
};

class Style {
 public:
  [[nodiscard]] Style Foreground(AdaptiveColor c) const;
  [[nodiscard]] Style Background(AdaptiveColor c) const;
  [[nodiscard]] Style Bold(bool on = true) const;
  [[nodiscard]] Style Reverse(bool on = true) const;
  /// Blank lines above and below (`vertical`) and blank cells left and right (`horizontal`).
  [[nodiscard]] Style Padding(int vertical, int horizontal) const;
  [[nodiscard]] Style UnsetPadding() const { return Padding(0, 0); }
  /// A border on the left side only: `glyph` (one cell) in colour `c` before every line.
  [[nodiscard]] Style BorderLeft(std::string glyph, AdaptiveColor c) const;
  /// Width of the block in cells, padding included and the border excluded. Shorter lines are
  /// filled with spaces; longer ones are wrapped at the width. 0 means as wide as the text.
  [[nodiscard]] Style Width(int cells) const;
  /// Least number of lines, padding included; shorter blocks get blank lines at the bottom.
  [[nodiscard]] Style Height(int lines) const;

  [[nodiscard]] int PaddingHorizontal() const { return pad_h_; }
  [[nodiscard]] int PaddingVertical() const { return pad_v_; }
  [[nodiscard]] bool IsBold() const { return bold_; }
  [[nodiscard]] const std::optional<AdaptiveColor>& ForegroundColor() const { return fg_; }
  [[nodiscard]] const std::optional<AdaptiveColor>& BackgroundColor() const { return bg_; }

  /// `text` (which may span several lines) drawn as a block: every line padded to the width of
  /// the widest, colours and bold applied per line so that each line stands alone, then the
  /// border. Under ColorProfile::kPlain no escape sequence is written.
  [[nodiscard]] std::string Render(std::string_view text) const;

 private:
  std::optional<AdaptiveColor> fg_, bg_;
  bool bold_ = false;
  bool reverse_ = false;
  int pad_v_ = 0, pad_h_ = 0;
  std::string border_;
  AdaptiveColor border_color_;
  int width_ = 0, height_ = 0;
};

/// Blocks placed side by side, aligned at their top lines: each block is padded to its own
/// widest line and to the height of the tallest block.
[[nodiscard]] std::string JoinHorizontalTop(const std::vector<std::string>& blocks);

}  // namespace cv::tui::kit
