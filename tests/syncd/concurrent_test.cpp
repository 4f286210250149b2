// The version precondition under contention and the durability of acknowledged pushes, against
// each storage engine: many devices pushing on the same version at once, and the server killed
// in the middle of a push storm.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "tests/syncd/fixture.h"

namespace cv::syncdtest {
namespace {

using ConcurrentTest = ServerTest;

// Every version 1..latest is there and each names its predecessor's hash.
void expectLinearChain(const std::string& base, const std::string& token, uint64_t latest) {
  crypto::Bytes prev;
  for (uint64_t v = 1; v <= latest; ++v) {
    auto r = Call("GET", base + "/v1/vault/" + std::to_string(v), "", {Bearer(token)});
    ASSERT_EQ(r.status, 200) << "version " << v;
    auto h = sync::blob::ParseHeader(r.json()["header"].dump());
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->Version, v);
    EXPECT_EQ(h->PrevHash, prev) << "version " << v;
    auto blob = crypto::DecodeBase64(r.json()["blob"].get<std::string>()).value();
    auto hash = h->Hash(blob);
    prev.assign(hash.begin(), hash.end());
  }
}

// Rounds of 50 pushes built on the same version, spread over the servers at `bases`: each round
// exactly one 200 with N+1, every other push a 409 naming N+1 in its ETag, and afterwards a
// linear chain with no gap and no fork.
void pushRaces(const std::vector<std::string>& bases, const std::string& token,
               const TestDevice& device) {
  constexpr int kPushers = 50;
  constexpr int kRounds = 3;
  Chain chain;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Pushed> pushes;
    for (int i = 0; i < kPushers; ++i) pushes.push_back(MakePush(chain, device));
    std::vector<HttpResult> results(kPushers);
    std::latch go(kPushers);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kPushers; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          results[i] = Call("PUT", bases[i % bases.size()] + "/v1/vault",
                            pushes[i].body.dump() + "\n", {Bearer(token), IfMatch(chain.version)});
        });
      }
    }
    int won = -1;
    int conflicts = 0;
    std::string next = "\"" + std::to_string(chain.version + 1) + "\"";
    for (int i = 0; i < kPushers; ++i) {
      if (results[i].status == 200) {
        EXPECT_EQ(won, -1) << "two pushes won round " << round;
        won = i;
        EXPECT_EQ(results[i].json()["version"], chain.version + 1);
      } else {
        EXPECT_EQ(results[i].status, 409) << results[i].body;
        EXPECT_EQ(results[i].etag, next);
        ++conflicts;
      }
    }
    ASSERT_NE(won, -1) << "no push won round " << round;
    EXPECT_EQ(conflicts, kPushers - 1);
    chain = pushes[won].Next();
  }
  for (const auto& base : bases) {
    auto r = Call("GET", base + "/v1/account", "", {Bearer(token)});
    EXPECT_EQ(r.json()["latest_version"], kRounds);
    expectLinearChain(base, token, kRounds);
  }
}

TEST_P(ConcurrentTest, FiftyPushesOnOneVersionOneWins) {
  auto s = newSetup("race@example.org");
  pushRaces({server_->base()}, s.token, s.device);
}

// A second process on the same database: what keeps one winner per version is the database (the
// version's key and the account row), not one process's mutex. Several processes are PostgreSQL's
// promise.
TEST_P(ConcurrentTest, TwoServersOnOneDatabaseOneWins) {
  if (GetParam() != "postgresql") GTEST_SKIP() << "several servers share only PostgreSQL";
  auto s = newSetup("race2@example.org");
  auto second = Syncd::Start(db_, dir_.Join("second.log"), {"--limit-address", "0"});
  ASSERT_TRUE(second.ok()) << second.error().message();
  pushRaces({server_->base(), (*second)->base()}, s.token, s.device);
  if (HasFailure()) std::cerr << "second cv-syncd log:\n" << readLog(dir_.Join("second.log"));
}

// A refresh racing the device's revocation: whichever wins, no access token of the device
// outlives the revocation (a refresh that read the state before it must not store a token after
// it). Against a server that stored the token unconditionally, most rounds left one alive.
TEST_P(ConcurrentTest, RefreshRacingRevocationLeavesNoLiveToken) {
  constexpr int kRounds = 20;
  auto s = newSetup("revrace@example.org");
  for (int round = 0; round < kRounds; ++round) {
    auto d = NewDevice(s.account.identity.Sign, "phone");
    enrol(s.token, d);
    HttpResult refreshed;
    HttpResult revoked;
    std::latch go(2);
    {
      std::jthread a([&] {
        go.arrive_and_wait();
        refreshed = refresh(d, d.key.Key);
      });
      std::jthread b([&] {
        go.arrive_and_wait();
        revoked = Call("DELETE", url("/v1/devices/" + d.key.ID), "", {Bearer(s.token)});
      });
    }
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    if (refreshed.status == 200) {
      std::string token = refreshed.json()["access_token"];
      EXPECT_EQ(Call("GET", url("/v1/account"), "", {Bearer(token)}).status, 401)
          << "round " << round << ": a token issued by the racing refresh is alive";
    } else {
      EXPECT_EQ(refreshed.status, 401) << refreshed.body;
    }
  }
}

// A device's push racing its revocation: whichever wins, no version at or after the revocation
// point is signed by the device (a push that read the state before the revocation must not be
// stored after it).
TEST_P(ConcurrentTest, PushRacingRevocationStaysBeforeIt) {
  constexpr int kRounds = 20;
  auto s = newSetup("pushrace@example.org");
  Chain chain;
  for (int round = 0; round < kRounds; ++round) {
    auto d = NewDevice(s.account.identity.Sign, "phone");
    enrol(s.token, d);
    auto r = refresh(d, d.key.Key);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string token = r.json()["access_token"];
    Pushed p = MakePush(chain, d);
    HttpResult pushed;
    HttpResult revoked;
    std::latch go(2);
    {
      std::jthread a([&] {
        go.arrive_and_wait();
        pushed = Call("PUT", url("/v1/vault"), p.body.dump() + "\n",
                      {Bearer(token), IfMatch(chain.version)});
      });
      std::jthread b([&] {
        go.arrive_and_wait();
        revoked = Call("DELETE", url("/v1/devices/" + d.key.ID), "", {Bearer(s.token)});
      });
    }
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    uint64_t from = revoked.json()["revoked_at_version"];
    if (pushed.status == 200) {
      EXPECT_LT(pushed.json()["version"].get<uint64_t>(), from) << "round " << round;
      chain = p.Next();
    } else {
      // Refused by the signature check, or the token was already gone.
      EXPECT_TRUE(pushed.status == 403 || pushed.status == 401) << pushed.body;
    }
    EXPECT_EQ(from, chain.version + 1) << "round " << round;
  }
}

TEST_P(ConcurrentTest, AcknowledgedPushesSurviveKill9) {
  constexpr int kAccounts = 4;
  constexpr int kAcksBeforeKill = 40;
  std::vector<Setup> setups;
  for (int i = 0; i < kAccounts; ++i) setups.push_back(newSetup(fmt::format("storm{}@x.org", i)));
  std::vector<uint64_t> acked(kAccounts, 0);
  std::vector<std::vector<sync::blob::Header>> headers(kAccounts);
  std::atomic<int> total{0};
  std::atomic<bool> stop{false};
  std::string base = server_->base();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAccounts; ++i) {
      threads.emplace_back([&, i] {
        Chain chain;
        // Bounded: stops at the first failed request (the kill) or after 1,000 pushes.
        for (int n = 0; n < 1000 && !stop; ++n) {
          auto p = MakePush(chain, setups[i].device, 4096);
          auto r = Call("PUT", base + "/v1/vault", p.body.dump(),
                        {Bearer(setups[i].token), IfMatch(chain.version)});
          if (r.status != 200) break;
          chain = p.Next();
          acked[i] = chain.version;
          headers[i].push_back(p.header);
          ++total;
        }
      });
    }
    for (int i = 0; i < 2000 && total < kAcksBeforeKill; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server_->Stop(SIGKILL), -SIGKILL);
    stop = true;
  }
  ASSERT_GE(total.load(), kAcksBeforeKill);
  StartServer();
  for (int i = 0; i < kAccounts; ++i) {
    auto r = Call("GET", url("/v1/account"), "", {Bearer(setups[i].token)});
    ASSERT_EQ(r.status, 200);
    // A push in flight at the kill may have landed unacknowledged; nothing acknowledged is lost.
    uint64_t latest = r.json()["latest_version"];
    EXPECT_GE(latest, acked[i]);
    expectLinearChain(url(""), setups[i].token, latest);
    for (const auto& h : headers[i]) {
      auto v =
          Call("GET", url("/v1/vault/" + std::to_string(h.Version)), "", {Bearer(setups[i].token)});
      EXPECT_EQ(v.json()["header"], Json::parse(h.Marshal()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ConcurrentTest, ::testing::ValuesIn(Engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace cv::syncdtest
