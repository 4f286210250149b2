#pragma once
// Transport: the SSH connection as a tunnel needs it.
//
// A forwarded connection is a local TCP socket joined to a channel of the SSH connection. The
// transport moves the bytes itself (on the connection's I/O thread): the tunnel hands it the
// socket together with the counters to bump, and hears back once through `on_done`. So an open
// forwarded connection costs neither a thread nor a socketpair of its own. A local forward
// hands over each accepted socket at once (Forward: the channel opens on the I/O thread);
// a SOCKS client or a remote forward's dial needs a short-lived task of the tunnel's first.
//
//   auto link = CV_TRY(transport.Forward("tcp", "db:5432", std::move(socket), hooks));
//   auto far = CV_TRY(transport.Dial("tcp", "db:5432", ctx));   // channel opened, not attached
//   auto link = CV_TRY(far->Attach(std::move(socket), hooks));   // bytes flow from here on
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace cv::tunnel {

/// The counters and the completion of one forwarded connection.
struct Hooks {
  /// Bytes written into the socket (from the far side), counted as each write returns, partial
  /// writes included.
  std::atomic<uint64_t>* to_socket = nullptr;
  /// Bytes read from the socket and handed to the far side, counted the same way.
  std::atomic<uint64_t>* from_socket = nullptr;
  /// Called exactly once, after both the socket and the far side are closed. May run on the
  /// transport's own thread, so it must not block.
  std::function<void()> on_done;
};

/// A forwarded connection whose bytes are being moved. Close ends it early (idempotent, any
/// thread); `on_done` still fires. Dropping the handle does not end the connection.
class Link {
 public:
  virtual ~Link() = default;
  virtual void Close() = 0;
};

/// A far end that is open but not yet joined to a socket: nothing is read from it before Attach.
/// Dropping it unattached closes it.
class Far {
 public:
  virtual ~Far() = default;
  /// Joins `socket` to this far end: bytes flow both ways; when one direction reaches its end,
  /// the other side's write half is shut down and the other direction goes on; when both have
  /// ended, or either side fails, both are closed and `on_done` runs. On failure the socket is
  /// closed and `on_done` does not run.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Link>> Attach(base::Fd socket,
                                                                   Hooks hooks) = 0;
};

/// Connections the server accepted on our behalf (remote forwarding).
class Listener {
 public:
  virtual ~Listener() = default;
  /// The next connection; an error once the listener is closed or the connection behind it has
  /// ended; the context's error when it is done first.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Far>> Accept(const base::Context& ctx) = 0;
  /// Stops the forwarding; a blocked Accept returns. Idempotent.
  virtual void Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  /// A TCP connection to `address` ("host:port", IPv6 hosts in brackets) made by the server.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Far>> Dial(const std::string& network,
                                                                const std::string& address,
                                                                const base::Context& ctx) = 0;
  /// Dial and Attach in one step, for a caller that has nothing to say on the socket in between.
  /// It must not wait on the far side: the tunnel calls it from its accept loop. It may return
  /// before the far end is open; a far end that cannot be opened then ends the connection like
  /// any other end (socket closed, `on_done` called). An error means the socket is closed and
  /// `on_done` will not run.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Link>> Forward(const std::string& network,
                                                                    const std::string& address,
                                                                    base::Fd socket,
                                                                    Hooks hooks) = 0;
  /// Asks the server to listen on `address` (":port" leaves the bind address to the server).
  [[nodiscard]] virtual base::Result<std::unique_ptr<Listener>> Listen(
      const std::string& network, const std::string& address) = 0;
};

}  // namespace cv::tunnel
