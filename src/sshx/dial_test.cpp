// Dial against real sshd instances: each authentication method, key loading, jump chains with
// their stage reports and error wrapping.

#include "sshx/dial.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "sshx/dial_internal.h"
#include "tests/sshd/harness.h"

namespace cv::sshx {
namespace {

using testing::HasSubstr;

HostKeyFunc trustAll() {
  return [](const HostKeyPrompt&) -> base::Result<bool> { return true; };
}

// Runs `command` on the client and returns its merged output.
std::string run(Client& c, const std::string& command) {
  SessionOptions o;
  o.merge_stderr = true;
  auto s = c.NewSession(o);
  if (!s.ok()) return "session: " + s.error().message();
  if (auto st = s->Exec(command); !st.ok()) return "exec: " + st.error().message();
  auto out = s->stdio().ReadAll();
  return out.ok() ? *out : out.error().message();
}

TEST(DialUnits, AddrAndKeyboardInteractiveAnswers) {
  Target t;
  t.Address = "fe80::1";
  t.Port = 22;
  EXPECT_EQ(internal::addr(t), "[fe80::1]:22");
  t.Address = "web";
  t.Port = 2222;
  EXPECT_EQ(internal::addr(t), "web:2222");
  EXPECT_EQ(internal::staticKeyboardInteractive("pw", {false, true}),
            (std::vector<std::string>{"pw", ""}));
  EXPECT_TRUE(internal::staticKeyboardInteractive("pw", {}).empty());
}

TEST(DialUnits, ExpandPath) {
  sshtest::TestHome home;
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"~/.ssh/id_ed25519", home.path() + "/.ssh/id_ed25519"},
                                         {"~", home.path()},
                                         {"~/a/../b//c/", home.path() + "/b/c"},
                                         {"/etc/x", "/etc/x"},
                                         {"rel/~x", "rel/~x"}}) {
    auto r = ExpandPath(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(DialUnits, NoMethodFailsBeforeTouchingNetworkOrKnownHosts) {
  sshtest::TestHome home;
  Target t;
  t.Address = "web";
  auto c = Dial(t);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "no authentication method available for web");
  EXPECT_FALSE(base::Exists(home.path() + "/.ssh"));

  // A missing key file fails the dial even with a password.
  t.KeyPath = "~/nope";
  t.Password = "pw";
  c = Dial(t);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("read key: ", 0), 0u) << c.error().message();
  EXPECT_TRUE(base::Is(c.error(), base::ErrNotExist));
}

TEST(DialUnits, LoadKeyTellsEncryptedFromBroken) {
  sshtest::TestHome home;
  auto enc = sshtest::GenerateKey(home.path(), "enc", "ed25519", "sesame");
  ASSERT_TRUE(enc.ok());
  Target t;
  t.KeyPath = "~/enc";
  auto k = internal::loadKey(t);
  ASSERT_FALSE(k.ok());
  // The expanded path, not the one with ~.
  EXPECT_EQ(k.error().message(),
            "key " + home.path() + "/enc is encrypted and no passphrase is available");

  std::vector<std::string> asked;
  t.AskKeyPassphrase = [&](const std::string& name) -> base::Result<std::string> {
    asked.push_back(name);
    return std::string("wrong");
  };
  k = internal::loadKey(t);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message().rfind("unlock key " + home.path() + "/enc: ", 0), 0u);
  EXPECT_EQ(asked, std::vector<std::string>{home.path() + "/enc"});

  // An asking error comes back unchanged.
  const base::Error cancelled("cancelled by user");
  t.AskKeyPassphrase = [&](const std::string&) -> base::Result<std::string> { return cancelled; };
  k = internal::loadKey(t);
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(k.error().SameAs(cancelled));

  t.KeyPassphrase = "sesame";
  EXPECT_TRUE(internal::loadKey(t).ok());

  // Key bytes in memory are "the stored key" when no path names them.
  Target mem;
  mem.KeyData = sshtest::ReadFile(enc->private_path);
  mem.AskKeyPassphrase = [&](const std::string& name) -> base::Result<std::string> {
    asked.push_back(name);
    return std::string("sesame");
  };
  asked.clear();
  EXPECT_TRUE(internal::loadKey(mem).ok());
  EXPECT_EQ(asked, std::vector<std::string>{"the stored key"});

  Target junk;
  junk.KeyData =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n";
  k = internal::loadKey(junk);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message().rfind("parse key the stored key: ", 0), 0u) << k.error().message();
}

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = sshtest::GenerateKey(home_.path(), "id");
    ASSERT_TRUE(key.ok());
    key_ = *key;
  }
  void start(sshtest::Sshd& s) {
    s.options().authorized_keys = {key_.public_line};
    auto st = s.Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  Target target(const sshtest::Sshd& s, bool with_key = true) {
    Target t;
    t.Address = "127.0.0.1";
    t.Port = s.port();
    t.Username = sshtest::CurrentUserName();
    if (with_key) t.KeyPath = key_.private_path;
    t.HostKey = trustAll();
    return t;
  }
  // The process-wide I/O threads and their wake-up descriptors start with the first connection
  // and live until the process ends: one connection made and closed before counting descriptors.
  void warmUp(const sshtest::Sshd& s) {
    auto c = Dial(target(s));
    ASSERT_TRUE(c.ok()) << c.error().message();
  }
  sshtest::TestHome home_;
  sshtest::KeyPair key_;
};

TEST_F(DialTest, KeyWithPassphrasePromptAndAgent) {
  sshtest::Sshd sshd;
  auto enc = sshtest::GenerateKey(home_.path(), "enc", "ecdsa", "sesame");
  ASSERT_TRUE(enc.ok());
  sshd.options().authorized_keys = {key_.public_line, enc->public_line};
  ASSERT_TRUE(sshd.Start().ok());

  // Encrypted key: the passphrase is asked for before any connection.
  Target t = target(sshd, false);
  t.KeyPath = enc->private_path;
  int asked = 0;
  t.AskKeyPassphrase = [&](const std::string&) -> base::Result<std::string> {
    ++asked;
    return std::string("sesame");
  };
  auto c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(run(**c, "echo hi"), "hi\n");

  // Agent: no key file at all.
  sshtest::Agent agent;
  ASSERT_TRUE(agent.Start().ok());
  ASSERT_TRUE(agent.Add(key_.private_path).ok());
  ::setenv("SSH_AUTH_SOCK", agent.socket_path().c_str(), 1);
  c = Dial(target(sshd, false));
  ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(run(**c, "echo agent"), "agent\n");
  (*c)->Close();

  // A key the server does not know, and no other way in.
  auto other = sshtest::GenerateKey(home_.path(), "other");
  ASSERT_TRUE(other.ok());
  Target bad = target(sshd, false);
  bad.KeyPath = other->private_path;
  c = Dial(bad);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "dial 127.0.0.1:" + std::to_string(sshd.port()) +
                ": unable to authenticate, attempted methods [none publickey], no supported "
                "methods remain");
}

class PasswordDialTest : public DialTest {
 protected:
  void SetUp() override {
    DialTest::SetUp();
    std::string reason;
    auto user = sshtest::EnsureTestUser(&reason);
    if (!user) GTEST_SKIP() << reason;
    user_ = *user;
  }
  sshtest::TestUser user_;
};

TEST_F(PasswordDialTest, PasswordAndKeyboardInteractive) {
  struct Case {
    const char* name;
    bool password, kbdint;
  };
  for (const Case& c : {Case{"password", true, false}, Case{"keyboard-interactive", false, true}}) {
    SCOPED_TRACE(c.name);
    sshtest::Sshd sshd;
    sshd.options().password = c.password;
    sshd.options().keyboard_interactive = c.kbdint;
    ASSERT_TRUE(sshd.Start().ok());
    Target t = target(sshd, false);
    t.Username = user_.name;
    t.Password = user_.password;
    // An agent socket that leads nowhere is skipped.
    ::setenv("SSH_AUTH_SOCK", (home_.path() + "/no-agent.sock").c_str(), 1);
    auto cl = Dial(t);
    ::unsetenv("SSH_AUTH_SOCK");
    ASSERT_TRUE(cl.ok()) << cl.error().message() << sshd.Log();
    EXPECT_EQ(run(**cl, "id -un"), user_.name + "\n");
    (*cl)->Close();

    t.Password = "wrong-" + user_.password;
    cl = Dial(t);
    ASSERT_FALSE(cl.ok());
    EXPECT_THAT(cl.error().message(), HasSubstr("unable to authenticate"));
  }
}

TEST_F(DialTest, TwoHopChainReportsStagesInOrder) {
  sshtest::Sshd j2, j1, final_host;
  start(j2);
  start(j1);
  start(final_host);
  std::mutex mu;
  std::vector<std::string> stages;
  Target t = target(final_host);
  t.Address = "localhost";  // through a jump host only the dialled name is recorded
  t.Jump = std::make_shared<Target>(target(j1));
  t.Jump->Jump = std::make_shared<Target>(target(j2));
  t.Jump->Jump->Address = "localhost";  // direct: the name and the address it resolved to
  t.Jump->Username = "";                // the default user
  t.Progress = [&](const Stage& s, const std::string& detail) {
    std::lock_guard lock(mu);
    stages.push_back(s == "verify" ? s : s + " " + detail);
  };
  auto c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(run(**c, "echo through"), "through\n");
  const std::string user = sshtest::CurrentUserName();
  const std::string p2 = std::to_string(j2.port()), p1 = std::to_string(j1.port()),
                    pt = std::to_string(final_host.port());
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "jump 127.0.0.1:" + p1, "jump localhost:" + p2, "connect localhost:" + p2,
                        "verify", "auth " + user, "connect 127.0.0.1:" + p1, "verify", "auth ",
                        "connect localhost:" + pt, "verify", "auth " + user}));
  auto fp = [](sshtest::Sshd& s) { return s.HostPublicKey().value(); };
  EXPECT_EQ(sshtest::ReadFile(home_.KnownHosts()),
            "[localhost]:" + p2 + ",[127.0.0.1]:" + p2 + " " + fp(j2) + "\n" + "[127.0.0.1]:" + p1 +
                " " + fp(j1) + "\n" + "[localhost]:" + pt + " " + fp(final_host) + "\n");

  // Closing the final client closes the hops too: the chain's sshd children go away.
  (*c)->Close();
  EXPECT_TRUE((*c)->Closed());
}

TEST_F(DialTest, JumpHostKeepsItsOwnPromptAndFailuresWrapPerLayer) {
  sshtest::Sshd j1, final_host;
  start(j1);
  start(final_host);
  int final_asked = 0, jump_asked = 0;
  Target t = target(final_host);
  t.HostKey = [&](const HostKeyPrompt&) -> base::Result<bool> {
    ++final_asked;
    return true;
  };
  t.Jump = std::make_shared<Target>(target(j1));
  t.Jump->HostKey = [&](const HostKeyPrompt&) -> base::Result<bool> {
    ++jump_asked;
    return true;
  };
  auto c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(final_asked, 1);
  EXPECT_EQ(jump_asked, 1);
  (*c)->Close();

  // The outermost hop cannot be reached: one "jump host: " per layer, then the dial error.
  sshtest::Sshd dead;
  start(dead);
  const std::string dead_addr = "127.0.0.1:" + std::to_string(dead.port());
  Target chain = target(final_host);
  chain.Jump = std::make_shared<Target>(target(j1));
  chain.Jump->Jump = std::make_shared<Target>(target(dead));
  dead.Stop();
  c = Dial(chain);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(
      c.error().message().rfind(
          "jump host: jump host: dial " + dead_addr + ": dial tcp " + dead_addr + ": connect: ", 0),
      0u)
      << c.error().message();

  // The jump host cannot reach the next hop.
  Target unreachable = target(final_host);
  unreachable.Port = dead.port();
  unreachable.Jump = std::make_shared<Target>(target(j1));
  c = Dial(unreachable);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("tunnel to " + dead_addr + ": ", 0), 0u)
      << c.error().message();
}

TEST_F(DialTest, Ipv6Loopback) {
  sshtest::Sshd sshd;
  sshd.options().ipv6 = true;
  start(sshd);
  Target t = target(sshd);
  t.Address = "::1";
  std::vector<std::string> stages;
  t.Progress = [&](const Stage& s, const std::string& d) { stages.push_back(s + " " + d); };
  auto c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message() << sshd.Log();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages[0], "connect [::1]:" + std::to_string(sshd.port()));
  EXPECT_EQ((*c)->remote_addr(), "[::1]:" + std::to_string(sshd.port()));
}

}  // namespace
}  // namespace cv::sshx

namespace cv::sshx {
namespace {

size_t openFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Every exit path gives back its sockets: a refused host key, a failed authentication, a chain
// whose last hop fails, and a normal close.
TEST_F(DialTest, NoDescriptorOutlivesTheDial) {
  sshtest::Sshd j1, final_host;
  start(j1);
  start(final_host);
  warmUp(j1);  // not final_host: its key must stay unknown for the refusals below
  auto before = openFds();
  Target refused = target(final_host);
  refused.HostKey = nullptr;
  EXPECT_FALSE(Dial(refused).ok());
  EXPECT_EQ(openFds(), before) << "refused host key";
  Target chain_refused = refused;
  chain_refused.Jump = std::make_shared<Target>(target(j1));
  EXPECT_FALSE(Dial(chain_refused).ok());
  EXPECT_EQ(openFds(), before) << "refused host key through a jump host";
  auto other = sshtest::GenerateKey(home_.path(), "other");
  ASSERT_TRUE(other.ok());
  Target bad_key = target(final_host);
  bad_key.KeyPath = other->private_path;
  EXPECT_FALSE(Dial(bad_key).ok());
  EXPECT_EQ(openFds(), before) << "failed authentication";
  {
    Target chain = target(final_host);
    chain.Jump = std::make_shared<Target>(target(j1));
    auto c = Dial(chain);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(run(**c, "echo x"), "x\n");
  }
  EXPECT_EQ(openFds(), before);
}

// libssh chooses the host key type to ask for from the known_hosts file it reads: it must be the
// file we check, or a host we know only by its ECDSA key is asked for ed25519 and looks unknown.
TEST_F(DialTest, HostKnownOnlyByItsEcdsaKeyIsNotAskedAbout) {
  auto ecdsa = sshtest::GenerateKey(home_.path(), "host_ecdsa", "ecdsa");
  ASSERT_TRUE(ecdsa.ok());
  sshtest::Sshd sshd;
  sshd.options().extra_config = {"HostKey " + ecdsa->private_path};
  start(sshd);
  std::string type_and_key = ecdsa->public_line.substr(0, ecdsa->public_line.rfind(' '));
  ASSERT_TRUE(base::MkdirAll(home_.path() + "/.ssh", 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(
                  home_.path() + "/.ssh/known_hosts",
                  "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + type_and_key + "\n",
                  ".known_hosts-*")
                  .ok());
  Target t = target(sshd);
  int asked = 0;
  t.HostKey = [&](const HostKeyPrompt& p) -> base::Result<bool> {
    ++asked;
    ADD_FAILURE() << "asked about " << p.key_type;
    return false;
  };
  auto c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(asked, 0);
}

// A server that takes the TCP connection and never says a word: the dial ends at the caller's
// deadline or when the caller cancels, naming the stage and the peer, directly and through a
// jump host, and leaves no descriptor behind.
TEST_F(DialTest, SilentServerEndsAtTheDeadlineOrOnCancel) {
  int port = 0;
  // The kernel completes connects; nobody answers.
  base::Fd silent = sshtest::LoopbackListener(8, &port);
  ASSERT_TRUE(silent.valid());
  sshtest::Sshd jump;
  start(jump);
  warmUp(jump);
  const auto fds_before = openFds();

  Target direct;
  direct.Address = "127.0.0.1";
  direct.Port = port;
  direct.Username = "nobody";
  direct.KeyPath = key_.private_path;
  direct.HostKey = trustAll();
  Target via = direct;
  via.Jump = std::make_shared<Target>(target(jump));
  for (const Target* t : {&direct, &via}) {
    SCOPED_TRACE(t == &direct ? "direct" : "through a jump host");
    // Through a jump host the deadline must leave room for dialling the jump host itself.
    const auto limit = t == &direct ? std::chrono::milliseconds(300) : std::chrono::seconds(4);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto began = std::chrono::steady_clock::now();
    auto c = Dial(*t, ctx);
    cancel();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().message();
    EXPECT_THAT(c.error().message(),
                HasSubstr("ssh handshake with 127.0.0.1:" + std::to_string(port)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, limit + std::chrono::seconds(5));

    auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
    std::thread canceller([&cancel2] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel2();
    });
    c = Dial(*t, ctx2);
    canceller.join();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().message();
  }
  EXPECT_EQ(openFds(), fds_before);
}

}  // namespace
}  // namespace cv::sshx
