/*
 * Compares a vault with the state it was loaded from and records the differences as update times
 * and tombstones. Records are matched by ID within their kind, so reordering them changes nothing.
 * Stamping comes first, then tombstones for missing IDs, and pruning last, so that old and new
 * tombstones pass the same check. The lookups hold views and pointers into the record vectors,
 * which must not be resized while a lookup is in use.
 */
#include "store/changes.h"

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/store.h"

namespace cv::store {
namespace {

template <typename T>
void stampKind(std::vector<T>& current, const std::vector<T>& loaded, base::Time now) {
  std::unordered_map<std::string_view, const T*> by_id;
  by_id.reserve(loaded.size());
  for (const T& record : loaded) by_id[record.ID] = &record;  // a later duplicate wins
  for (T& record : current) {
    auto it = by_id.find(record.ID);
    // With A and B loaded, and A unchanged, B edited and C new in the current list, B and C get
    // the new time and A keeps its own.
    if (it == by_id.end() || !model::SameContent(*it->second, record)) record.UpdatedAt = now;
  }
}

template <typename T>
std::unordered_set<std::string_view> idsOf(const std::vector<T>& records) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(records.size());
  for (const T& record : records) ids.insert(record.ID);
  return ids;
}

template <typename T>
void appendTombstones(std::vector<model::Tombstone>& out, const std::vector<T>& current,
                      const std::vector<T>& loaded, base::Time now) {
  std::unordered_set<std::string_view> ids = idsOf(current);
  for (const T& record : loaded) {
    // Only IDs are compared, so a record given a new ID counts as removed under its old one.
    if (!ids.contains(record.ID)) {
      out.push_back({std::string(model::KindOf<T>()), record.ID, now});
    }
  }
}

void pruneTombstones(model::Vault& v, base::Time now) {
  // Views into `v`'s records stay valid: only the tombstone list changes below.
  const std::pair<std::string_view, std::unordered_set<std::string_view>> live[] = {
      {model::kKindHost, idsOf(v.Hosts)},
      {model::kKindGroup, idsOf(v.Groups)},
      {model::kKindIdentity, idsOf(v.Identities)},
      {model::kKindSnippet, idsOf(v.Snippets)},
      {model::kKindTunnel, idsOf(v.Tunnels)},
  };
  // Looks only among IDs of the tombstone's own kind: a live host "x" does not cancel a group
  // tombstone "x". A record that is back under its old ID does cancel its tombstone.
  auto cancelled = [&](const model::Tombstone& t) {
    for (const auto& [kind, ids] : live) {
      if (t.Kind == kind) return ids.contains(t.ID);
    }
    return false;  // an unknown kind is judged by age alone
  };
  std::erase_if(v.Tombstones, [&](const model::Tombstone& t) {
    // A tombstone added by this same save has age zero and no current record with its ID, so it
    // survives.
    return cancelled(t) || now.Sub(t.DeletedAt) > kTombstoneHorizon;
  });
}

}  // namespace

void stampHosts(std::vector<model::Host>& current, const std::vector<model::Host>& loaded,
                base::Time now) {
  stampKind(current, loaded, now);
}
void stampGroups(std::vector<model::Group>& current, const std::vector<model::Group>& loaded,
                 base::Time now) {
  stampKind(current, loaded, now);
}
void stampIdentities(std::vector<model::Identity>& current,
                     const std::vector<model::Identity>& loaded, base::Time now) {
  stampKind(current, loaded, now);
}
void stampSnippets(std::vector<model::Snippet>& current,
                   const std::vector<model::Snippet>& loaded, base::Time now) {
  stampKind(current, loaded, now);
}
void stampTunnels(std::vector<model::Tunnel>& current, const std::vector<model::Tunnel>& loaded,
                  base::Time now) {
  stampKind(current, loaded, now);
}

void stampVault(model::Vault& v, const model::Vault& loaded, base::Time now) {
  stampHosts(v.Hosts, loaded.Hosts, now);
  stampGroups(v.Groups, loaded.Groups, now);
  stampIdentities(v.Identities, loaded.Identities, now);
  stampSnippets(v.Snippets, loaded.Snippets, now);
  stampTunnels(v.Tunnels, loaded.Tunnels, now);

  appendTombstones(v.Tombstones, v.Hosts, loaded.Hosts, now);
  appendTombstones(v.Tombstones, v.Groups, loaded.Groups, now);
  appendTombstones(v.Tombstones, v.Identities, loaded.Identities, now);
  appendTombstones(v.Tombstones, v.Snippets, loaded.Snippets, now);
  appendTombstones(v.Tombstones, v.Tunnels, loaded.Tunnels, now);

  pruneTombstones(v, now);
}

// The clock is read once, so all stamps and tombstones of one save carry the same time.
void Store::stampChanges() { stampVault(vault_, loaded_, now_()); }

}  // namespace cv::store
