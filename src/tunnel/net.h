#pragma once
// Plain TCP on this machine, as the tunnels use it: listeners, cancellable dials, host:port text.
#include <string>
#include <utility>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace cv::tunnel {

/// "host:port" with the host in brackets when it contains a colon.
/// The reverse of base::JoinHostPort: the host without brackets. "missing port in address".
[[nodiscard]] base::Result<std::pair<std::string, int>> parseHostPort(const std::string& address);
/// A listening TCP socket (close-on-exec, non-blocking) bound to `host` (a numeric address, or a
/// name resolved here) and `port`.
[[nodiscard]] base::Result<base::Fd> listenTcp(const std::string& host, int port);
/// A connected TCP socket (blocking, close-on-exec); gives up with the context's error when it is
/// done first.
[[nodiscard]] base::Result<base::Fd> dialTcp(const std::string& host, int port,
                                             const base::Context& ctx);
/// The port a bound socket got.
[[nodiscard]] int boundPort(int fd);

}  // namespace cv::tunnel
