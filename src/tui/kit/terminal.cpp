/*
 * Switches a terminal into raw mode and, on request, the alternate screen, and turns window
 * resizes into bytes on a pipe. Start keeps the old settings in process-wide storage and arms
 * signal handlers and an exit hook. The destructor, Restore, the hook and the handlers meet in
 * restoreTerminal, where an atomic flag lets just the first caller act. Resizes take a separate
 * path: the SIGWINCH handler writes to a pipe that an event loop can wait on, and Drain empties
 * it.
 */
#include "tui/kit/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace cv::tui::kit {
namespace {

constexpr std::string_view kEnterAlt = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l";
constexpr std::string_view kLeaveAlt = "\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[0m\x1b[?25h";

// What the restore path needs. Written before `g_active` is set and only read after it is seen,
// so the signal handlers read a consistent copy without locks.
struct SavedTerminal {
  int in_fd = -1;
  int out_fd = -1;
  bool alt = false;
  termios saved{};
};
SavedTerminal g_saved;
std::atomic<bool> g_active{false};

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];
std::atomic<bool> g_atexit_registered{false};

// Continues after short writes and EINTR; any other failure drops the rest silently, since the
// restore path has nobody to report to.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Async-signal-safe: only write(2), tcsetattr(3) and sigaction(2), all on the list. The
// handlers are put back so that whatever the process did before the session applies again.
void restoreTerminal() {
  // The exchange makes a session's restore run once, however many exit paths reach it, and makes
  // the exit hook do nothing when no session is active.
  if (!g_active.exchange(false)) return;
  int saved_errno = errno;
  writeAll(g_saved.out_fd, g_saved.alt ? kLeaveAlt : kShowCursor);
  // TCSAFLUSH also discards unread input, so keys typed for the program do not spill into the
  // shell.
  tcsetattr(g_saved.in_fd, TCSAFLUSH, &g_saved.saved);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  }
  errno = saved_errno;
}

void onFatalSignal(int sig) {
  restoreTerminal();
  // Re-raised under the previous disposition; a fault is delivered again on return.
  raise(sig);
}

void installHandlers() {
  // An atexit entry cannot be removed, so it is registered once per process and serves later
  // sessions too.
  if (!g_atexit_registered.exchange(true)) std::atexit(restoreTerminal);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  }
}

// Read by the signal handler on whichever thread the signal lands, written by the program loop.
std::atomic<int> g_winch_write_fd{-1};
struct sigaction g_previous_winch;

void onWinch(int) {
  int saved_errno = errno;
  if (int fd = g_winch_write_fd.load(); fd >= 0) {
    char b = 1;
    // The pipe is non-blocking, so a full one drops the byte instead of hanging the handler; the
    // reader already has bytes waiting then.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved_errno;
}

}  // namespace

base::Result<WindowSize> GetWindowSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::ErrnoError("ioctl TIOCGWINSZ", errno);
  return WindowSize{ws.ws_col, ws.ws_row};
}

base::Result<TerminalSession> TerminalSession::Start(int in_fd, int out_fd, bool alt_screen) {
  if (g_active.load()) return base::Errorf("terminal is already in full-screen mode");
  termios saved{};
  if (tcgetattr(in_fd, &saved) != 0) return base::ErrnoError("tcgetattr", errno);
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                        ICRNL | IXON);
  // Without ISIG, Ctrl-C arrives as an input byte instead of raising SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read blocks until at least one byte is there and uses no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_saved = SavedTerminal{in_fd, out_fd, alt_screen, saved};
  installHandlers();
  // Set before the terminal is changed, so a signal landing just after tcsetattr already finds
  // something to restore.
  g_active.store(true);
  if (tcsetattr(in_fd, TCSAFLUSH, &raw) != 0) {
    int e = errno;
    // Also puts the signal handlers back and clears the flag, so a later Start is not refused.
    restoreTerminal();
    return base::ErrnoError("tcsetattr", e);
  }
  if (alt_screen) writeAll(out_fd, kEnterAlt);
  TerminalSession s;
  // Set on success alone; returning the session moves this flag out, so the local's destructor
  // leaves the terminal raw.
  s.owner_ = true;
  return s;
}

TerminalSession::TerminalSession(TerminalSession&& o) noexcept
    : owner_(std::exchange(o.owner_, false)) {}

TerminalSession::~TerminalSession() { Restore(); }

void TerminalSession::Restore() {
  if (std::exchange(owner_, false)) restoreTerminal();
}

base::Result<ResizeNotifier> ResizeNotifier::Install() {
  if (g_winch_write_fd.load() >= 0) return base::Errorf("resize notifier already installed");
  int fds[2];
  // O_NONBLOCK serves both ends: the handler must not block, and Drain relies on an empty pipe
  // failing the read.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::ErrnoError("pipe2", errno);
  g_winch_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onWinch;
  // Lets an interrupted read or write resume after a resize instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGWINCH, &sa, &g_previous_winch) != 0) {
    int e = errno;
    g_winch_write_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return base::ErrnoError("sigaction SIGWINCH", e);
  }
  ResizeNotifier n;
  n.read_fd_ = fds[0];
  return n;
}

ResizeNotifier::ResizeNotifier(ResizeNotifier&& o) noexcept
    : read_fd_(std::exchange(o.read_fd_, -1)) {}

ResizeNotifier::~ResizeNotifier() {
  if (read_fd_ < 0) return;
  // The order matters: first the old disposition returns, then the descriptor is withdrawn, and
  // then it is closed, because a closed number can be reused for another file.
  sigaction(SIGWINCH, &g_previous_winch, nullptr);
  int w = g_winch_write_fd.exchange(-1);
  ::close(w);
  ::close(read_fd_);
}

void ResizeNotifier::Drain() const {
  char buf[64];
  while (::read(read_fd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace cv::tui::kit
