// Sync as users meet it: real cv processes on three devices (each its own HOME and sync
// directory) and a real cv-syncd on loopback, once over plain HTTP and once over HTTPS with a
// throwaway CA.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "base/file.h"
#include "tests/sync/fixture.h"

namespace cv::synctest {
namespace {

using ::testing::HasSubstr;
using testsupport::CvSandbox;
using testsupport::ProcessResult;

constexpr const char* kMaster = "a long master password";

// One device: a sandboxed home with its own sync directory. Each call starts a new cv process, so
// what a device remembers between calls lives in its files and in these environment overrides.
class Cv {
 public:
  Cv() {
    box_.env()["CORVANE_SYNC_DIR"] = box_.home() + "/syncdir";
    box_.env()["CORVANE_PASSPHRASE"] = "store passphrase";
  }
  ProcessResult Run(const std::vector<std::string>& args, std::string in = "") {
    // Empty input is passed as no input at all, so cv reads from /dev/null.
    auto r = box_.Run(args, in.empty() ? std::nullopt : std::optional<std::string>(in));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ProcessResult{};
  }
  // Runs and expects success.
  ProcessResult Ok(const std::vector<std::string>& args, std::string in = "") {
    ProcessResult r = Run(args, std::move(in));
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    EXPECT_EQ(r.exit_code, 0) << "cv" << joined << "\nstdout: " << r.out << "\nstderr: " << r.err;
    return r;
  }
  // Runs and kills the process (SIGKILL) after `limit`, wherever it is.
  void RunFor(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    // Builds its own options because CvSandbox::Run takes no timeout. The exit code is not
    // checked: the command may be killed or may finish before the limit, and callers must cope
    // with both.
    testsupport::ProcessOptions o;
    o.env = box_.env();
    o.env["HOME"] = box_.home();
    o.env["XDG_CONFIG_HOME"] = box_.config_dir();
    o.timeout = limit;
    auto r = testsupport::RunProcess(testsupport::CvBinary(), args, o);
    EXPECT_TRUE(r.ok());
  }
  std::map<std::string, std::optional<std::string>>& env() { return box_.env(); }
  [[nodiscard]] std::string syncDir() const { return box_.home() + "/syncdir"; }
  [[nodiscard]] std::string DeviceID() const {
    // Reads the state file directly, without starting cv. A file that does not load gives "",
    // which a caller's length check catches.
    auto s = sync::engine::LoadState(syncDir() + "/sync.json");
    return s.ok() ? s->DeviceID : "";
  }
  // Host id -> address, from `cv ls --json`.
  std::map<std::string, std::string> Hosts() {
    ProcessResult r = Ok({"ls", "--json"});
    std::map<std::string, std::string> out;
    // With exceptions turned off, bad JSON yields a discarded value. It is not an array, so the
    // result is an empty map and the caller's comparison fails.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& h : j) out[h.value("id", "")] = h.value("address", "");
    return out;
  }

 private:
  CvSandbox box_;
};

// Takes the text between the label and the next space: "Secret Key     ABC rest" gives "ABC". The
// padding in the label must match the printed kit exactly; a missing label gives "".
std::string SecretKeyFromKit(const std::string& out) {
  const std::string label = "Secret Key     ";
  size_t at = out.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return out.substr(at, out.find(' ', at) - at);
}

// Turns sync on for a new account and returns its secret key, which Login needs for further
// devices. The password goes in on two lines, whereas Login sends the password and then the key.
// The device name is fixed, so the other devices need names of their own.
std::string Enable(Cv& dev, const std::string& server, const std::string& email) {
  ProcessResult r = dev.Ok({"sync", "enable", "--server", server, "--email", email, "--device",
                            "dev-a"},
                           std::string(kMaster) + "\n" + kMaster + "\n");
  EXPECT_THAT(r.out, HasSubstr("EMERGENCY KIT"));
  EXPECT_THAT(r.out, HasSubstr("Sync enabled. "));
  return SecretKeyFromKit(r.out);
}

void Login(Cv& dev, const std::string& server, const std::string& email, const std::string& sk,
           const std::string& name) {
  ProcessResult r = dev.Ok({"sync", "login", "--server", server, "--email", email, "--device", name},
                           std::string(kMaster) + "\n" + sk + "\n");
  EXPECT_THAT(r.out, HasSubstr("Signed in as " + email + " on " + server + ". Syncing\u2026\n"));
  EXPECT_THAT(r.out, HasSubstr("Sync enabled. "));
}

TEST(SyncEndToEnd, ThreeDevices) {
  const std::string server = SharedServer().base();
  // The PID keeps test processes apart, and the prefix keeps this account apart from the one in
  // the crash test, which also uses SharedServer().
  const std::string email = "e2e" + std::to_string(getpid()) + "@example.com";
  Cv a, b, c;
  a.Ok({"add", "--id", "web", "--address", "10.0.0.1", "--user", "root"});
  std::string sk = Enable(a, server, email);
  // Stops here on a missing or malformed key, since both logins below depend on it.
  ASSERT_EQ(sk.size(), 34u);
  EXPECT_THAT(a.Ok({"sync", "status"}).out, HasSubstr("Version      1\n"));
  Login(b, server, email, sk, "dev-b");
  Login(c, server, email, sk, "dev-c");
  EXPECT_EQ(b.Hosts(), (std::map<std::string, std::string>{{"web", "10.0.0.1"}}));

  // Edits on all three converge; each change command syncs after saving.
  b.Ok({"add", "--id", "db", "--address", "10.0.0.2"});
  c.Ok({"add", "--id", "cache", "--address", "10.0.0.3"});
  // A has changed nothing since enabling, so it just takes in what B and C pushed.
  EXPECT_EQ(a.Ok({"sync", "now"}).out, "pulled, merged.\n");
  std::map<std::string, std::string> all = {
      {"web", "10.0.0.1"}, {"db", "10.0.0.2"}, {"cache", "10.0.0.3"}};
  EXPECT_EQ(a.Hosts(), all);
  // C needs no extra sync: its own `add` ran after B's and already brought in "db". B ran before
  // C's change, so it syncs before it is compared.
  EXPECT_EQ(c.Hosts(), all);
  b.Ok({"sync", "now"});
  EXPECT_EQ(b.Hosts(), all);
  EXPECT_EQ(b.Ok({"sync", "now"}).out, "Up to date.\n");

  // The same host and the same password changed on two devices: the later one keeps a copy.
  // Each change is pushed by its own command, so B's change meets A's at B's cycle.
  a.Ok({"edit", "web", "--address", "a.example"});
  // B has not pulled A's new address yet, so its own sync meets a newer version. The command must
  // still exit with 0 and mention the conflict on standard error.
  ProcessResult e = b.Ok({"edit", "web", "--address", "b.example"});
  EXPECT_THAT(e.err, HasSubstr("sync: 1 conflict(s) saved under " + b.syncDir() + "/conflicts"));
  a.Ok({"passwd", "web"}, "pass-from-a\n");
  ProcessResult p = b.Ok({"passwd", "web"}, "pass-from-b\n");
  EXPECT_THAT(p.err, HasSubstr("conflict(s) saved under"));
  auto files = testsupport::ListDir(b.syncDir() + "/conflicts");
  bool host_file = false, secret_file = false;
  for (const auto& f : files) {
    // Just the prefixes are checked, and |= gathers matches over the whole listing, so neither
    // order nor extra files matter.
    host_file |= f.starts_with("host-web-");
    secret_file |= f.starts_with("secret-pw_");
  }
  EXPECT_TRUE(host_file && secret_file) << files.size();
  // The password that was set aside is also kept in the secret store, under a name of its own.
  EXPECT_THAT(b.Ok({"secrets"}).out, HasSubstr("conflict_pw_"));
  EXPECT_THAT(b.Ok({"sync", "status"}).out, HasSubstr("Conflicts"));
  a.Ok({"sync", "now"});
  // Compares the devices with each other and leaves open which address won.
  EXPECT_EQ(a.Hosts(), b.Hosts());

  // A delete racing an edit: the edit survives everywhere.
  a.Ok({"rm", "db"});
  // C edits "db" before it has seen A's delete, which makes the two changes collide.
  c.Ok({"edit", "db", "--address", "db.example"});
  a.Ok({"sync", "now"});
  // B has not synced since the delete and is left out. A missing host would read as "" through
  // operator[] and fail the comparison.
  for (Cv* d : {&a, &c}) EXPECT_EQ(d->Hosts()["db"], "db.example");

  // Devices, then revoking C from A.
  ProcessResult list = a.Ok({"sync", "devices"});
  EXPECT_THAT(list.out, ::testing::StartsWith("ID  "));
  // Four newlines are the heading plus one line for each of the three devices.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 4);
  EXPECT_THAT(list.out, HasSubstr("active (this device)"));
  EXPECT_THAT(list.out, HasSubstr("dev-c"));
  std::string c_id = c.DeviceID();
  // Must hold before going on, because this ID is handed to the revoke command next.
  ASSERT_EQ(c_id.size(), 32u);
  ProcessResult rv = a.Ok({"sync", "devices", "revoke", c_id}, std::string(kMaster) + "\n");
  EXPECT_THAT(rv.out, HasSubstr("Revoked " + c_id + " and rotated the account identity.\n"));
  EXPECT_THAT(rv.out, ::testing::ContainsRegex("New recovery code:\n\n  R1-[A-Z2-7-]{62}\n"));
  // Uses Run because failure is expected. B was not revoked, but the rotation forces it to sign in
  // again; C, the revoked one, gets a different message below.
  ProcessResult rb = b.Run({"sync", "now"});
  EXPECT_EQ(rb.exit_code, 1);
  EXPECT_EQ(rb.err,
            "cv sync: the account identity was rotated from another device; run cv sync login\n");
  ProcessResult rc = c.Run({"sync", "now"});
  EXPECT_EQ(rc.exit_code, 1);
  EXPECT_THAT(rc.err, HasSubstr("(this device may have been revoked; run cv sync login)"));
  b.Ok({"sync", "disable"});
  // The secret key from the first enable still works after the rotation, so it has not changed
  // with the account identity. The host added next shows that B and A exchange changes again.
  Login(b, server, email, sk, "dev-b");
  b.Ok({"add", "--id", "late", "--address", "10.0.0.9"});
  a.Ok({"sync", "now"});
  EXPECT_EQ(a.Hosts()["late"], "10.0.0.9");
  EXPECT_THAT(b.Ok({"sync", "status"}).out, HasSubstr("Last sync    "));
}

TEST(SyncEndToEnd, OverHttpsWithItsOwnCA) {
  testsupport::TempDir dir;
  // A failed ASSERT leaves just the lambda, not the test, so the test checks HasFatalFailure after
  // the last openssl call.
  auto openssl = [&](const std::vector<std::string>& args) {
    auto r = testsupport::RunProcess("/usr/bin/openssl", args);
    ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error().message());
  };
  // A self-signed CA that is valid for one day. `-nodes` leaves the key unencrypted, so openssl
  // does not ask for a passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-days", "1", "-subj", "/CN=cv test CA", "-keyout", dir.Join("ca.key"), "-out",
           dir.Join("ca.pem")});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-subj", "/CN=localhost", "-keyout", dir.Join("key.pem"), "-out", dir.Join("req.csr")});
  // TLS clients match the host against subjectAltName, so the common name in the request would not
  // be enough.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("ext.cnf"),
                                    "subjectAltName=DNS:localhost,IP:127.0.0.1\n", ".ext-*", 0600)
                  .ok());
  openssl({"x509", "-req", "-in", dir.Join("req.csr"), "-CA", dir.Join("ca.pem"), "-CAkey",
           dir.Join("ca.key"), "-CAcreateserial", "-days", "1", "-extfile", dir.Join("ext.cnf"),
           "-out", dir.Join("cert.pem")});
  if (HasFatalFailure()) return;
  auto s = syncdtest::Syncd::Start(
      "sqlite:" + dir.Join("db"), dir.Join("log"),
      {"--tls-cert", dir.Join("cert.pem"), "--tls-key", dir.Join("key.pem")});
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string server = "https://localhost:" + (*s)->base().substr((*s)->base().rfind(':') + 1);
  const std::string email = "tls@example.com";

  // Without the CA the certificate is not trusted, and nothing is enabled.
  Cv a, b;
  // Sends the same two password lines as Enable, so the missing CA is what sets this attempt apart
  // from the later one that works.
  ProcessResult refused = a.Run({"sync", "enable", "--server", server, "--email", email},
                                std::string(kMaster) + "\n" + kMaster + "\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("cv sync: sync server: "));
  EXPECT_THAT(a.Ok({"sync", "status"}).out, HasSubstr("Sync is off."));

  // The CA is passed to each later cv process through its environment, so both devices need the
  // variable before their next command.
  a.env()["CORVANE_SYNC_CA"] = dir.Join("ca.pem");
  b.env()["CORVANE_SYNC_CA"] = dir.Join("ca.pem");
  a.Ok({"add", "--id", "web", "--address", "10.0.0.1"});
  std::string sk = Enable(a, server, email);
  Login(b, server, email, sk, "dev-b");
  b.Ok({"edit", "web", "--address", "tls.example"});
  EXPECT_EQ(a.Ok({"sync", "now"}).out, "pulled, merged.\n");
  EXPECT_EQ(a.Hosts()["web"], "tls.example");
}


// kill -9 of a command at random points of its sync cycle: afterwards the vault, the secret
// store and the state file load, and the next cycles converge without losing an edit.
TEST(SyncEndToEnd, KilledCyclesLoseNothing) {
  const std::string server = SharedServer().base();
  const std::string email = "crash" + std::to_string(getpid()) + "@example.com";
  Cv a, b;
  a.Ok({"add", "--id", "web", "--address", "10.0.0.1"});
  std::string sk = Enable(a, server, email);
  Login(b, server, email, sk, "dev-b");
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  // Both ends are included. A short delay can strike before the vault is saved and a long one can
  // let the command finish; the checks below accept either.
  std::uniform_int_distribution<int> delay_ms(50, 2500);
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    // B pushes first, so that A's interrupted cycle has a remote change to merge as well as its
    // own to send.
    b.Ok({"add", "--id", "b" + std::to_string(i), "--address", "10.1.0." + std::to_string(i)});
    // A's command saves the vault, then syncs; it is killed somewhere along the way.
    a.RunFor({"add", "--id", "a" + std::to_string(i), "--address", "10.2.0." + std::to_string(i)},
             std::chrono::milliseconds(delay_ms(rng)));
    // These two commands fail if the vault or the secret store was left unreadable; the state file
    // is loaded directly after them.
    a.Ok({"ls"});
    a.Ok({"secrets"});
    auto state = sync::engine::LoadState(a.syncDir() + "/sync.json");
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_TRUE(state->Enabled());
    // Taken after the kill, so the new host is required later only if A had managed to save it.
    auto before = a.Hosts();
    // A pushes what it saved, B takes that in, and the second sync of A picks up anything B sent
    // in between.
    a.Ok({"sync", "now"});
    b.Ok({"sync", "now"});
    a.Ok({"sync", "now"});
    auto ha = a.Hosts();
    EXPECT_EQ(ha, b.Hosts());
    // Edits saved on A must keep their address; a lost host reads as "" and fails. The comparison
    // with B comes earlier because operator[] may add entries to `ha`.
    for (const auto& [id, addr] : before) EXPECT_EQ(ha[id], addr) << id;
    // Goes back over the earlier rounds too: in the third, b0, b1 and b2 must all be there.
    for (int j = 0; j <= i; ++j) EXPECT_EQ(ha.count("b" + std::to_string(j)), 1u) << j;
  }
}

}  // namespace
}  // namespace cv::synctest
