/*
 * Checks how a host picks its title and how SameContent compares records. For each of five record
 * types, the test takes the first record of a filled vault and hands it to one shared helper with
 * a list of small edits. The helper applies each edit to its own copy and expects a difference.
 * The lists are written by hand, so a new field is covered only once an edit for it is added.
 */
#include "model/vault.h"

#include <gtest/gtest.h>

#include <functional>

#include "model/testing.h"

namespace cv::model {
namespace {

TEST(Host, TitleIsLabelElseAddress) {
  // Both fields are set here, so this shows that the label wins over the address.
  EXPECT_EQ((Host{.Address = "10.0.0.1", .Label = "web"}).Title(), "web");
  EXPECT_EQ((Host{.Address = "10.0.0.1"}).Title(), "10.0.0.1");
}

// SameContent must see a change in every field but UpdatedAt; a field it missed would never be
// stamped. Each mutation changes exactly one field of a fully populated record.
template <typename T>
void ExpectSeesEveryField(const T& base, const std::vector<std::function<void(T&)>>& mutations) {
  T stamped = base;
  stamped.UpdatedAt = base.UpdatedAt.Add(std::chrono::seconds(5));
  EXPECT_TRUE(SameContent(base, stamped));
  // Proves the stamp really moved; otherwise the check above would compare two equal records and
  // show nothing.
  EXPECT_FALSE(base == stamped);
  for (size_t i = 0; i < mutations.size(); ++i) {
    // A fresh copy each round keeps an earlier edit from hiding one that goes unseen.
    T changed = base;
    mutations[i](changed);
    EXPECT_FALSE(SameContent(base, changed)) << KindOf<T>() << " mutation " << i;
    changed.UpdatedAt = stamped.UpdatedAt;  // also when the stamps differ
    EXPECT_FALSE(SameContent(base, changed)) << KindOf<T>() << " mutation " << i;
  }
}

TEST(SameContent, SeesEveryFieldButTheStamp) {
  Vault v = testing::FullVault();
  // The edits need a base with two different tags, an endpoint, LANG set to something other than
  // "C", and forwarding on; otherwise some would change nothing or index past the end. Swapping
  // tags tests order, and adding an empty tag or variable tests that blank entries count.
  ExpectSeesEveryField<Host>(
      v.Hosts[0], {[](Host& h) { h.ID += "1"; }, [](Host& h) { h.Address += "1"; },
                   [](Host& h) { h.Label += "1"; }, [](Host& h) { h.Group += "1"; },
                   [](Host& h) { h.Tags.pop_back(); }, [](Host& h) { h.Tags.push_back(""); },
                   [](Host& h) { std::swap(h.Tags[0], h.Tags[1]); },
                   [](Host& h) { h.Endpoint[0].Type += "1"; },
                   [](Host& h) { h.Endpoint[0].Port += 1; },
                   [](Host& h) { h.Endpoint[0].Identity += "1"; },
                   [](Host& h) { h.Endpoint.pop_back(); }, [](Host& h) { h.Identity += "1"; },
                   [](Host& h) { h.Jump += "1"; }, [](Host& h) { h.Env["new"] = ""; },
                   [](Host& h) { h.Env["LANG"] = "C"; },
                   [](Host& h) { h.StartupSnippet += "1"; },
                   [](Host& h) { h.AgentForwarding = false; }});
  ExpectSeesEveryField<Group>(
      v.Groups[0], {[](Group& g) { g.ID += "1"; }, [](Group& g) { g.Name += "1"; },
                    [](Group& g) { g.Parent += "1"; }, [](Group& g) { g.Identity += "1"; },
                    [](Group& g) { g.Jump += "1"; }, [](Group& g) { g.Env.clear(); }});
  ExpectSeesEveryField<Identity>(
      v.Identities[0],
      {[](Identity& i) { i.ID += "1"; }, [](Identity& i) { i.Name += "1"; },
       [](Identity& i) { i.Username += "1"; }, [](Identity& i) { i.KeyPath += "1"; },
       [](Identity& i) { i.PasswordRef += "1"; }, [](Identity& i) { i.KeyRef += "1"; },
       [](Identity& i) { i.KeyInfo += "1"; }});
  // Clearing tags is a visible change only if the base snippet has some, and pop_back needs at
  // least one host.
  ExpectSeesEveryField<Snippet>(
      v.Snippets[0], {[](Snippet& s) { s.ID += "1"; }, [](Snippet& s) { s.Name += "1"; },
                      [](Snippet& s) { s.Command += "1"; }, [](Snippet& s) { s.Tags.clear(); },
                      [](Snippet& s) { s.Hosts.pop_back(); }});
  ExpectSeesEveryField<Tunnel>(
      v.Tunnels[0], {[](Tunnel& t) { t.ID += "1"; }, [](Tunnel& t) { t.Name += "1"; },
                     [](Tunnel& t) { t.Host += "1"; }, [](Tunnel& t) { t.Kind += "1"; },
                     [](Tunnel& t) { t.LocalPort += 1; }, [](Tunnel& t) { t.RemoteHost += "1"; },
                     [](Tunnel& t) { t.RemotePort += 1; }});
}

}  // namespace
}  // namespace cv::model
