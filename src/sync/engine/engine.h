#pragma once
// The sync engine: ties the vault store, the secret store, the server client and the sync state
// together. Opening, account creation, sign-in, the server session and switching off live in
// engine.cpp; the sync cycle in cycle.cpp; revocation with identity rotation in revoke.cpp.
//
// The server is not trusted for keys or limits: chain and signatures are checked against the
// account identity this device holds, KDF parameters are bounded both ways, and secret names
// that sync reserves never arrive from another device.
//
// One engine serves one command on one thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/ed25519.h"
#include "secret/secret.h"
#include "store/store.h"
#include "sync/blob/blob.h"
#include "sync/client/client.h"
#include "sync/keys/keys.h"
#include "sync/merge/merge.h"
#include "sync/engine/state.h"

namespace cv::sync::engine {

/// Secret-store names of sync; they never travel in snapshots.
inline constexpr std::string_view kIdentityName = "sync_identity";
inline constexpr std::string_view kSecretKeyName = "sync_secret_key";
inline constexpr std::string_view kDeviceKeyName = "sync_device_key";
inline constexpr std::string_view kRefreshTokenName = "sync_refresh_token";
inline constexpr std::string_view kConflictPrefix = "conflict_";
[[nodiscard]] bool Reserved(std::string_view name);

/// Upper bounds on KDF parameters a server may ask for: a hostile server must not make a device
/// spend unbounded memory or time. Eight times the defaults' memory, ample passes and lanes.
inline constexpr uint32_t kMaxMemoryKiB = 2'097'152;
inline constexpr uint32_t kMaxPasses = 64;
inline constexpr uint8_t kMaxLanes = 64;
inline constexpr size_t kMaxSaltBytes = 64;
/// Minimums as DeriveKEK checks them, and the bounds above ("kdf params above the maximum").
[[nodiscard]] base::Status CheckParams(const keys::KDFParams& p);

/// What one cycle did.
struct Report {
  bool Pulled = false;
  bool Pushed = false;
  uint64_t Version = 0;
  std::vector<merge::Conflict> Conflicts;
  bool Merged = false;
};

/// What account creation hands back for the emergency kit.
struct SignupResult {
  std::string Email;
  std::string SecretKey;
  std::string RecoveryCode;
};

class Engine {
 public:
  /// Loads the state (its error is returned), moves a device key or refresh token left in an
  /// old state file into the secret store, and makes a client when a server is set. `vault` and
  /// `secrets` are borrowed for the engine's life.
  [[nodiscard]] static base::Result<Engine> Open(Paths paths, store::Store* vault,
                                                 secret::Store* secrets);

  Paths paths;
  engine::State State;
  std::function<base::Time()> Now = [] { return base::Time::Now(); };
  /// Set by Revoke: the new Recovery Code's text, for the caller to show once.
  std::string RotatedRecoveryCode;

  [[nodiscard]] bool Enabled() const { return State.Enabled(); }

  [[nodiscard]] base::Result<SignupResult> Signup(const base::Context& ctx,
                                                  const std::string& server,
                                                  const std::string& email,
                                                  const std::string& password,
                                                  const std::string& device);
  /// KDF parameters for Signup; tests use cheap ones. Defaults when unset.
  std::optional<keys::KDFParams> SignupParams;

  [[nodiscard]] base::Status Login(const base::Context& ctx, const std::string& server,
                                   const std::string& email, const std::string& password,
                                   const keys::SecretKey& secret_key, const std::string& device);
  [[nodiscard]] base::Status Disable();

  /// One cycle; records its end, outcome and conflicts in the state file.
  [[nodiscard]] base::Result<Report> Sync(const base::Context& ctx);

  [[nodiscard]] base::Result<std::vector<client::Device>> Devices(const base::Context& ctx);
  [[nodiscard]] base::Status Revoke(const base::Context& ctx, const std::string& device_id,
                                    const std::string& password);

  // Internal steps, public for the tests of this module.
  [[nodiscard]] base::Result<client::Client*> session(const base::Context& ctx);
  [[nodiscard]] base::Result<keys::Identity> identity();
  [[nodiscard]] base::Result<blob::Snapshot> localSnapshot();
  [[nodiscard]] base::Result<blob::Snapshot> loadBase(const keys::Identity& id);

 private:
  Engine(Paths p, store::Store* vault, secret::Store* secrets)
      : paths(std::move(p)), vault_(vault), secrets_(secrets) {}

  base::Status adopt(const base::Context& ctx, client::Client c, const std::string& server,
                     const std::string& email, const keys::Identity& id,
                     const keys::SecretKey& sk, const std::string& device, int64_t gen);
  base::Status storeIdentity(const keys::Identity& id);
  base::Result<crypto::Ed25519KeyPair> devicePriv();
  base::Result<std::optional<blob::Header>> lastHeader() const;

  base::Result<Report> sync(const base::Context& ctx);
  base::Result<blob::Header> verifyChain(const base::Context& ctx, client::Client& c,
                                         const std::optional<blob::Header>& last,
                                         const std::map<std::string, blob::Device>& devices,
                                         const std::string& offered, crypto::ByteView blob);
  void recordVersion(crypto::ByteView blob, const blob::Header& h);
  base::Status apply(const blob::Snapshot& merged);
  base::Status saveBase(const keys::Identity& id, const blob::Snapshot& s);
  base::Status writeConflicts(const std::vector<merge::Conflict>& conflicts);

  store::Store* vault_;
  secret::Store* secrets_;
  std::optional<client::Client> client_;
};

/// The machine's host name, or "device" when it has none.
[[nodiscard]] std::string hostname();
/// A conflict file's name: kind, id and time, with the id made safe for a file name (no path
/// separators, dot-only names, control bytes; at most 100 bytes, with a hash when cut).
[[nodiscard]] std::string conflictFileName(std::string_view kind, std::string_view id,
                                           std::string_view when);

}  // namespace cv::sync::engine
