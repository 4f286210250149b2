#pragma once
// `cv encrypt`, `decrypt` and `passwd`: sealing the vault on this machine and storing host
// passwords in the secret store.

#include "cli/cli.h"

namespace cv::cli {

/// Registers encrypt, decrypt and passwd.
void registerLockCommands(Commands& table);

}  // namespace cv::cli
