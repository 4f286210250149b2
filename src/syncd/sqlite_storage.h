#pragma once
// The SQLite engine of Storage: one file, WAL, a busy timeout, synchronous=FULL.

#include <memory>
#include <string>

#include "base/result.h"
#include "syncd/storage.h"

namespace cv::syncd {

/// Opens (creating when missing) the database at `path` and brings its schema up to date.
[[nodiscard]] base::Result<std::unique_ptr<Storage>> OpenSqlite(const std::string& path);

}  // namespace cv::syncd
