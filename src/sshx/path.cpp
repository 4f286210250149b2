/*
 * Resolves a leading "~" purely as text: the home lookup supplies the prefix and the joined string
 * is then normalised. The file system is not consulted for the path, so symbolic links are not
 * resolved.
 */
#include "sshx/path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace cv::sshx {

namespace internal {

base::Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return base::Errorf("$HOME is not defined");
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // After a trailing slash i equals the size; substr then yields an empty part, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the last kept name. With none left it stays in a relative path and vanishes
      // at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace internal

base::Result<std::string> ExpandPath(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::string home = CV_TRY(internal::homeDir());
  return internal::cleanPath(home + "/" + path.substr(1));
}

}  // namespace cv::sshx
