#pragma once
// FileLock: an exclusive advisory lock (flock) on a lock file, the way separate runs of the
// program take turns at a read-change-save of a shared file. The lock file itself holds nothing
// and is never removed (removing it would let two processes lock two different files).

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace cv::base {

/// "held by another process": the lock was still taken when the wait ran out.
extern const Error ErrLocked;

/// One holder's share of a lock. Move-only; the lock is released when the last share in this
/// process is gone (or the process ends, however it ends). Thread-safe.
class FileLock {
 public:
  FileLock() = default;

  /// Takes the lock on `path` (created with mode 0600 when missing; its directory must exist),
  /// waiting up to `wait` for another process to let go; then fails with an error that
  /// Is(ErrLocked). Within one process the lock is shared: taking it again while it is held
  /// succeeds at once, so a command may hold it while a helper it calls takes it too.
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& path,
                                                std::chrono::milliseconds wait);

  [[nodiscard]] bool held() const { return held_ != nullptr; }
  /// Gives up this share.
  void reset() { held_.reset(); }

  /// The shared state behind a lock (defined in file_lock.cpp, where this process's locks are
  /// registered).
  struct Held;

 private:
  explicit FileLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

}  // namespace cv::base
