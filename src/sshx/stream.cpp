#include "sshx/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace cv::sshx {

using base::ErrnoError;
using base::Ok;
using base::Result;
using base::Status;

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Result<size_t> Stream::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // The descriptor may have been made non-blocking by whoever else used it.
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return ErrnoError("read", errno);
  }
}

Result<std::string> Stream::ReadAll() {
  std::string out;
  char buf[32768];
  for (;;) {
    size_t n = CV_TRY(Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Status Stream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status Stream::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return ErrnoError("shutdown", errno);
  return Ok();
}

void Stream::Close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::pair<Stream, Stream>> StreamPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return ErrnoError("socketpair", errno);
  }
  return std::pair<Stream, Stream>{Stream(sv[0]), Stream(sv[1])};
}

}  // namespace cv::sshx
