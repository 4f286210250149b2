/*
 * Serves the file-system interface from the local disk with POSIX calls, leaving recursive
 * deletion to std::filesystem. Open and Create return stream objects that own their descriptor. A
 * written file has its final length only after a successful Close, because zero runs are skipped
 * by seeking. ReadDir describes each link itself and then asks Stat, which follows links, whether
 * the target is a directory.
 */
#include "fsx/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"

namespace cv::fsx {

using base::ErrnoError;
using base::Error;
using base::Ok;
using base::Result;
using base::Status;

namespace {

Entry entryOf(const std::string& name, const struct stat& st) {
  Entry e;
  e.Name = name;
  e.Size = st.st_size;
  // Seconds and nanoseconds are added first, then cast, so the fraction survives as far as the
  // system clock's resolution allows.
  e.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  e.IsDir = S_ISDIR(st.st_mode);
  e.Mode = ModeText(st.st_mode);
  return e;
}

// Callers pass errno as a value, taken before cleanup such as closing a descriptor can change it.
Error opError(const std::string& op, const std::string& path, int err) {
  return ErrnoError(op + " " + path, err);
}

class LocalReader final : public Reader {
 public:
  LocalReader(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Returns after one successful read, so a result shorter than the buffer is normal and 0 for a
  // non-empty buffer means end of file. Only an interrupted call is retried.
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return opError("read", path_, errno);
    }
  }
  Status Close() override {
    fd_.reset();
    return Ok();
  }

 private:
  base::Fd fd_;
  std::string path_;
};

// Compares block by block with a static zero array: 10000 bytes take steps of 4096, 4096 and 1808.
// Empty input counts as all zero, so the caller checks the size first.
bool allZero(std::string_view data) {
  static const char kZeros[4096] = {};
  while (!data.empty()) {
    size_t n = std::min(data.size(), sizeof kZeros);
    if (std::memcmp(data.data(), kZeros, n) != 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Writes into a file it truncated, so runs of zeros are left as holes (a sparse source stays
// sparse) and the size is set at close.
class LocalWriter final : public Writer {
 public:
  LocalWriter(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Status Write(std::string_view data) override {
    // Chunks under 4096 bytes are written out even when they are all zero.
    if (data.size() >= 4096 && allZero(data)) {
      if (::lseek(fd_.get(), static_cast<off_t>(data.size()), SEEK_CUR) < 0) {
        return opError("seek", path_, errno);
      }
      // Seeking moves the offset but not the file size: after 8192 zero bytes at offset 0 the file
      // is still empty, and this flag makes Close extend it to 8192.
      hole_at_end_ = true;
      return Ok();
    }
    hole_at_end_ = false;
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return opError("write", path_, errno);
      }
      // write may accept only part of the data, so the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  // Must be called to finish the file; destroying the writer does not extend a trailing hole. A
  // second call finds no descriptor and returns Ok.
  Status Close() override {
    if (!fd_) return Ok();
    if (hole_at_end_) {
      off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(fd_.get(), end) != 0) {
        // Saved first because closing the descriptor may overwrite errno.
        int err = errno;
        fd_.reset();
        return opError("truncate", path_, err);
      }
    }
    // Ownership is given up before close, so the descriptor is not closed again by fd_, and
    // close's own error can be reported.
    int fd = fd_.release();
    if (::close(fd) != 0) return opError("close", path_, errno);
    return Ok();
  }

 private:
  base::Fd fd_;
  std::string path_;
  bool hole_at_end_ = false;
};

}  // namespace

// An empty HOME is treated like an unset one; both fall back to the password database entry of the
// real user id.
Result<std::string> Local::Home() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return base::Errorf("home directory unknown");
  return std::string(pw->pw_dir);
}

Result<std::vector<Entry>> Local::ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return opError("open", dir, errno);
  std::vector<Entry> out;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the name up relative to the open directory and does not follow links, which is what
    // lets the S_ISLNK test below succeed.
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e = entryOf(name, st);
    if (S_ISLNK(st.st_mode)) {
      e.Link = true;
      // Only IsDir is taken from the target; size, time and mode stay those of the link. For a
      // dangling link IsDir keeps the false that entryOf set.
      auto target = Stat(Join(dir, name));
      if (target.ok()) e.IsDir = target->IsDir;
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  // readdir promises no order. The comparison is by byte, so "B" sorts before "a".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

Result<Entry> Local::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return opError("stat", path, errno);
  return entryOf(Base(path), st);
}

Result<std::unique_ptr<Reader>> Local::Open(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return opError("open", path, errno);
  return std::unique_ptr<Reader>(new LocalReader(std::move(fd), path));
}

Result<std::unique_ptr<Writer>> Local::Create(const std::string& path) {
  // LocalWriter depends on O_TRUNC: without it, old bytes would show through the ranges it skips
  // as zeros.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return opError("open", path, errno);
  return std::unique_ptr<Writer>(new LocalWriter(std::move(fd), path));
}

// The parent must exist, an existing path is an error, and the process umask may clear bits of
// 0755.
Status Local::Mkdir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return opError("mkdir", path, errno);
  return Ok();
}

Status Local::Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return opError("remove", path, errno);
  return Ok();
}

Status Local::RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing a filesystem_error. A
  // missing path sets no error, so it counts as success.
  std::filesystem::remove_all(path, ec);
  if (ec) return opError("remove", path, ec.value());
  return Ok();
}

Status Local::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return ErrnoError("rename " + from + " " + to, errno);
  }
  return Ok();
}

// Device and inode identify a directory however its path is spelled, for example "2049:131". stat
// follows links, so a link and its target give the same key.
Result<std::string> Local::DirKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return opError("stat", path, errno);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace cv::fsx
