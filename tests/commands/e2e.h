#pragma once
// A sandboxed cv for the command tests: temporary HOME and XDG_CONFIG_HOME, the vault and the
// secret store in a directory of their own, and the master passphrase in the environment.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "tests/support/process.h"

namespace cv::testsupport {

inline constexpr const char* kPassphrase = "correct horse battery";

class Sandbox {
 public:
  Sandbox() {
    box_.env()["CORVANE_VAULT"] = VaultPath();
    box_.env()["CORVANE_SECRETS"] = SecretsPath();
    box_.env()["CORVANE_PASSPHRASE"] = kPassphrase;
  }

  [[nodiscard]] const std::string& Home() const { return box_.home(); }
  [[nodiscard]] std::string VaultPath() const { return box_.home() + "/data/vault.yaml"; }
  [[nodiscard]] std::string SecretsPath() const { return box_.home() + "/data/secrets.age"; }
  std::map<std::string, std::optional<std::string>>& Env() { return box_.env(); }

  ProcessResult Run(const std::vector<std::string>& args, std::optional<std::string> in = {}) {
    auto r = box_.Run(args, std::move(in));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ProcessResult{};
  }

  /// Runs cv and checks exit code, stdout and stderr (stderr only as a prefix when asked).
  void Expect(const std::vector<std::string>& args, int code, const std::string& out,
              const std::string& err = "", std::optional<std::string> in = {},
              bool err_prefix_only = false) {
    ProcessResult r = Run(args, std::move(in));
    std::string cmd = "cv";
    for (const auto& a : args) cmd += " " + a;
    EXPECT_EQ(r.exit_code, code) << cmd << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, out) << cmd;
    if (err_prefix_only) {
      EXPECT_EQ(r.err.substr(0, err.size()), err) << cmd;
    } else {
      EXPECT_EQ(r.err, err) << cmd;
    }
  }

  void WriteVault(const std::string& yaml) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(VaultPath()), 0700).ok());
    ASSERT_TRUE(base::WriteFileAtomic(VaultPath(), yaml, ".t-*").ok());
  }
  [[nodiscard]] std::string Vault() const { return Read(VaultPath()); }
  [[nodiscard]] static std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }
  [[nodiscard]] static bool Exists(const std::string& path) { return base::Exists(path); }

 private:
  CvSandbox box_;
};

}  // namespace cv::testsupport
