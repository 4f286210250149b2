#pragma once
// Snapshot: the plaintext of every version blob and of the local base file. The vault's records
// travel under their field names; the snapshot carries the tombstones and the secret-store
// entries beside the vault.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crypto/secret_bytes.h"
#include "model/vault.h"

namespace cv::sync::blob {

/// The snapshot format this build writes and the newest it reads.
inline constexpr int64_t kSnapshotFormat = 1;
/// Largest snapshot JSON, in bytes.
inline constexpr size_t kMaxSnapshotBytes = 1'048'576;

struct Snapshot {
  int64_t Format = 0;
  base::Time CreatedAt;
  model::Vault Vault;
  /// Secret-store entries by name; left out of the JSON when empty.
  std::map<std::string, std::string> Secrets;
  /// Deletions; left out of the JSON when empty. The vault's own list stays empty.
  std::vector<model::Tombstone> Tombstones;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

/// The snapshot as compact JSON, keys in the format's order.
[[nodiscard]] std::string MarshalSnapshot(const Snapshot& s);

/// The same JSON with the keys of every object in byte order: a form in which equal snapshots
/// are equal text.
[[nodiscard]] std::string MarshalSnapshotSorted(const Snapshot& s);

/// MarshalSnapshot of `s` with `secrets` in place of its own secrets, written straight into
/// memory that is wiped when released, so that no copy of a secret value is left behind. The
/// same text as MarshalSnapshot where the texts are valid UTF-8 (other bytes become U+FFFD in
/// both, possibly at different counts).
[[nodiscard]] crypto::SecretBytes MarshalSnapshotSecrets(
    const Snapshot& s, const std::map<std::string, std::string>& secrets);

/// True when `a` and `b` have one JSON text (they differ at most in bytes that are not valid
/// UTF-8), compared without leaving copies of either behind.
[[nodiscard]] bool SameJSONText(std::string_view a, std::string_view b);

/// Reads snapshot JSON; null and empty lists or objects are alike. The error is the JSON
/// reader's message, or "snapshot format is out of range" for a format beyond int64.
[[nodiscard]] base::Result<Snapshot> ParseSnapshot(std::string_view json);

}  // namespace cv::sync::blob
