#include "sync/merge/merge.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace cv::sync::merge {
namespace {

using blob::Snapshot;

// (kind word, ID) of a deletion.
using tombKey = std::pair<std::string, std::string>;
// Ordered by kind word, then ID, in byte order: the order the merged tombstones are written in.
using TombIndex = std::map<tombKey, base::Time>;

// Within one side's list, several tombstones for one record are re-recordings of one deletion:
// a save that failed and was repeated, or the save that applied a merge which removed a record
// whose tombstone the merge had already listed. The earliest is the deletion's time. Taking the
// latest there would date the deletion at the re-recording and silently drop a copy re-created
// after the real deletion. Between the two sides, the later deletion counts.
TombIndex tombstoneIndex(const Snapshot& mine, const Snapshot& theirs) {
  TombIndex index;
  for (const auto* list : {&mine.Tombstones, &theirs.Tombstones}) {
    TombIndex side;
    for (const auto& t : *list) {
      auto [it, inserted] = side.try_emplace(tombKey{t.Kind, t.ID}, t.DeletedAt);
      if (!inserted && t.DeletedAt < it->second) it->second = t.DeletedAt;
    }
    for (auto& [key, when] : side) {
      auto [it, inserted] = index.try_emplace(key, when);
      if (!inserted && when > it->second) it->second = when;
    }
  }
  return index;
}

template <typename T>
const T* find(const std::unordered_map<std::string_view, const T*>& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// A later record with the same ID replaces an earlier one.
template <typename T>
std::unordered_map<std::string_view, const T*> indexByID(const std::vector<T>& list) {
  std::unordered_map<std::string_view, const T*> index;
  index.reserve(list.size());
  for (const auto& r : list) index[r.ID] = &r;
  return index;
}

// A side changed a record when it has a copy that the base lacks or that differs from the
// base's in more than the stamp.
template <typename T>
bool changed(const T* base, const T* side) {
  return side != nullptr && (base == nullptr || !model::SameContent(*base, *side));
}

// One side holds the record, the other does not: an edit beats a deletion, and without a base
// copy a tombstone newer than the record's stamp means the record was deleted after this copy
// was made.
template <typename T>
const T* oneSided(const T* base, const T* present, const TombIndex& tombs, std::string_view kind) {
  if (base != nullptr) return changed(base, present) ? present : nullptr;
  auto it = tombs.find(tombKey{std::string(kind), present->ID});
  if (it == tombs.end()) return present;
  return present->UpdatedAt > it->second ? present : nullptr;
}

// Mine's order first would make two devices that hold the same records in different orders
// replace each other's version on every cycle, for ever: each merge would differ from theirs by
// order alone. So when the merge kept exactly theirs' records, theirs' order is kept as well.
template <typename T>
void keepTheirOrder(std::vector<T>& out, size_t start, const std::vector<T>& theirs_list,
                    const std::unordered_map<std::string_view, const T*>& theirs_ix) {
  if (out.size() - start != theirs_list.size() || theirs_ix.size() != theirs_list.size()) return;
  for (size_t i = start; i < out.size(); ++i) {
    const T* t = find(theirs_ix, out[i].ID);
    if (t == nullptr || !(*t == out[i])) return;
  }
  std::copy(theirs_list.begin(), theirs_list.end(),
            out.begin() + static_cast<std::ptrdiff_t>(start));
}

template <typename T>
void mergeList(const std::vector<T>& base_list, const std::vector<T>& mine_list,
               const std::vector<T>& theirs_list, const TombIndex& tombs, std::vector<T>& out,
               std::vector<Conflict>& conflicts) {
  constexpr std::string_view kind = model::KindOf<T>();
  const auto base_ix = indexByID(base_list);
  const auto mine_ix = indexByID(mine_list);
  const auto theirs_ix = indexByID(theirs_list);
  std::unordered_set<std::string_view> visited;
  visited.reserve(mine_list.size() + theirs_list.size());
  const size_t start = out.size();

  auto decide = [&](std::string_view id) {
    if (!visited.insert(id).second) return;
    const T* b = find(base_ix, id);
    const T* m = find(mine_ix, id);
    const T* t = find(theirs_ix, id);
    if (m == nullptr || t == nullptr) {
      const T* kept = oneSided(b, m != nullptr ? m : t, tombs, kind);
      if (kept != nullptr) out.push_back(*kept);
      return;
    }
    if (model::SameContent(*m, *t)) {
      out.push_back(*t);
      return;
    }
    const bool mine_changed = changed(b, m);
    const bool theirs_changed = changed(b, t);
    if (mine_changed && !theirs_changed) {
      out.push_back(*m);
    } else if (theirs_changed && !mine_changed) {
      out.push_back(*t);
    } else if (m->UpdatedAt > t->UpdatedAt) {
      out.push_back(*m);
      conflicts.push_back({std::string(kind), std::string(id), std::string(kMine), *t});
    } else {
      out.push_back(*t);
      conflicts.push_back({std::string(kind), std::string(id), std::string(kTheirs), *m});
    }
  };
  for (const auto& r : mine_list) decide(r.ID);
  for (const auto& r : theirs_list) decide(r.ID);
  keepTheirOrder(out, start, theirs_list, theirs_ix);
}

using Secrets = std::map<std::string, std::string>;

const std::string* lookup(const Secrets& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? nullptr : &it->second;
}

// Secret tombstones carry no meaningful time: one for a name the base lacks always removes it.
Secrets mergeSecrets(const Secrets& base, const Secrets& mine, const Secrets& theirs,
                     const TombIndex& tombs, std::vector<Conflict>& conflicts) {
  Secrets out;
  auto decide = [&](const std::string& name) {
    if (out.count(name) != 0) return;
    const std::string* b = lookup(base, name);
    const std::string* m = lookup(mine, name);
    const std::string* t = lookup(theirs, name);
    auto differs = [b](const std::string* v) { return v != nullptr && (b == nullptr || *v != *b); };
    if (m == nullptr || t == nullptr) {
      const std::string* present = m != nullptr ? m : t;
      bool keep = b != nullptr ? differs(present)
                               : tombs.count(tombKey{std::string(model::kKindSecret), name}) == 0;
      if (keep) out.emplace(name, *present);
      return;
    }
    if (*m == *t || !differs(t)) {
      out.emplace(name, *m);
    } else if (!differs(m)) {
      out.emplace(name, *t);
    } else {
      out.emplace(name, *m);
      conflicts.push_back({std::string(model::kKindSecret), name, std::string(kMine), *t});
    }
  };
  for (const auto& [name, value] : mine) decide(name);
  for (const auto& [name, value] : theirs) decide(name);
  return out;
}

template <typename T>
void addLive(std::set<tombKey>& live, const std::vector<T>& list) {
  for (const auto& r : list) live.emplace(std::string(model::KindOf<T>()), r.ID);
}

// Deletions still worth remembering: not undone by a live record and within the horizon.
std::vector<model::Tombstone> surviving(const TombIndex& tombs, const Snapshot& merged,
                                        base::Time now) {
  std::set<tombKey> live;
  const model::Vault& v = merged.Vault;
  addLive(live, v.Hosts);
  addLive(live, v.Groups);
  addLive(live, v.Identities);
  addLive(live, v.Snippets);
  addLive(live, v.Tunnels);
  for (const auto& [name, value] : merged.Secrets) {
    live.emplace(std::string(model::kKindSecret), name);
  }
  const base::Time oldest = now.Add(-kTombstoneHorizon);
  std::vector<model::Tombstone> out;
  for (const auto& [key, when] : tombs) {  // map order: kind word, then ID
    if (live.count(key) != 0 || when < oldest) continue;
    out.push_back({key.first, key.second, when});
  }
  return out;
}

bool conflictLess(const Conflict& a, const Conflict& b) {
  return std::tie(a.Kind, a.ID) < std::tie(b.Kind, b.ID);
}

// Sorts the keys of every object (nlohmann::json keeps them in a std::map).
nlohmann::json sorted(const nlohmann::ordered_json& j) { return nlohmann::json(j); }

}  // namespace

Result Three(const Snapshot& base, const Snapshot& mine, const Snapshot& theirs, base::Time now) {
  const TombIndex tombs = tombstoneIndex(mine, theirs);
  Result r;
  Snapshot& m = r.Merged;
  m.Format = blob::kSnapshotFormat;
  m.CreatedAt = now;
  m.Vault.Version = 1;
  // A change made on this device wins over one made elsewhere; themes never conflict.
  m.Vault.UI.Theme =
      mine.Vault.UI.Theme == base.Vault.UI.Theme ? theirs.Vault.UI.Theme : mine.Vault.UI.Theme;

  const model::Vault& b = base.Vault;
  const model::Vault& mv = mine.Vault;
  const model::Vault& tv = theirs.Vault;
  mergeList(b.Hosts, mv.Hosts, tv.Hosts, tombs, m.Vault.Hosts, r.Conflicts);
  mergeList(b.Groups, mv.Groups, tv.Groups, tombs, m.Vault.Groups, r.Conflicts);
  mergeList(b.Identities, mv.Identities, tv.Identities, tombs, m.Vault.Identities, r.Conflicts);
  mergeList(b.Snippets, mv.Snippets, tv.Snippets, tombs, m.Vault.Snippets, r.Conflicts);
  mergeList(b.Tunnels, mv.Tunnels, tv.Tunnels, tombs, m.Vault.Tunnels, r.Conflicts);
  m.Secrets = mergeSecrets(base.Secrets, mine.Secrets, theirs.Secrets, tombs, r.Conflicts);
  m.Tombstones = surviving(tombs, m, now);

  std::stable_sort(r.Conflicts.begin(), r.Conflicts.end(), conflictLess);
  r.Changed = !sameSnapshot(m, theirs);
  return r;
}

std::string canonical(const Snapshot& s) {
  Snapshot c = s;
  c.Format = 0;
  c.CreatedAt = base::Time();
  c.Vault.Version = 0;
  c.Vault.UpdatedAt = base::Time();
  return sorted(blob::SnapshotJSON(c))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A snapshot holding only `record`, so its canonical form can be compared on its own.
template <typename T>
Snapshot holding(const T& record) {
  Snapshot s;
  if constexpr (std::is_same_v<T, model::Host>) s.Vault.Hosts.push_back(record);
  if constexpr (std::is_same_v<T, model::Group>) s.Vault.Groups.push_back(record);
  if constexpr (std::is_same_v<T, model::Identity>) s.Vault.Identities.push_back(record);
  if constexpr (std::is_same_v<T, model::Snippet>) s.Vault.Snippets.push_back(record);
  if constexpr (std::is_same_v<T, model::Tunnel>) s.Vault.Tunnels.push_back(record);
  return s;
}

// Lists compare as their JSON arrays do: element by element. Records that are equal field by
// field serialise identically, so only differing pairs need their canonical forms (which can
// still agree, e.g. for texts that differ only in invalid UTF-8).
template <typename T>
bool sameList(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (canonical(holding(a[i])) != canonical(holding(b[i]))) return false;
  }
  return true;
}

// Everything of the snapshot but its five record lists.
Snapshot withoutRecords(const Snapshot& s) {
  Snapshot out;
  out.Vault.UI = s.Vault.UI;
  out.Vault.Tombstones = s.Vault.Tombstones;
  out.Secrets = s.Secrets;
  out.Tombstones = s.Tombstones;
  return out;
}

}  // namespace

// Same answer as comparing the two canonical forms, which is what it means, without building
// them: on thousands of hosts the JSON trees cost more than the whole merge.
bool sameSnapshot(const Snapshot& a, const Snapshot& b) {
  const model::Vault& av = a.Vault;
  const model::Vault& bv = b.Vault;
  return sameList(av.Hosts, bv.Hosts) && sameList(av.Groups, bv.Groups) &&
         sameList(av.Identities, bv.Identities) && sameList(av.Snippets, bv.Snippets) &&
         sameList(av.Tunnels, bv.Tunnels) &&
         canonical(withoutRecords(a)) == canonical(withoutRecords(b));
}

}  // namespace cv::sync::merge
