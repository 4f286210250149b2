#pragma once
// `cv sftp <host>` and the file browser opened from the full-screen interface.

#include <string>

#include "base/result.h"
#include "cli/cli.h"

namespace cv::cli {

/// Connects to the host, starts SFTP and shows the two-pane file browser until the user leaves
/// it; the SFTP client, then the connection, are closed on every exit.
[[nodiscard]] base::Status sftpByID(Context& ctx, const std::string& reference);

/// Registers `sftp`.
void registerSFTPCommand(Commands& table);

}  // namespace cv::cli
