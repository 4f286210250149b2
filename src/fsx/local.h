#pragma once
// Local: the local disk.

#include "fsx/fs.h"

namespace cv::fsx {

class Local final : public FS {
 public:
  [[nodiscard]] std::string Name() const override { return "Local"; }
  /// The user's home directory.
  [[nodiscard]] base::Result<std::string> Home() override;
  /// Sorted by name; an entry whose details cannot be read is left out. A link's IsDir is its
  /// target's (false when the target cannot be inspected).
  [[nodiscard]] base::Result<std::vector<Entry>> ReadDir(const std::string& dir) override;
  [[nodiscard]] base::Result<Entry> Stat(const std::string& path) override;
  [[nodiscard]] base::Result<std::unique_ptr<Reader>> Open(const std::string& path) override;
  /// Write-only, created with 0644 or truncated.
  [[nodiscard]] base::Result<std::unique_ptr<Writer>> Create(const std::string& path) override;
  /// Permission 0755.
  [[nodiscard]] base::Status Mkdir(const std::string& path) override;
  [[nodiscard]] base::Status Remove(const std::string& path) override;
  [[nodiscard]] base::Status RemoveAll(const std::string& path) override;
  [[nodiscard]] base::Status Rename(const std::string& from, const std::string& to) override;
  [[nodiscard]] std::string Join(const std::vector<std::string>& elements) const override {
    return SlashJoin(elements);
  }
  using FS::Join;
  [[nodiscard]] std::string Dir(const std::string& path) const override { return SlashDir(path); }
  [[nodiscard]] std::string Base(const std::string& path) const override {
    return SlashBase(path);
  }
  [[nodiscard]] base::Result<std::string> DirKey(const std::string& path) override;
};

}  // namespace cv::fsx
