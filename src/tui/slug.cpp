// Ids derived from typed names: host ids from addresses, snippet ids from snippet names.
#include <string>

#include "tui/form.h"
#include "tui/palette.h"

namespace cv::tui {
namespace {

std::string collapseDashes(std::string s) {
  size_t at;
  while ((at = s.find("--")) != std::string::npos) s.erase(at, 1);
  return s;
}

// The shared mapping: a-z 0-9 and "-" kept, A-Z lowered, ".", "_" and space as "-", the rest
// dropped; dashes collapsed and stripped at both ends; `fallback` when nothing is left.
std::string slug(std::string_view text, const char* fallback) {
  std::string base;
  for (char c : text) {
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
  return base.empty() ? fallback : base;
}

template <typename Taken>
std::string firstFree(const std::string& base, Taken taken) {
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

}  // namespace

std::string uniqueID(std::string_view address, const std::vector<model::Host>& hosts) {
  return firstFree(slug(address, "host"), [&](const std::string& id) {
    for (const auto& h : hosts) {
      if (h.ID == id) return true;
    }
    return false;
  });
}

std::string snippetID(std::string_view name, const std::vector<model::Snippet>& existing) {
  return firstFree(slug(name, "snippet"), [&](const std::string& id) {
    for (const auto& s : existing) {
      if (s.ID == id) return true;
    }
    return false;
  });
}

}  // namespace cv::tui
