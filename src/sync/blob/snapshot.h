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

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"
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

/// The snapshot as JSON, keys in the format's order.
[[nodiscard]] nlohmann::ordered_json SnapshotJSON(const Snapshot& s);

/// SnapshotJSON as compact text.
[[nodiscard]] std::string MarshalSnapshot(const Snapshot& s);

/// Reads snapshot JSON; null and empty lists or objects are alike. The error is the JSON
/// reader's message.
[[nodiscard]] base::Result<Snapshot> ParseSnapshot(std::string_view json);

}  // namespace cv::sync::blob
