#include "cli/connect_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace cv::cli {

namespace {

// A signal handler can reach only process-wide state; it is set before the handlers are
// installed and cleared after they are removed, so a handler never sees it half-written.
termios g_saved_mode{};
std::atomic<bool> g_have_mode{false};
std::atomic<int> g_winch_fd{-1};

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGPIPE};

void onEndSignal(int sig) {
  if (g_have_mode.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  // SA_RESETHAND put the default disposition back: the signal, pending until we return, then
  // ends the process as it would have without us.
  ::raise(sig);
}

void onWinch(int) {
  int saved_errno = errno;
  int fd = g_winch_fd.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct TerminalSignals::State {
  std::mutex mu;  // guards on_resize
  ResizeFunc on_resize;
  int pipe_read = -1, pipe_write = -1;
  int stop = -1;  // eventfd that ends the watcher
  struct sigaction old_end[3]{};
  struct sigaction old_winch{};
};

base::Result<std::unique_ptr<TerminalSignals>> TerminalSignals::Install(ResizeFunc on_resize) {
  std::unique_ptr<TerminalSignals> guard(new TerminalSignals());
  auto st = std::make_shared<State>();
  st->on_resize = std::move(on_resize);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::ErrnoError("pipe2", errno);
  st->pipe_read = p[0];
  st->pipe_write = p[1];
  st->stop = ::eventfd(0, EFD_CLOEXEC);
  if (st->stop < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return base::ErrnoError("eventfd", err);
  }
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &g_saved_mode) == 0) {
    g_have_mode.store(true);
  }
  g_winch_fd.store(st->pipe_write);
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onEndSignal;
  sa.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    // A signal the process was started with ignored (nohup, a parent ignoring SIGPIPE) stays
    // ignored: it ends nothing, so there is nothing to restore.
    ::sigaction(kEndSignals[i], nullptr, &st->old_end[i]);
    if (st->old_end[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kEndSignals[i], &sa, nullptr);
  }
  struct sigaction wa{};
  sigemptyset(&wa.sa_mask);
  wa.sa_handler = onWinch;
  wa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &wa, &st->old_winch);
  guard->state_ = st;
  guard->watcher_ = std::thread([g = guard.get()] { g->watch(); });
  return guard;
}

TerminalSignals::~TerminalSignals() {
  State& st = *state_;
  for (size_t i = 0; i < std::size(kEndSignals); ++i) {
    ::sigaction(kEndSignals[i], &st.old_end[i], nullptr);
  }
  ::sigaction(SIGWINCH, &st.old_winch, nullptr);
  g_winch_fd.store(-1);
  g_have_mode.store(false);
  uint64_t one = 1;
  (void)!::write(st.stop, &one, sizeof one);
  watcher_.join();
  ::close(st.pipe_read);
  ::close(st.pipe_write);
  ::close(st.stop);
}

void TerminalSignals::OnResize(ResizeFunc on_resize) {
  std::lock_guard lock(state_->mu);
  state_->on_resize = std::move(on_resize);
}

void TerminalSignals::watch() {
  State& st = *state_;
  for (;;) {
    pollfd fds[2] = {{st.pipe_read, POLLIN, 0}, {st.stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    char drain[64];
    while (::read(st.pipe_read, drain, sizeof drain) > 0) {
    }
    winsize ws{};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) continue;
    std::lock_guard lock(st.mu);
    if (st.on_resize) st.on_resize(ws.ws_col, ws.ws_row);
  }
}

}  // namespace cv::cli
