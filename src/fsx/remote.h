#pragma once
// Remote: a host's files over SFTP, on its own session channel of an SSH connection.

#include <optional>

#include "fsx/fs.h"
#include "sftp/client.h"
#include "sshx/client.h"

namespace cv::fsx {

class Remote final : public FS {
 public:
  /// Wraps a running SFTP client (the tests' way in; NewRemote is the usual one).
  Remote(std::string name, std::unique_ptr<sftp::Client> client,
         std::optional<sshx::Session> session = std::nullopt);
  ~Remote() override;

  /// The label given to NewRemote.
  [[nodiscard]] std::string Name() const override { return name_; }
  /// The server's canonical path of "." (the login directory).
  [[nodiscard]] base::Result<std::string> Home() override;
  /// In the server's order, without "." and ".."; a link's IsDir comes from a stat of its
  /// target (false when that fails).
  [[nodiscard]] base::Result<std::vector<Entry>> ReadDir(const std::string& dir) override;
  [[nodiscard]] base::Result<Entry> Stat(const std::string& path) override;
  [[nodiscard]] base::Result<std::unique_ptr<Reader>> Open(const std::string& path) override;
  /// Opened for reading and writing, created or truncated, with the server's default mode.
  [[nodiscard]] base::Result<std::unique_ptr<Writer>> Create(const std::string& path) override;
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

  /// Ends the SFTP client and its channel (not the SSH connection). Idempotent.
  void Close();

  [[nodiscard]] sftp::Client& client() { return *client_; }

 private:
  std::string name_;
  std::unique_ptr<sftp::Client> client_;
  std::optional<sshx::Session> session_;
};

/// Starts the "sftp" subsystem on a new session of `ssh`. The SSH client must outlive the
/// Remote.
[[nodiscard]] base::Result<std::unique_ptr<Remote>> NewRemote(const std::string& name,
                                                              sshx::Client& ssh);

}  // namespace cv::fsx
