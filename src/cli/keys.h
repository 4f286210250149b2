#pragma once
// `cv key`: generating Ed25519 key pairs under ~/.ssh and listing the vault's identities.

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "cli/cli.h"

namespace cv::cli {

/// Registers `key`.
void registerKeyCommands(Commands& table);

/// $USER (or "corvane" when empty), "@", and the host name (or "local" when unreadable).
[[nodiscard]] std::string defaultComment();

/// Creates `path` with exactly `mode` (whatever the umask) and `data`, whole or not at all: the
/// data goes to a temporary file first (base::CreateFileAtomic), so a full disk leaves no partly
/// written file to block a retry. An existing `path` is never replaced: "%s already exists".
[[nodiscard]] base::Status writeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace cv::cli
