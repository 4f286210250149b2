// The signal plumbing of connect on a real terminal, in a child on its own pseudo-terminal.
// Not labelled concurrent although the guard runs a thread: ThreadSanitizer cannot run threads in
// a child forked from its instrumented process.

#include "cli/connect_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace cv::cli {
namespace {

using namespace std::chrono_literals;

// SIGWINCH on a real terminal: a child on its own pseudo-terminal reports each new size it is
// told about; the test resizes the terminal from the master side, as a terminal emulator does.
TEST(TerminalSignals, WindowChangesReachTheResizeFunction) {
  int master = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto guard = TerminalSignals::Install([](int cols, int rows) {
      std::string line = "size " + std::to_string(cols) + "x" + std::to_string(rows) + "\n";
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
    });
    if (!guard.ok()) ::_exit(2);
    (void)!::write(STDOUT_FILENO, "ready\n", 6);
    for (int i = 0; i < 100; ++i) ::usleep(100'000);  // ended by the test long before
    ::_exit(0);
  }
  std::string got;
  auto readUntil = [&](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(text) != std::string::npos;
  };
  EXPECT_TRUE(readUntil("ready"));
  ws.ws_col = 132;
  ws.ws_row = 40;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(readUntil("size 132x40")) << got;
  ws.ws_col = 100;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(readUntil("size 100x40")) << got;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}

}  // namespace
}  // namespace cv::cli
