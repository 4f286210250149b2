/*
 * Checks how change stamps and tombstones come out of comparing an edited vault with the one it
 * was loaded as. Most tests build both from Sample, edit one, call stampVault or stampHosts with a
 * fixed time and look at the edited side. The last test runs the same rules through Store::Save
 * with a clock it controls, which also shows the baseline moving forward after each save.
 */
#include "store/changes.h"

#include <gtest/gtest.h>

#include "model/testing.h"
#include "store/store.h"
#include "store/testing.h"

namespace cv::store {
namespace {

using model::Tombstone;
using model::testing::At;

// The two times must differ: a record counts as stamped when its UpdatedAt equals kNow, so
// unstamped records need another value.
const base::Time kOld = At(1700000000);
const base::Time kNow = At(1767323045, 123);

// Builds equal but independent vaults, so one can be edited while the other stays the baseline.
// Tests pick records by position (Hosts[1] is h2), so the order here matters.
model::Vault Sample() {
  model::Vault v;
  v.Hosts = {{.ID = "h1", .Address = "a", .UpdatedAt = kOld},
             {.ID = "h2", .Address = "b", .UpdatedAt = kOld},
             {.ID = "h3", .Address = "c", .UpdatedAt = kOld}};
  v.Groups = {{.ID = "g1", .Name = "one", .UpdatedAt = kOld},
              {.ID = "g2", .Name = "two", .UpdatedAt = kOld}};
  v.Identities = {{.ID = "i1", .Username = "root", .UpdatedAt = kOld}};
  v.Snippets = {{.ID = "s1", .Name = "s", .Command = "true", .UpdatedAt = kOld}};
  v.Tunnels = {{.ID = "t1", .Host = "h1", .Kind = "local", .UpdatedAt = kOld}};
  return v;
}

// Which records get the new stamp for a given edit of the loaded vault.
TEST(StampChanges, StampsExactlyTheChangedRecords) {
  struct Case {
    const char* name;
    std::function<void(model::Vault&)> edit;
    std::vector<std::string> stamped;  // "kind:id"
  };
  // Records are matched by ID, not position: the reorder case swaps h1 and h3, and a comparison by
  // position would stamp both. A difference in UpdatedAt alone does not count as a change.
  const std::vector<Case> cases = {
      {"nothing", [](model::Vault&) {}, {}},
      {"reorder", [](model::Vault& v) { std::swap(v.Hosts[0], v.Hosts[2]); }, {}},
      {"stamp only differs",
       [](model::Vault& v) { v.Hosts[0].UpdatedAt = At(5); }, {}},
      {"tags empty to one", [](model::Vault& v) { v.Hosts[1].Tags = {"x"}; }, {"host:h2"}},
      {"env gained a key", [](model::Vault& v) { v.Groups[1].Env["K"] = ""; }, {"group:g2"}},
      {"endpoint added",
       [](model::Vault& v) { v.Hosts[2].Endpoint = {{.Type = "ssh"}}; }, {"host:h3"}},
      {"flag", [](model::Vault& v) { v.Hosts[0].AgentForwarding = true; }, {"host:h1"}},
      {"every kind",
       [](model::Vault& v) {
         // One field changes in each of the three kinds that the other cases leave alone.
         v.Identities[0].KeyPath = "k";
         v.Snippets[0].Hosts = {"h1"};
         v.Tunnels[0].LocalPort = 1;
       },
       {"identity:i1", "snippet:s1", "tunnel:t1"}},
      {"new record", [](model::Vault& v) { v.Hosts.push_back({.ID = "h4"}); }, {"host:h4"}},
      {"deleted and re-added unchanged",
       [](model::Vault& v) {
         // Copied first because the erase destroys the element. h1 ends up last with its old
         // content, so it still matches its baseline and gets neither a stamp nor a tombstone.
         model::Host h = v.Hosts[0];
         v.Hosts.erase(v.Hosts.begin());
         v.Hosts.push_back(h);
       },
       {}},
  };
  for (const Case& c : cases) {
    model::Vault loaded = Sample();
    model::Vault v = Sample();
    c.edit(v);
    stampVault(v, loaded, kNow);
    std::vector<std::string> stamped;
    // Generic because each kind has its own record type, from which KindOf gives the prefix;
    // decay_t strips the const reference off that type.
    auto collect = [&](const auto& list) {
      for (const auto& r : list) {
        using T = std::decay_t<decltype(r)>;
        if (r.UpdatedAt == kNow) stamped.push_back(std::string(model::KindOf<T>()) + ":" + r.ID);
      }
    };
    // The lists are compared in order, so expected entries must follow this sequence of kinds,
    // then list order within a kind.
    collect(v.Hosts), collect(v.Groups), collect(v.Identities), collect(v.Snippets),
        collect(v.Tunnels);
    EXPECT_EQ(stamped, c.stamped) << c.name;
    EXPECT_TRUE(v.Tombstones.empty()) << c.name;
  }
}

// For a duplicate ID among the loaded records the later one is the baseline.
TEST(StampChanges, LaterLoadedDuplicateWins) {
  std::vector<model::Host> loaded = {{.ID = "a", .Address = "first"},
                                     {.ID = "a", .Address = "second"}};
  std::vector<model::Host> current = {{.ID = "a", .Address = "second"}};
  stampHosts(current, loaded, kNow);
  // The host never had a time, so a zero one proves it was not stamped: it equals the later
  // baseline, "second".
  EXPECT_TRUE(current[0].UpdatedAt.IsZero());
  // Now it equals the earlier duplicate but differs from the later one, so it must be stamped.
  current[0].Address = "first";
  stampHosts(current, loaded, kNow);
  EXPECT_EQ(current[0].UpdatedAt, kNow);
}

// Tombstones go kind by kind (hosts, groups, identities, snippets, tunnels), each kind in the
// loaded order, after any that were already there.
TEST(StampChanges, TombstonesInKindOrder) {
  model::Vault loaded = Sample();
  model::Vault v = Sample();
  v.Tombstones = {{"secret", "pw", kNow}};
  v.Tunnels.clear();
  v.Groups.clear();
  // Only h2 stays, which makes h1 and h3 the deleted hosts. The untouched identity and snippet
  // must yield no tombstones.
  v.Hosts = {v.Hosts[1]};
  stampVault(v, loaded, kNow);
  std::vector<Tombstone> want = {{"secret", "pw", kNow},  {"host", "h1", kNow},
                                 {"host", "h3", kNow},    {"group", "g1", kNow},
                                 {"group", "g2", kNow},   {"tunnel", "t1", kNow}};
  EXPECT_EQ(v.Tombstones, want);
}

// Pruning: 90 days exactly is kept, a nanosecond more is dropped, a current record of the same
// kind and ID cancels its tombstone, unknown kinds are judged by age alone.
TEST(StampChanges, PrunesByHorizonAndRecreation) {
  const base::Time edge = kNow.Add(-kTombstoneHorizon);
  const base::Time past_edge = edge.Add(-base::Duration(1));
  model::Vault v = Sample();
  // Host h1 still exists, so its tombstone goes, while group h1 stays because no current group has
  // that ID. Snippet s1 is cancelled although it is within the horizon. The zero time lies far
  // past the horizon, and a time in the future is not too old.
  v.Tombstones = {{"host", "gone1", edge},       {"host", "gone2", past_edge},
                  {"host", "h1", kNow},          {"group", "h1", kNow},
                  {"secret", "pw_old", past_edge}, {"secret", "pw_new", edge},
                  {"snippet", "s1", edge},       {"future", "x", kNow.Add(std::chrono::hours(1))},
                  {"tunnel", "zero", base::Time()}};
  // The baseline has the same records, so no new tombstones arise and the result shows pruning
  // alone.
  model::Vault loaded = v;
  stampVault(v, loaded, kNow);
  std::vector<Tombstone> want = {{"host", "gone1", edge},
                                 {"group", "h1", kNow},
                                 {"secret", "pw_new", edge},
                                 {"future", "x", kNow.Add(std::chrono::hours(1))}};
  EXPECT_EQ(v.Tombstones, want);
}

// Through Save: the lifecycle of a deleted and re-created record.
TEST(StampChanges, DeleteSaveReaddSave) {
  testing::TempDir dir;
  base::Result<Store> loaded = Load(dir.Path("vault.yaml"));
  ASSERT_TRUE(loaded.ok());
  Store s = std::move(loaded).value();
  base::Time now = At(1000);
  // The clock reads now by reference, so assigning to now sets the time of the next save.
  s.SetClock([&now] { return now; });
  s.Vault().Hosts = {{.ID = "a", .Address = "x"}, {.ID = "b", .Address = "y"}};
  ASSERT_TRUE(s.Save().ok());  // first save: everything stamped, nothing tombstoned
  EXPECT_EQ(s.Vault().Hosts[0].UpdatedAt, At(1000));
  EXPECT_EQ(s.Vault().Hosts[1].UpdatedAt, At(1000));
  EXPECT_TRUE(s.Vault().Tombstones.empty());
  EXPECT_EQ(s.Vault().UpdatedAt, At(1000));

  // Taken before the removal and still carrying the stamp At(1000), which the save after re-adding
  // must replace.
  model::Host a = s.Vault().Hosts[0];
  ASSERT_TRUE(s.RemoveHost("a").ok());
  now = At(2000);
  ASSERT_TRUE(s.Save().ok());
  EXPECT_EQ(s.Vault().Tombstones, (std::vector<Tombstone>{{"host", "a", At(2000)}}));
  EXPECT_EQ(s.Vault().Hosts[0].UpdatedAt, At(1000));  // b unchanged

  // The save in between made a vault without this host the baseline, so it counts as new despite
  // its unchanged content. AddHost appends, which puts it after b, at position 1.
  ASSERT_TRUE(s.AddHost(a).ok());
  now = At(3000);
  ASSERT_TRUE(s.Save().ok());
  EXPECT_TRUE(s.Vault().Tombstones.empty());
  EXPECT_EQ(s.Vault().Hosts[1].UpdatedAt, At(3000));  // re-added: new to the baseline
  EXPECT_EQ(s.Vault().Hosts[0].UpdatedAt, At(1000));

  // Saving again with no change moves only the vault's own stamp.
  now = At(4000);
  ASSERT_TRUE(s.Save().ok());
  EXPECT_EQ(s.Vault().Hosts[1].UpdatedAt, At(3000));
  EXPECT_EQ(s.Vault().UpdatedAt, At(4000));
}

}  // namespace
}  // namespace cv::store
