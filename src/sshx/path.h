#pragma once
// The user's home directory and "~" expansion for key paths and known_hosts.

#include <string>

#include "base/result.h"

namespace cv::sshx {

/// Expands a leading "~" to the home directory and cleans the joined path ("~/.ssh/id" ->
/// "/home/me/.ssh/id", "~" -> "/home/me"); other paths are returned unchanged.
[[nodiscard]] base::Result<std::string> ExpandPath(const std::string& path);

namespace internal {
/// $HOME, else the password database's entry for this user.
[[nodiscard]] base::Result<std::string> homeDir();
/// Lexical clean in the manner of Go's path.Clean.
[[nodiscard]] std::string cleanPath(const std::string& path);
}  // namespace internal

}  // namespace cv::sshx
