/*
 * Splits a comma-separated tag list and tests a host for one tag.
 */
#include "cli/tags.h"

#include <algorithm>

#include "base/strings.h"

namespace cv::cli {
namespace {}  // namespace

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> out;
  // Each round takes the text before the next comma. With none left, substr takes the rest and the
  // loop ends before remove_prefix: " a,,b " gives "a" and "b".
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool hasTag(const model::Host& host, std::string_view tag) {
  return std::any_of(host.Tags.begin(), host.Tags.end(),
                     [&](const std::string& t) { return t == tag; });
}

}  // namespace cv::cli
