/*
 * Turns a host and port into listening or connected TCP descriptors. Both listenTcp and dialTcp
 * resolve the host first, then walk the returned addresses in order and hand back the first
 * descriptor that works; if a bind or connect fails on all of them, the last failure is returned.
 * A dial connects in non-blocking mode so that finishConnect can poll the socket together with the
 * context's wake descriptor. A listener opened on port 0 gets its port from the kernel, and
 * boundPort reads it back.
 */
#include "tunnel/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "base/strings.h"

namespace cv::tunnel {

using base::Error;
using base::Errorf;
using base::ErrnoError;
using base::Fd;
using base::Result;

Result<std::pair<std::string, int>> parseHostPort(const std::string& address) {
  // The last colon separates the port, so colons inside a bracketed IPv6 host stay with the host:
  // "[::1]:80" splits into "[::1]" and "80", and the host then loses its brackets.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view digits = std::string_view(address).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Parsing that stops early means trailing text, so "80x" is refused, as is an empty port; 65536
  // parses but is out of range. Port 0 is accepted.
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
    return Errorf("address {}: invalid port", address);
  }
  return std::pair{host, port};
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

Result<AddrInfo> resolve(const std::string& host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host becomes a null node, which means the wildcard address with AI_PASSIVE and
  // loopback without it.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup {}: {}", host, gai_strerror(rc));
  return AddrInfo(res);
}

// Waits for a non-blocking connect to finish or the context to end.
base::Status finishConnect(int fd, const base::Context& ctx) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("poll", errno);
    // Checked before the socket, so a cancelled dial fails even if the connect finished in the
    // same wake-up.
    if (ctx.Done()) return *ctx.Err();
    if (fds[0].revents == 0) continue;
    // An event on the socket only says that the attempt is over; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return ErrnoError("getsockopt", errno);
    if (err != 0) return ErrnoError("connect", err);
    return base::Ok();
  }
}

}  // namespace

Result<Fd> listenTcp(const std::string& host, int port) {
  AddrInfo ai = CV_TRY(resolve(host, port, true));
  Error last = Errorf("no address for {}", host);
  for (addrinfo* a = ai.get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) return ErrnoError("socket", errno);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 wildcard socket from also claiming the IPv4 side of the port.
    if (a->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = ErrnoError(fmt::format("listen tcp {}", base::JoinHostPort(host, port)), errno);
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return ErrnoError("listen", errno);
    return fd;
  }
  return last;
}

Result<Fd> dialTcp(const std::string& host, int port, const base::Context& ctx) {
  AddrInfo ai = CV_TRY(resolve(host, port, false));
  Error last = Errorf("no address for {}", host);
  for (addrinfo* a = ai.get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) return ErrnoError("socket", errno);
    base::Status st = base::Ok();
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      st = errno == EINPROGRESS ? finishConnect(fd.get(), ctx)
                                : base::Status(ErrnoError("connect", errno));
    }
    if (!st.ok()) {
      // With the context done, the remaining addresses are not tried and the error goes back
      // without the "dial tcp" prefix.
      if (ctx.Done()) return std::move(st).error();
      last = Wrap(st.error(), "dial tcp {}: {}", base::JoinHostPort(host, port), st.error());
      continue;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return last;
}

// Returns the port in host byte order, or 0 when the name cannot be read or is not an IP address.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace cv::tunnel
