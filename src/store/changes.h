#pragma once
// Change stamps and tombstones: what a save records about the records that changed or
// disappeared since the vault was last read or written. Only the sync merge reads them.

#include <vector>

#include "base/time.h"
#include "model/vault.h"

namespace cv::store {

/// Tombstones older than this at save time are dropped (exactly this old is kept).
inline constexpr base::Duration kTombstoneHorizon = std::chrono::hours(24 * 90);

/// Per kind: every current record that is new or whose content differs from the loaded record of
/// the same ID gets `now` as its UpdatedAt.
void stampHosts(std::vector<model::Host>& current, const std::vector<model::Host>& loaded,
                base::Time now);
void stampGroups(std::vector<model::Group>& current, const std::vector<model::Group>& loaded,
                 base::Time now);
void stampIdentities(std::vector<model::Identity>& current,
                     const std::vector<model::Identity>& loaded, base::Time now);
void stampSnippets(std::vector<model::Snippet>& current,
                   const std::vector<model::Snippet>& loaded, base::Time now);
void stampTunnels(std::vector<model::Tunnel>& current, const std::vector<model::Tunnel>& loaded,
                  base::Time now);

/// Stamps `vault` against `loaded`, appends a tombstone for every loaded record that is gone
/// (kinds in the order hosts, groups, identities, snippets, tunnels) and prunes tombstones that
/// a current record cancels or that are older than the horizon.
void stampVault(model::Vault& vault, const model::Vault& loaded, base::Time now);

/// An independent copy of the vault. The records are plain values, so a copy is deep; the YAML
/// writer is lossless (tested), so the copy also equals what the file holds.
[[nodiscard]] inline model::Vault cloneVault(const model::Vault& vault) { return vault; }

}  // namespace cv::store
