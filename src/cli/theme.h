#pragma once
// `cv theme`: showing and setting the vault's colour theme.

namespace cv::cli {

/// Registers theme.
void registerThemeCommand();

}  // namespace cv::cli
