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

namespace {

// Waits until `fd` is ready for `events` or the context is done (its error then). Without a
// context that can end this is a plain blocking wait.
Status waitReady(int fd, short events, const base::Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    pollfd p[2] = {{fd, events, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return ErrnoError("poll", errno);
    if (n > 0 && p[0].revents != 0) return Ok();
  }
}

}  // namespace

Result<size_t> Stream::Read(std::span<char> buf, const base::Context& ctx) {
  // Bytes already waiting are returned even when the context has ended: the wait is what it
  // cancels. Non-blocking, so the wait is always ours to end.
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      CV_TRY(waitReady(fd_, POLLIN, ctx));
      continue;
    }
    return ErrnoError("read", errno);
  }
}

Result<std::string> Stream::ReadAll(const base::Context& ctx) {
  std::string out;
  char buf[32768];
  for (;;) {
    size_t n = CV_TRY(Read(buf, ctx));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Status Stream::Write(std::string_view data, const base::Context& ctx) {
  size_t done = 0;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        Status st = waitReady(fd_, POLLOUT, ctx);
        if (!st.ok()) return base::Wrap(st.error(), "write: {} bytes written: {}", done, st.error());
        continue;
      }
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    done += static_cast<size_t>(n);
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
