#pragma once
// The sync state file: where this device stands with its account and the version chain. Plain
// JSON, owner-only; it holds no secret (the device key and refresh token live in the secret
// store).

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "crypto/bytes.h"

namespace cv::sync::engine {

/// The state file, the base file and the conflicts directory.
struct Paths {
  std::string State;
  std::string Base;
  std::string Conflicts;
};

/// $CORVANE_SYNC_DIR when non-empty, else <config dir>/corvane; in it "sync.json",
/// "sync-base.age" and "conflicts". The configuration directory is looked up first.
[[nodiscard]] base::Result<Paths> DefaultPaths();
/// The three paths inside `dir`.
[[nodiscard]] Paths PathsIn(const std::string& dir);

struct State {
  std::string Server;
  std::string Email;
  std::string DeviceID;
  int64_t IdentityGen = 0;
  uint64_t LastVersion = 0;
  std::string LastHeader;  ///< raw JSON; empty when none
  crypto::Bytes LastHash;
  base::Time LastSyncAt;
  std::string LastError;
  int64_t Conflicts = 0;
  base::Time LastPushed;
  base::Time LastPulled;
  /// Carried by state files of older builds; Open moves them into the secret store.
  std::string legacyDeviceKey;
  std::string legacyRefreshToken;

  [[nodiscard]] bool Enabled() const { return !Server.empty() && !Email.empty(); }
};

/// A missing file is the empty state (sync off); a read or parse error is returned.
[[nodiscard]] base::Result<State> LoadState(const std::string& path);
/// Creates the directory (0700) and writes path + ".tmp" (0600), then renames it over `path`.
[[nodiscard]] base::Status SaveState(const std::string& path, const State& state);

}  // namespace cv::sync::engine
