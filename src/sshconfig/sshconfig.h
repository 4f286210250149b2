#pragma once
// A reader for OpenSSH client configuration files that keeps only what a host import needs: one
// entry per concrete alias of each `Host` block, with its host name, user, port, first identity
// file and first jump hop. Patterns, negations and `Match` sections are skipped, because they do
// not name a host that could be connected to by itself.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cv::sshconfig {

/// One imported alias.
struct Host {
  std::string Alias;         ///< one concrete name from a `Host` line
  std::string HostName;      ///< the `HostName` value; the alias when the block has none
  std::string User;          ///< the `User` value
  int64_t Port = 22;         ///< the `Port` value; 22 when absent or not a number
  std::string IdentityFile;  ///< the first `IdentityFile` of the block
  std::string ProxyJump;     ///< the first hop of `ProxyJump` (text before the first ",")
  friend bool operator==(const Host&, const Host&) = default;
};

/// Longest line accepted, its line end included.
inline constexpr size_t kMaxLine = 64 * 1024;

/// $HOME/.ssh/config. Fails only when the home directory is unknown.
[[nodiscard]] base::Result<std::string> DefaultPath();

/// The entries of the file at `path`. A missing file gives no entries and no error; other open
/// or read errors are returned.
[[nodiscard]] base::Result<std::vector<Host>> ParseFile(const std::string& path);

/// Reads `in` to its end and appends one entry per alias to `out`, in file order. A line longer
/// than kMaxLine stops the reading with an error; `out` then holds the entries found before it.
[[nodiscard]] base::Status Parse(std::istream& in, std::vector<Host>& out);

/// Parse over a text already in memory.
[[nodiscard]] base::Result<std::vector<Host>> ParseString(std::string_view text);

/// Splits a configuration line into keyword and value. The separator is white space, one "=",
/// or one "=" with white space around it; the value is trimmed of white space and then of
/// double quotes at either end. A line without separator is a keyword with an empty value.
[[nodiscard]] std::pair<std::string, std::string> splitKV(std::string_view line);

}  // namespace cv::sshconfig
