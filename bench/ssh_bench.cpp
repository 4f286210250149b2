// Byte-stream side of bench/ssh.sh: a loopback TCP sink and source, and the two ends of a
// transfer through one SSH connection, either over sshx (Dial + DialTcp) or fed to and read from
// `ssh -W`. Every transfer carries the same repeating pseudo-random pattern, checked byte for byte
// where it arrives, and is timed there from its first byte to end of stream, so connection setup
// is left out alike for both clients.
//
//   bench_ssh freeport                            a loopback port nobody listens on right now
//   bench_ssh serve SIZE SECONDS                  prints "SINK_PORT SOURCE_PORT", then serves
//                                                 one connection at a time for SECONDS at most:
//                                                 a sink connection is read to end of stream and
//                                                 answered with its result line; a source
//                                                 connection gets SIZE bytes, then end of stream
//   bench_ssh gen SIZE                            the pattern on standard output
//   bench_ssh count SIZE                          reads standard input, prints its result line
//   bench_ssh up HOST PORT USER KEY TO_PORT SIZE  over sshx: SIZE bytes to 127.0.0.1:TO_PORT
//                                                 through HOST, prints the sink's result line
//   bench_ssh down HOST PORT USER KEY FROM_PORT SIZE   over sshx: reads 127.0.0.1:FROM_PORT
//                                                 through HOST, prints its result line
//
// A result line is "BYTES SECONDS MIB_PER_S"; it is printed only for a complete, intact transfer
// (otherwise the program, or the sink's answer, says what went wrong and the exit code is 1).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sshx/dial.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;
// A period that no read or write size divides, so a misplaced chunk cannot match by accident.
constexpr size_t kPeriod = 65521;

int fail(const std::string& msg) {
  std::fprintf(stderr, "bench_ssh: %s\n", msg.c_str());
  return 1;
}

// The pattern twice over, so any chunk of up to kChunk bytes starting at any phase is contiguous.
const std::vector<char>& pattern() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kPeriod + kChunk);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v[i] = static_cast<char>(x >> 32);
    }
    for (size_t i = kPeriod; i < v.size(); ++i) v[i] = v[i - kPeriod];
    return v;
  }();
  return p;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendPattern(int fd, uint64_t size) {
  const char* p = pattern().data();
  uint64_t off = 0;
  while (off < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
    if (!writeAll(fd, p + off % kPeriod, n)) return false;
    off += n;
  }
  return true;
}

// Reads `fd` to end of stream, checking every byte against the pattern. Returns the result line,
// or an error text starting with "error:".
std::string receivePattern(int fd, uint64_t want) {
  std::vector<char> buf(kChunk);
  const char* p = pattern().data();
  uint64_t got = 0;
  Clock::time_point first{}, last{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("error: read: ") + std::strerror(errno);
    if (n == 0) break;
    if (got == 0) first = Clock::now();
    if (std::memcmp(buf.data(), p + got % kPeriod, static_cast<size_t>(n)) != 0) {
      return "error: corrupt data near byte " + std::to_string(got);
    }
    got += static_cast<uint64_t>(n);
    last = Clock::now();
  }
  if (got != want) {
    return "error: received " + std::to_string(got) + " bytes, expected " + std::to_string(want);
  }
  double s = std::chrono::duration<double>(last - first).count();
  char line[128];
  std::snprintf(line, sizeof line, "%llu %.6f %.1f", static_cast<unsigned long long>(got), s,
                s > 0 ? static_cast<double>(got) / (1024.0 * 1024.0) / s : 0.0);
  return line;
}

// OpenSSH's side of a transfer runs through a pipe to or from us; a pipe of the default 64 KiB
// makes ssh write and read in small pieces and slows it down, so give it the most we may.
void widenPipe(int fd) {
  int max = 1024 * 1024;
  if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    if (std::fscanf(f, "%d", &max) != 1) max = 1024 * 1024;
    std::fclose(f);
  }
  (void)::fcntl(fd, F_SETPIPE_SZ, max);
}

int printResult(const std::string& line) {
  if (line.rfind("error:", 0) == 0) return fail(line);
  std::printf("%s\n", line.c_str());
  return 0;
}

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

int runFreePort() {
  int port = 0;
  int fd = listenLoopback(&port);
  if (fd < 0) return fail(std::string("bind: ") + std::strerror(errno));
  ::close(fd);
  std::printf("%d\n", port);
  return 0;
}

int runServe(uint64_t size, int seconds) {
  int sink_port = 0, source_port = 0;
  int sink = listenLoopback(&sink_port);
  int source = listenLoopback(&source_port);
  if (sink < 0 || source < 0) return fail(std::string("listen: ") + std::strerror(errno));
  std::printf("%d %d\n", sink_port, source_port);
  std::fflush(stdout);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    pollfd p[2] = {{sink, POLLIN, 0}, {source, POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that stalls must not hold the server past its deadline.
      timeval tv{60, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (p[i].fd == sink) {
        std::string line = receivePattern(c, size) + "\n";
        writeAll(c, line.data(), line.size());
      } else {
        sendPattern(c, size);
      }
      ::close(c);
    }
  }
  ::close(sink);
  ::close(source);
  return 0;
}

cv::sshx::Target target(char** argv) {
  cv::sshx::Target t;
  t.Address = argv[2];
  t.Port = std::stoi(argv[3]);
  t.Username = argv[4];
  t.KeyPath = argv[5];
  return t;
}

// Opens `n` session channels on the connection and leaves them idle (no command, nothing
// sent), as a connection carrying many quiet tunnels or shells would. Empty on failure.
std::optional<std::vector<cv::sshx::Session>> openIdle(cv::sshx::Client& client, int n) {
  // Each channel holds a socket pair; a thousand of them need more than the usual 1,024 fds.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<cv::sshx::Session> idle;
  idle.reserve(static_cast<size_t>(n));
  cv::sshx::SessionOptions merged;
  merged.merge_stderr = true;  // one socket pair per channel instead of two
  for (int i = 0; i < n; ++i) {
    auto s = client.NewSession(merged);
    if (!s.ok()) {
      fail("idle channel " + std::to_string(i + 1) + ": " + s.error().message());
      return std::nullopt;
    }
    idle.push_back(std::move(*s));
  }
  return idle;
}

int runUp(char** argv, int idle_channels) {
  const int to_port = std::stoi(argv[6]);
  const uint64_t size = std::stoull(argv[7]);
  auto client = cv::sshx::Dial(target(argv));
  if (!client.ok()) return fail(client.error().message());
  auto idle = openIdle(**client, idle_channels);
  if (!idle) return 1;
  auto stream = (*client)->DialTcp("127.0.0.1", to_port);
  if (!stream.ok()) return fail(stream.error().message());
  if (!sendPattern(stream->fd(), size)) return fail("write to the stream failed");
  if (auto st = stream->CloseWrite(); !st.ok()) return fail(st.error().message());
  auto answer = stream->ReadAll();
  if (!answer.ok()) return fail(answer.error().message());
  std::string line = *answer;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  (*client)->Close();
  return printResult(line);
}

int runDown(char** argv, int idle_channels) {
  const int from_port = std::stoi(argv[6]);
  const uint64_t size = std::stoull(argv[7]);
  auto client = cv::sshx::Dial(target(argv));
  if (!client.ok()) return fail(client.error().message());
  auto idle = openIdle(**client, idle_channels);
  if (!idle) return 1;
  auto stream = (*client)->DialTcp("127.0.0.1", from_port);
  if (!stream.ok()) return fail(stream.error().message());
  std::string line = receivePattern(stream->fd(), size);
  (*client)->Close();
  return printResult(line);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "freeport" && argc == 2) return runFreePort();
  if (mode == "serve" && argc == 4) return runServe(std::stoull(argv[2]), std::stoi(argv[3]));
  if (mode == "gen" && argc == 3) {
    widenPipe(STDOUT_FILENO);
    return sendPattern(STDOUT_FILENO, std::stoull(argv[2])) ? 0 : 1;
  }
  if (mode == "count" && argc == 3) {
    widenPipe(STDIN_FILENO);
    return printResult(receivePattern(STDIN_FILENO, std::stoull(argv[2])));
  }
  // An optional last argument: idle channels to open on the connection before the transfer.
  const int idle = argc == 9 ? std::stoi(argv[8]) : 0;
  if (mode == "up" && (argc == 8 || argc == 9)) return runUp(argv, idle);
  if (mode == "down" && (argc == 8 || argc == 9)) return runDown(argv, idle);
  return fail(
      "usage: freeport | serve SIZE SECONDS | gen SIZE | count SIZE | "
      "up HOST PORT USER KEY TO_PORT SIZE [IDLE] | down HOST PORT USER KEY FROM_PORT SIZE [IDLE]");
}
