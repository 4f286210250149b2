#pragma once
// Tag helpers shared by the host commands, import and the runner.

#include <string>
#include <string_view>
#include <vector>

#include "model/vault.h"

namespace cv::cli {

/// The comma-separated tags of `text`, each trimmed of white space, empty ones dropped, order
/// kept. Empty or blank text gives no tags.
[[nodiscard]] std::vector<std::string> splitTags(std::string_view text);

/// Whether some tag of the host equals `tag` exactly.
[[nodiscard]] bool hasTag(const model::Host& host, std::string_view tag);

}  // namespace cv::cli
