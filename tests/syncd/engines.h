#pragma once
// The storage engines the contract suite runs against, and a fresh database on each.

#include <string>
#include <vector>

#include "base/result.h"

namespace cv::syncdtest {

/// "sqlite", and "postgresql" (whose tests skip with a reason when no cluster can be started).
[[nodiscard]] std::vector<std::string> Engines();

/// A --db value for a new, empty database of `engine`, with files under `dir`. Fails with the
/// reason the engine cannot be used here.
[[nodiscard]] base::Result<std::string> NewDatabase(const std::string& engine,
                                                    const std::string& dir);

}  // namespace cv::syncdtest
