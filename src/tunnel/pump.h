#pragma once
// pump: joins two connected sockets with two copy threads, keeping the Far contract (counting
// as each write returns, half-close, close of both when both directions have ended or either
// fails, on_done once). For far ends that are plain descriptors; it costs two threads per
// connection, so the SSH transport uses its connection's own I/O thread instead where it can.
#include <memory>

#include "base/fd.h"
#include "tunnel/transport.h"

namespace cv::tunnel {

/// `socket` is the accepted side (counted into to_socket/from_socket), `far` the other.
/// Fails only when no thread can be started (both descriptors are then closed).
[[nodiscard]] base::Result<std::shared_ptr<Link>> pump(base::Fd socket, base::Fd far, Hooks hooks);

}  // namespace cv::tunnel
