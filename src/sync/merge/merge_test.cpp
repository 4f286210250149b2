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
  std::optional<int64_t> tombstone;  // deletion time of "x", from either side
  Want want;
  std::optional<Side> conflict_winner;
};

// Every row of the record decision table, with the stamp boundaries that matter.
const ListCase kListCases[] = {
    // Only theirs has it.
    {"added elsewhere", {}, {}, Copy{"a", 5}, {}, Want::kTheirs, {}},
    {"added elsewhere after a deletion here", {}, {}, Copy{"a", 5}, 4, Want::kTheirs, {}},
    {"deleted here after their stamp", {}, {}, Copy{"a", 5}, 6, Want::kNothing, {}},
    {"deleted here at their stamp", {}, {}, Copy{"a", 5}, 5, Want::kNothing, {}},
    {"edited elsewhere beats deletion here", Copy{"a", 1}, {}, Copy{"b", 5}, {}, Want::kTheirs, {}},
    {"unchanged elsewhere, deleted here", Copy{"a", 1}, {}, Copy{"a", 5}, {}, Want::kNothing, {}},
    {"base copy outranks a tombstone", Copy{"a", 1}, {}, Copy{"b", 5}, 9, Want::kTheirs, {}},
    // Only mine has it.
    {"added here", {}, Copy{"a", 5}, {}, {}, Want::kMine, {}},
    {"added here after a deletion elsewhere", {}, Copy{"a", 5}, {}, 4, Want::kMine, {}},
    {"deleted elsewhere after my stamp", {}, Copy{"a", 5}, {}, 6, Want::kNothing, {}},
    {"deleted elsewhere at my stamp", {}, Copy{"a", 5}, {}, 5, Want::kNothing, {}},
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
    if (c.tombstone) mine.Tombstones.push_back({"host", "x", At(*c.tombstone)});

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
      const Copy& lost = got.Winner == "mine" ? *c.theirs : *c.mine;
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
  bool conflict;  // always won by mine, theirs' value lost
};

const SecretCase kSecretCases[] = {
    {"added elsewhere", {}, {}, "t", false, "t", false},
    {"added elsewhere, tombstone here", {}, {}, "t", true, {}, false},
    {"changed elsewhere, deleted here", "b", {}, "t", false, "t", false},
    {"unchanged elsewhere, deleted here", "b", {}, "b", false, {}, false},
    {"base outranks a tombstone", "b", {}, "t", true, "t", false},
    {"added here", {}, "m", {}, false, "m", false},
    {"added here, tombstone elsewhere", {}, "m", {}, true, {}, false},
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
    if (c.tombstone) theirs.Tombstones.push_back({"secret", "pw", At(0)});

    auto r = Three(base, mine, theirs, kNow);

    std::map<std::string, std::string> want;
    if (c.want) want["pw"] = *c.want;
    EXPECT_EQ(r.Merged.Secrets, want);
    if (c.conflict) {
      ASSERT_EQ(r.Conflicts.size(), 1u);
      EXPECT_EQ(r.Conflicts[0], (Conflict{"secret", "pw", "mine", Loser(*c.theirs)}));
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

  std::vector<T> want = {Rec<T>("a", "a", At(1)), Rec<T>("b", "mine", At(3)),
                         Rec<T>("c", "c", At(1))};
  EXPECT_EQ(ListOf<T>(r.Merged.Vault), want);
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0], (Conflict{kind, "b", "mine", Loser(Rec<T>("b", "theirs", At(2)))}));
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
// version on every cycle: when the merge keeps exactly theirs' records, it keeps their order.
TEST(Three, SameRecordsInAnotherOrderFollowTheirs) {
  Snapshot base, mine, theirs;
  mine.Vault.Hosts = {H("b", "2", At(1)), H("a", "1", At(1))};
  base = mine;
  theirs.Vault.Hosts = {H("a", "1", At(1)), H("b", "2", At(1))};
  auto r = Three(base, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, theirs.Vault.Hosts);
  EXPECT_FALSE(r.Changed);

  // Once the records differ, mine's order leads again.
  mine.Vault.Hosts[0].Address = "22";
  mine.Vault.Hosts[0].UpdatedAt = At(2);
  r = Three(base, mine, theirs, kNow);
  EXPECT_EQ(r.Merged.Vault.Hosts, (std::vector<Host>{H("b", "22", At(2)), H("a", "1", At(1))}));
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
