#include "runner/runner.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_set>

namespace cv::runner {
namespace internal {

// What the workers and the consumer share. The hand-over place holds at most one result: a
// worker puts its result there and waits until the consumer has taken it (or the run is
// cancelled, which drops it), so nothing is ever buffered and a worker never runs ahead of the
// consumer by more than the result in its hands.
struct RunState {
  base::Context ctx = base::Context::Background();  // the run's child of the caller's
  base::Context::CancelFunc cancel;
  Exec exec;
  std::vector<std::string> hosts;
  std::string command;
  base::Duration timeout{0};

  std::mutex mu;  // guards everything below
  // The consumer waits for an offer or the close; the offering worker for its offer to be
  // taken; the other finished workers for the hand-over place to be free.
  std::condition_variable offered_cv, taken_cv, free_cv;
  size_t next = 0;              // the next host to start
  std::optional<Result> offer;  // the result being handed over
  uint64_t offers = 0;          // offers made so far; offer n has been taken once taken >= n
  uint64_t taken = 0;
  size_t live = 0;  // workers not yet ended
  bool closed = false;

  // Declared last so that it is unregistered first: its callback touches the members above.
  base::Context::Registration on_cancel;

  void work();
  std::optional<size_t> nextHost();
  void deliver(Result r);
  void wakeAll();
};

void RunState::work() {
  while (std::optional<size_t> i = nextHost()) {
    // The clock starts before the deadline is set, so a host stopped by its deadline never
    // reports less time than the timeout.
    const auto start = std::chrono::steady_clock::now();
    auto [child, release] = base::Context::WithTimeout(ctx, timeout);
    Result r;
    r.HostID = hosts[*i];
    r.Err = exec(child, r.HostID, command, &r.Output);
    r.Duration = std::chrono::steady_clock::now() - start;
    deliver(std::move(r));
    release();
  }
  {
    std::lock_guard lock(mu);
    if (--live == 0) closed = true;
  }
  offered_cv.notify_all();
}

std::optional<size_t> RunState::nextHost() {
  std::lock_guard lock(mu);
  if (ctx.Done() || next == hosts.size()) return std::nullopt;
  return next++;
}

void RunState::deliver(Result r) {
  std::unique_lock lock(mu);
  free_cv.wait(lock, [&] { return !offer || ctx.Done(); });
  if (ctx.Done()) return;
  offer = std::move(r);
  const uint64_t mine = ++offers;
  offered_cv.notify_one();
  taken_cv.wait(lock, [&] { return taken >= mine || ctx.Done(); });
  if (taken < mine) {
    // Cancelled before the consumer took it: the offer still in place is this one.
    offer.reset();
    free_cv.notify_one();
  }
}

void RunState::wakeAll() {
  // Taking the lock first means a waiter that has just seen ctx not done is already waiting.
  { std::lock_guard lock(mu); }
  offered_cv.notify_all();
  taken_cv.notify_all();
  free_cv.notify_all();
}

}  // namespace internal

Queue::Queue(std::shared_ptr<internal::RunState> s) : s_(std::move(s)) {}

Queue::Queue(Queue&& other) noexcept
    : s_(std::move(other.s_)), workers_(std::move(other.workers_)) {}

Queue& Queue::operator=(Queue&& other) noexcept {
  if (this != &other) {
    shutdown();
    s_ = std::move(other.s_);
    workers_ = std::move(other.workers_);
  }
  return *this;
}

Queue::~Queue() { shutdown(); }

void Queue::shutdown() {
  if (s_) s_->cancel();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  s_.reset();
}

std::optional<Result> Queue::Recv() {
  bool timed_out = false;
  return RecvUntil(std::chrono::steady_clock::time_point::max(), &timed_out);
}

std::optional<Result> Queue::RecvUntil(std::chrono::steady_clock::time_point until,
                                       bool* timed_out) {
  *timed_out = false;
  if (!s_) return std::nullopt;
  internal::RunState& s = *s_;
  std::unique_lock lock(s.mu);
  // Once the run is cancelled nothing more is handed over, even an offer already in place.
  auto ready = [&] { return s.closed || (s.offer && !s.ctx.Done()); };
  if (until == std::chrono::steady_clock::time_point::max()) {
    s.offered_cv.wait(lock, ready);
  } else if (!s.offered_cv.wait_until(lock, until, ready)) {
    *timed_out = true;
    return std::nullopt;
  }
  if (s.closed) return std::nullopt;
  std::optional<Result> r = std::move(s.offer);
  s.offer.reset();
  ++s.taken;
  s.taken_cv.notify_all();
  s.free_cv.notify_one();
  return r;
}

Queue Run(const base::Context& ctx, Exec exec, std::vector<std::string> host_ids,
          std::string command, Options options) {
  auto s = std::make_shared<internal::RunState>();
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
  s->ctx = run_ctx;
  s->cancel = std::move(cancel);
  s->exec = std::move(exec);
  s->hosts = std::move(host_ids);
  s->command = std::move(command);
  s->timeout = options.Timeout == base::Duration::zero() ? kDefaultTimeout : options.Timeout;
  const size_t parallel = options.Parallel <= 0 ? kDefaultParallel : options.Parallel;
  // Never more workers than hosts: a run on 3 hosts with Parallel 64 starts 3 threads.
  const size_t workers = std::min(parallel, s->hosts.size());
  s->live = workers;
  s->closed = workers == 0;
  s->on_cancel = s->ctx.OnDone([raw = s.get()] { raw->wakeAll(); });

  Queue q(s);
  q.workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) q.workers_.emplace_back([s] { s->work(); });
  return q;
}

std::vector<Result> Collect(Queue& queue, const std::vector<std::string>& host_ids) {
  // std::map orders std::string keys bytewise (char_traits<char> compares as unsigned char).
  std::map<std::string, Result> kept;
  while (std::optional<Result> r = queue.Recv()) {
    std::string id = r->HostID;
    kept.insert_or_assign(std::move(id), std::move(*r));
  }
  std::vector<Result> out;
  out.reserve(std::max(kept.size(), host_ids.size()));
  for (const std::string& id : host_ids) {
    auto it = kept.find(id);
    if (it != kept.end()) out.push_back(it->second);
  }
  const std::unordered_set<std::string> listed(host_ids.begin(), host_ids.end());
  for (auto& [id, r] : kept) {
    if (listed.count(id) == 0) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace cv::runner
