/*
 * Splits a descriptor's bytes into lines, keeping what was read past a newline between start_ and
 * end_ for the next call.
 */
#include "prompt/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cv::prompt {

const base::Error ErrEndOfInput("unexpected end of input");

Input::~Input() { explicit_bzero(buf_, sizeof buf_); }

bool Input::IsTerminal() const { return isatty(fd_) == 1; }

base::Status Input::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_ + start_;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
      size_t n = newline != nullptr ? static_cast<size_t>(newline - begin) + 1 : end_ - start_;
      line->append(begin, n);
      explicit_bzero(buf_ + start_, n);
      start_ += n;
      if (newline != nullptr) return base::Ok();
    }
    // Reached only once the buffer is drained, so the read overwrites nothing pending.
    start_ = end_ = 0;
    ssize_t got = ::read(fd_, buf_, sizeof buf_);
    if (got < 0) {
      // EchoOff installs its stop handler without SA_RESTART, so resuming after Ctrl-Z can land
      // here; retrying keeps the partial line.
      if (errno == EINTR) continue;
      return base::ErrnoError("read", errno);
    }
    if (got == 0) return ErrEndOfInput;
    end_ = static_cast<size_t>(got);
  }
}

Input& Stdin() {
  static Input input(STDIN_FILENO);
  return input;
}

}  // namespace cv::prompt
