#pragma once
// `cv key`: generating Ed25519 key pairs under ~/.ssh and listing the vault's identities.

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace cv::cli {

/// Registers `key`.
void registerKeyCommands();

/// $USER (or "corvane" when empty), "@", and the host name (or "local" when unreadable).
[[nodiscard]] std::string defaultComment();

/// Creates `path` exclusively (an existing file is an error) with `mode`, writes `data`, closes
/// it and sets `mode` again so that the umask cannot widen or narrow it. A write error leaves the
/// partly written file in place.
[[nodiscard]] base::Status writeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace cv::cli
