#include "prompt/echo.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace cv::prompt::internal {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signal handler can only reach static storage. Prompts are asked one at a time (the
// prompter serialises them), so one saved state suffices.
volatile sig_atomic_t g_active = 0;
int g_fd = -1;
termios g_saved{};
termios g_quiet{};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
struct sigaction g_previous_stop {};

size_t indexOf(int sig) {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return 0;
}

// Restores the terminal, puts the previous disposition back and raises the signal again, so the
// process ends (or the program's own handler runs) exactly as it would have without us. Only
// async-signal-safe calls here.
void onSignal(int sig) {
  int saved_errno = errno;
  if (g_active != 0) {
    tcsetattr(g_fd, TCSANOW, &g_saved);
    g_active = 0;
  }
  sigaction(sig, &g_previous[indexOf(sig)], nullptr);
  raise(sig);
  errno = saved_errno;
}

// Ctrl-Z in the middle of the read: the shell the user is sent back to must echo, and the read
// must be quiet again when the job is resumed. The handler stops the process itself (the default
// action, with the signal unblocked) and carries on from there after SIGCONT.
void onStop(int) {
  int saved_errno = errno;
  if (g_active != 0) tcsetattr(g_fd, TCSANOW, &g_saved);
  struct sigaction dfl {
  }, ours{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, &ours);
  raise(SIGTSTP);  // pending: the handler runs with SIGTSTP blocked
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, &before);  // stops here until SIGCONT
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  if (g_active != 0) tcsetattr(g_fd, TCSANOW, &g_quiet);
  errno = saved_errno;
}

void installHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    sigaction(kSignals[i], &action, &g_previous[i]);
  }
  // Only where stopping is what Ctrl-Z would do anyway; a program that ignores or handles it
  // keeps its own way.
  sigaction(SIGTSTP, nullptr, &g_previous_stop);
  if (g_previous_stop.sa_handler == SIG_DFL) {
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
  }
}

void restoreHandlers() {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    // A handler that already fired has put the previous disposition back itself.
    if (current.sa_handler == onSignal) sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  struct sigaction current {};
  sigaction(SIGTSTP, nullptr, &current);
  if (current.sa_handler == onStop) sigaction(SIGTSTP, &g_previous_stop, nullptr);
}

}  // namespace

base::Result<EchoOff> EchoOff::Begin(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return base::ErrnoError("tcgetattr", errno);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;

  g_fd = fd;
  g_saved = saved;
  g_quiet = quiet;
  installHandlers();
  g_active = 1;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    int err = errno;
    g_active = 0;
    restoreHandlers();
    return base::ErrnoError("tcsetattr", err);
  }
  return EchoOff(fd, saved);
}

EchoOff::EchoOff(EchoOff&& other) noexcept : fd_(other.fd_), saved_(other.saved_) {
  other.fd_ = -1;
}

EchoOff::~EchoOff() {
  if (fd_ < 0) return;
  // Restore first: a signal arriving in between then restores a second time, which is harmless.
  tcsetattr(fd_, TCSANOW, &saved_);
  g_active = 0;
  restoreHandlers();
}

}  // namespace cv::prompt::internal
