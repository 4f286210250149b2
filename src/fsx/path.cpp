/*
 * Handles slash-separated paths purely as text, without touching a disk, and renders Unix mode
 * bits as a string. SlashJoin and SlashDir pass their result through SlashClean, so both return
 * normalized paths.
 */
#include "fsx/fs.h"

namespace cv::fsx {

// Keeps a stack of elements that ".." pops: "/a/./b//../c" becomes "/a/c". At the root a surplus
// ".." is dropped, so "/../x" gives "/x", and "a/.." leaves nothing and gives ".".
std::string SlashClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would collapse to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Empty elements are skipped, so {"a", "", "../b"} gives "b". With nothing to join the result is
// "", not the "." SlashClean would return.
std::string SlashJoin(const std::vector<std::string>& elements) {
  std::string joined;
  bool any = false;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? SlashClean(joined) : "";
}

std::string SlashDir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the slice so that "/a" yields "/"; without it the empty rest would clean to
  // ".".
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  return SlashClean(dir);
}

std::string SlashBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Must come before the cut below, which would turn "/" into an empty name.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Puts type and special letters before nine permission characters: 0040755 gives "drwxr-xr-x",
// 0041777 gives "dtrwxrwxrwx" and 0100644 gives "-rw-r--r--". The leading "-" appears only when no
// letter was set, so the length varies.
std::string ModeText(uint32_t mode) {
  // The type and special flags in their fixed order: d a l T L D p S u g c t ?.
  bool flags[13] = {};
  switch (mode & 0170000) {
    case 0040000: flags[0] = true; break;   // directory
    case 0120000: flags[4] = true; break;   // symbolic link
    case 0060000: flags[5] = true; break;   // block device
    case 0020000: flags[5] = flags[10] = true; break;  // character device
    case 0010000: flags[6] = true; break;   // named pipe
    case 0140000: flags[7] = true; break;   // socket
    default: break;
  }
  if (mode & 04000) flags[8] = true;
  if (mode & 02000) flags[9] = true;
  if (mode & 01000) flags[11] = true;
  static constexpr char kLetters[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; ++i) {
    if (flags[i]) out += kLetters[i];
  }
  if (out.empty()) out = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

}  // namespace cv::fsx
