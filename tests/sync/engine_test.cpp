// The sync engine between devices through a real cv-syncd: the whole cycle, conflicts, the
// stale base, devices settling, sign-in rules, revocation and identity rotation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/file.h"
#include "tests/sync/fixture.h"

namespace cv::synctest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string NewEmail() {
  static std::atomic<int> n{0};
  return "engine" + std::to_string(getpid()) + "-" + std::to_string(n++) + "@example.com";
}

// Two devices signed in to a fresh account: A created it with one host and pushed v1, B pulled.
class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    email = NewEmail();
    ASSERT_TRUE(a.Edit([](model::Vault& v) { v.Hosts.push_back(MakeHost("web", "10.0.0.1")); })
                    .ok());
    auto kit = a.Signup(server().base(), email);
    ASSERT_TRUE(kit.ok()) << kit.error().message();
    secret_key = kit->SecretKey;
    auto r = a.Cycle();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->Pushed);
    ASSERT_EQ(r->Version, 1u);
    ASSERT_TRUE(b.Login(server().base(), email, secret_key).ok());
    r = b.Cycle();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->Pulled && r->Merged && !r->Pushed);
  }
  static Server& server() { return SharedServer(); }
  std::string email;
  std::string secret_key;
  Device a{"dev-a"}, b{"dev-b"};
};

bool UpToDate(const base::Result<sync::engine::Report>& r) {
  return r.ok() && !r->Pulled && !r->Pushed && !r->Merged && r->Conflicts.empty();
}

// First cycles: A pushes v1 with an empty previous hash, B (empty vault) pulls without a push.
// Then an edit on A reaches B, and further cycles on either device, alternately and with no
// edits, change nothing: a pulled record keeps the stamp it came with.
TEST_F(TwoDevices, EditsTravelAndDevicesSettle) {
  auto vb = b.Vault();
  ASSERT_TRUE(vb.ok());
  ASSERT_EQ(vb->Hosts.size(), 1u);
  auto va = a.Vault();
  ASSERT_TRUE(va.ok());
  EXPECT_EQ(vb->Hosts[0].UpdatedAt, va->Hosts[0].UpdatedAt);
  EXPECT_EQ(b.State()->LastVersion, 1u);

  ASSERT_TRUE(a.Edit([](model::Vault& v) { v.Hosts[0].Address = "10.0.0.2"; }).ok());
  ASSERT_TRUE(a.SetSecret("pw_web", "hunter2").ok());
  auto r = a.Cycle();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Pushed);
  EXPECT_EQ(r->Version, 2u);
  r = b.Cycle();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Pulled && r->Merged && !r->Pushed);
  EXPECT_EQ(r->Version, 2u);
  EXPECT_EQ(b.Vault()->Hosts[0].Address, "10.0.0.2");
  EXPECT_EQ(b.Secret("pw_web"), "hunter2");
  EXPECT_EQ(b.Vault()->Hosts[0].UpdatedAt, a.Vault()->Hosts[0].UpdatedAt);

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(UpToDate(a.Cycle())) << "round " << i;
    EXPECT_TRUE(UpToDate(b.Cycle())) << "round " << i;
  }
  EXPECT_EQ(server().Latest(email), 2u);
}

// Both change the same host: the later sync keeps one copy and writes the other aside, under
// the file name the cycle's time makes; a secret changed on both sides is kept encrypted.
TEST_F(TwoDevices, ConflictsAreSetAside) {
  ASSERT_TRUE(a.Edit([](model::Vault& v) { v.Hosts[0].Address = "a.example"; }).ok());
  ASSERT_TRUE(a.SetSecret("pw_web", "from-a").ok());
  ASSERT_TRUE(a.Cycle().ok());
  ASSERT_TRUE(b.Edit([](model::Vault& v) { v.Hosts[0].Address = "b.example"; }).ok());
  ASSERT_TRUE(b.SetSecret("pw_web", "from-b").ok());
  auto r = b.Cycle();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Conflicts.size(), 2u);
  auto files = testsupport::ListDir(b.paths().Conflicts);
  ASSERT_EQ(files.size(), 2u);
  std::string host_file, secret_file;
  for (const auto& f : files) (f.starts_with("host-web-") ? host_file : secret_file) = f;
  EXPECT_THAT(host_file, ::testing::MatchesRegex(R"(host-web-[0-9]{8}T[0-9]{6}\.yaml)"));
  EXPECT_THAT(secret_file, ::testing::MatchesRegex(R"(secret-pw_web-[0-9]{8}T[0-9]{6}\.yaml)"));
  std::string host_text = testsupport::ReadOrMissing(base::JoinPath(b.paths().Conflicts, host_file));
  EXPECT_THAT(host_text, StartsWith("id: web\nkept: "));
  EXPECT_THAT(host_text, HasSubstr("kind: host\nthis_copy_lost:"));
  std::string secret_text =
      testsupport::ReadOrMissing(base::JoinPath(b.paths().Conflicts, secret_file));
  EXPECT_THAT(secret_text, HasSubstr("stored encrypted in the secret store as conflict_pw_web_"));
  EXPECT_THAT(secret_text, ::testing::Not(HasSubstr("from-")));
  // The losing value is in B's secret store under the conflict name, and never travels.
  auto o = b.Open();
  ASSERT_TRUE(o.ok());
  auto refs = (*o)->secrets->Refs();
  ASSERT_TRUE(refs.ok());
  int conflict_refs = 0;
  for (const auto& ref : *refs) conflict_refs += ref.starts_with("conflict_pw_web_") ? 1 : 0;
  EXPECT_EQ(conflict_refs, 1);
  ASSERT_TRUE(a.Cycle().ok());
  EXPECT_EQ(a.Vault()->Hosts[0].Address, b.Vault()->Hosts[0].Address);
  EXPECT_EQ(a.Secret("pw_web"), b.Secret("pw_web"));
  auto arefs = a.Open().value()->secrets->Refs().value();
  for (const auto& ref : arefs) EXPECT_FALSE(ref.starts_with("conflict_")) << ref;
  EXPECT_EQ(b.State()->Conflicts, 2);
}

// A delete on one device racing an edit on the other: the edit survives on both.
TEST_F(TwoDevices, EditBeatsRacingDelete) {
  ASSERT_TRUE(a.Edit([](model::Vault& v) { v.Hosts.clear(); }).ok());
  ASSERT_TRUE(b.Edit([](model::Vault& v) { v.Hosts[0].Address = "kept.example"; }).ok());
  ASSERT_TRUE(a.Cycle().ok());
  auto r = b.Cycle();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(a.Cycle().ok());
  for (const Device* d : {&a, &b}) {
    auto v = d->Vault();
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->Hosts.size(), 1u) << d->name();
    EXPECT_EQ(v->Hosts[0].Address, "kept.example") << d->name();
  }
}

// The server lost every version of the account: the base is stale; the local vault is pushed
// whole as version 1 and nothing is deleted.
TEST_F(TwoDevices, StaleBaseIsDropped) {
  ASSERT_EQ(server().SQL("DELETE FROM versions WHERE account_id = (SELECT id FROM accounts WHERE "
                         "email = '" + email + "'); UPDATE accounts SET latest_version = 0 WHERE "
                         "email = '" + email + "';"),
            0);
  auto r = a.Cycle();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Pushed);
  EXPECT_FALSE(r->Merged);
  EXPECT_EQ(r->Version, 1u);
  ASSERT_EQ(a.Vault()->Hosts.size(), 1u);
  EXPECT_TRUE(a.Vault()->Tombstones.empty());
}

// Revocation rotates the identity: B stops with the rotation message until it signs in again,
// the revoked device cannot renew its session, and A keeps syncing with a new Recovery Code.
TEST_F(TwoDevices, RevokeRotatesTheIdentity) {
  Device c("dev-c");
  ASSERT_TRUE(c.Login(server().base(), email, secret_key).ok());
  ASSERT_TRUE(c.Cycle().ok());
  auto o = a.Open();
  ASSERT_TRUE(o.ok());
  auto& ea = *(*o)->engine;
  auto bg = base::Context::Background();
  // Wrong password, and this device's own id: nothing changes.
  auto wrong = ea.Revoke(bg, c.State()->DeviceID, "not the password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), HasSubstr("; nothing was changed"));
  auto self = ea.Revoke(bg, ea.State.DeviceID, Device::kPassword);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "this is the current device; revoke it from another one");
  auto devices = ea.Devices(bg);
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  EXPECT_EQ(devices->size(), 3u);

  ASSERT_TRUE(ea.Revoke(bg, c.State()->DeviceID, Device::kPassword).ok());
  EXPECT_THAT(ea.RotatedRecoveryCode, StartsWith("R1-"));
  EXPECT_EQ(ea.State.IdentityGen, 2);
  o->reset();
  EXPECT_TRUE(UpToDate(a.Cycle()));

  auto rb = b.Cycle();
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(rb.error().message(),
            "the account identity was rotated from another device; run cv sync login");
  EXPECT_EQ(b.State()->LastError, rb.error().message());
  auto rc = c.Cycle();
  ASSERT_FALSE(rc.ok());
  EXPECT_THAT(rc.error().message(),
              HasSubstr("(this device may have been revoked; run cv sync login)"));

  // B signs in again with the same password and Secret Key: same device id, base discarded.
  std::string b_id = b.State()->DeviceID;
  ASSERT_TRUE(b.Login(server().base(), email, secret_key).ok());
  EXPECT_EQ(b.State()->DeviceID, b_id);
  EXPECT_FALSE(base::Exists(b.paths().Base));
  auto r = b.Cycle();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(UpToDate(b.Cycle()));
}

// Sign-in: a wrong Secret Key is refused and leaves the state as it was; KDF parameters beyond
// the bounds are refused before any derivation.
TEST_F(TwoDevices, SignInRules) {
  Device d("dev-d");
  auto other = sync::keys::NewSecretKey();
  ASSERT_TRUE(other.ok());
  auto st = d.Login(server().base(), email, other->String());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(base::Exists(d.paths().State));

  struct Case {
    uint32_t m, t;
    int p;
    bool ok;
  } cases[] = {
      {8192, 1, 1, true},
      {sync::engine::kMaxMemoryKiB, sync::engine::kMaxPasses, sync::engine::kMaxLanes, true},
      {8191, 1, 1, false},
      {sync::engine::kMaxMemoryKiB + 1, 1, 1, false},
      {0xFFFFFFFFu, 1, 1, false},
      {8192, 0xFFFFFFFFu, 1, false},
      {8192, 1, 255, false},
  };
  for (const auto& tc : cases) {
    sync::keys::KDFParams p = CheapParams();
    p.Memory = tc.m;
    p.Time = tc.t;
    p.Threads = static_cast<uint8_t>(tc.p);
    EXPECT_EQ(sync::engine::CheckParams(p).ok(), tc.ok) << tc.m << "/" << tc.t << "/" << tc.p;
  }
  ASSERT_EQ(server().SQL("UPDATE accounts SET kdf_params = '{\"m\":4294967295,\"t\":3,\"p\":4,"
                         "\"salt\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}' WHERE email = '" + email + "'"),
            0);
  auto start = std::chrono::steady_clock::now();
  st = d.Login(server().base(), email, secret_key);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "server sent bad kdf params: kdf params above the maximum");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An enabled state whose device key is gone ends the cycle with a clear error.
TEST_F(TwoDevices, MissingDeviceKey) {
  auto o = b.Open();
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE((*o)->secrets->Delete("sync_device_key").ok());
  ASSERT_TRUE((*o)->secrets->Save().ok());
  o->reset();
  auto r = b.Cycle();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "this device has no usable sync device key; run cv sync login");
}

TEST(ConflictFileName, StaysInItsDirectory) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"web", "host-web-T.yaml"},
      {"a.b-c_d", "host-a.b-c_d-T.yaml"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(sync::engine::conflictFileName("host", tc.id, "T"), tc.want);
  }
  for (std::string id : {std::string("../../etc/passwd"), std::string(".."), std::string("."),
                         std::string("a/b"), std::string("x\ny"), std::string(""),
                         std::string(5000, 'z'), std::string("\x1b[2J"), std::string(".hidden")}) {
    std::string name = sync::engine::conflictFileName("host", id, "20260102T030405");
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_NE(name.substr(0, 1), ".") << name;
    EXPECT_LE(name.size(), 160u) << name;
    for (unsigned char ch : name) EXPECT_GE(ch, 0x20) << name;
    EXPECT_THAT(name, StartsWith("host-"));
  }
  // Two ids made alike by the replacement keep apart.
  EXPECT_NE(sync::engine::conflictFileName("host", "a/b", "T"),
            sync::engine::conflictFileName("host", "a_b", "T"));
  EXPECT_NE(sync::engine::conflictFileName("host", "a?b", "T"),
            sync::engine::conflictFileName("host", "a/b", "T"));
}

}  // namespace
}  // namespace cv::synctest
