#pragma once
// `cv passphrase`: remembering, forgetting and reporting the master passphrase in the
// operating-system keyring.

#include "cli/cli.h"

namespace cv::cli {

/// Registers passphrase.
void registerPassphraseCommand(Commands& table);

}  // namespace cv::cli
