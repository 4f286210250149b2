#include "cli/table.h"

#include <algorithm>

#include "base/strings.h"

namespace cv::cli {
namespace {

size_t codePoints(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string TableCell(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return std::string(text);
  }
  // Quote escapes exactly the characters that do not print as themselves, besides the quote and
  // the backslash; when those two are all it changed, the text is safe as it is.
  std::string quoted = base::Quote(text);
  std::string plain = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  plain += '"';
  return quoted == plain ? std::string(text) : quoted;
}

void Table::Write(std::string_view text) {
  while (!text.empty()) {
    if (!open_line_) {
      lines_.emplace_back(1);
      open_line_ = true;
    }
    std::vector<std::string>& line = lines_.back();
    size_t stop = text.find_first_of("\t\n");
    line.back().append(text.substr(0, stop));
    if (stop == std::string_view::npos) return;
    if (text[stop] == '\t') {
      line.emplace_back();
    } else {
      open_line_ = false;
    }
    text.remove_prefix(stop + 1);
  }
}

void Table::Flush(std::ostream& out) {
  std::vector<size_t> widths;
  for (const auto& line : lines_) {
    // The final cell never sets a width, so a long last column costs no padding elsewhere.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], codePoints(line[i]));
    }
  }
  for (size_t n = 0; n < lines_.size(); ++n) {
    const auto& line = lines_[n];
    for (size_t i = 0; i < line.size(); ++i) {
      out << line[i];
      if (i + 1 < line.size())
        out << std::string(widths[i] - codePoints(line[i]) + kColumnGap, ' ');
    }
    if (n + 1 < lines_.size() || !open_line_) out << '\n';
  }
  lines_.clear();
  open_line_ = false;
}

}  // namespace cv::cli
