#pragma once
// Stream: one end of a connected byte stream, like a network connection. Streams of an SSH
// connection (channels, forwarded TCP connections) are socketpairs whose other end the
// connection's I/O thread pumps, so a Stream is an ordinary file descriptor: it can be polled,
// handed to another library (a jump hop's SSH session runs over one) or read and written from
// different threads at once.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace cv::sshx {

class Stream {
 public:
  Stream() = default;
  /// Takes ownership of `fd`.
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(Stream&& o) noexcept : fd_(o.release()) {}
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Blocks until some bytes arrive; 0 at end of stream. One reader at a time. The context's
  /// error when it is done first (nothing is consumed then).
  [[nodiscard]] base::Result<size_t> Read(std::span<char> buf,
                                          const base::Context& ctx = base::Context::Background());
  /// Reads until end of stream.
  [[nodiscard]] base::Result<std::string> ReadAll(
      const base::Context& ctx = base::Context::Background());
  /// Writes all of `data`, blocking while the other side does not keep up. One writer at a time
  /// (a reader may run concurrently). When the context ends first, its error (wrapped with the
  /// count of bytes written so far).
  [[nodiscard]] base::Status Write(std::string_view data,
                                   const base::Context& ctx = base::Context::Background());
  /// Half-close: the other side reads end of stream; reading here goes on.
  [[nodiscard]] base::Status CloseWrite();
  /// Ends both directions at once and wakes a blocked Read or Write on other threads. Safe to
  /// call from any thread, any number of times; the descriptor itself is released on
  /// destruction.
  void Close();

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  /// Gives up ownership of the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// A connected socketpair, both ends close-on-exec: first for the user, second for the pump.
[[nodiscard]] base::Result<std::pair<Stream, Stream>> StreamPair();

}  // namespace cv::sshx
