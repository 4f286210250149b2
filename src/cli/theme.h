#pragma once
// `cv theme`: showing and setting the vault's colour theme.

#include "cli/cli.h"

namespace cv::cli {

/// Registers theme.
void registerThemeCommand(Commands& table);

}  // namespace cv::cli
