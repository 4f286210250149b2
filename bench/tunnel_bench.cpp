// Loopback traffic for tunnel.sh: the servers behind the tunnels and the clients in front of
// them. Every mode is bounded (a byte count, a connection count or a deadline).
//
//   bench_tunnel freeport
//   bench_tunnel serve SIZE SECONDS           prints "sink source echo" ports, serves until SECONDS
//   bench_tunnel up PORT SIZE [DEST_PORT]     SIZE bytes into PORT (SOCKS5 to DEST_PORT first when
//                                             given); prints "bytes seconds MiB/s"
//   bench_tunnel down PORT SIZE [DEST_PORT]   reads to end of stream from PORT; same output
//   bench_tunnel short PORT N                 N connections in turn: 1 KiB out, 1 KiB echo back
//   bench_tunnel hold PORT N                  opens N echo-checked connections, prints "ready",
//                                             keeps them until standard input ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int listenAny() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(fd, 1024) != 0) die("listen");
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// SOCKS5 CONNECT to 127.0.0.1:dest through the proxy connection fd.
void socks(int fd, int dest) {
  unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                         static_cast<unsigned char>(dest >> 8), static_cast<unsigned char>(dest)};
  if (!writeAll(fd, reinterpret_cast<char*>(req), sizeof req)) die("socks write");
  char reply[12];
  if (!readFull(fd, reply, sizeof reply) || reply[1] != 0 || reply[3] != 0) die("socks reply");
}

uint64_t drain(int fd) {
  static char buf[1 << 17];
  uint64_t total = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return total;
    total += static_cast<uint64_t>(r);
  }
}

void pour(int fd, uint64_t size) {
  static char buf[1 << 17];
  std::memset(buf, 'x', sizeof buf);
  while (size > 0) {
    size_t n = size < sizeof buf ? size : sizeof buf;
    if (!writeAll(fd, buf, n)) return;
    size -= n;
  }
}

void serve(uint64_t size, int seconds) {
  int sink = listenAny(), source = listenAny(), echo = listenAny();
  std::printf("%d %d %d\n", portOf(sink), portOf(source), portOf(echo));
  std::fflush(stdout);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    pollfd p[3] = {{sink, POLLIN, 0}, {source, POLLIN, 0}, {echo, POLLIN, 0}};
    if (::poll(p, 3, 1000) <= 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, i, size] {
        if (i == 0) {
          drain(c);
        } else if (i == 1) {
          pour(c, size);
        } else {
          char buf[16384];
          for (;;) {
            ssize_t r = ::read(c, buf, sizeof buf);
            if (r <= 0 || !writeAll(c, buf, static_cast<size_t>(r))) break;
          }
        }
        ::close(c);
      }).detach();
    }
  }
}

void report(uint64_t bytes, Clock::time_point t0) {
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%llu %.6f %.1f\n", static_cast<unsigned long long>(bytes), s,
              static_cast<double>(bytes) / s / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return i < argc ? std::strtoull(argv[i], nullptr, 10) : 0ULL; };
  if (mode == "freeport") {
    int fd = listenAny();
    std::printf("%d\n", portOf(fd));
    return 0;
  }
  if (mode == "serve") {
    serve(arg(2), static_cast<int>(arg(3)));
    return 0;
  }
  int port = static_cast<int>(arg(2));
  if (mode == "up" || mode == "down") {
    uint64_t size = arg(3);
    auto t0 = Clock::now();
    int fd = dial(port);
    if (argc > 4) socks(fd, static_cast<int>(arg(4)));
    uint64_t moved = size;
    if (mode == "up") {
      pour(fd, size);
      ::shutdown(fd, SHUT_WR);
      drain(fd);  // the sink closes once it has read everything
    } else {
      moved = drain(fd);
    }
    report(moved, t0);
    return moved == size ? 0 : 1;
  }
  if (mode == "short") {
    uint64_t n = arg(3);
    std::string out(1024, 'q'), in(1024, '\0');
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      int fd = dial(port);
      if (!writeAll(fd, out.data(), out.size()) || !readFull(fd, in.data(), in.size()) || in != out) {
        die("short connection");
      }
      ::close(fd);
    }
    std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
  }
  if (mode == "hold") {
    uint64_t n = arg(3);
    std::vector<int> fds;
    for (uint64_t i = 0; i < n; ++i) {
      int fd = dial(port);
      char b = 'h';
      if (!writeAll(fd, &b, 1) || !readFull(fd, &b, 1)) die("hold");
      fds.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    for (int fd : fds) ::close(fd);
    return 0;
  }
  std::fprintf(stderr, "usage: bench_tunnel freeport|serve|up|down|short|hold ...\n");
  return 2;
}
