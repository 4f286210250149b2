#pragma once
// `cv secrets`: listing the secret store's references, never its values.

namespace cv::cli {

/// Registers secrets.
void registerSecretsCommand();

}  // namespace cv::cli
