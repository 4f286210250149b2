#pragma once
// Test doubles for the tunnel engine: a Transport whose "server" is this process (dials are
// loopback TCP connections, remote listeners are fed by the test), and a loopback TCP server that
// answers each connection in one of a few ways.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "tunnel/transport.h"

namespace cv::tunnel::testing {

class FakeTransport : public Transport {
 public:
  base::Result<std::unique_ptr<Far>> Dial(const std::string& network, const std::string& address,
                                          const base::Context& ctx) override;
  /// Dials as Dial does (loopback connects answer at once); a failed dial ends the connection
  /// through on_done, as a channel the SSH server refuses does.
  base::Result<std::shared_ptr<Link>> Forward(const std::string& network,
                                              const std::string& address, base::Fd socket,
                                              Hooks hooks) override;
  base::Result<std::unique_ptr<Listener>> Listen(const std::string& network,
                                                 const std::string& address) override;

  /// A connection arriving at the remote listener; returns the arriving client's end.
  base::Result<base::Fd> Arrive();
  /// Makes the remote listener fail by itself (the SSH connection ended).
  void DropListener();

  std::mutex mu;                          // guards the fields below
  std::optional<base::Error> dial_error;  // every Dial fails with it
  std::optional<base::Error> listen_error;
  std::vector<std::string> dialed;    // addresses, in order
  std::vector<std::string> listened;  // addresses, in order

 private:
  std::shared_ptr<base::Chan<base::Fd>> incoming_;
};

/// A loopback TCP server. Echo: every byte back as it comes; ReadAllThenReply: reads to the end,
/// then writes what it read back and closes (a client that half-closes must still get it all);
/// Silent: reads and never answers; Close: closes at once.
class TestServer {
 public:
  enum Mode { kEcho, kReadAllThenReply, kSilent, kClose };
  explicit TestServer(Mode mode);
  ~TestServer();
  [[nodiscard]] int port() const { return port_; }

 private:
  void serve(base::Fd c);
  Mode mode_;
  base::Fd listen_;
  int port_ = 0;
  std::mutex mu_;  // guards conns_
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

/// Connects to 127.0.0.1:port (blocking socket).
base::Fd connectLoopback(int port);
/// Writes all bytes; false on error.
bool sendAll(int fd, std::string_view bytes);
/// Reads until end of stream (or error).
std::string readAll(int fd);

}  // namespace cv::tunnel::testing
