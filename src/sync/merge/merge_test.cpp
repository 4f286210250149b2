#include "sync/merge/merge.h"

#include <gtest/gtest.h>

#include <optional>

namespace cv::model {
// Readable failures: the records have no printer of their own.
void PrintTo(const Host& h, std::ostream* os) {
  *os << "{" << h.ID << " " << h.Address << " @" << h.UpdatedAt.Format() << "}";
}
}  // namespace cv::model

namespace cv::sync::merge {
namespace {

using blob::Snapshot;
using model::Host;

// Stamps are a few seconds after a fixed instant; now is twelve days later.
const base::Time kNow = base::Time::FromUnix(1'701'000'000, 0);

base::Time At(int64_t sec) { return base::Time::FromUnix(1'700'000'000 + sec, 0); }
// kNow and a year after it, as At() offsets.
constexpr int64_t kNowSec = 1'000'000;
constexpr int64_t kYear = kNowSec + 365 * 86'400;

Host H(std::string id, std::string address, base::Time stamp = {}) {
  Host h;
  h.ID = std::move(id);
  h.Address = std::move(address);
  h.UpdatedAt = stamp;
  return h;
}

// A copy of the record "x" on one side: its content (the address) and its stamp.
struct Copy {
  std::string address;
  int64_t stamp = 0;
};

enum class Want { kNothing, kMine, kTheirs };

struct ListCase {
  const char* name;
  std::optional<Copy> base, mine, theirs;
  std::optional<int64_t> tombstone;  // deletion time of "x", on the side that lacks it
  Want want;
  std::optional<Side> conflict_winner;
};

// Every row of the record decision table, with the stamp boundaries that matter.
const ListCase kListCases[] = {
    // Only theirs has it.
    {"added elsewhere", {}, {}, Copy{"a", 5}, {}, Want::kTheirs, {}},
    {"added elsewhere after a deletion here", {}, {}, Copy{"a", 5}, 4, Want::kTheirs, {}},
    // A copy made since the base and discarded for a deletion is reported.
    {"deleted here after their stamp", {}, {}, Copy{"a", 5}, 6, Want::kNothing, "mine"},
    {"deleted here at their stamp", {}, {}, Copy{"a", 5}, 5, Want::kNothing, "mine"},
    // Times after this device's clock count as its clock.
    {"stamped a year ahead, deleted here now", {}, {}, Copy{"a", kYear}, kNowSec, Want::kNothing,
     "mine"},
    {"deleted elsewhere a year ahead, stamped here now", {}, Copy{"a", kNowSec}, {}, kYear,
     Want::kNothing, "theirs"},
    {"edited elsewhere beats deletion here", Copy{"a", 1}, {}, Copy{"b", 5}, {}, Want::kTheirs, {}},
    {"unchanged elsewhere, deleted here", Copy{"a", 1}, {}, Copy{"a", 5}, {}, Want::kNothing, {}},
    {"base copy outranks a tombstone", Copy{"a", 1}, {}, Copy{"b", 5}, 9, Want::kTheirs, {}},
    // Only mine has it.
    {"added here", {}, Copy{"a", 5}, {}, {}, Want::kMine, {}},
    {"added here after a deletion elsewhere", {}, Copy{"a", 5}, {}, 4, Want::kMine, {}},
    {"deleted elsewhere after my stamp", {}, Copy{"a", 5}, {}, 6, Want::kNothing, "theirs"},
    {"deleted elsewhere at my stamp", {}, Copy{"a", 5}, {}, 5, Want::kNothing, "theirs"},
    {"edited here beats deletion elsewhere", Copy{"a", 1}, Copy{"b", 5}, {}, {}, Want::kMine, {}},
    {"unchanged here, deleted elsewhere", Copy{"a", 1}, Copy{"a", 5}, {}, {}, Want::kNothing, {}},
    // Both have it.
    {"equal content, other stamps",
     Copy{"a", 1},
     Copy{"b", 7},
     Copy{"b", 5},
     {},
     Want::kTheirs,
     {}},
    {"equal content, no base", {}, Copy{"a", 7}, Copy{"a", 5}, {}, Want::kTheirs, {}},
    {"only mine changed", Copy{"a", 1}, Copy{"b", 2}, Copy{"a", 9}, {}, Want::kMine, {}},
    {"only theirs changed", Copy{"a", 1}, Copy{"a", 9}, Copy{"b", 2}, {}, Want::kTheirs, {}},
    {"both changed, mine later", Copy{"a", 1}, Copy{"b", 6}, Copy{"c", 5}, {}, Want::kMine, "mine"},
    {"both changed, theirs later",
     Copy{"a", 1},
     Copy{"b", 5},
     Copy{"c", 6},
     {},
     Want::kTheirs,
     "theirs"},
    {"both changed, equal stamps",
     Copy{"a", 1},
     Copy{"b", 5},
     Copy{"c", 5},
     {},
     Want::kTheirs,
     "theirs"},
    {"no base, differ, mine later", {}, Copy{"b", 6}, Copy{"c", 5}, {}, Want::kMine, "mine"},
    {"no base, differ, equal stamps", {}, Copy{"b", 5}, Copy{"c", 5}, {}, Want::kTheirs, "theirs"},
    {"both changed, theirs a year ahead, mine now",
     Copy{"a", 1},
     Copy{"b", kNowSec},
     Copy{"c", kYear},
     {},
     Want::kTheirs,
     "theirs"},
    {"both present ignore a tombstone", {}, Copy{"b", 5}, Copy{"b", 5}, 9, Want::kTheirs, {}},
    // Neither has it.
    {"deleted on both sides", Copy{"a", 1}, {}, {}, {}, Want::kNothing, {}},
};

TEST(MergeList, DecisionTable) {
  for (const auto& c : kListCases) {
    SCOPED_TRACE(c.name);
    Snapshot base, mine, theirs;
    auto put = [](Snapshot& s, const std::optional<Copy>& copy) {
      if (copy) s.Vault.Hosts.push_back(H("x", copy->address, At(copy->stamp)));
    };
    put(base, c.base);
    put(mine, c.mine);
    put(theirs, c.theirs);
    if (c.tombstone) {
      (c.mine ? theirs : mine).Tombstones.push_back({"host", "x", At(*c.tombstone)});
    }

    auto r = Three(base, mine, theirs, kNow);

    std::vector<Host> want;
    if (c.want == Want::kMine) want.push_back(H("x", c.mine->address, At(c.mine->stamp)));
    if (c.want == Want::kTheirs) want.push_back(H("x", c.theirs->address, At(c.theirs->stamp)));
    EXPECT_EQ(r.Merged.Vault.Hosts, want);

    if (c.conflict_winner) {
      ASSERT_EQ(r.Conflicts.size(), 1u);
      const Conflict& got = r.Conflicts[0];
      EXPECT_EQ(got.Kind, "host");
      EXPECT_EQ(got.ID, "x");
      EXPECT_EQ(got.Winner, *c.conflict_winner);
      const Copy& lost = got.Winner == "mine" ? *c.theirs : *c.mine;  // a deletion wins alone
      EXPECT_EQ(got.Loser, Loser(H("x", lost.address, At(lost.stamp))));
    } else {
      EXPECT_TRUE(r.Conflicts.empty());
    }
  }
}

struct SecretCase {
  const char* name;
  std::optional<std::string> base, mine, theirs;
  bool tombstone;
  std::optional<std::string> want;
  bool conflict;  // both changed: won by mine, theirs' value lost; else the discarded value
};

const SecretCase kSecretCases[] = {
    {"added elsewhere", {}, {}, "t", false, "t", false},
    {"added elsewhere, tombstone here", {}, {}, "t", true, {}, true},
    {"changed elsewhere, deleted here", "b", {}, "t", false, "t", false},
    {"unchanged elsewhere, deleted here", "b", {}, "b", false, {}, false},
    {"base outranks a tombstone", "b", {}, "t", true, "t", false},
    {"added here", {}, "m", {}, false, "m", false},
    {"added here, tombstone elsewhere", {}, "m", {}, true, {}, true},
    {"changed here, deleted elsewhere", "b", "m", {}, false, "m", false},
    {"unchanged here, deleted elsewhere", "b", "b", {}, false, {}, false},
    {"equal", "b", "v", "v", false, "v", false},
    {"only theirs changed", "b", "b", "t", false, "t", false},
    {"only mine changed", "b", "m", "b", false, "m", false},
    {"both changed", "b", "m", "t", false, "m", true},
    {"both added differently", {}, "m", "t", false, "m", true},
    {"deleted on both sides", "b", {}, {}, false, {}, false},
};

TEST(MergeSecrets, DecisionTable) {
  for (const auto& c : kSecretCases) {
    SCOPED_TRACE(c.name);
    Snapshot base, mine, theirs;
    if (c.base) base.Secrets["pw"] = *c.base;
    if (c.mine) mine.Secrets["pw"] = *c.mine;
    if (c.theirs) theirs.Secrets["pw"] = *c.theirs;
    if (c.tombstone) (c.mine ? theirs : mine).Tombstones.push_back({"secret", "pw", At(0)});

    auto r = Three(base, mine, theirs, kNow);

    std::map<std::string, std::string> want;
    if (c.want) want["pw"] = *c.want;
    EXPECT_EQ(r.Merged.Secrets, want);
    if (c.conflict) {
      ASSERT_EQ(r.Conflicts.size(), 1u);
      const Conflict expected =
          c.tombstone ? (c.mine ? Conflict{"secret", "pw", "theirs", Loser(*c.mine)}
                                : Conflict{"secret", "pw", "mine", Loser(*c.theirs)})
                      : Conflict{"secret", "pw", "mine", Loser(*c.theirs)};
      EXPECT_EQ(r.Conflicts[0], expected);
    } else {
      EXPECT_TRUE(r.Conflicts.empty());
    }
  }
}

// The same generic routine serves every record kind: each kind keeps mine's order, appends what
// only theirs has, and reports its own kind word in a conflict.
template <typename T>
class MergeKinds : public testing::Test {};
using Kinds =
    testing::Types<model::Host, model::Group, model::Identity, model::Snippet, model::Tunnel>;
TYPED_TEST_SUITE(MergeKinds, Kinds);

template <typename T>
std::vector<T>& ListOf(model::Vault& v) {
  if constexpr (std::is_same_v<T, model::Host>) {
    return v.Hosts;
  } else if constexpr (std::is_same_v<T, model::Group>) {
    return v.Groups;
  } else if constexpr (std::is_same_v<T, model::Identity>) {
    return v.Identities;
  } else if constexpr (std::is_same_v<T, model::Snippet>) {
    return v.Snippets;
  } else {
    return v.Tunnels;
  }
}

// Records that differ only in their ID and in the one content field every kind has as text.
template <typename T>
T Rec(std::string id, std::string content, base::Time stamp) {
  T r;
  r.ID = std::move(id);
  if constexpr (std::is_same_v<T, model::Host>) r.Address = content;
  if constexpr (std::is_same_v<T, model::Group>) r.Name = content;
  if constexpr (std::is_same_v<T, model::Identity>) r.Username = content;
  if constexpr (std::is_same_v<T, model::Snippet>) r.Command = content;
  if constexpr (std::is_same_v<T, model::Tunnel>) r.Host = content;
  r.UpdatedAt = stamp;
  return r;
}

TYPED_TEST(MergeKinds, OrderConflictAndTombstone) {
  using T = TypeParam;
  Snapshot base, mine, theirs;
  ListOf<T>(base.Vault) = {Rec<T>("b", "base", At(1)), Rec<T>("gone", "g", At(1))};
  ListOf<T>(mine.Vault) = {Rec<T>("a", "a", At(1)), Rec<T>("b", "mine", At(3))};
  ListOf<T>(theirs.Vault) = {Rec<T>("c", "c", At(1)), Rec<T>("b", "theirs", At(2)),
                             Rec<T>("d", "d", At(1))};
  const std::string kind(model::KindOf<T>());
  mine.Tombstones.push_back({kind, "d", At(2)});

  auto r = Three(base, mine, theirs, kNow);
  // theirs' d, made since the base and deleted here later, is reported as well.

  // Neither side reordered what it shares with the base, so theirs' order leads and mine's
  // addition keeps its place at the front.
  std::vector<T> want = {Rec<T>("a", "a", At(1)), Rec<T>("c", "c", At(1)),
                         Rec<T>("b", "mine", At(3))};
  EXPECT_EQ(ListOf<T>(r.Merged.Vault), want);
  ASSERT_EQ(r.Conflicts.size(), 2u);
  EXPECT_EQ(r.Conflicts[0], (Conflict{kind, "b", "mine", Loser(Rec<T>("b", "theirs", At(2)))}));
  EXPECT_EQ(r.Conflicts[1], (Conflict{kind, "d", "mine", Loser(Rec<T>("d", "d", At(1)))}));
  EXPECT_EQ(r.Merged.Tombstones, (std::vector<model::Tombstone>{{kind, "d", At(2)}}));
  EXPECT_TRUE(r.Changed);
}

TEST(Three, EmptyInputs) {
  auto r = Three({}, {}, {}, kNow);
  EXPECT_EQ(r.Merged.Format, 1);
  EXPECT_EQ(r.Merged.CreatedAt, kNow);
  EXPECT_EQ(r.Merged.Vault.Version, 1);
  EXPECT_TRUE(r.Merged.Vault.UpdatedAt.IsZero());
  EXPECT_TRUE(r.Merged.Vault.Hosts.empty());
  EXPECT_TRUE(r.Merged.Secrets.empty());
  EXPECT_TRUE(r.Merged.Tombstones.empty());
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_FALSE(r.Changed);
}

TEST(Three, DuplicateIDsTakeTheLaterRecordOnce) {
  Snapshot mine;
  mine.Vault.Hosts = {H("x", "first"), H("y", "y"), H("x", "second")};
  auto r = Three({}, mine, {}, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, (std::vector<Host>{H("x", "second"), H("y", "y")}));
}

// Two devices holding the same records in different orders must not replace each other's
// version on every cycle: an order this device did not change follows theirs.
TEST(Three, SameRecordsInAnotherOrderFollowTheirs) {
  Snapshot base, mine, theirs;
  mine.Vault.Hosts = {H("b", "2", At(1)), H("a", "1", At(1))};
  base = mine;
  theirs.Vault.Hosts = {H("a", "1", At(1)), H("b", "2", At(1))};
  auto r = Three(base, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, theirs.Vault.Hosts);
  EXPECT_FALSE(r.Changed);

  // Order follows order, not content: an edit here does not bring mine's order back.
  mine.Vault.Hosts[0].Address = "22";
  mine.Vault.Hosts[0].UpdatedAt = At(2);
  r = Three(base, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, (std::vector<Host>{H("a", "1", At(1)), H("b", "22", At(2))}));
  EXPECT_TRUE(r.Changed);
}

TEST(Three, FirstSyncAgainstEqualContentTakesTheirsWithoutConflict) {
  Snapshot mine, theirs;
  mine.Vault.Hosts = {H("a", "10.0.0.1", At(100)), H("b", "10.0.0.2", At(100))};
  theirs.Vault.Hosts = {H("b", "10.0.0.2", At(5)), H("a", "10.0.0.1", At(7))};
  auto r = Three({}, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, theirs.Vault.Hosts);
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_FALSE(r.Changed);
}

TEST(Three, ConflictsSortedByKindThenID) {
  Snapshot mine, theirs;
  for (const char* id : {"z", "b", "a"}) {
    mine.Vault.Hosts.push_back(H(id, "m", At(2)));
    theirs.Vault.Hosts.push_back(H(id, "t", At(1)));
  }
  mine.Vault.Groups.push_back(Rec<model::Group>("q", "m", At(2)));
  theirs.Vault.Groups.push_back(Rec<model::Group>("q", "t", At(1)));
  mine.Secrets["s"] = "m";
  theirs.Secrets["s"] = "t";
  auto r = Three({}, mine, theirs, kNow);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : r.Conflicts) got.emplace_back(c.Kind, c.ID);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{
                {"group", "q"}, {"host", "a"}, {"host", "b"}, {"host", "z"}, {"secret", "s"}}));
}

TEST(Three, Theme) {
  struct Case {
    const char *base, *mine, *theirs, *want;
  };
  const Case cases[] = {
      {"dark", "dark", "light", "light"},  // changed elsewhere only
      {"dark", "light", "dark", "light"},  // changed here only
      {"dark", "light", "mono", "light"},  // changed on both: mine, no conflict
      {"", "", "mono", "mono"},           {"dark", "", "dark", ""},  // cleared here
  };
  for (const auto& c : cases) {
    Snapshot base, mine, theirs;
    base.Vault.UI.Theme = c.base;
    mine.Vault.UI.Theme = c.mine;
    theirs.Vault.UI.Theme = c.theirs;
    auto r = Three(base, mine, theirs, kNow);
    EXPECT_EQ(r.Merged.Vault.UI.Theme, c.want) << c.base << "/" << c.mine << "/" << c.theirs;
    EXPECT_TRUE(r.Conflicts.empty());
  }
}

TEST(Three, TombstoneHorizonAndLiveness) {
  const base::Duration day = std::chrono::hours(24);
  Snapshot mine, theirs;
  mine.Tombstones = {
      {"host", "old", kNow.Add(-91 * day)},
      {"host", "recent", kNow.Add(-89 * day)},
      {"host", "edge", kNow.Add(-90 * day)},
      {"host", "past-edge", kNow.Add(-90 * day - base::Duration(1))},
      {"host", "dup", At(1)},
      {"secret", "pw", kNow.Add(-day)},
      {"group", "alive", kNow.Add(-day)},
  };
  theirs.Tombstones = {{"host", "dup", At(3)}};
  // A record re-created after its deletion keeps the tombstone out of the merged list.
  theirs.Vault.Groups.push_back(Rec<model::Group>("alive", "g", kNow));
  auto r = Three({}, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Tombstones, (std::vector<model::Tombstone>{
                                     {"host", "dup", At(3)},
                                     {"host", "edge", kNow.Add(-90 * day)},
                                     {"host", "recent", kNow.Add(-89 * day)},
                                     {"secret", "pw", kNow.Add(-day)},
                                 }));
}

// A device that applies a merge which removed a record saves, and that save records the
// deletion again at its own time. Such a re-recording must not outdate a copy that the other
// device re-created after the real deletion: within one side's list the earliest time counts,
// between the sides the latest.
TEST(Three, RerecordedDeletionKeepsItsTime) {
  Snapshot mine, theirs;
  mine.Vault.Hosts = {H("x", "re-created", At(26))};
  theirs.Tombstones = {{"host", "x", At(22)}, {"host", "x", At(28)}};
  auto r = Three({}, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, mine.Vault.Hosts);
  EXPECT_TRUE(r.Merged.Tombstones.empty());

  // A deletion on the other side that is newer than the copy still wins.
  theirs.Tombstones = {{"host", "x", At(28)}};
  r = Three({}, mine, theirs, kNow);
  EXPECT_TRUE(r.Merged.Vault.Hosts.empty());
  EXPECT_EQ(r.Merged.Tombstones, (std::vector<model::Tombstone>{{"host", "x", At(28)}}));

  // Merging the re-recorded list keeps the original time.
  Snapshot applied;
  applied.Tombstones = {{"host", "y", At(22)}, {"host", "y", At(28)}};
  Snapshot server;
  server.Tombstones = {{"host", "y", At(22)}};
  EXPECT_EQ(Three({}, applied, server, kNow).Merged.Tombstones,
            (std::vector<model::Tombstone>{{"host", "y", At(22)}}));
}

TEST(SameSnapshot, IgnoresOnlyTheBookkeepingFields) {
  Snapshot a;
  a.Format = 1;
  a.CreatedAt = At(1);
  a.Vault.Version = 1;
  a.Vault.UpdatedAt = At(1);
  a.Vault.Hosts = {H("x", "addr", At(1))};
  a.Secrets["pw"] = "v";
  a.Tombstones = {{"host", "y", At(1)}};

  Snapshot b = a;
  b.Format = 0;
  b.CreatedAt = At(9);
  b.Vault.Version = 7;
  b.Vault.UpdatedAt = At(9);
  EXPECT_TRUE(sameSnapshot(a, b));
  EXPECT_EQ(canonical(a), canonical(b));

  struct Change {
    const char* name;
    void (*apply)(Snapshot&);
  };
  const Change changes[] = {
      {"record stamp", [](Snapshot& s) { s.Vault.Hosts[0].UpdatedAt = At(2); }},
      {"stamp by a nanosecond",
       [](Snapshot& s) { s.Vault.Hosts[0].UpdatedAt = At(1).Add(base::Duration(1)); }},
      {"record field", [](Snapshot& s) { s.Vault.Hosts[0].Env["A"] = "1"; }},
      {"record order",
       [](Snapshot& s) { s.Vault.Hosts.insert(s.Vault.Hosts.begin(), H("a", "")); }},
      {"theme", [](Snapshot& s) { s.Vault.UI.Theme = "light"; }},
      {"secret value", [](Snapshot& s) { s.Secrets["pw"] = "w"; }},
      {"secrets gone", [](Snapshot& s) { s.Secrets.clear(); }},
      {"tombstone time", [](Snapshot& s) { s.Tombstones[0].DeletedAt = At(2); }},
      {"tombstones gone", [](Snapshot& s) { s.Tombstones.clear(); }},
      {"group added",
       [](Snapshot& s) {
         s.Vault.Groups.push_back({"g", "G", "", "", "", {}, At(1)});
       }},
      {"identity added",
       [](Snapshot& s) {
         s.Vault.Identities.push_back({"i", "I", "u", "", "", "", "", At(1)});
       }},
      {"snippet added",
       [](Snapshot& s) {
         s.Vault.Snippets.push_back({"s", "S", "ls", {}, {}, At(1)});
       }},
      {"tunnel added", [](Snapshot& s) { s.Vault.Tunnels.push_back({}); }},
      {"vault tombstone",
       [](Snapshot& s) {
         s.Vault.Tombstones.push_back({"host", "z", At(1)});
       }},
  };
  for (const auto& c : changes) {
    Snapshot changed = a;
    c.apply(changed);
    EXPECT_FALSE(sameSnapshot(a, changed)) << c.name;
    EXPECT_NE(canonical(a), canonical(changed)) << c.name;
  }
}

// The comparison means "same canonical form", even where records differ in memory: texts that
// differ only in invalid UTF-8 have one JSON form.
TEST(SameSnapshot, AgreesWithTheCanonicalForm) {
  Snapshot a, b;
  a.Vault.Hosts = {H("x", "addr", At(1)), H("y", "\xff", At(1))};
  b.Vault.Hosts = {H("x", "addr", At(1)), H("y", "\xfe", At(1))};
  ASSERT_FALSE(a == b);
  EXPECT_EQ(canonical(a), canonical(b));
  EXPECT_TRUE(sameSnapshot(a, b));
  b.Vault.Hosts[0].Address = "other";
  EXPECT_FALSE(sameSnapshot(a, b));
}

TEST(Three, ChangedFlagFollowsTheirs) {
  Snapshot base, mine, theirs;
  base.Vault.Hosts = {H("x", "a", At(1))};
  theirs = base;
  theirs.Format = 1;
  theirs.CreatedAt = At(50);
  theirs.Vault.Version = 1;
  theirs.Vault.UpdatedAt = At(50);
  mine = base;
  EXPECT_FALSE(Three(base, mine, theirs, kNow).Changed);

  mine.Vault.Hosts[0] = H("x", "b", At(2));
  EXPECT_TRUE(Three(base, mine, theirs, kNow).Changed);
}

}  // namespace
}  // namespace cv::sync::merge

namespace cv::sync::merge {
namespace {

// What a device holds after it applied `merged` and saved: the merged records, and its
// tombstones kept in its own list.
Snapshot Applied(const Snapshot& merged) {
  Snapshot s;
  s.Vault = merged.Vault;
  s.Secrets = merged.Secrets;
  s.Tombstones = merged.Tombstones;
  return s;
}

// One device edits x, the other deletes it with a later stamp. The outcome must not depend on
// who syncs first: the edit is kept either way (an edit beats a deletion).
TEST(Three, EditAgainstDeleteWhoeverSyncsFirst) {
  Snapshot v0;
  v0.Vault.Hosts = {H("x", "a", At(1)), H("y", "y", At(1))};
  Snapshot editor = v0;
  editor.Vault.Hosts[0] = H("x", "edited", At(5));
  Snapshot deleter = v0;
  deleter.Vault.Hosts.erase(deleter.Vault.Hosts.begin());
  deleter.Tombstones = {{"host", "x", At(10)}};

  // The editor syncs first, then the deleter.
  Snapshot v1 = Three(v0, editor, v0, kNow).Merged;
  auto deleter_merge = Three(v0, deleter, v1, kNow);
  const std::vector<Host> want = {H("x", "edited", At(5)), H("y", "y", At(1))};
  EXPECT_EQ(deleter_merge.Merged.Vault.Hosts, want);
  EXPECT_TRUE(deleter_merge.Conflicts.empty());

  // The deleter syncs first; the editor's merge keeps the edit; the deleter, who had already
  // pushed its deletion, must not remove the edit through its own tombstone.
  v1 = Three(v0, deleter, v0, kNow).Merged;
  ASSERT_EQ(v1.Tombstones, (std::vector<model::Tombstone>{{"host", "x", At(10)}}));
  auto editor_merge = Three(v0, editor, v1, kNow);
  EXPECT_EQ(editor_merge.Merged.Vault.Hosts, want);
  const Snapshot v2 = editor_merge.Merged;
  auto settle = Three(v1, Applied(v1), v2, kNow);
  EXPECT_EQ(settle.Merged.Vault.Hosts, want);
  EXPECT_TRUE(settle.Conflicts.empty());
  EXPECT_FALSE(settle.Changed);
}

// A deletion both sides had seen (the base holds it) removes nothing: the side that still holds
// the record kept or re-created it knowingly.
TEST(Three, DeletionInTheBaseIsSettled) {
  Snapshot base;
  base.Tombstones = {{"host", "x", At(10)}};
  Snapshot mine = base;
  Snapshot theirs;
  theirs.Vault.Hosts = {H("x", "re-created", At(5))};  // a lagging clock elsewhere
  auto r = Three(base, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, theirs.Vault.Hosts);
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_FALSE(r.Changed);

  // The same deletion made again later here is news, and wins over the older copy.
  mine.Tombstones = {{"host", "x", At(20)}};
  r = Three(base, mine, theirs, kNow);
  EXPECT_TRUE(r.Merged.Vault.Hosts.empty());
  EXPECT_EQ(r.Conflicts,
            (std::vector<Conflict>{{"host", "x", "mine", Loser(H("x", "re-created", At(5)))}}));
}

// Order merges three ways: a side's reorder survives unless both reordered, when theirs leads.
TEST(Three, OrderIsMergedThreeWays) {
  struct Case {
    const char* name;
    std::vector<std::string> base, mine, theirs, want;
  };
  const Case cases[] = {
      {"reordered here", {"a", "b"}, {"b", "a"}, {"a", "b"}, {"b", "a"}},
      {"reordered elsewhere", {"a", "b"}, {"a", "b"}, {"b", "a"}, {"b", "a"}},
      {"reordered on both sides", {"a", "b", "c"}, {"b", "a", "c"}, {"a", "c", "b"},
       {"a", "c", "b"}},
      {"deleted here, reordered elsewhere", {"a", "b", "c"}, {"a", "b"}, {"b", "a", "c"},
       {"b", "a"}},
      {"reordered here, added elsewhere", {"a", "b"}, {"b", "a"}, {"a", "n", "b"},
       {"b", "a", "n"}},
      {"added on both sides", {"x"}, {"p", "x"}, {"q", "x"}, {"p", "q", "x"}},
      {"added here in the middle", {"a", "b"}, {"a", "n", "b"}, {"a", "b"}, {"a", "n", "b"}},
      {"first sync, other order", {}, {"b", "a"}, {"a", "b"}, {"a", "b"}},
      {"first sync, records on each side", {}, {"a", "b"}, {"c", "b"}, {"a", "c", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hosts = [](const std::vector<std::string>& ids) {
      std::vector<Host> out;
      for (const auto& id : ids) out.push_back(H(id, id, At(1)));
      return out;
    };
    Snapshot base, mine, theirs;
    base.Vault.Hosts = hosts(c.base);
    mine.Vault.Hosts = hosts(c.mine);
    theirs.Vault.Hosts = hosts(c.theirs);
    auto r = Three(base, mine, theirs, kNow);
    EXPECT_EQ(r.Merged.Vault.Hosts, hosts(c.want));
    EXPECT_TRUE(r.Conflicts.empty());
    // The other device, which pushed theirs, takes the result as it is.
    auto back = Three(theirs, theirs, r.Merged, kNow);
    EXPECT_EQ(back.Merged.Vault.Hosts, hosts(c.want));
    EXPECT_FALSE(back.Changed);
  }
}

// A tombstone dated after this device's clock counts as made now: it expires 90 days from now,
// not 90 days after a date a clock far ahead chose.
TEST(Three, TombstoneFromAClockAheadCountsAsNow) {
  const base::Duration day = std::chrono::hours(24);
  Snapshot base, mine, theirs;
  theirs.Tombstones = {{"host", "x", kNow.Add(365 * day)}};
  auto r = Three(base, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Tombstones, (std::vector<model::Tombstone>{{"host", "x", kNow}}));
  EXPECT_TRUE(r.Changed);

  // The device ahead takes the normalised time back without pushing again.
  const Snapshot ahead_base = theirs;
  auto ahead = Three(ahead_base, Applied(ahead_base), r.Merged, kNow.Add(365 * day));
  EXPECT_EQ(ahead.Merged.Tombstones, r.Merged.Tombstones);
  EXPECT_FALSE(ahead.Changed);
}

// Devices whose clocks differ by a day, around a tombstone's 90-day horizon, with no edits: no
// merge pushes, and neither drops nor restores the tombstone on its own.
TEST(Three, HorizonDoesNotMakeDevicesFight) {
  const base::Duration day = std::chrono::hours(24);
  const base::Time deleted = kNow;
  Snapshot v;
  v.Vault.Hosts = {H("y", "y", At(1))};
  v.Tombstones = {{"host", "x", deleted}};
  // Ninety days and twelve hours on: past the horizon on the device a day ahead only.
  const base::Time slow = deleted.Add(90 * day + std::chrono::hours(12) - day);
  const base::Time fast = slow.Add(day);
  for (base::Time now : {slow, fast}) {
    auto r = Three(v, Applied(v), v, now);
    EXPECT_FALSE(r.Changed) << now.Format();
    EXPECT_EQ(r.Merged.Tombstones, v.Tombstones) << now.Format();
  }
  // A device whose store already let it go has no say either.
  Snapshot pruned = Applied(v);
  pruned.Tombstones.clear();
  EXPECT_FALSE(Three(v, pruned, v, fast).Changed);

  // When the fast device pushes for another reason, the expired tombstone goes with it ...
  Snapshot edited = Applied(v);
  edited.Vault.Hosts[0] = H("y", "y2", fast);
  auto pushed = Three(v, edited, v, fast);
  ASSERT_TRUE(pushed.Changed);
  EXPECT_TRUE(pushed.Merged.Tombstones.empty());
  // ... and the slow device, still holding it in its own list, does not bring it back.
  auto slow_merge = Three(v, Applied(v), pushed.Merged, slow.Add(std::chrono::hours(1)));
  EXPECT_TRUE(slow_merge.Merged.Tombstones.empty());
  EXPECT_FALSE(slow_merge.Changed);
}

}  // namespace
}  // namespace cv::sync::merge
