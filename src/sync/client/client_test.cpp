/*
 * Checks the sync client over real HTTP: the requests it puts on the wire and how it turns
 * statuses, headers and bodies into results or errors. A test sets the next answer with Script,
 * calls one client operation, then reads the request back with Last. The answer and the request
 * log are shared between the test thread and the server's handler threads, so one mutex guards
 * both. The closing test calls the error-text helper directly, with no server.
 */
#include "sync/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace cv::sync::client {
namespace {

using ::testing::HasSubstr;

// A scripted HTTP server on loopback: every request is recorded and answered with the current
// script entry (status, body, extra headers), whatever its path.
class Scripted {
 public:
  // Field order matters: the tests build this by position, as in {204, ""}, and leave the trailing
  // fields to their defaults.
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method, path, body;
    // Unlike httplib's own header container, this map compares keys by case, so a lookup must
    // spell the name as the client sent it. A repeated header keeps its last value.
    std::map<std::string, std::string> headers;
  };

  Scripted() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        // The lock covers only the log entry and the copy of the answer. Held through the sleep
        // below, it would block Script and Last for the whole delay.
        std::lock_guard lock(mu_);
        Seen s{req.method, req.path, req.body, {}};
        for (const auto& [k, v] : req.headers) s.headers[k] = v;
        seen_.push_back(std::move(s));
        a = answer_;
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      // An empty body sets no content and no content type, which suits the 204 and 304 answers.
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    for (auto* m : {"GET", "POST", "PUT", "DELETE"}) {
      std::string method = m;
      if (method == "GET") server_.Get(".*", handler);
      if (method == "POST") server_.Post(".*", handler);
      if (method == "PUT") server_.Put(".*", handler);
      if (method == "DELETE") server_.Delete(".*", handler);
    }
    // The port is bound before the thread starts, so base() is valid as soon as the constructor
    // returns, and a free port picked by the system avoids clashes between parallel runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 500 × 10 ms, about 5 seconds, for the listen loop, so that neither a request
    // nor the destructor's stop() runs ahead of it.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Scripted() {
    // stop() makes listen_after_bind return so that join() can finish. Destroying a thread that is
    // still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  // The answer stays in force until the next call; it isn't used up by a request.
  void Script(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Returns a copy, so callers may index its headers with []. A missing header then reads as "",
  // which is why absence is tested with count(). Before the first request the result is empty.
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Answer answer_;
  std::vector<Seen> seen_;
};

class ClientTest : public ::testing::Test {
 protected:
  Scripted srv;
  base::Context bg = base::Context::Background();
};

// Every request carries the content type, user agent and, once signed in, the bearer token.
TEST_F(ClientTest, HeadersAndToken) {
  Client c(srv.base());
  srv.Script({200, R"({"access_token":"tok1"})"});
  // The 5 passed beside the whole seconds must not show up in "ts": 1'700'000'000 is exactly
  // 22:13:20Z.
  ASSERT_TRUE(c.Refresh(bg, "rt", crypto::Bytes(64, 7), base::Time::FromUnix(1'700'000'000, 5))
                  .ok());
  auto seen = srv.Last();
  EXPECT_EQ(seen.path, "/v1/refresh");
  EXPECT_EQ(seen.headers["Content-Type"], "application/json");
  EXPECT_EQ(seen.headers["User-Agent"], "corvane-sync/1");
  EXPECT_EQ(seen.headers.count("Authorization"), 0u);
  // Map-shaped bodies in key order, time in whole seconds, a newline after the document.
  EXPECT_THAT(seen.body, ::testing::MatchesRegex(
                             R"(\{"refresh_token":"rt","sig":"[A-Za-z0-9+/=]+","ts":"2023-11-14T22:13:20Z"\}
)"));
  EXPECT_EQ(c.Token, "tok1");
  srv.Script({200, R"({"latest_version":3,"identity_gen":2})"});
  auto acct = c.GetAccount(bg);
  ASSERT_TRUE(acct.ok()) << acct.error().message();
  EXPECT_EQ(srv.Last().headers["Authorization"], "Bearer tok1");
  EXPECT_EQ(srv.Last().headers["Content-Type"], "application/json");
  EXPECT_EQ(acct->LatestVersion, 3u);
  EXPECT_EQ(acct->IdentityGen, 2);
}

// GetVault: If-None-Match only above 0; 200, 204 and 304 are the three outcomes.
TEST_F(ClientTest, GetVaultOutcomes) {
  Client c(srv.base());
  srv.Script({204, ""});
  auto a = c.GetVault(bg, 0);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Status, 204);
  EXPECT_FALSE(a->Version.has_value());
  EXPECT_EQ(srv.Last().headers.count("If-None-Match"), 0u);

  srv.Script({304, ""});
  a = c.GetVault(bg, 7);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Status, 304);
  EXPECT_EQ(srv.Last().headers["If-None-Match"], "\"7\"");

  srv.Script({200, R"({"version":8,"header":{"version":8},"blob":"AQID"})"});
  a = c.GetVault(bg, 7);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(a->Version.has_value());
  EXPECT_EQ(a->Version->Number, 8u);
  EXPECT_EQ(a->Version->Header, R"({"version":8})");
  EXPECT_EQ(a->Version->Blob, (crypto::Bytes{1, 2, 3}));
}

// PutVault reads the server's version from the ETag of a 409; a 412 is no changed vault.
TEST_F(ClientTest, PushPreconditions) {
  Client c(srv.base());
  struct Case {
    Scripted::Answer answer;
    uint64_t current;
    bool changed;
    std::string message;
  } cases[] = {
      {{409, R"({"error":"stale"})", {{"ETag", "\"12\""}}}, 12, true,
       "vault changed on the server: stale"},
      {{409, R"({"error":"stale"})"}, 0, true, "vault changed on the server: stale"},
      {{409, "", {{"ETag", "\"x1\""}}}, 0, true, "vault changed on the server: "},
      {{412, R"({"error":"precondition failed"})"}, 0, false,
       "sync server: 412 precondition failed"},
  };
  for (const auto& tc : cases) {
    srv.Script(tc.answer);
    // No case expects 99, so a 0 afterwards proves that PutVault wrote to the pointer, even on the
    // 412.
    uint64_t current = 99;
    auto r = c.PutVault(bg, 11, crypto::Bytes{1}, R"({"version":12})", &current);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(current, tc.current) << tc.message;
    EXPECT_EQ(base::Is(r.error(), ErrVaultChanged), tc.changed) << tc.message;
    EXPECT_EQ(r.error().message(), tc.message);
    EXPECT_EQ(srv.Last().headers["If-Match"], "\"11\"");
  }
  srv.Script({201, R"({"version":12})"});
  // Leaves out the version pointer, so this also covers its null default.
  auto ok = c.PutVault(bg, 11, crypto::Bytes{1}, R"({"version":12})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, 12u);
  // "AQ==" is the single byte 1 in base64. The header must appear as a nested object, not as a
  // quoted string.
  EXPECT_THAT(srv.Last().body, HasSubstr(R"({"blob":"AQ==","header":{"version":12}})"));
}

// The status table and the server's message.
TEST_F(ClientTest, StatusTable) {
  Client c(srv.base());
  std::string long_text(300, 'x');
  struct Case {
    Scripted::Answer answer;
    std::string message;
    bool not_found;
  } cases[] = {
      {{401, R"({"error":"expired"})"}, "not signed in, or the session expired", false},
      {{404, R"({"error":"no such version"})"}, "not found: no such version", true},
      {{429, ""}, "too many attempts; wait a minute", false},
      {{500, long_text}, "sync server: 500 " + std::string(200, 'x') + "\u2026", false},
      {{500, R"({"error":""})"}, R"(sync server: 500 {"error":""})", false},
      {{503, "  down  \n"}, "sync server: 503 down", false},
      {{200, "not json"}, "", false},  // prefix checked below
  };
  // The 401 and 429 texts are fixed, so the server's "expired" doesn't appear, while 404 and the
  // 5xx cases append the server's message. Only the 404 may match ErrNotFound.
  for (const auto& tc : cases) {
    srv.Script(tc.answer);
    auto r = c.GetVersion(bg, 4);
    ASSERT_FALSE(r.ok()) << tc.message;
    EXPECT_EQ(srv.Last().path, "/v1/vault/4");
    // An empty expected message means that only the prefix is compared, since the rest is the JSON
    // parser's own wording.
    if (tc.message.empty()) {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("sync server: bad response: "));
    } else {
      EXPECT_EQ(r.error().message(), tc.message);
    }
    EXPECT_EQ(base::Is(r.error(), ErrNotFound), tc.not_found);
  }
}

// A 200 with an empty body decodes as an empty record; a body over the cap is cut and refused.
TEST_F(ClientTest, EmptyAndOversizedBodies) {
  Client c(srv.base());
  srv.Script({200, ""});
  auto a = c.GetAccount(bg);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->LatestVersion, 0u);
  EXPECT_TRUE(a->Enrolments.empty());
  EXPECT_TRUE(c.Revoke(bg, "abc").ok());
  EXPECT_EQ(srv.Last().method, "DELETE");
  EXPECT_EQ(srv.Last().path, "/v1/devices/abc");

  // The text before the A's takes 21 bytes, so the cap falls inside the blob string and the
  // closing quote and brace are lost. What remains is invalid JSON, hence the parse error expected
  // below.
  std::string huge = R"({"version":1,"blob":")" + std::string(kMaxResponseBytes, 'A') + "\"}";
  srv.Script({200, huge});
  auto v = c.GetVersion(bg, 1);
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().message(), ::testing::StartsWith("sync server: bad response: "));
}

// The caller's deadline bounds a request that the server does not answer; a refused
// connection is a transport failure.
TEST_F(ClientTest, DeadlineAndTransportFailures) {
  Client c(srv.base());
  // The limit of 1200 ms checked below lies between the 200 ms deadline and the 1500 ms delay:
  // passing shows that the client gave up early, with a second to spare on a slow machine.
  srv.Script({200, "{}", {}, std::chrono::milliseconds(1500)});
  auto [ctx, cancel] = base::Context::WithTimeout(bg, std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = c.GetAccount(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("sync server: "));
  cancel();

  // Relies on nothing listening on loopback port 1, so the connection is refused at once.
  Client closed("http://127.0.0.1:1");
  auto r2 = closed.GetAccount(bg);
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().message(), ::testing::StartsWith("sync server: "));
}

// The 201 and 200 byte bodies pin the cut: exactly 200 bytes pass unchanged, and one more is cut
// and gains the ellipsis. An empty "error" text falls back to the whole body.
TEST(Message, Forms) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"error":"bad email"})", "bad email"},
      {R"({"error":""})", R"({"error":""})"},
      {"  plain  ", "plain"},
      {std::string(201, 'y'), std::string(200, 'y') + "\u2026"},
      {std::string(200, 'y'), std::string(200, 'y')},
  };
  for (const auto& tc : cases) EXPECT_EQ(message(tc.body), tc.want) << tc.body;
}

}  // namespace
}  // namespace cv::sync::client
