#pragma once
// Cancellation contexts in the manner of Go's context package: a tree of cancellable scopes with
// optional deadlines. Cheap to copy (a shared handle); every method is thread-safe.
//
//   auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
//   ... ctx.Done(), ctx.Err(), ctx.WaitFor(100ms), ctx.WakeFd() in a poll set ...
//   cancel();   // idempotent; cancels every descendant

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace cv::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  /// The root: never cancelled, no deadline.
  [[nodiscard]] static Context Background();
  /// A child cancelled by `cancel()` or when the parent is.
  [[nodiscard]] static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  /// A child that is also cancelled (with ErrDeadlineExceeded) at `deadline`; a parent deadline
  /// that comes first wins.
  [[nodiscard]] static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                                   Clock::time_point deadline);
  [[nodiscard]] static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                                  Clock::duration timeout);

  /// True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  /// ErrCanceled or ErrDeadlineExceeded once Done(), otherwise nullopt.
  [[nodiscard]] std::optional<Error> Err() const;
  /// The earliest deadline on the path to the root, if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  /// Blocks until Done() or `d` has passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  /// Blocks until Done().
  void Wait() const;

  /// A file descriptor that becomes readable once the context is done (for poll loops). Owned by
  /// the context; valid while any copy of it lives. Never read it: it stays readable for every
  /// poller. -1 for Background (never done) or if the descriptor cannot be created; poll skips
  /// a negative descriptor, so it can go into a poll set as it is.
  [[nodiscard]] int WakeFd() const;

  /// Runs `fn` once when the context is done (at once, on this thread, if it already is);
  /// otherwise on the thread that cancels (or the deadline timer's thread), with no lock of the
  /// context held. The returned handle unregisters it when destroyed; if another thread is running
  /// `fn` at that moment, the destructor waits for it to return, so what `fn` captured may be
  /// destroyed right after. Hence never destroy the handle while holding a lock that `fn` takes.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::weak_ptr<State> s_;
  uint64_t id_ = 0;
};

}  // namespace cv::base
