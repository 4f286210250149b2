#pragma once
// Template bodies of Chan<T>; included at the end of chan.h.
//
// A blocked Send/Recv learns about its context through an OnDone callback that notifies the
// condition variables. The callback takes mu_ before notifying so that a waiter that has just
// checked ctx.Done() under mu_ cannot miss it. The Registration is declared before the lock in
// each function, so it is destroyed after the lock is released: its destructor may wait for a
// running callback, which itself needs mu_.

namespace cv::base {

template <typename T>
bool Chan<T>::Send(T v, const Context& ctx) {
  Context::Registration reg = ctx.OnDone([this] {
    { std::lock_guard wake(mu_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  });
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
  if (closed_ || ctx.Done()) {
    // Pass on a wake-up that another sender could use.
    if (!closed_ && q_.size() < cap_) not_full_.notify_one();
    return false;
  }
  q_.push_back(std::move(v));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

template <typename T>
bool Chan<T>::TrySend(T v) {
  std::unique_lock lock(mu_);
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(v));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

template <typename T>
std::optional<T> Chan<T>::Recv(const Context& ctx) {
  Context::Registration reg = ctx.OnDone([this] {
    { std::lock_guard wake(mu_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  });
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  if (ctx.Done()) {
    // Pass on a wake-up that another receiver could use.
    if (!q_.empty()) not_empty_.notify_one();
    return std::nullopt;
  }
  if (q_.empty()) return std::nullopt;  // closed and drained
  std::optional<T> v(std::move(q_.front()));
  q_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return v;
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() {
  std::unique_lock lock(mu_);
  if (q_.empty()) return std::nullopt;
  std::optional<T> v(std::move(q_.front()));
  q_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return v;
}

template <typename T>
void Chan<T>::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  not_full_.notify_all();
  not_empty_.notify_all();
}

template <typename T>
bool Chan<T>::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

template <typename T>
size_t Chan<T>::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

}  // namespace cv::base
