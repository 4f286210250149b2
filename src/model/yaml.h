#pragma once
// The vault file: YAML in block style, keys in record order, four-space indentation.

#include <string>
#include <string_view>

#include "base/result.h"
#include "model/vault.h"

namespace cv::model {

/// Reads any YAML document with the vault's keys; unknown keys are ignored, null or missing
/// fields stay empty, a missing version reads as 0. Errors carry the reader's message, which
/// names the line.
[[nodiscard]] base::Result<Vault> ParseVault(std::string_view text);

/// Writes the vault as the file holds it: fields in record order, empty optional fields left
/// out, `env` keys sorted, times in RFC 3339 UTC. Every text is spelled so that ParseVault
/// returns it unchanged, so ParseVault(EmitVault(v)) == v.
[[nodiscard]] base::Result<std::string> EmitVault(const Vault& vault);

}  // namespace cv::model
