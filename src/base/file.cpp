#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fd.h"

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
      [](const char* dir) {
        int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        int rc = ::fsync(fd);
        int err = errno;
        ::close(fd);
        errno = err;
        return rc;
      },
      [](const char* from, const char* to) { return ::link(from, to); },
  };
  return ops;
}

namespace {

constexpr size_t kRandomLen = 6;  // the "XXXXXX" mkstemps fills in

// Holds back the signals users send to stop a program, in the calling thread, for as long as it
// lives: a temporary file full of a vault's plaintext must not outlive an interrupted save.
// Pending signals are delivered when the mask is restored.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~HoldSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t old_;
};

struct Pattern {
  std::string_view prefix;
  std::string_view suffix;
};

Pattern splitPattern(std::string_view pattern) {
  size_t star = pattern.find_last_of('*');
  if (star == std::string_view::npos) return {pattern, {}};
  return {pattern.substr(0, star), pattern.substr(star + 1)};
}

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

// The temporary is written, flushed and given its mode, then put in place: renamed over `path`
// (replace) or linked to it (create, never replacing). The descriptor stays open, and so locked,
// until the temporary's name is gone, which is how RemoveStaleTemps tells it from a dead one.
Status writeAtomic(const std::string& path, std::string_view data, std::string_view pattern,
                   mode_t mode, const AtomicFileOps& ops, bool replace) {
  const Pattern parts = splitPattern(pattern);
  const std::string dir = Dir(path);
  std::string tmp = dir == "/" ? dir : dir + "/";
  tmp.append(parts.prefix);
  tmp.append(kRandomLen, 'X');
  tmp.append(parts.suffix);

  HoldSignals hold;
  int fd = ops.mkstemps(tmp.data(), static_cast<int>(parts.suffix.size()));
  if (fd < 0) return ErrnoError(fmt::format("createtemp {}", JoinPath(dir, pattern)), errno);
  // Without the lock a sweep could take this file for a dead writer's; failing to lock only
  // weakens that judgement, so it is not an error.
  (void)::flock(fd, LOCK_EX | LOCK_NB);

  auto discard = [&](Error err) -> Status {
    ops.unlink(tmp.c_str());
    ops.close(fd);
    return err;
  };
  if (auto st = writeAll(ops, fd, tmp, data); !st.ok()) return discard(st.error());
  if (ops.fsync(fd) != 0) return discard(ErrnoError("sync " + tmp, errno));
  if (ops.chmod(tmp.c_str(), mode) != 0) return discard(ErrnoError("chmod " + tmp, errno));
  if (replace) {
    if (ops.rename(tmp.c_str(), path.c_str()) != 0) {
      return discard(ErrnoError(fmt::format("rename {} {}", tmp, path), errno));
    }
  } else {
    if (ops.link(tmp.c_str(), path.c_str()) != 0) {
      return discard(ErrnoError(fmt::format("link {} {}", tmp, path), errno));
    }
    // `path` holds the whole file now; a leftover second name would only be swept later.
    ops.unlink(tmp.c_str());
  }
  // The data was flushed by fsync and the file is in place; Linux releases the descriptor even
  // when close reports an error, so there is nothing left to undo or report.
  ops.close(fd);
  if (ops.syncDir(dir.c_str()) != 0) return ErrnoError("sync " + dir, errno);
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, std::string_view pattern,
                       mode_t mode, const AtomicFileOps& ops) {
  return writeAtomic(path, data, pattern, mode, ops, /*replace=*/true);
}

Status CreateFileAtomic(const std::string& path, std::string_view data, std::string_view pattern,
                        mode_t mode, const AtomicFileOps& ops) {
  return writeAtomic(path, data, pattern, mode, ops, /*replace=*/false);
}

std::string TempPatternFor(std::string_view path) { return "." + Base(path) + "-*.tmp"; }

size_t RemoveStaleTemps(const std::string& dir, std::string_view pattern) {
  const Pattern parts = splitPattern(pattern);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name.size() != parts.prefix.size() + kRandomLen + parts.suffix.size() ||
          !name.starts_with(parts.prefix) || !name.ends_with(parts.suffix)) {
        continue;
      }
      std::string_view random = name.substr(parts.prefix.size(), kRandomLen);
      if (std::all_of(random.begin(), random.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
        names.emplace_back(name);
      }
    }
    ::closedir(d);
  }
  size_t removed = 0;
  for (const std::string& name : names) {
    const std::string full = JoinPath(dir, name);
    Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    struct stat named {};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid()) {
      continue;
    }
    // A writer holds its temporary locked until the name is gone; a dead one holds nothing.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::lstat(full.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    if (::unlink(full.c_str()) == 0) removed++;
  }
  if (removed > 0) (void)SyncDir(dir);
  return removed;
}

Status SyncDir(const std::string& dir) {
  if (AtomicFileOps::System().syncDir(dir.c_str()) != 0) return ErrnoError("sync " + dir, errno);
  return Ok();
}

Status RemoveFileDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Ok();
    return ErrnoError("remove " + path, errno);
  }
  return SyncDir(Dir(path));
}

}  // namespace cv::base
