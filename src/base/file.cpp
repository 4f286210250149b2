#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace cv::base {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir " + dir, ENOTDIR);
  }
  // Create the parent first; stop at the root or a relative path's first element.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    CV_TRY(MkdirAll(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; that is fine if it is a directory.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir " + dir, err);
  }
  return Ok();
}

namespace {

// Go's path.Clean: the shortest equivalent path by lexical processing.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string Dir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return cleanPath(joined);
}

const AtomicFileOps& AtomicFileOps::System() {
  static const AtomicFileOps ops{
      [](char* tmpl, int suffix_len) { return ::mkstemps(tmpl, suffix_len); },
      [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* path, mode_t mode) { return ::chmod(path, mode); },
      [](const char* from, const char* to) { return ::rename(from, to); },
      [](const char* path) { return ::unlink(path); },
  };
  return ops;
}

namespace {

Status writeAll(const AtomicFileOps& ops, int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + name, errno);
    }
    // A zero-length write would loop for ever; Go reports it as a short write.
    if (n == 0) return Errorf("write {}: short write", name);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view pattern,
                       mode_t mode, const AtomicFileOps& ops) {
  size_t star = pattern.find_last_of('*');
  std::string_view prefix = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view suffix =
      star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  std::string dir = Dir(path);
  std::string tmp = dir == "/" ? dir : dir + "/";
  tmp.append(prefix);
  tmp += "XXXXXX";
  tmp.append(suffix);

  int fd = ops.mkstemps(tmp.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return ErrnoError(fmt::format("createtemp {}", JoinPath(dir, pattern)), errno);

  auto discard = [&](Error err, bool close_fd) -> Status {
    if (close_fd) ops.close(fd);
    ops.unlink(tmp.c_str());
    return err;
  };
  if (auto st = writeAll(ops, fd, tmp, data); !st.ok()) return discard(st.error(), true);
  if (ops.fsync(fd) != 0) return discard(ErrnoError("sync " + tmp, errno), true);
  // The descriptor is released even when close fails, so it must not be closed again.
  if (ops.close(fd) != 0) return discard(ErrnoError("close " + tmp, errno), false);
  if (ops.chmod(tmp.c_str(), mode) != 0) return discard(ErrnoError("chmod " + tmp, errno), false);
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) {
    return discard(ErrnoError(fmt::format("rename {} {}", tmp, path), errno), false);
  }
  return Ok();
}

}  // namespace cv::base
