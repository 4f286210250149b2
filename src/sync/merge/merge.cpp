#include "sync/merge/merge.h"

#include <algorithm>
#include <map>
#include <optional>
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

// Within one list, several tombstones for one record are re-recordings of one deletion: a save
// that failed and was repeated, or the save that applied a merge which removed a record whose
// tombstone the merge had already listed. The earliest is the deletion's time. Taking the latest
// there would date the deletion at the re-recording and silently drop a copy re-created after
// the real deletion.
TombIndex tombstoneIndex(const std::vector<model::Tombstone>& list) {
  TombIndex index;
  for (const auto& t : list) {
    auto [it, inserted] = index.try_emplace(tombKey{t.Kind, t.ID}, t.DeletedAt);
    if (!inserted && t.DeletedAt < it->second) it->second = t.DeletedAt;
  }
  return index;
}

// The deletions each snapshot carries. The server's versions form one chain, so theirs descends
// from the base: whoever made theirs had seen every deletion the base lists, and so had this
// device. Only a deletion that is news to the other side may remove that side's copy; a deletion
// both had seen and one side answered by keeping or re-creating the record is settled.
struct Deletions {
  TombIndex base, mine, theirs;

  // The side's deletion of `key` when the base does not already hold it (at that time or later).
  static std::optional<base::Time> fresh(const TombIndex& side, const TombIndex& base,
                                         const tombKey& key) {
    auto it = side.find(key);
    if (it == side.end()) return std::nullopt;
    auto b = base.find(key);
    if (b != base.end() && it->second <= b->second) return std::nullopt;
    return it->second;
  }
};

// A device whose clock runs ahead must not win every comparison until the rest of the world
// catches up, nor keep its deletions alive for longer than the horizon: times after this
// device's clock count as its clock.
base::Time clamp(base::Time t, base::Time now) { return t > now ? now : t; }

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

// The IDs of a list in order of first appearance.
template <typename T>
std::vector<std::string_view> orderOf(const std::vector<T>& list, size_t distinct) {
  std::vector<std::string_view> order;
  order.reserve(distinct);
  std::unordered_set<std::string_view> seen;
  seen.reserve(distinct);
  for (const auto& r : list) {
    if (seen.insert(r.ID).second) order.push_back(r.ID);
  }
  return order;
}

// A side reordered its list when the records it shares with the base stand in another order.
// Adding and removing records is not reordering.
template <typename T>
bool reordered(const std::vector<std::string_view>& base_order,
               const std::unordered_map<std::string_view, const T*>& base_ix,
               const std::vector<std::string_view>& side_order,
               const std::unordered_map<std::string_view, const T*>& side_ix) {
  auto b = base_order.begin();
  for (std::string_view id : side_order) {
    if (base_ix.count(id) == 0) continue;
    while (b != base_order.end() && side_ix.count(*b) == 0) ++b;
    if (b == base_order.end() || *b != id) return true;
    ++b;
  }
  return false;
}

// A side changed a record when it has a copy that the base lacks or that differs from the
// base's in more than the stamp.
template <typename T>
bool changed(const T* base, const T* side) {
  return side != nullptr && (base == nullptr || !model::SameContent(*base, *side));
}

// Everything one kind's merge needs to know about its three lists.
template <typename T>
struct ListMerge {
  std::string_view kind;
  const Deletions& deletions;
  base::Time now;
  std::vector<Conflict>& conflicts;

  // One side holds the record, the other does not. With a base copy, an edit beats a deletion
  // (whichever device syncs first, the outcome is the same). Without one, the copy was made since
  // the base, and a deletion that is news to its side removes it only when it is not older than
  // the copy; the copy is then reported, since an edit is never discarded silently.
  const T* oneSided(const T* base, const T* present, bool present_is_mine) {
    if (base != nullptr) return changed(base, present) ? present : nullptr;
    const tombKey key{std::string(kind), present->ID};
    const TombIndex& other = present_is_mine ? deletions.theirs : deletions.mine;
    auto deleted = Deletions::fresh(other, deletions.base, key);
    if (!deleted || clamp(present->UpdatedAt, now) > clamp(*deleted, now)) return present;
    conflicts.push_back({std::string(kind), present->ID,
                         std::string(present_is_mine ? kTheirs : kMine), *present});
    return nullptr;
  }

  const T* bothSides(const T* b, const T* m, const T* t) {
    if (model::SameContent(*m, *t)) return t;
    const bool mine_changed = changed(b, m);
    const bool theirs_changed = changed(b, t);
    if (mine_changed && !theirs_changed) return m;
    if (theirs_changed && !mine_changed) return t;
    if (clamp(m->UpdatedAt, now) > clamp(t->UpdatedAt, now)) {
      conflicts.push_back({std::string(kind), m->ID, std::string(kMine), *t});
      return m;
    }
    conflicts.push_back({std::string(kind), t->ID, std::string(kTheirs), *m});
    return t;
  }
};

// Order matters (the first match wins a lookup), so it merges three ways like the records: the
// order of the side that reordered leads; when neither or both did, theirs' leads, so that two
// devices never trade orders. Records only the other side holds follow the record they follow
// there (or open the list), so that an addition keeps its place.
template <typename T>
void mergeList(const std::vector<T>& base_list, const std::vector<T>& mine_list,
               const std::vector<T>& theirs_list, const Deletions& deletions, base::Time now,
               std::vector<T>& out, std::vector<Conflict>& conflicts) {
  ListMerge<T> lm{model::KindOf<T>(), deletions, now, conflicts};
  const auto base_ix = indexByID(base_list);
  const auto mine_ix = indexByID(mine_list);
  const auto theirs_ix = indexByID(theirs_list);
  const auto base_order = orderOf(base_list, base_ix.size());
  const auto mine_order = orderOf(mine_list, mine_ix.size());
  const auto theirs_order = orderOf(theirs_list, theirs_ix.size());

  // The copy each record keeps; an ID found only in the base stays deleted.
  std::unordered_map<std::string_view, const T*> kept;
  kept.reserve(mine_ix.size() + theirs_ix.size());
  auto decide = [&](std::string_view id) {
    const T* b = find(base_ix, id);
    const T* m = find(mine_ix, id);
    const T* t = find(theirs_ix, id);
    const T* k = m == nullptr   ? lm.oneSided(b, t, false)
                 : t == nullptr ? lm.oneSided(b, m, true)
                                : lm.bothSides(b, m, t);
    if (k != nullptr) kept.emplace(id, k);
  };
  for (std::string_view id : mine_order) decide(id);
  for (std::string_view id : theirs_order) {
    if (mine_ix.count(id) == 0) decide(id);
  }

  const bool mine_leads = reordered(base_order, base_ix, mine_order, mine_ix) &&
                          !reordered(base_order, base_ix, theirs_order, theirs_ix);
  const auto& lead = mine_leads ? mine_order : theirs_order;
  const auto& follow = mine_leads ? theirs_order : mine_order;
  // slot[id] = 1 + the kept leader record's position; records only the follower holds gather
  // in the slot of the kept record they follow (0: the front).
  std::unordered_map<std::string_view, size_t> slot;
  slot.reserve(lead.size());
  for (size_t i = 0; i < lead.size(); ++i) {
    if (kept.count(lead[i]) != 0) slot.emplace(lead[i], i + 1);
  }
  std::vector<std::vector<const T*>> after(lead.size() + 1);
  size_t current = 0;
  for (std::string_view id : follow) {
    if (auto s = slot.find(id); s != slot.end()) {
      current = s->second;
    } else if (const T* k = find(kept, id)) {
      after[current].push_back(k);
    }
  }
  out.reserve(out.size() + kept.size());
  for (const T* r : after[0]) out.push_back(*r);
  for (size_t i = 0; i < lead.size(); ++i) {
    if (const T* r = find(kept, lead[i])) out.push_back(*r);
    for (const T* r : after[i + 1]) out.push_back(*r);
  }
}

using Secrets = std::map<std::string, std::string>;

const std::string* lookup(const Secrets& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? nullptr : &it->second;
}

// Secret tombstones carry no meaningful time: one that is news to the other side removes a value
// the base lacks, and the value is reported.
Secrets mergeSecrets(const Secrets& base, const Secrets& mine, const Secrets& theirs,
                     const Deletions& deletions, std::vector<Conflict>& conflicts) {
  Secrets out;
  auto decide = [&](const std::string& name) {
    if (out.count(name) != 0) return;
    const std::string* b = lookup(base, name);
    const std::string* m = lookup(mine, name);
    const std::string* t = lookup(theirs, name);
    auto differs = [b](const std::string* v) { return v != nullptr && (b == nullptr || *v != *b); };
    if (m == nullptr || t == nullptr) {
      const std::string* present = m != nullptr ? m : t;
      if (b != nullptr) {
        if (differs(present)) out.emplace(name, *present);
        return;
      }
      const tombKey key{std::string(model::kKindSecret), name};
      if (!Deletions::fresh(m != nullptr ? deletions.theirs : deletions.mine, deletions.base,
                            key)) {
        out.emplace(name, *present);
        return;
      }
      conflicts.push_back({std::string(model::kKindSecret), name,
                           std::string(m != nullptr ? kTheirs : kMine), *present});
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

// Deletions still worth remembering: not undone by a live record and within the horizon. Theirs'
// deletions are the record of what both sides had seen, so one of mine that the base already
// held is not brought back once theirs let it go. A deletion past the horizon on this device's
// clock goes when this merge is pushed anyway, never as a push of its own: clocks a day apart
// would otherwise make one device drop it and the other put it back, on every cycle.
std::vector<model::Tombstone> surviving(const Deletions& d, const Snapshot& merged,
                                        base::Time now, bool drop_expired_theirs) {
  if (d.theirs.empty() && d.mine.empty()) return {};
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
  TombIndex out_ix;
  auto consider = [&](const tombKey& key, base::Time when, bool from_theirs) {
    if (live.count(key) != 0) return;
    when = clamp(when, now);
    if (when < oldest && (!from_theirs || drop_expired_theirs)) return;
    auto [it, inserted] = out_ix.try_emplace(key, when);
    if (!inserted && when > it->second) it->second = when;
  };
  for (const auto& [key, when] : d.theirs) consider(key, when, true);
  for (const auto& [key, when] : d.mine) {
    if (Deletions::fresh(d.mine, d.base, key)) consider(key, when, false);
  }
  std::vector<model::Tombstone> out;
  out.reserve(out_ix.size());
  for (const auto& [key, when] : out_ix) out.push_back({key.first, key.second, when});
  return out;
}

bool conflictLess(const Conflict& a, const Conflict& b) {
  return std::tie(a.Kind, a.ID) < std::tie(b.Kind, b.ID);
}

}  // namespace

Result Three(const Snapshot& base, const Snapshot& mine, const Snapshot& theirs, base::Time now) {
  const Deletions deletions{tombstoneIndex(base.Tombstones), tombstoneIndex(mine.Tombstones),
                            tombstoneIndex(theirs.Tombstones)};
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
  const Deletions& d = deletions;
  mergeList(b.Hosts, mv.Hosts, tv.Hosts, d, now, m.Vault.Hosts, r.Conflicts);
  mergeList(b.Groups, mv.Groups, tv.Groups, d, now, m.Vault.Groups, r.Conflicts);
  mergeList(b.Identities, mv.Identities, tv.Identities, d, now, m.Vault.Identities, r.Conflicts);
  mergeList(b.Snippets, mv.Snippets, tv.Snippets, d, now, m.Vault.Snippets, r.Conflicts);
  mergeList(b.Tunnels, mv.Tunnels, tv.Tunnels, d, now, m.Vault.Tunnels, r.Conflicts);
  m.Secrets = mergeSecrets(base.Secrets, mine.Secrets, theirs.Secrets, d, r.Conflicts);
  m.Tombstones = surviving(d, m, now, /*drop_expired_theirs=*/false);

  std::stable_sort(r.Conflicts.begin(), r.Conflicts.end(), conflictLess);
  r.Changed = !sameSnapshot(m, theirs);
  if (r.Changed) m.Tombstones = surviving(d, m, now, /*drop_expired_theirs=*/true);
  return r;
}

std::string canonical(const Snapshot& s) {
  Snapshot c = s;
  c.Format = 0;
  c.CreatedAt = base::Time();
  c.Vault.Version = 0;
  c.Vault.UpdatedAt = base::Time();
  return blob::MarshalSnapshotSorted(c);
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

// Everything of the snapshot but its five record lists and its secrets.
Snapshot withoutRecords(const Snapshot& s) {
  Snapshot out;
  out.Vault.UI = s.Vault.UI;
  out.Vault.Tombstones = s.Vault.Tombstones;
  out.Tombstones = s.Tombstones;
  return out;
}

// Secrets compare as their JSON texts do, without copies of the values: the merge must leave no
// secret behind in freed memory.
bool sameSecrets(const std::map<std::string, std::string>& a,
                 const std::map<std::string, std::string>& b) {
  if (a == b) return true;
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (!blob::SameJSONText(i->first, j->first) || !blob::SameJSONText(i->second, j->second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Same answer as comparing the two canonical forms, which is what it means, without building
// them: on thousands of hosts the JSON trees cost more than the whole merge.
bool sameSnapshot(const Snapshot& a, const Snapshot& b) {
  const model::Vault& av = a.Vault;
  const model::Vault& bv = b.Vault;
  return sameList(av.Hosts, bv.Hosts) && sameList(av.Groups, bv.Groups) &&
         sameList(av.Identities, bv.Identities) && sameList(av.Snippets, bv.Snippets) &&
         sameList(av.Tunnels, bv.Tunnels) && sameSecrets(a.Secrets, b.Secrets) &&
         canonical(withoutRecords(a)) == canonical(withoutRecords(b));
}

}  // namespace cv::sync::merge
