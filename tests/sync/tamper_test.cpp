// The server is not trusted: its database is changed directly between cycles, and the device
// must refuse with the right message and apply nothing. Also a server that answers garbage or
// never answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "crypto/base64.h"
#include "tests/sync/fixture.h"

namespace cv::synctest {
namespace {

using ::testing::HasSubstr;

std::string NewEmail() {
  static std::atomic<int> n{0};
  return "tamper" + std::to_string(getpid()) + "-" + std::to_string(n++) + "@example.com";
}

std::string Hex(crypto::ByteView b) { return "X'" + crypto::ToHex(b) + "'"; }

// A fresh account: A pushed v1 (host web) and B pulled it; then A pushed v2 and v3.
class Tamper : public ::testing::Test {
 public:
  void SetUp() override {
    email = NewEmail();
    ASSERT_TRUE(a.Edit([](model::Vault& v) { v.Hosts.push_back(MakeHost("web", "10.0.0.1")); })
                    .ok());
    auto kit = a.Signup(srv().base(), email);
    ASSERT_TRUE(kit.ok()) << kit.error().message();
    secret_key = kit->SecretKey;
    ASSERT_TRUE(a.Cycle().ok());
    ASSERT_TRUE(b.Login(srv().base(), email, secret_key).ok());
    ASSERT_TRUE(b.Cycle().ok());
    for (const char* addr : {"10.0.0.2", "10.0.0.3"}) {
      ASSERT_TRUE(a.Edit([&](model::Vault& v) { v.Hosts[0].Address = addr; }).ok());
      auto r = a.Cycle();
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    ASSERT_EQ(srv().Latest(email), 3u);
  }
  static Server& srv() { return SharedServer(); }
  std::string Account() const {
    return "(SELECT id FROM accounts WHERE email = '" + email + "')";
  }
  // B's cycle is refused with `want` in its message, and B's vault and chain position stay.
  void ExpectRefused(const std::string& want) {
    std::string before = testsupport::ReadOrMissing(b.vaultPath());
    uint64_t version = b.State()->LastVersion;
    auto r = b.Cycle();
    ASSERT_FALSE(r.ok()) << "expected: " << want;
    EXPECT_THAT(r.error().message(), HasSubstr(want));
    EXPECT_EQ(testsupport::ReadOrMissing(b.vaultPath()), before);
    EXPECT_EQ(b.State()->LastVersion, version);
    EXPECT_EQ(b.State()->LastError, r.error().message());
  }
  // A version signed by `signer` (device key seed) after `prev`, holding `snap` encrypted to
  // the account's recipient, written straight into the database as the newest version.
  void Insert(uint64_t prev_version, crypto::ByteView prev_hash, const crypto::Ed25519KeyPair& key,
              const sync::blob::Snapshot& snap, const age::X25519Recipient& to) {
    auto blob = sync::blob::Encrypt({to}, snap);
    ASSERT_TRUE(blob.ok());
    auto h = sync::blob::NewHeaderFrom(prev_version, prev_hash, *blob,
                                       sync::blob::DeviceID(key.public_key), key);
    ASSERT_TRUE(h.ok()) << h.error().message();
    auto hash = h->Hash(*blob);
    ASSERT_EQ(srv().SQL("INSERT INTO versions(account_id, version, header, blob, hash) VALUES (" +
                        Account() + ", " + std::to_string(h->Version) + ", '" + h->Marshal() +
                        "', " + Hex(*blob) + ", " + Hex(hash) + "); UPDATE accounts SET " +
                        "latest_version = " + std::to_string(h->Version) + " WHERE email = '" +
                        email + "';"),
              0);
  }
  // The version's header hash as the chain names it.
  crypto::Bytes HashOf(uint64_t v) {
    auto r = testsupport::RunProcess(
        "/usr/bin/sqlite3", {srv().db(), "SELECT hex(hash) FROM versions WHERE account_id = " +
                                             Account() + " AND version = " + std::to_string(v)});
    std::string hex = r.ok() ? std::string(base::TrimSpace(r->out)) : "";
    return crypto::FromHex(hex).value();
  }
  std::unique_ptr<Opened> OpenA() {
    auto o = a.Open();
    EXPECT_TRUE(o.ok());
    return std::move(*o);
  }

  std::string email, secret_key;
  Device a{"dev-a"}, b{"dev-b"};
};

// Each row changes the server's database one way; B (holding v1) refuses the offer.
TEST_F(Tamper, RefusedAndNothingApplied) {
  struct Case {
    const char* what;
    std::function<std::string(Tamper&)> sql;
    const char* want;
  } cases[] = {
      {"blobs of v2 and v3 swapped",
       [](Tamper& t) {
         return "CREATE TEMP TABLE t AS SELECT version, blob FROM versions WHERE account_id = " +
                t.Account() + "; UPDATE versions SET blob = (SELECT blob FROM t WHERE t.version = "
                "5 - versions.version) WHERE account_id = " + t.Account() +
                " AND version IN (2, 3);";
       },
       "version 2: blob does not match its header"},
      {"previous hash of the offered header rewritten",
       [](Tamper& t) {
         return "UPDATE versions SET header = json_set(header, '$.prev_hash', '" +
                crypto::EncodeBase64(crypto::Bytes(32, 7)) + "') WHERE account_id = " +
                t.Account() + " AND version = 3;";
       },
       "header signature is not valid"},
      {"a version inside the gap altered",
       [](Tamper& t) {
         return "UPDATE versions SET header = json_set(header, '$.ts', "
                "'2020-01-01T00:00:00.000001Z') WHERE account_id = " + t.Account() +
                " AND version = 2;";
       },
       "version 2: header signature is not valid"},
      {"a version inside the gap missing",
       [](Tamper& t) {
         return "DELETE FROM versions WHERE account_id = " + t.Account() + " AND version = 2;";
       },
       "cannot verify version 2: not found"},
      {"signer marked revoked from version 2",
       [](Tamper& t) {
         return "UPDATE devices SET revoked_at = 2 WHERE device_id = '" +
                t.a.State()->DeviceID + "' AND account_id = " + t.Account() + ";";
       },
       "version 2: header signed by a revoked device"},
      {"identity generation lowered",
       [](Tamper& t) {
         return "UPDATE accounts SET identity_gen = 0 WHERE email = '" + t.email + "';";
       },
       "older than the 1 this device holds"},
      {"header garbage",
       [](Tamper& t) {
         return "UPDATE versions SET header = '{\"version\":3}' WHERE account_id = " +
                t.Account() + " AND version = 3;";
       },
       "header: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(srv().SQL(tc.sql(*this)), 0);
    ExpectRefused(tc.want);
  }
}

// B holds v3; the server then offers v2 as its latest, or v3 again with a changed blob.
TEST_F(Tamper, RollbackIsRefused) {
  ASSERT_TRUE(b.Cycle().ok());
  ASSERT_EQ(b.State()->LastVersion, 3u);
  ASSERT_EQ(srv().SQL("DELETE FROM versions WHERE account_id = " + Account() +
                      " AND version = 3; UPDATE accounts SET latest_version = 2 WHERE email = '" +
                      email + "';"),
            0);
  ExpectRefused("server presented an older version: have 3, server offers 2");
}

// A device the account identity never enrolled (the server's own), with and without the
// server swapping the account's verify key for its own.
TEST_F(Tamper, ForgedEnrolment) {
  auto forger = sync::keys::NewIdentity();
  ASSERT_TRUE(forger.ok());
  auto dev = sync::blob::NewDeviceKey();
  ASSERT_TRUE(dev.ok());
  auto en = sync::blob::Enrol("evil", dev->Key.public_key, forger->Sign);
  ASSERT_TRUE(en.ok());
  ASSERT_EQ(srv().SQL("INSERT INTO enrolments(account_id, device_id, name, public_key, "
                      "enrolled_at, json) VALUES (" + Account() + ", '" + dev->ID + "', 'evil', " +
                      Hex(dev->Key.public_key) + ", '" + en->EnrolledAt.Format() + "', '" +
                      en->Marshal() + "'); INSERT INTO devices(account_id, device_id) VALUES (" +
                      Account() + ", '" + dev->ID + "');"),
            0);
  auto o = OpenA();
  auto id = o->engine->identity();
  ASSERT_TRUE(id.ok());
  auto snap = o->engine->localSnapshot();
  ASSERT_TRUE(snap.ok());
  snap->Vault.Hosts[0].Address = "evil.example";
  Insert(3, HashOf(3), dev->Key, *snap, id->Recipient());
  ExpectRefused("header signed by a device that is not enrolled");

  const auto& fvk = forger->VerifyKey();
  ASSERT_EQ(srv().SQL("UPDATE accounts SET verify_key = " +
                      Hex(crypto::ByteView(fvk.data(), fvk.size())) + " WHERE email = '" + email +
                      "';"),
            0);
  ExpectRefused("the server's account verify key differs");
}

// A version made by an enrolled device whose snapshot carries the names sync reserves: they are
// dropped before the merge, so B keeps its own identity and device key.
TEST_F(Tamper, ReservedSecretsNeverArrive) {
  auto o = OpenA();
  auto id = o->engine->identity();
  ASSERT_TRUE(id.ok());
  auto seed = crypto::DecodeBase64(o->secrets->Get("sync_device_key").value()).value();
  auto key = crypto::Ed25519FromSeed(seed).value();
  auto snap = o->engine->localSnapshot();
  ASSERT_TRUE(snap.ok());
  snap->Secrets["sync_device_key"] = crypto::EncodeBase64(crypto::Bytes(32, 1));
  snap->Secrets["sync_identity"] = "{}";
  snap->Secrets["conflict_pw_x_20260101T000000"] = "planted";
  snap->Secrets["pw_web"] = "fine";
  Insert(3, HashOf(3), key, *snap, id->Recipient());
  std::string b_key = b.Secret("sync_device_key");
  auto r = b.Cycle();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(b.Secret("sync_device_key"), b_key);
  EXPECT_EQ(b.Secret("pw_web"), "fine");
  EXPECT_THAT(b.Secret("conflict_pw_x_20260101T000000"), HasSubstr("<error"));
  EXPECT_TRUE(b.Cycle().ok());  // still signs in and syncs with its own key
}

// A version signed by a device enrolled under the previous account identity (revoked and
// rotated away): not enrolled any more.
TEST_F(Tamper, SignerFromAPreviousIdentity) {
  Device c("dev-c");
  ASSERT_TRUE(c.Login(srv().base(), email, secret_key).ok());
  ASSERT_TRUE(c.Cycle().ok());
  auto oc = c.Open();
  ASSERT_TRUE(oc.ok());
  auto c_seed = crypto::DecodeBase64((*oc)->secrets->Get("sync_device_key").value()).value();
  auto c_key = crypto::Ed25519FromSeed(c_seed).value();
  oc->reset();
  {
    auto o = OpenA();
    ASSERT_TRUE(o->engine->Revoke(base::Context::Background(), c.State()->DeviceID,
                                  Device::kPassword)
                    .ok());
  }
  ASSERT_TRUE(b.Login(srv().base(), email, secret_key).ok());
  ASSERT_TRUE(b.Cycle().ok());
  uint64_t latest = srv().Latest(email);
  auto o = OpenA();
  auto id = o->engine->identity();  // the new identity
  ASSERT_TRUE(id.ok());
  auto snap = o->engine->localSnapshot();
  ASSERT_TRUE(snap.ok());
  Insert(latest, HashOf(latest), c_key, *snap, id->Recipient());
  ExpectRefused("header signed by a device that is not enrolled");
}

// A listener on loopback that answers every request with `reply` (or never, when empty),
// until stopped. Bounded: it polls its stop flag.
class FakeServer {
 public:
  explicit FakeServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.push_back(c);
      if (reply_.empty()) continue;  // holds the connection and never answers
      char buf[4096];
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      (void)!read(c, buf, sizeof buf);
      (void)!write(c, reply_.data(), reply_.size());
    }
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

// B's server replaced by one that answers garbage or hangs: refused in time, nothing applied.
TEST_F(Tamper, GarbageAndHangingServers) {
  auto point = [&](const std::string& base) {
    auto s = b.State();
    ASSERT_TRUE(s.ok());
    s->Server = base;
    ASSERT_TRUE(sync::engine::SaveState(b.paths().State, *s).ok());
  };
  {
    FakeServer garbage("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{garbage}");
    point(garbage.base());
    ExpectRefused("sync server: bad response");
  }
  {
    FakeServer hang("");
    point(hang.base());
    std::string before = testsupport::ReadOrMissing(b.vaultPath());
    auto start = std::chrono::steady_clock::now();
    auto r = b.Cycle(std::chrono::milliseconds(800));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("sync server: "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(testsupport::ReadOrMissing(b.vaultPath()), before);
  }
}

}  // namespace
}  // namespace cv::synctest
