#pragma once
// Chan<T>: a bounded, closable, multi-producer multi-consumer queue (Go's buffered channel
// without select). Send blocks while full; Recv blocks while empty and open.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace cv::base {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  /// Blocks while full. False when the channel is (or becomes) closed or `ctx` is done; the
  /// value is then dropped.
  bool Send(T v, const Context& ctx = Context::Background());
  /// Never blocks: false when full or closed.
  bool TrySend(T v);
  /// Blocks while empty and open. nullopt once closed and drained, or when `ctx` is done.
  std::optional<T> Recv(const Context& ctx = Context::Background());
  std::optional<T> TryRecv();
  /// Wakes every waiter; later sends fail, receivers drain what is queued. Idempotent.
  void Close();
  [[nodiscard]] bool Closed() const;
  [[nodiscard]] size_t Size() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;  // guards q_ and closed_
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace cv::base

#include "base/chan_inl.h"
