#include "sshx/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "sshx/loop.h"

namespace cv::sshx::internal {
namespace {

thread_local bool on_reactor = false;

// Enough threads that the cores can all work on ciphers at once, and never so many that a
// program holding hundreds of connections holds hundreds of threads.
size_t reactorCount() { return std::max<size_t>(2, std::thread::hardware_concurrency()); }

}  // namespace

base::Result<Reactor*> Reactor::Pick() {
  // Never destroyed: a reactor thread may still be serving a connection while the process
  // exits, and destroying a joinable thread would abort it.
  static std::vector<Reactor*>* all = [] {
    auto* v = new std::vector<Reactor*>;
    for (size_t i = 0; i < reactorCount(); ++i) v->push_back(new Reactor);
    return v;
  }();
  static std::mutex pick_mu;
  std::lock_guard lock(pick_mu);
  // All start with the first connection, so their wake-up descriptors and threads appear at once
  // rather than one by one as connections spread over them.
  for (Reactor* r : *all) {
    if (auto st = r->start(); !st.ok()) return st.error();
  }
  Reactor* best = (*all)[0];
  for (Reactor* r : *all) {
    if (r->load() < best->load()) best = r;
  }
  return best;
}

bool Reactor::OnReactorThread() { return on_reactor; }

base::Status Reactor::start() {
  // Called under Pick's lock. A reactor that could not start (descriptors or threads ran out)
  // fails that connection and is tried again by the next one.
  if (thread_.joinable()) return base::Ok();
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return base::ErrnoError("start an I/O thread: eventfd", errno);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up fd
  int err = 0;
  if (epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    err = errno;
  } else {
    try {
      thread_ = std::thread([this] { run(); });
      return base::Ok();
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  ::close(wake_fd_);
  epoll_fd_ = wake_fd_ = -1;
  return base::ErrnoError("start an I/O thread", err);
}

void Reactor::Add(std::shared_ptr<Loop> loop) {
  load_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    adding_.push_back(std::move(loop));
  }
  Wake();
}

void Reactor::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Reactor::run() {
  on_reactor = true;
  // Level-triggered, so readiness left over (more than fits here, or work a turn left undone)
  // is simply reported again by the next wait.
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      for (auto& l : adding_) {
        // Registered here, on the thread that dispatches its events, so that a readiness report
        // never reaches a loop this thread has not taken over yet.
        l->attach();
        loops_.push_back(std::move(l));
      }
      adding_.clear();
    }
    auto now = std::chrono::steady_clock::now();
    // A turn may run callbacks that post to, close or start other connections; those only
    // queue work and wake us, so the list does not change under the loop.
    for (size_t i = 0; i < loops_.size(); ++i) {
      if (loops_[i]->due(now)) loops_[i]->turn();
    }
    size_t before = loops_.size();
    // Dropping the last reference here may destroy a loop: its Shutdown finds it freed. An ended
    // loop has taken its descriptors out of the set already.
    std::erase_if(loops_, [](const std::shared_ptr<Loop>& l) { return l->ended(); });
    load_.fetch_sub(before - loops_.size());

    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& l : loops_) next = std::min(next, l->deadline());
    int timeout = -1;  // no connections: sleep until one arrives
    if (!loops_.empty()) {
      now = std::chrono::steady_clock::now();
      timeout = 0;
      if (next > now) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout = static_cast<int>(std::min<long long>(left, 1000));
      }
    }
    int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    // Events are only recorded here; no loop runs (and so nothing is freed) until every one of
    // this batch has been handed out.
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Loop::Watch*>(events[i].data.ptr);
      if (w == nullptr) {
        uint64_t v;
        while (::read(wake_fd_, &v, sizeof v) > 0) {
        }
        continue;
      }
      w->loop->ready(w, static_cast<short>(events[i].events));
    }
  }
}

}  // namespace cv::sshx::internal
