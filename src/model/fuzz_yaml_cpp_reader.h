#pragma once
// For the fuzz target only: the same contract as ParseVault, on yaml-cpp's document tree.

#include <string_view>

#include "base/result.h"
#include "model/vault.h"

namespace cv::model {

[[nodiscard]] base::Result<Vault> ParseVaultWithYamlCpp(std::string_view text);

}  // namespace cv::model
