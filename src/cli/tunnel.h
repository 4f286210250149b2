#pragma once
// `cv tunnel ls|add|rm|up`: the vault's tunnel records and bringing them up in the foreground.
#include <functional>
#include <string>

#include "base/result.h"
#include "cli/cli.h"
#include "model/vault.h"
#include "tunnel/manager.h"

namespace cv::cli {

/// Each call dials `reference` afresh (targetFor, then sshx::Dial); the client is the transport
/// and its Close the closer. `ctx` must outlive the dialer.
/// `on_end`, when given, is called (on an I/O thread; it must not block) when a dialled
/// connection ends by itself.
[[nodiscard]] tunnel::Dialer tunnelDialer(Context& ctx, const std::string& reference,
                                          std::function<void()> on_end = {});
/// The record's kind, ports and destination host; BindAddr empty (127.0.0.1).
[[nodiscard]] tunnel::Spec specFor(const model::Tunnel& t);
/// "host:port" split at the last colon: "expected host:port", "bad port". The port is read from
/// the start of the text after the colon (trailing characters ignored); brackets stay in the
/// host.
[[nodiscard]] base::Result<std::pair<std::string, int>> splitHostPort(const std::string& text);
/// Registers `tunnel`.
void registerTunnelCommand(Commands& table);

}  // namespace cv::cli
