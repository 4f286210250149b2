/*
 * Chooses the storage engine by the prefix of the --db value and defines the shared error values
 * that the engine's methods return.
 */
#include "syncd/storage.h"

#include "syncd/sqlite_storage.h"

namespace cv::syncd {

const base::Error ErrExists("already exists");
const base::Error ErrNotFound("not found");

// Defined by the PostgreSQL engine when it is built in.
base::Result<std::unique_ptr<Storage>> OpenPostgres(const std::string& conninfo);

base::Result<std::unique_ptr<Storage>> OpenStorage(std::string_view url) {
  if (url.starts_with("sqlite:")) {
    // Drops the 7 characters of the prefix: "sqlite:data.db" opens "data.db". A PostgreSQL URL is
    // passed on whole.
    std::string path(url.substr(7));
    if (path.empty()) return base::Errorf("--db sqlite: needs a path");
    return OpenSqlite(path);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return OpenPostgres(std::string(url));
  }
  return base::Errorf("--db must be sqlite:PATH or postgresql://...");
}

}  // namespace cv::syncd
