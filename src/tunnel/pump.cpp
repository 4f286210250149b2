#include "tunnel/pump.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace cv::tunnel {

namespace {

// Shared by the two copy threads of one connection; the second to finish closes both sockets
// and reports the end.
struct PumpState : Link {
  std::mutex mu;  // guards fds, ended, failed
  base::Fd fds[2];
  int ended = 0;
  bool failed = false;
  Hooks hooks;

  void Close() override {
    std::lock_guard lock(mu);
    for (auto& f : fds) {
      if (f) ::shutdown(f.get(), SHUT_RDWR);
    }
  }

  // Copies from fds[from] to fds[1 - from], adding what each write took to `counter`.
  void copy(int from, std::atomic<uint64_t>* counter) {
    int src = fds[from].get(), dst = fds[1 - from].get();
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(src, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (ssize_t off = 0; off < n && ok;) {
        ssize_t w = ::send(dst, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0) {
          ok = errno == EINTR;
          continue;
        }
        if (counter) counter->fetch_add(static_cast<uint64_t>(w));
        off += w;
      }
      if (!ok) break;
    }
    std::function<void()> done;
    {
      std::lock_guard lock(mu);
      if (ok && !failed) {
        ::shutdown(dst, SHUT_WR);
      } else {
        failed = true;  // one side failed: the whole connection ends
        for (auto& f : fds) ::shutdown(f.get(), SHUT_RDWR);
      }
      if (++ended < 2) return;
      fds[0].reset();
      fds[1].reset();
      done = std::move(hooks.on_done);
    }
    if (done) done();
  }
};

}  // namespace

base::Result<std::shared_ptr<Link>> pump(base::Fd socket, base::Fd far, Hooks hooks) {
  auto st = std::make_shared<PumpState>();
  st->fds[0] = std::move(socket);
  st->fds[1] = std::move(far);
  st->hooks = std::move(hooks);
  try {
    std::thread first([st] { st->copy(0, st->hooks.from_socket); });
    try {
      std::thread([st] { st->copy(1, st->hooks.to_socket); }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(st->mu);
        st->hooks.on_done = nullptr;  // a failed attach reports no end
        st->failed = true;
        ++st->ended;  // stands in for the copy that never ran
      }
      st->Close();
      first.join();
      return base::Errorf("pump: no thread");
    }
    first.detach();
  } catch (const std::system_error&) {
    return base::Errorf("pump: no thread");
  }
  return std::shared_ptr<Link>(st);
}

}  // namespace cv::tunnel
