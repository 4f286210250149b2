#pragma once
// Switches a terminal's echo off for the length of one secret read and guarantees it comes back:
// on scope exit, and when an interrupt, termination, hang-up or quit signal ends the process in
// the middle of the read (a shell left without echo looks broken and hides what is typed next).

#include <termios.h>

#include <optional>

#include "base/result.h"

namespace cv::prompt::internal {

class EchoOff {
 public:
  /// Turns echo off on terminal `fd` (line editing and signal keys stay on).
  [[nodiscard]] static base::Result<EchoOff> Begin(int fd);
  ~EchoOff();
  EchoOff(EchoOff&& other) noexcept;
  EchoOff& operator=(EchoOff&&) = delete;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

}  // namespace cv::prompt::internal
