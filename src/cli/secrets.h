#pragma once
// `cv secrets`: listing the secret store's references, never its values.

#include "cli/cli.h"

namespace cv::cli {

/// Registers secrets.
void registerSecretsCommand(Commands& table);

}  // namespace cv::cli
