#pragma once
// The column aligner behind every table the commands print: rows of tab-separated cells in,
// left-aligned columns out, at least two spaces between columns.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cv::cli {

/// Collects tab-separated text and writes it aligned on Flush. A cell ends at a tab; the text
/// after a line's last tab is its final cell, which is written as is and does not widen the
/// column. Widths count code points.
///
///   Table t;
///   t.Write("ID\tNAME\n");
///   t.Write("web\tWeb server\n");
///   t.Flush(out);
class Table {
 public:
  /// Appends text; it may hold several lines and a line may arrive in pieces.
  void Write(std::string_view text);
  /// Writes the collected lines (an unfinished last line too) to `out` and starts over.
  void Flush(std::ostream& out);

 private:
  std::vector<std::vector<std::string>> lines_;
  bool open_line_ = false;  // the last line has no newline yet
};

/// Columns are separated by at least this many spaces.
inline constexpr size_t kColumnGap = 2;

/// `text` made safe for one table cell: as it is when every character prints as itself;
/// otherwise (a tab or line feed would split the row, a terminal escape could rewrite the
/// screen, invalid UTF-8 or an invisible character could pass for something else) Go-quoted,
/// "web\nfake". Every cell built from vault data goes through this; JSON output does not.
[[nodiscard]] std::string TableCell(std::string_view text);

}  // namespace cv::cli
