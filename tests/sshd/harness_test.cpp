// The harness itself, checked with OpenSSH's own client: if these fail, every SSH test would
// fail for reasons that have nothing to do with cv.

#include "tests/sshd/harness.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace cv::sshtest {
namespace {

// ssh with no configuration of its own, trusting exactly `known_hosts`.
std::vector<std::string> sshArgs(const Sshd& sshd, const std::string& known_hosts,
                                 const std::string& key, const std::string& user) {
  // The options cut out the user's own setup: `-F /dev/null` skips the configuration files,
  // BatchMode makes ssh fail instead of waiting at a prompt, and IdentitiesOnly keeps it to the
  // key given with `-i`. The destination comes last, so a caller can append the remote command
  // with push_back.
  return {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + known_hosts, "-o", "IdentitiesOnly=yes",
          "-i", key, "-p", std::to_string(sshd.port()), user + "@127.0.0.1"};
}

TEST(SshdHarness, KeyLoginRunsCommandAndNewHostKeyIsRefused) {
  TestHome home;
  auto key = GenerateKey(home.path(), "id");
  ASSERT_TRUE(key.ok()) << key.error().message();
  Sshd sshd;
  sshd.options().authorized_keys = {key->public_line};
  auto st = sshd.Start();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_GT(sshd.port(), 0);

  auto host_key = sshd.HostPublicKey();
  ASSERT_TRUE(host_key.ok());
  std::string kh = home.path() + "/kh";
  // A port other than 22 needs the bracketed `[host]:port` form in known_hosts. The file stays as
  // written here for the rest of the test, which is what makes the later connection fail.
  ASSERT_TRUE(WriteFile(kh, "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + *host_key + "\n")
                  .ok());

  auto args = sshArgs(sshd, kh, key->private_path, CurrentUserName());
  args.push_back("echo hello; echo oops >&2; exit 3");
  testsupport::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = testsupport::RunProcess("/usr/bin/ssh", args, opts);
  ASSERT_TRUE(r.ok());
  // ssh passes on the remote command's exit status, so 3 proves that login and command both
  // worked.
  EXPECT_EQ(r->exit_code, 3) << r->err << sshd.Log();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_NE(r->err.find("oops"), std::string::npos);

  auto fp = sshd.HostFingerprint();
  ASSERT_TRUE(fp.ok()) << fp.error().message();
  EXPECT_EQ(fp->rfind("SHA256:", 0), 0u);
  // "SHA256:" is 7 characters, and a 32-byte digest in base64 without padding takes 43 (256 bits
  // at 6 bits each, rounded up).
  EXPECT_EQ(fp->size(), 7u + 43u);

  // A restart with a fresh host key keeps the port and changes the key.
  int port = sshd.port();
  ASSERT_TRUE(sshd.NewHostKey("ecdsa").ok());
  st = sshd.Restart();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(sshd.port(), port);
  auto new_key = sshd.HostPublicKey();
  ASSERT_TRUE(new_key.ok());
  EXPECT_NE(*new_key, *host_key);
  EXPECT_EQ(new_key->rfind("ecdsa-sha2-nistp256 ", 0), 0u);
  // Replaces the remote command and keeps the connection arguments. The old host key is still in
  // known_hosts, so ssh gives up with 255, its status for its own errors; `true` would have given
  // 0.
  args.back() = "true";
  r = testsupport::RunProcess("/usr/bin/ssh", args, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 255) << r->err;

  // Stop is by PID and final: nothing answers on the port afterwards.
  pid_t pid = sshd.pid();
  // The PID has to be copied before this call, because afterwards pid() is -1. Signal 0 below
  // delivers nothing and just asks whether the process exists.
  sshd.Stop();
  EXPECT_EQ(sshd.pid(), -1);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SshdHarness, SeveralInstancesGetTheirOwnPorts) {
  Sshd a, b, c;
  // The three servers stay up together until the test ends, so a port freed by one cannot be
  // handed to the next.
  for (Sshd* s : {&a, &b, &c}) {
    auto st = s->Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(b.port(), c.port());
  EXPECT_NE(a.port(), c.port());
}

TEST(SshdHarness, AgentHoldsAddedKey) {
  TestHome home;
  EXPECT_EQ(std::getenv("SSH_AUTH_SOCK"), nullptr);
  auto key = GenerateKey(home.path(), "id", "ed25519", "", "agent-key");
  ASSERT_TRUE(key.ok());
  Agent agent;
  auto st = agent.Start();
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(agent.Add(key->private_path).ok());
  testsupport::ProcessOptions opts;
  // Only this child is pointed at the agent. `ssh-add -L` prints public keys with their comments,
  // so "agent-key" identifies the key added above.
  opts.env["SSH_AUTH_SOCK"] = agent.socket_path();
  auto r = testsupport::RunProcess("/usr/bin/ssh-add", {"-L"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(r->out.find("agent-key"), std::string::npos) << r->out;
}

TEST(SshdHarness, TestUserIsIdempotent) {
  std::string reason;
  auto u1 = EnsureTestUser(&reason);
  // A machine where the user cannot be set up skips the test. Once the first call has succeeded,
  // the second has no such excuse and must succeed too.
  if (!u1) GTEST_SKIP() << reason;
  auto u2 = EnsureTestUser(&reason);
  ASSERT_TRUE(u2.has_value()) << reason;
  EXPECT_EQ(u1->name, u2->name);
  EXPECT_EQ(u1->password, u2->password);
  EXPECT_NE(::getpwnam(u1->name.c_str()), nullptr);
}

TEST(SshdHarness, TestHomeReplacesAndRestoresHome) {
  // A std::string must not be built from a null pointer, so an unset HOME is read as "", here and
  // in the last check.
  std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    TestHome home;
    EXPECT_EQ(std::string(std::getenv("HOME")), home.path());
    EXPECT_NE(home.path(), before);
  }
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), before);
}

}  // namespace
}  // namespace cv::sshtest
