#pragma once
// The libssh side of Client, for sshx's own sources and tests.

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sshx/client.h"

namespace cv::sshx::internal {

/// Takes an authenticated session (connected and in blocking mode; it is switched to
/// non-blocking here) and hands it to an I/O thread. `via` is the client whose stream carries
/// this session, if any: it is closed after this one.
[[nodiscard]] base::Result<std::unique_ptr<Client>> startClient(
    ssh_session session, std::string remote_addr, std::unique_ptr<Client> via = nullptr,
    KeepAlive keepalive = {});

/// Whether the connection behind `session` has ended (closed, or failed).
[[nodiscard]] bool sessionEnded(ssh_session session);

/// The error of a failed libssh call on `session`, "<what>: <libssh's error>" (just libssh's
/// error when `what` is empty). When the call failed because the connection has ended it wraps
/// ErrClosed, as the loop's own report of a lost connection does, so that callers can tell a
/// lost connection from a refusal without racing the loop to notice it.
[[nodiscard]] base::Error sessionError(ssh_session session, std::string_view what);

}  // namespace cv::sshx::internal
