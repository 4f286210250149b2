#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace cv::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  explicit State(bool cancellable) : cancellable(cancellable) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }
  bool IsDone() const { return done.load(std::memory_order_acquire) || DeadlinePassed(); }
  void Cancel(const Error& err);
  void Unregister(uint64_t id);

  const bool cancellable;  // false only for Background
  // Keeps the parent (and so a deadline timer that would cancel this context) alive.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: the earliest on the path to the root
  uint64_t timer_id = 0;                      // non-zero when this context armed the timer

  std::atomic<bool> done{false};
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<Error> err;
  int wake_fd = -1;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by the cancelling thread, so that unregistering it can wait for it.
  uint64_t running_id = 0;
  std::thread::id runner;
  Registration parent_reg;  // this context's link in its parent's callbacks
};

namespace {

// One process-wide thread cancels contexts whose deadline arrives. It is created on first use and
// never destroyed, so that it can outlive static destructors.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer;
    return *timer;
  }

  /// An id for Arm; taken first so the state can record it before the timer can see the state.
  uint64_t NewId() { return next_id_.fetch_add(1) + 1; }

  void Arm(Context::Clock::time_point when, uint64_t id, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(Key{when, id}, std::move(s));
    if (earliest) cv_.notify_one();
  }

  void Disarm(Context::Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased while this thread waits.
      const Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool started_ = false;
  std::atomic<uint64_t> next_id_{0};
  std::map<Key, std::weak_ptr<Context::State>> entries_;
};

}  // namespace

Context::State::~State() {
  // A context dropped before its deadline must not wait in the timer until then.
  if (timer_id != 0 && !done.load(std::memory_order_relaxed)) {
    DeadlineTimer::Get().Disarm(*deadline, timer_id);
  }
  if (wake_fd >= 0) ::close(wake_fd);
}

void Context::State::Cancel(const Error& cause) {
  Registration from_parent;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    // Past the deadline the context has already reported ErrDeadlineExceeded; keep it so.
    err = DeadlinePassed() ? ErrDeadlineExceeded : cause;
    done.store(true, std::memory_order_release);
    if (wake_fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    from_parent = std::move(parent_reg);
  }
  cv.notify_all();
  if (timer_id != 0) DeadlineTimer::Get().Disarm(*deadline, timer_id);
  // Callbacks run one at a time without the lock, so they may call back into this context.
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running_id = node.key();
    runner = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
  // from_parent unregisters after the lock is released (it takes the parent's lock).
  lock.unlock();
}

void Context::State::Unregister(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  // Wait while another thread runs this callback, so what it captured stays alive until it ends.
  cv.wait(lock, [&] { return running_id != id || runner == std::this_thread::get_id(); });
}

Context Context::Background() {
  static auto* root = new std::shared_ptr<State>(std::make_shared<State>(false));
  return Context(*root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  const auto& ps = parent.s_;
  auto s = std::make_shared<State>(true);
  s->parent = ps;
  bool own = deadline != Clock::time_point::max() && (!ps->deadline || deadline < *ps->deadline);
  s->deadline = own ? std::optional(deadline) : ps->deadline;
  // timer_id is set before the timer can see the state, so it is never written concurrently.
  if (own && Clock::now() < deadline) {
    s->timer_id = DeadlineTimer::Get().NewId();
    DeadlineTimer::Get().Arm(deadline, s->timer_id, s);
  }
  if (ps->cancellable) {
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> weak_parent = ps;
    Registration reg = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (!child || !p) return;
      std::optional<Error> cause;
      {
        std::lock_guard lock(p->mu);
        cause = p->err;
      }
      child->Cancel(cause.value_or(ErrCanceled));
    });
    Registration stale;
    std::lock_guard lock(s->mu);
    if (s->done.load(std::memory_order_relaxed)) {
      stale = std::move(reg);  // destroyed after the lock, as it takes the parent's lock
    } else {
      s->parent_reg = std::move(reg);
    }
  }
  if (s->DeadlinePassed()) s->Cancel(ErrDeadlineExceeded);
  CancelFunc cancel = [s] { s->Cancel(ErrCanceled); };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return s_->IsDone(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  if (s_->err) return s_->err;
  if (s_->DeadlinePassed()) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->IsDone(); });
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->IsDone(); });
}

int Context::WakeFd() const {
  // Background is never done: a descriptor for it would only be one more that lives forever.
  if (!s_->cancellable) return -1;
  std::lock_guard lock(s_->mu);
  if (s_->wake_fd < 0) {
    s_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->wake_fd >= 0 && s_->done.load(std::memory_order_relaxed)) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s_->wake_fd, &one, sizeof one);
    }
  }
  return s_->wake_fd;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_->cancellable) return {};
  std::unique_lock lock(s_->mu);
  if (s_->done.load(std::memory_order_relaxed)) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  return Registration(s_, id);
}

Context::Registration::Registration(Registration&& other) noexcept
    : s_(std::move(other.s_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    s_ = std::move(other.s_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = s_.lock()) s->Unregister(id_);
}

}  // namespace cv::base
