#pragma once
// The vault as sync snapshots carry it: JSON keyed by the records' field names.

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "model/vault.h"

namespace cv::model {

/// Every field written, in declaration order; empty lists and maps as null, the zero time as
/// "0001-01-01T00:00:00Z", env keys sorted. Tombstones use "kind", "id" and "deleted_at".
[[nodiscard]] nlohmann::ordered_json ToSnapshotJSON(const Vault& vault);

/// The inverse; missing and null fields read as empty, and null reads like [] or {}.
[[nodiscard]] base::Result<Vault> FromSnapshotJSON(const nlohmann::ordered_json& json);

}  // namespace cv::model
