#pragma once
// The shared line reader over standard input. Every prompt that reads a line goes through one
// buffered reader so that lines piped in are consumed in order across successive prompts: a
// second reader would swallow what the first one had buffered.

#include <cstddef>
#include <string>

#include "base/result.h"

namespace cv::prompt {

/// End of input came before a newline.
extern const base::Error ErrEndOfInput;  // "unexpected end of input"

/// A 4096-byte buffered line reader over a file descriptor it does not own. One task at a time.
class Input {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit Input(int fd) : fd_(fd) {}
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  /// Whether the descriptor is a terminal.
  [[nodiscard]] bool IsTerminal() const;

  /// Replaces `*line` with the next line, newline included. When the input ends before a newline
  /// `*line` holds what was read and ErrEndOfInput is returned; a read failure is returned as an
  /// errno error, also with what was read so far in `*line`. Consumed bytes are wiped from the
  /// buffer because lines are often secrets.
  [[nodiscard]] base::Status ReadLine(std::string* line);

 private:
  int fd_;
  char buf_[kBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

/// The process-wide reader over standard input, made on first use.
[[nodiscard]] Input& Stdin();

}  // namespace cv::prompt
