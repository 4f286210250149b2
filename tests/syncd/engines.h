#pragma once
// The storage engines the contract suite runs against, and a fresh database on each.

#include <string>
#include <vector>

#include "base/result.h"

namespace cv::syncdtest {

/// "sqlite" and "postgresql".
[[nodiscard]] std::vector<std::string> Engines();

/// A --db value for a new, empty database of `engine`, with files under `dir`. Fails with the
/// reason the engine cannot be used here. PostgreSQL databases live in one throwaway cluster per
/// test binary, started by the first call.
[[nodiscard]] base::Result<std::string> NewDatabase(const std::string& engine,
                                                    const std::string& dir);

/// CV_SKIP_POSTGRES=1: a machine that cannot run a cluster (no root) skips the PostgreSQL tests
/// instead of failing them. Nothing sets it for the README's test command, so there they fail.
[[nodiscard]] bool SkipUnavailable();

}  // namespace cv::syncdtest
