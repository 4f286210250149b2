#include "cli/tags.h"

#include <algorithm>

namespace cv::cli {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = trimSpace(text.substr(0, comma));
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
