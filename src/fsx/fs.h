#pragma once
// FS: the local disk and a host's files over SFTP behind one interface, so that copying (and the
// file browser) work the same in both directions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::fsx {

/// One file or directory as listed or inspected.
struct Entry {
  std::string Name;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  /// A directory; for a symbolic link in a listing, whether its target is one.
  bool IsDir = false;
  /// The mode as text ("-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx").
  std::string Mode;
  /// A symbolic link (set only by directory listings).
  bool Link = false;
};

/// An open file being read; closed by Close or on destruction.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Up to buf.size() bytes; 0 at end of file.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  [[nodiscard]] virtual base::Status Close() = 0;
};

/// An open file being written; Close reports whether everything written arrived.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual base::Status Write(std::string_view data) = 0;
  [[nodiscard]] virtual base::Status Close() = 0;
};

/// A file system. Not thread-safe: one task uses an FS at a time.
class FS {
 public:
  virtual ~FS() = default;
  /// The label of the file system.
  [[nodiscard]] virtual std::string Name() const = 0;
  /// The directory to start in.
  [[nodiscard]] virtual base::Result<std::string> Home() = 0;
  /// The entries of a directory, without "." and "..".
  [[nodiscard]] virtual base::Result<std::vector<Entry>> ReadDir(const std::string& dir) = 0;
  /// One path, following symbolic links.
  [[nodiscard]] virtual base::Result<Entry> Stat(const std::string& path) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Reader>> Open(const std::string& path) = 0;
  /// Creates or truncates.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Writer>> Create(const std::string& path) = 0;
  /// One directory; the parent must exist.
  [[nodiscard]] virtual base::Status Mkdir(const std::string& path) = 0;
  /// A file or an empty directory.
  [[nodiscard]] virtual base::Status Remove(const std::string& path) = 0;
  /// A path and everything below it.
  [[nodiscard]] virtual base::Status RemoveAll(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  /// Joins path elements with this file system's rules.
  [[nodiscard]] virtual std::string Join(const std::vector<std::string>& elements) const = 0;
  [[nodiscard]] std::string Join(const std::string& a, const std::string& b) const {
    return Join(std::vector<std::string>{a, b});
  }
  /// All but the last element.
  [[nodiscard]] virtual std::string Dir(const std::string& path) const = 0;
  /// The last element.
  [[nodiscard]] virtual std::string Base(const std::string& path) const = 0;

  /// What identifies the directory at `path` (links followed): two paths with the same key are
  /// the same directory. Device and inode locally, the canonical path remotely.
  [[nodiscard]] virtual base::Result<std::string> DirKey(const std::string& path) = 0;
};

/// Called after each chunk: (file name, bytes done, file size).
using Progress = std::function<void(const std::string& name, int64_t done, int64_t size)>;

/// Copies the file or directory tree at `path` of `src` into directory `dir` of `dst`, as
/// dir/Base(path). Directories that exist are merged into; files are overwritten. Stops at the
/// first error; what was copied stays. Links are followed; a link back to a directory being
/// copied is an error naming the link.
[[nodiscard]] base::Status Copy(FS& src, const std::string& path, FS& dst, const std::string& dir,
                                const Progress& progress);

/// The mode text of a POSIX st_mode.
[[nodiscard]] std::string ModeText(uint32_t mode);

/// "/"-separated path rules, whatever the platform: Clean resolves "." and "..", removes
/// repeated and trailing slashes ("." for an empty path).
[[nodiscard]] std::string SlashClean(std::string_view path);
/// Joins the non-empty elements with "/" and cleans; "" when every element is empty.
[[nodiscard]] std::string SlashJoin(const std::vector<std::string>& elements);
/// Everything before the last element, cleaned ("." when there is none).
[[nodiscard]] std::string SlashDir(std::string_view path);
/// The last element after dropping trailing slashes; "." for "", "/" for slashes only.
[[nodiscard]] std::string SlashBase(std::string_view path);

}  // namespace cv::fsx
