#pragma once
// File helpers for user data: whole-file reads, owner-only directories and atomic replacement.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::base {

/// The whole file. A missing file fails with an error that Is(ErrNotExist).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

/// True when something exists at `path` (lstat succeeds).
[[nodiscard]] bool Exists(const std::string& path);

/// Creates `dir` and its missing parents with `mode` (existing ones are left as they are).
[[nodiscard]] Status MkdirAll(const std::string& dir, mode_t mode = 0700);

/// Directory part of a path ("a/b/c" -> "a/b", "c" -> ".", "/c" -> "/").
[[nodiscard]] std::string Dir(std::string_view path);
/// Last element of a path ("a/b/c" -> "c").
[[nodiscard]] std::string Base(std::string_view path);
/// Joins path elements with "/", without doubling separators.
[[nodiscard]] std::string JoinPath(std::string_view a, std::string_view b);

/// The system calls used by WriteFileAtomic, replaceable so tests can fail any one step.
struct AtomicFileOps {
  std::function<int(char* tmpl, int suffix_len)> mkstemps;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  std::function<int(const char* path, mode_t mode)> chmod;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path)> unlink;
  static const AtomicFileOps& System();
};

/// Replaces `path` with `data` atomically: writes a temporary file in the same directory whose
/// name is `pattern` with its "*" replaced by a random string (e.g. ".vault-*.yaml"), created
/// exclusively, then sets `mode` and renames it over `path`. The directory must exist. On every
/// failure the temporary file is removed and `path` keeps its old content; errors name the call.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     std::string_view pattern, mode_t mode = 0600,
                                     const AtomicFileOps& ops = AtomicFileOps::System());

}  // namespace cv::base
