#pragma once
// Three-way merge of sync snapshots: base (what this device and the server last agreed on), mine
// (the local vault and secrets) and theirs (the server's latest version). Record by record, each
// disagreement is decided by a fixed rule; where both sides changed the same record the losing
// copy is reported as a Conflict so that the caller can keep it for the user.
//
// Pure: the result depends only on the three snapshots and `now`.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"
#include "model/vault.h"
#include "sync/blob/snapshot.h"

namespace cv::sync::merge {

/// "mine" or "theirs".
using Side = std::string;
inline constexpr std::string_view kMine = "mine";
inline constexpr std::string_view kTheirs = "theirs";

/// The losing copy of a conflict: a whole record of the conflict's kind, or for "secret" the
/// losing value.
using Loser = std::variant<model::Host, model::Group, model::Identity, model::Snippet,
                           model::Tunnel, std::string>;

struct Conflict {
  std::string Kind;  ///< "host", "group", "identity", "snippet", "tunnel" or "secret"
  std::string ID;    ///< the record's ID, or the secret's name
  Side Winner;       ///< whose copy was kept
  merge::Loser Loser;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

struct Result {
  blob::Snapshot Merged;
  /// Sorted by kind word, then ID.
  std::vector<Conflict> Conflicts;
  /// The merged snapshot differs from theirs, so it must be pushed.
  bool Changed = false;
};

/// Tombstones older than this (relative to `now`) are forgotten by the merge.
inline constexpr base::Duration kTombstoneHorizon = std::chrono::seconds(7'776'000);

/// Merges base, mine and theirs as of `now`.
[[nodiscard]] Result Three(const blob::Snapshot& base, const blob::Snapshot& mine,
                           const blob::Snapshot& theirs, base::Time now = base::Time::Now());

/// Equal after ignoring Format, CreatedAt and the vault's Version and UpdatedAt, with empty
/// secrets and tombstones counting as absent. Record stamps take part. The sync cycle uses it to
/// tell whether the merge changed anything locally.
[[nodiscard]] bool sameSnapshot(const blob::Snapshot& a, const blob::Snapshot& b);

/// The comparison form behind sameSnapshot: the snapshot's JSON with object keys sorted and the
/// ignored fields cleared.
[[nodiscard]] std::string canonical(const blob::Snapshot& s);

}  // namespace cv::sync::merge
