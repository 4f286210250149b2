#pragma once
// The signals an interactive session must answer that the shell itself does not see: the
// terminal's mode is given back when the process is ended by SIGTERM, SIGHUP or SIGPIPE (its
// output a closed pipe), and a change of the window's size is reported so the remote pty can
// follow it.

#include <functional>
#include <memory>
#include <thread>

#include "base/result.h"

namespace cv::cli {

/// Receives the terminal's new size after SIGWINCH.
using ResizeFunc = std::function<void(int cols, int rows)>;

/// While alive: SIGTERM, SIGHUP and SIGPIPE first restore standard input's terminal mode as it
/// was when the guard was made, then take their default course (the process ends by the same
/// signal, so its parent sees why); one the process was started with ignored stays ignored.
/// SIGWINCH calls the resize function, when one is set, on a
/// thread of the guard's own with standard input's new size. The previous dispositions come back
/// on destruction. One guard at a time per process; made and destroyed on one thread.
class TerminalSignals {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<TerminalSignals>> Install(ResizeFunc on_resize);
  ~TerminalSignals();
  TerminalSignals(const TerminalSignals&) = delete;
  TerminalSignals& operator=(const TerminalSignals&) = delete;

  /// Sets (or replaces) the resize function; callable from any thread.
  void OnResize(ResizeFunc on_resize);

 private:
  TerminalSignals() = default;
  void watch();

  struct State;
  std::shared_ptr<State> state_;
  std::thread watcher_;
};

}  // namespace cv::cli
