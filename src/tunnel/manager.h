#pragma once
// Manager: the tunnels running in this process, by tunnel id, each with the SSH connection it
// owns (one connection per tunnel, even for two tunnels through the same host).
//
// The lock guards only the map: dialing, starting and stopping happen outside it, so a slow dial
// or a Stop that waits for its connections never blocks Status or Running.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tunnel/transport.h"
#include "tunnel/tunnel.h"

namespace cv::tunnel {

/// One SSH connection, handed out as the tunnel's transport and as the means to end it.
struct Dialed {
  std::shared_ptr<Transport> transport;
  /// Ends the connection; its error is what Stop returns.
  std::function<base::Status()> closer;
  /// Why the connection has ended by itself (server gone, network down, keepalive), nullopt
  /// while it is up; may be empty.
  std::function<std::optional<base::Error>()> ended;
};

/// Opens one SSH connection.
using Dialer = std::function<base::Result<Dialed>()>;

/// What Status reports for one id.
struct TunnelStatus {
  bool running = false;  // registered and its listener has not failed
  int64_t active = 0, total = 0, in = 0, out = 0;
  std::optional<base::Error> err;  // why the listener ended by itself
};

class Manager {
 public:
  Manager() = default;
  /// Stops everything still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Dials and starts the tunnel under `id`; an id already running succeeds without effect. The
  /// dialer's and the engine's errors come back unchanged; nothing stays open on failure.
  [[nodiscard]] base::Status Start(const std::string& id, const Dialer& dial, const Spec& spec);
  /// Stops the tunnel (waiting for its connections) and closes its SSH connection, returning
  /// that close's error. "tunnel %q is not running".
  [[nodiscard]] base::Status Stop(const std::string& id);
  /// Stops every tunnel, ignoring errors.
  void StopAll();
  /// Not registered: running false, zero counts, no error.
  [[nodiscard]] TunnelStatus Status(const std::string& id) const;
  /// The registered ids in ascending byte order.
  [[nodiscard]] std::vector<std::string> Running() const;
  /// Why the tunnel's SSH connection has ended by itself; nullopt while it is up or unknown.
  [[nodiscard]] std::optional<base::Error> ConnectionEnded(const std::string& id) const;

 private:
  struct entry {
    std::shared_ptr<Tunnel> tun;
    Dialed conn;
  };
  mutable std::mutex mu_;  // guards running_
  std::map<std::string, entry> running_;
};

}  // namespace cv::tunnel
