#include "sshx/reactor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sshx/loop.h"

namespace cv::sshx::internal {
namespace {

thread_local bool on_reactor = false;

// Enough threads that the cores can all work on ciphers at once, and never so many that a
// program holding hundreds of connections holds hundreds of threads.
size_t reactorCount() { return std::max<size_t>(2, std::thread::hardware_concurrency()); }

}  // namespace

Reactor& Reactor::Pick() {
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
  for (Reactor* r : *all) r->start();
  Reactor* best = (*all)[0];
  for (Reactor* r : *all) {
    if (r->load() < best->load()) best = r;
  }
  return *best;
}

bool Reactor::OnReactorThread() { return on_reactor; }

void Reactor::start() {
  // Called under Pick's lock.
  if (thread_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    // Without a wake-up fd the reactor would see commands only on its one-second timer.
    std::perror("cv: eventfd");
    std::abort();
  }
  thread_ = std::thread([this] { run(); });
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
  std::vector<pollfd> fds;
  std::vector<Loop::PollTarget> targets;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      for (auto& l : adding_) loops_.push_back(std::move(l));
      adding_.clear();
    }
    auto now = std::chrono::steady_clock::now();
    // A turn may run callbacks that post to, close or start other connections; those only
    // queue work and wake us, so the list does not change under the loop.
    for (size_t i = 0; i < loops_.size(); ++i) {
      if (loops_[i]->due(now)) loops_[i]->turn();
    }
    size_t before = loops_.size();
    // Dropping the last reference here may destroy a loop: its Shutdown finds it freed.
    std::erase_if(loops_, [](const std::shared_ptr<Loop>& l) { return l->ended(); });
    load_.fetch_sub(before - loops_.size());

    fds.clear();
    targets.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    targets.push_back({nullptr, nullptr});
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& l : loops_) {
      l->pollFds(fds, targets);
      next = std::min(next, l->deadline());
    }
    int timeout = -1;  // no connections: sleep until one arrives
    if (!loops_.empty()) {
      now = std::chrono::steady_clock::now();
      timeout = 0;
      if (next > now) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout = static_cast<int>(std::min<long long>(left, 1000));
      }
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t v;
      while (::read(wake_fd_, &v, sizeof v) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) targets[i].loop->ready(targets[i].watch, fds[i].revents);
    }
  }
}

}  // namespace cv::sshx::internal
