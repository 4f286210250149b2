#pragma once
// Test helpers for the store: a scratch directory and an in-memory data key.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sealer.h"

namespace cv::store::testing {

/// A fresh directory under $TMPDIR, removed with everything in it at scope exit.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cv-store-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string Path(const std::string& rel = "") const {
    return rel.empty() ? path_ : path_ + "/" + rel;
  }

 private:
  std::string path_;
};

/// A data key that keeps sealed files in memory and can be told to fail.
class FakeSealer : public Sealer {
 public:
  mutable std::map<std::string, std::string> files;  // file -> plaintext
  mutable std::vector<std::string> names;            // every name used, in call order
  std::optional<base::Error> open_error;
  std::optional<base::Error> seal_error;

  base::Result<std::string> Open(const std::string& file, std::string_view name) const override {
    names.emplace_back(name);
    if (open_error) return *open_error;
    auto it = files.find(file);
    if (it == files.end()) return base::ErrnoError("open " + file, ENOENT);
    return it->second;
  }
  base::Status Seal(const std::string& file, std::string_view name,
                    std::string_view data) const override {
    names.emplace_back(name);
    if (seal_error) return *seal_error;
    files[file] = std::string(data);
    return base::Ok();
  }
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// Names in `dir` that start with ".vault-".
inline std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(".vault-", 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace cv::store::testing
