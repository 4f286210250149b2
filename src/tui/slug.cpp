// Host ids derived from addresses.
#include <string>

#include "tui/form.h"

namespace cv::tui {
namespace {

std::string collapseDashes(std::string s) {
  size_t at;
  while ((at = s.find("--")) != std::string::npos) s.erase(at, 1);
  return s;
}

}  // namespace

std::string uniqueID(std::string_view address, const std::vector<model::Host>& hosts) {
  std::string base;
  for (char c : address) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      base += c;
    } else if (c >= 'A' && c <= 'Z') {
      base += static_cast<char>(c - 'A' + 'a');
    } else if (c == '.' || c == '_' || c == ' ') {
      base += '-';
    }
  }
  base = collapseDashes(std::move(base));
  size_t b = base.find_first_not_of('-');
  base = b == std::string::npos ? "" : base.substr(b, base.find_last_not_of('-') - b + 1);
  if (base.empty()) base = "host";
  auto taken = [&](const std::string& id) {
    for (const auto& h : hosts) {
      if (h.ID == id) return true;
    }
    return false;
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

}  // namespace cv::tui
