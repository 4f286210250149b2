#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fd.h"

namespace cv::base {

const Error ErrLocked("held by another process");

struct FileLock::Held {
  Fd fd;  // closing it releases the lock
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

// The locks this process holds (expired entries stay until the file is locked again, so that
// releasing never waits for the mutex), by file identity rather than by name, so that two spellings of
// one path share a lock instead of waiting for each other forever (flock locks belong to an open
// file description, and a second open of the same file would conflict with the first).
struct Registry {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileLock::Held>> held;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: locks may die during exit
  return *r;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  Registry& r = registry();
  // One taker at a time inside the process, so that a share found in the registry is never one
  // whose flock another thread of ours is still waiting for.
  std::lock_guard<std::mutex> guard(r.mu);
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (auto it = r.held.find({st.st_dev, st.st_ino}); it != r.held.end()) {
    if (std::shared_ptr<Held> shared = it->second.lock()) return FileLock(std::move(shared));
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return ErrnoError("lock " + path, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Wrap(ErrLocked, "lock {}: {}", path, ErrLocked);
    }
    // Polled rather than blocking, so the wait has an end; short pauses keep turns quick when
    // several commands queue up.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  auto held = std::make_shared<Held>();
  held->fd = std::move(fd);
  held->dev = st.st_dev;
  held->ino = st.st_ino;
  r.held[{st.st_dev, st.st_ino}] = held;
  return FileLock(std::move(held));
}

}  // namespace cv::base
