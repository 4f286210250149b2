#pragma once
// Tunnel: one running port forward. It owns a listener (a local socket, or the server's listener
// for a remote forward) and joins every connection accepted there to a far end through the
// Transport, counting connections and bytes.
//
//   auto tun = CV_TRY(Start(transport, Spec{.Kind = "local", .LocalPort = 5433,
//                                           .RemoteHost = "localhost", .RemotePort = 5432}));
//   auto counts = tun->Stats();
//   tun->Stop();   // returns when nothing of the tunnel runs any more
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "tunnel/transport.h"

namespace cv::tunnel {

inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kRemote = "remote";
inline constexpr std::string_view kDynamic = "dynamic";

/// What one tunnel does.
struct Spec {
  std::string Kind;      // "local", "remote" or "dynamic", exactly
  int LocalPort = 0;     // local, dynamic: the port listened on here; remote: on the server
  std::string RemoteHost;  // local: as the server sees it; remote: as this machine sees it
  int RemotePort = 0;
  std::string BindAddr;  // local, dynamic: empty means 127.0.0.1

  /// "127.0.0.1:5433 → localhost:5432", "remote :8080 → 127.0.0.1:3000", "socks5 [::1]:1080".
  [[nodiscard]] std::string Describe() const;
  /// The local listener's address, IPv6 in brackets.
  [[nodiscard]] std::string localAddr() const;
  /// The destination, IPv6 in brackets.
  [[nodiscard]] std::string remoteAddr() const;
};

/// Counters, each read atomically on its own (together they are not one snapshot).
struct Counts {
  int64_t active = 0;  // forwarded connections open now
  int64_t total = 0;   // connections accepted since the start
  int64_t in = 0;      // bytes written to accepted connections
  int64_t out = 0;     // bytes written towards the destination side
};

namespace internal {
struct State;
}

class Tunnel {
 public:
  /// Stops the tunnel if it still runs.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  /// Stops listening, closes every connection and waits until every task of the tunnel has
  /// ended. Idempotent; not from a task of the tunnel itself.
  void Stop();
  /// Why the listener ended by itself; nullopt while it runs. Stop stores nothing.
  [[nodiscard]] std::optional<base::Error> Err() const;
  [[nodiscard]] Counts Stats() const;
  [[nodiscard]] const Spec& spec() const;
  /// The port listened on here (the one the system chose when LocalPort is 0); for a remote
  /// tunnel, LocalPort.
  [[nodiscard]] int port() const;

 private:
  friend base::Result<std::unique_ptr<Tunnel>> Start(std::shared_ptr<Transport>, Spec);
  explicit Tunnel(std::shared_ptr<internal::State> st);
  std::shared_ptr<internal::State> st_;
  std::thread accept_;
};

/// Listens and starts forwarding; returns at once. "unknown tunnel kind %q"; "listen: %w".
/// The transport must stay usable until the tunnel is stopped.
[[nodiscard]] base::Result<std::unique_ptr<Tunnel>> Start(std::shared_ptr<Transport> transport,
                                                          Spec spec);

}  // namespace cv::tunnel
