#pragma once
// `cv passphrase`: remembering, forgetting and reporting the master passphrase in the
// operating-system keyring.

namespace cv::cli {

/// Registers passphrase.
void registerPassphraseCommand();

}  // namespace cv::cli
