/*
 * Gives each test a database and a server process of its own, and wraps the device protocol in
 * helper calls. SetUp gets a database for the engine named by the test parameter, then StartServer
 * launches cv-syncd on it. The helpers feed one another through tokens: signup yields the account
 * token that enrol presents, enrol yields the refresh token that refresh signs, and the access
 * token from that reply authorizes push.
 */
#pragma once
// The fixture the server suites share: a fresh database of the engine under test, a cv-syncd on
// it, and the steps a device takes (sign up, enrol, refresh, push).

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "tests/support/process.h"
#include "tests/syncd/engines.h"
#include "tests/syncd/harness.h"

namespace cv::syncdtest {

inline std::string readLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto db = NewDatabase(GetParam(), dir_.path());
    if (!db.ok()) {
      // GTEST_SKIP and FAIL both return from SetUp here, so server_ stays null and gtest does not
      // run the test body.
      if (SkipUnavailable()) GTEST_SKIP() << db.error().message();
      FAIL() << GetParam() << " cannot be tested here: " << db.error().message()
             << "\n(CV_SKIP_POSTGRES=1 skips these tests on a machine that cannot run them)";
    }
    db_ = *db;
    log_ = dir_.Join("syncd.log");
    StartServer();
  }

  void TearDown() override {
    if (HasFailure() && !log_.empty()) std::cerr << "cv-syncd log:\n" << readLog(log_);
  }

  // Passing `extra` replaces the default flags rather than adding to them. On a restart the old
  // process is stopped only when server_ is reassigned, after the new one is up, so stop it first
  // if the two must not overlap.
  void StartServer(const std::vector<std::string>& extra = {"--limit-address", "0"}) {
    auto s = Syncd::Start(db_, log_, extra);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }

  std::string url(const std::string& path) const { return server_->base() + path; }

  // A signed-up account with one enrolled device whose access token comes from a refresh.
  struct Setup {
    TestAccount account;
    TestDevice device;
    std::string token;  ///< the device's access token
  };

  std::string signup(TestAccount& a) {
    auto r = Call("POST", url("/v1/signup"), a.SignupBody().dump() + "\n");
    EXPECT_EQ(r.status, 201) << r.body;
    a.token = r.json().value("access_token", "");
    return a.token;
  }

  std::string enrol(const std::string& token, TestDevice& d) {
    auto r = Call("POST", url("/v1/devices"), d.enrolment.Marshal() + "\n", {Bearer(token)});
    EXPECT_EQ(r.status, 201) << r.body;
    d.refresh_token = r.json().value("refresh_token", "");
    return d.refresh_token;
  }

  HttpResult refresh(const TestDevice& d, const crypto::Ed25519KeyPair& key,
                     base::Time at = base::Time::Now()) {
    return refreshWith(d.refresh_token, key, at);
  }

  HttpResult refreshWith(const std::string& token, const crypto::Ed25519KeyPair& key,
                         base::Time at = base::Time::Now()) {
    // The signature and the ts field must carry the same time, so it is cut to whole seconds
    // before either is made.
    at = at.Truncate(std::chrono::seconds(1));
    auto sig = sync::blob::SignRefresh(key, token, at).value();
    Json body{{"refresh_token", token},
              {"sig", crypto::EncodeBase64(sig)},
              {"ts", at.Format()}};
    return Call("POST", url("/v1/refresh"), body.dump() + "\n");
  }

  Setup newSetup(const std::string& email) {
    Setup s{NewAccount(email), {}, ""};
    s.device = NewDevice(s.account.identity.Sign);
    signup(s.account);
    enrol(s.account.token, s.device);
    auto r = refresh(s.device, s.device.key.Key);
    EXPECT_EQ(r.status, 200) << r.body;
    s.token = r.json().value("access_token", "");
    return s;
  }

  HttpResult push(const std::string& token, uint64_t if_match, const Pushed& p) {
    return Call("PUT", url("/v1/vault"), p.body.dump() + "\n", {Bearer(token), IfMatch(if_match)});
  }

  // Declared before server_ and so destroyed after it: the process has been stopped by the time
  // its directory goes.
  testsupport::TempDir dir_;
  std::string db_;
  std::string log_;
  std::unique_ptr<Syncd> server_;
};


}  // namespace cv::syncdtest
