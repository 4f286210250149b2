#pragma once
// The terminal while a full-screen program runs: raw input, the alternate screen, a hidden
// cursor, and the guarantee that all of it is undone on every way out of the process (normal
// return, exit(), SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT).

#include <termios.h>

#include "base/result.h"

namespace cv::tui::kit {

/// Terminal size in cells.
struct WindowSize {
  int width = 0;
  int height = 0;
};

/// The size of the terminal on `fd`, or an error when it is not a terminal.
[[nodiscard]] base::Result<WindowSize> GetWindowSize(int fd);

/// Owns the terminal's full-screen state for its lifetime. Only one may exist at a time in the
/// process; the restore path is shared with the signal handlers and the atexit hook, which is why
/// it lives in process-wide storage rather than in the object.
class TerminalSession {
 public:
  /// Puts `in_fd` into raw mode (no echo, no line editing, no signals from keys; output
  /// processing is kept so "\n" still returns the carriage) and, when `alt_screen`, switches
  /// `out_fd` to the alternate screen and hides the cursor.
  static base::Result<TerminalSession> Start(int in_fd, int out_fd, bool alt_screen);
  TerminalSession(TerminalSession&& o) noexcept;
  TerminalSession& operator=(TerminalSession&&) = delete;
  TerminalSession(const TerminalSession&) = delete;
  ~TerminalSession();

  /// Restores the terminal now (idempotent); the destructor does the same.
  void Restore();

 private:
  TerminalSession() = default;
  bool owner_ = false;
};

/// A pipe that becomes readable after each SIGWINCH while installed. Read and discard its bytes.
class ResizeNotifier {
 public:
  static base::Result<ResizeNotifier> Install();
  ResizeNotifier(ResizeNotifier&& o) noexcept;
  ResizeNotifier& operator=(ResizeNotifier&&) = delete;
  ResizeNotifier(const ResizeNotifier&) = delete;
  ~ResizeNotifier();
  [[nodiscard]] int fd() const { return read_fd_; }
  /// Discards pending notifications.
  void Drain() const;

 private:
  ResizeNotifier() = default;
  int read_fd_ = -1;
};

}  // namespace cv::tui::kit
