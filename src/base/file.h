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
  /// Flushes a directory's entries (open it, fsync, close).
  std::function<int(const char* dir)> syncDir;
  /// link(2): gives the temporary its final name without replacing anything.
  std::function<int(const char* from, const char* to)> link;
  static const AtomicFileOps& System();
};

/// Replaces `path` with `data` atomically and durably: writes a temporary file in the same
/// directory whose name is `pattern` with its "*" replaced by a random string (e.g.
/// ".vault-*.yaml"), created exclusively and locked (flock) while it is being written, flushes it
/// to disk, sets `mode`, renames it over `path` and flushes the directory. The directory must
/// exist. On every failure before the rename the temporary file is removed and `path` keeps its
/// old content; errors name the call. A failure to flush the directory after the rename is
/// reported although `path` already holds the new content.
///
/// SIGHUP, SIGINT, SIGQUIT and SIGTERM are held back in the calling thread while the temporary
/// exists, so an interrupted program ends only after the temporary is renamed or removed.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     std::string_view pattern, mode_t mode = 0600,
                                     const AtomicFileOps& ops = AtomicFileOps::System());

/// Like WriteFileAtomic, but never replaces an existing `path`: the finished temporary is linked
/// to `path`, which fails (Is(ErrExist)) when something is there, and then removed. Either the
/// whole file appears or nothing does.
[[nodiscard]] Status CreateFileAtomic(const std::string& path, std::string_view data,
                                      std::string_view pattern, mode_t mode = 0600,
                                      const AtomicFileOps& ops = AtomicFileOps::System());

/// The temporary-file pattern for atomic writes of `path` that have no pattern of their own:
/// "." + the file's name + "-*.tmp" (vault.key -> ".vault.key-*.tmp").
[[nodiscard]] std::string TempPatternFor(std::string_view path);

/// Removes the temporaries of `pattern` (as given to WriteFileAtomic) in `dir` that no writer
/// holds any more: left by a program that was killed while saving. A temporary being written
/// right now is locked by its writer and stays. Returns how many were removed; errors are
/// ignored, since a leftover is retried at the next sweep.
size_t RemoveStaleTemps(const std::string& dir, std::string_view pattern);

/// Flushes `dir`'s entries to disk, so that a rename or removal in it survives a crash.
[[nodiscard]] Status SyncDir(const std::string& dir);

/// Removes `path` and flushes its directory. A missing file is not an error.
[[nodiscard]] Status RemoveFileDurably(const std::string& path);

}  // namespace cv::base
