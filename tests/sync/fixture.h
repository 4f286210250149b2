#pragma once
// Devices for sync tests: each has its own vault, secret store and sync files in a temporary
// directory and talks to one real cv-syncd (SQLite) shared by the suite. Every operation opens
// the stores afresh, as a command of its own would.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "secret/secret.h"
#include "store/store.h"
#include "sync/engine/engine.h"
#include "tests/support/process.h"
#include "tests/syncd/harness.h"

namespace cv::synctest {

/// The shared server of a test binary, started on first use.
struct Server {
  testsupport::TempDir dir;
  std::unique_ptr<syncdtest::Syncd> syncd;
  [[nodiscard]] std::string db() const { return dir.Join("syncd.db"); }
  [[nodiscard]] const std::string& base() const { return syncd->base(); }
  /// Runs SQL on the server's database with the sqlite3 program; its exit code.
  int SQL(const std::string& sql) const;
  /// The account's latest version as the database holds it.
  [[nodiscard]] uint64_t Latest(const std::string& email) const;
};
Server& SharedServer();

/// Cheap KDF parameters, so that tests spend no time deriving keys.
[[nodiscard]] sync::keys::KDFParams CheapParams();

struct Opened {
  store::Store vault;
  std::unique_ptr<secret::Store> secrets;
  std::optional<sync::engine::Engine> engine;
};

class Device {
 public:
  explicit Device(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] sync::engine::Paths paths() const { return sync::engine::PathsIn(dir_.Join("sync")); }
  [[nodiscard]] std::string vaultPath() const { return dir_.Join("vault.yaml"); }
  [[nodiscard]] std::string secretsPath() const { return dir_.Join("secrets.age"); }

  [[nodiscard]] base::Result<std::unique_ptr<Opened>> Open() const;
  [[nodiscard]] base::Result<sync::engine::SignupResult> Signup(const std::string& server,
                                                                const std::string& email);
  [[nodiscard]] base::Status Login(const std::string& server, const std::string& email,
                                   const std::string& secret_key);
  [[nodiscard]] base::Result<sync::engine::Report> Cycle(
      std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  /// Loads the vault, lets `edit` change it, saves (stamping as a command does).
  [[nodiscard]] base::Status Edit(const std::function<void(model::Vault&)>& edit) const;
  [[nodiscard]] base::Status SetSecret(const std::string& name, const std::string& value) const;
  [[nodiscard]] base::Result<model::Vault> Vault() const;
  /// The secret's value, or "<error: ...>" when it cannot be read.
  [[nodiscard]] std::string Secret(const std::string& name) const;
  [[nodiscard]] base::Result<sync::engine::State> State() const;

  static constexpr const char* kPassword = "correct horse battery";

 private:
  std::string name_;
  testsupport::TempDir dir_;
};

/// A host record with an address and a label.
[[nodiscard]] model::Host MakeHost(const std::string& id, const std::string& address);

}  // namespace cv::synctest
