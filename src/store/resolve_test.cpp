/*
 * Checks how a host's effective port, identity, jump host and environment are put together from
 * its own fields and its chain of groups, and how broken chains are reported. Each store starts
 * empty in memory, is filled through Vault(), and is then queried with Resolve or groupChain. The
 * records go in before the lookups because Vault() discards the lookup tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"

namespace cv::store {
namespace {

// Load turns a missing file into an empty vault, so no temporary directory is needed. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value.
Store Empty() {
  base::Result<Store> s = Load("/nonexistent/cv-test/vault.yaml");
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

TEST(EndpointPort, FirstSSHEndpoint) {
  struct Case {
    std::vector<model::Endpoint> endpoints;
    int64_t want;
  };
  // The first endpoint typed exactly "ssh" decides, even with port 0: the fourth case gives 0 and
  // not 2222. The match is case-sensitive, so "SSH" counts as no endpoint.
  const Case cases[] = {
      {{}, 0},
      {{{.Type = "https", .Port = 443}}, 0},
      {{{.Type = "https", .Port = 443}, {.Type = "ssh", .Port = 2222}}, 2222},
      {{{.Type = "ssh", .Port = 0}, {.Type = "ssh", .Port = 2222}}, 0},
      {{{.Type = "SSH", .Port = 1}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endpointPort(model::Host{.Endpoint = c.endpoints}), c.want);
  }
}

TEST(Resolve, BareHostGetsDefaults) {
  Store s = Empty();
  model::Host h{.ID = "web", .Address = "w"};
  base::Result<Resolved> r = s.Resolve(h);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Host, h);
  EXPECT_EQ(r->Port, 22);
  EXPECT_EQ(r->Identity, model::Identity{});
  EXPECT_EQ(r->Jump, "");
  EXPECT_TRUE(r->Env.empty());

  // endpointPort returns 0 here, which Resolve treats like a missing endpoint and replaces with
  // 22.
  h.Endpoint = {{.Type = "ssh", .Port = 0}, {.Type = "ssh", .Port = 2222}};
  EXPECT_EQ(s.Resolve(h)->Port, 22);
  h.Endpoint = {{.Type = "ssh", .Port = 2200}};
  EXPECT_EQ(s.Resolve(h)->Port, 2200);
}

// Host -> A -> B: the nearer value wins for jump, identity and each environment name; the
// host's own values win over everything; groups carry no port.
TEST(Resolve, InheritsThroughTheChain) {
  Store s = Empty();
  s.Vault().Identities = {{.ID = "ia", .Username = "alice"}, {.ID = "ib", .Username = "bob"},
                          {.ID = "ih", .Username = "host"}};
  // The parent is listed before its child and named by Name, not ID, so only the Parent reference
  // can set the order. Apps has no Jump, so "jb" has to come from Base.
  s.Vault().Groups = {
      {.ID = "b", .Name = "Base", .Identity = "ib", .Jump = "jb",
       .Env = {{"ALL", "b"}, {"AB", "b"}, {"ONLY_B", "b"}}},
      {.ID = "a", .Name = "Apps", .Parent = "Base", .Identity = "ia",
       .Env = {{"ALL", "a"}, {"AB", "a"}}},
  };
  struct Case {
    const char* name;
    model::Host host;
    std::string identity, jump;
    model::Env env;
  };
  // ALL is set at all three levels and the host's value wins; AB comes from the nearer group,
  // ONLY_B from the parent, and H from the host alone.
  const model::Env inherited = {{"ALL", "h"}, {"AB", "a"}, {"ONLY_B", "b"}, {"H", "h"}};
  const Case cases[] = {
      {"group by id", {.ID = "x", .Group = "a", .Env = {{"ALL", "h"}, {"H", "h"}}},
       "alice", "jb", inherited},
      {"group by name", {.ID = "x", .Group = "Apps", .Env = {{"ALL", "h"}, {"H", "h"}}},
       "alice", "jb", inherited},
      {"host values win",
       {.ID = "x", .Group = "a", .Identity = "ih", .Jump = "jh"},
       "host", "jh", {{"ALL", "a"}, {"AB", "a"}, {"ONLY_B", "b"}}},
      {"chain from the parent", {.ID = "x", .Group = "b"}, "bob", "jb",
       {{"ALL", "b"}, {"AB", "b"}, {"ONLY_B", "b"}}},
  };
  for (const Case& c : cases) {
    base::Result<Resolved> r = s.Resolve(c.host);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Identity.Username, c.identity) << c.name;
    EXPECT_EQ(r->Jump, c.jump) << c.name;
    EXPECT_EQ(r->Env, c.env) << c.name;
    EXPECT_EQ(r->Port, 22) << c.name;
  }
  // Must be a copy: a reference would compare the vault with itself.
  model::Vault before = s.Vault();
  ASSERT_TRUE(s.Resolve(cases[0].host).ok());
  EXPECT_EQ(s.Vault(), before);
}

TEST(Resolve, Failures) {
  Store s = Empty();
  // From "P" the walk sees P, Q and p, then meets Q again, so the error names Q. From "p" it sees
  // p and Q, then p again.
  s.Vault().Groups = {{.ID = "self", .Name = "Self", .Parent = "self"},
                      {.ID = "p", .Name = "P", .Parent = "Q"},
                      {.ID = "q", .Name = "Q", .Parent = "p"},
                      {.ID = "orphan", .Name = "O", .Parent = "missing"}};
  struct Case {
    model::Host host;
    std::string want;
    // Null for cycles, whose error wraps no sentinel; the Is check is then skipped.
    const base::Error* sentinel;
  };
  const Case cases[] = {
      {{.Group = "self"}, "group \"self\": cycle in parent chain", nullptr},
      // Name and id of one group are different references, so the loop is walked once more.
      {{.Group = "P"}, "group \"Q\": cycle in parent chain", nullptr},
      {{.Group = "p"}, "group \"p\": cycle in parent chain", nullptr},
      {{.Group = "nope"}, "group \"nope\": not found", &ErrNotFound},
      {{.Group = "orphan"}, "group \"missing\": not found", &ErrNotFound},
      {{.Identity = "x"}, "identity \"x\": not found", &ErrNotFound},
  };
  for (const Case& c : cases) {
    base::Result<Resolved> r = s.Resolve(c.host);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << c.want;
    }
  }
}

// 32 groups resolve; a 33rd fails with the depth message naming its reference.
TEST(Resolve, DepthLimit) {
  for (int depth : {32, 33}) {
    Store s = Empty();
    // Each group names the next by Name, and the last has an empty Parent that ends the walk. With
    // 33 groups the chain already holds 32 when n33 comes up, so the error names n33.
    for (int i = 1; i <= depth; ++i) {
      s.Vault().Groups.push_back({.ID = "g" + std::to_string(i), .Name = "n" + std::to_string(i),
                                  .Parent = i < depth ? "n" + std::to_string(i + 1) : "",
                                  .Env = {{"LEVEL", std::to_string(i)}}});
    }
    base::Result<Resolved> r = s.Resolve({.ID = "h", .Group = "g1"});
    if (depth == 32) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Every group sets LEVEL, so "1" shows that the nearest group's value survives the whole
      // chain.
      EXPECT_EQ(r->Env.at("LEVEL"), "1");
      EXPECT_EQ(s.groupChain("g1")->size(), 32u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "group \"n33\": nesting deeper than 32");
    }
  }
  Store s = Empty();
  // An empty reference is an empty chain, not a failed lookup; Resolve relies on this for hosts
  // without a group.
  base::Result<std::vector<model::Group>> none = s.groupChain("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace cv::store
