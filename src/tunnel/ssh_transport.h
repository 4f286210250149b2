#pragma once
// The SSH client (sshx) as a tunnel's Transport.
#include <memory>

#include "sshx/client.h"
#include "tunnel/transport.h"

namespace cv::tunnel {

/// A transport over `client`, which must stay open while a tunnel uses it.
[[nodiscard]] std::shared_ptr<Transport> sshTransport(std::shared_ptr<sshx::Client> client);

}  // namespace cv::tunnel
