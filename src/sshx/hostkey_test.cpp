// known_hosts: the reader's matching rules in tables, then the verifier against real sshd host
// keys (first contact, known, changed, revoked, hashed by ssh-keygen).

#include "sshx/hostkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "sshx/dial.h"
#include "sshx/hostkey_internal.h"
#include "tests/sshd/harness.h"

namespace cv::sshx {
namespace {

using testing::HasSubstr;

TEST(KnownHostsNames, SplitAndNormalise) {
  struct Case {
    std::string in, name;
  };
  // Port 22 and a bare name are written without a port; any other port as [host]:port.
  for (const Case& c : std::vector<Case>{{"web:22", "web"},
                                         {"web:2222", "[web]:2222"},
                                         {"[fe80::1]:22", "fe80::1"},
                                         {"[::1]:2200", "[::1]:2200"},
                                         {"10.0.0.5:22", "10.0.0.5"},
                                         {"web", "web"},
                                         {"[web]", "web"}}) {
    EXPECT_EQ(internal::knownHostsName(c.in), c.name) << c.in;
  }
  std::string h, p;
  EXPECT_TRUE(internal::splitHostPort("[::1]:22", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "22");
  EXPECT_FALSE(internal::splitHostPort("::1", &h, &p));
  EXPECT_FALSE(internal::splitHostPort("web", &h, &p));
}

TEST(KnownHostsNames, RealAddr) {
  struct Case {
    std::string remote, ip;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.5:22", "10.0.0.5", true},
                                         {"[::1]:2222", "::1", true},
                                         {"0.0.0.0:0", "", false},
                                         {"0.0.0.0:22", "", false},
                                         {"[::]:22", "", false},
                                         {"10.0.0.5:0", "", false},
                                         {"", "", false},
                                         {"garbage", "", false}}) {
    auto [ip, usable] = realAddr(c.remote);
    EXPECT_EQ(usable, c.usable) << c.remote;
    EXPECT_EQ(ip, c.ip) << c.remote;
  }
}

TEST(KnownHostsNames, PatternLists) {
  struct Case {
    std::string name, patterns;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"web", "web", true},
           {"WEB", "web", true},
           {"web", "db,web", true},
           {"web", "db", false},
           {"a.example.com", "*.example.com", true},
           {"example.com", "*.example.com", false},
           {"web1", "web?", true},
           {"web12", "web?", false},
           // A matching negation excludes the host whatever else matches, in any order.
           {"bad.example.com", "*.example.com,!bad.example.com", false},
           {"bad.example.com", "!bad.example.com,*.example.com", false},
           {"good.example.com", "*.example.com,!bad.example.com", true},
           {"[web]:2222", "[web]:2222", true},
           {"[web]:2222", "web", false},
           {"web", "[web]:2222", false}}) {
    EXPECT_EQ(internal::matchHostPatterns(c.name, c.patterns), c.match)
        << c.name << " vs " << c.patterns;
  }
}

// The verifier against lines as other tools write them, without a server: the presented key is
// handed to it directly.
class KnownHostsLines : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b"}) {
      auto kp = sshtest::GenerateKey(home_.path(), name);
      ASSERT_TRUE(kp.ok());
      blobs_.push_back(kp->public_line.substr(0, kp->public_line.rfind(' ')));
    }
    auto ec = sshtest::GenerateKey(home_.path(), "c", "ecdsa");
    ASSERT_TRUE(ec.ok());
    blobs_.push_back(ec->public_line.substr(0, ec->public_line.rfind(' ')));
    ssh_key raw = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file((home_.path() + "/a.pub").c_str(), &raw), SSH_OK);
    key_ = internal::publicKey(internal::KeyPtr(raw).get());
    ASSERT_TRUE(ensureFile(home_.KnownHosts()).ok());
  }

  enum Outcome { kKnown, kChanged, kRevoked, kCannotCheck, kAsked };

  // Verifies key a for `host` against a known_hosts file holding `text`.
  Outcome verify(const std::string& text, const std::string& host, std::string* message) {
    EXPECT_TRUE(sshtest::WriteFile(home_.KnownHosts(), text).ok());
    bool asked = false;
    auto v = hostKeyCallback([&asked](const HostKeyPrompt&) -> base::Result<bool> {
      asked = true;
      return false;
    });
    EXPECT_TRUE(v.ok());
    base::Status st = (*v)(host, "10.0.0.5:22", key_);
    *message = st.ok() ? "" : st.error().message();
    if (asked) return kAsked;
    if (st.ok()) return kKnown;
    if (base::Is(st.error(), ErrHostKeyChanged)) return kChanged;
    if (base::Is(st.error(), ErrHostKeyRevoked)) return kRevoked;
    EXPECT_THAT(*message, HasSubstr("cannot be checked"));
    return kCannotCheck;
  }

  // "ssh-ed25519 AAAA..." with its two fields joined by `sep`.
  std::string blob(size_t i, const std::string& sep = " ") const {
    std::string b = blobs_[i];
    return b.replace(b.find(' '), 1, sep);
  }

  sshtest::TestHome home_;
  std::vector<std::string> blobs_;  // a, b (ed25519), c (ecdsa)
  PublicKey key_;                   // a, as libssh presents a server's key
};

TEST_F(KnownHostsLines, FieldsSplitOnAnyRunOfSpacesAndTabs) {
  const std::string a = blob(0, "\t"), b = blob(1, " \t "), c = blob(2, "\t");
  struct Case {
    std::string text;
    Outcome want;
  };
  for (const Case& k : std::vector<Case>{
           // Tabs and runs of blanks between fields, around markers, before a comment, and CRLF.
           {"web\t" + a + "\n", kKnown},
           {"  web \t " + a + "\tcomment with\ttabs\r\n", kKnown},
           {"web\t" + b + "\n", kChanged},
           {"web " + a + "\n@revoked\tweb\t" + a + "\n", kRevoked},
           {"@cert-authority\tweb\t" + a + "\n", kAsked},
           // Other key types, other hosts and comments still lead to the question.
           {"web\t" + c + "\n", kAsked},
           {"db\t" + b + "\n# web " + blobs_[1] + "\n\t \n", kAsked},
           {"web ssh-unknown AAAAB3NzaC1yc2EAAAADAQABAAABAQ==\n", kAsked},
           {"web ecdsa-sha2-nistp256 AAAAdamaged\n", kAsked},
           // A line for the host whose key of the presented type cannot be read: refused, never
           // asked, and never accepted past it when it is a revocation.
           {"web ssh-ed25519 AAAAdamaged\n", kCannotCheck},
           {"web\tssh-ed25519\n", kCannotCheck},
           {"web\n", kCannotCheck},
           {"web " + a + "\n@revoked web ssh-ed25519 AAAAdamaged\n", kCannotCheck},
           {"web ssh-ed25519 AAAAdamaged\nweb " + a + "\n", kKnown},
           {"web ssh-ed25519 AAAAdamaged\nweb " + b + "\n", kChanged},
       }) {
    std::string message;
    EXPECT_EQ(verify(k.text, "web:22", &message), k.want) << k.text << "\n" << message;
  }
  std::string message;
  ASSERT_EQ(verify("# first\nweb ssh-ed25519 AAAAdamaged\n", "web:22", &message), kCannotCheck);
  EXPECT_THAT(message, HasSubstr("line 2 of " + home_.KnownHosts()));
}

TEST_F(KnownHostsLines, HashedNamesMatchTheLowerCasedHost) {
  // ssh-keygen -H hashes names as OpenSSH looks them up: lower-cased.
  const std::string plain = home_.path() + "/plain_hosts";
  ASSERT_TRUE(sshtest::WriteFile(plain, "web.example.com " + blobs_[1] +
                                            "\n[web.example.com]:2222\t" + blobs_[0] + "\n")
                  .ok());
  testsupport::ProcessOptions opts;
  auto r = testsupport::RunProcess("/usr/bin/ssh-keygen", {"-H", "-f", plain}, opts);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  const std::string hashed = sshtest::ReadFile(plain);
  ASSERT_THAT(hashed, testing::Not(HasSubstr("example")));
  struct Case {
    std::string host;
    Outcome want;
  };
  for (const Case& c : std::vector<Case>{{"web.example.com:22", kChanged},
                                         {"Web.Example.COM:22", kChanged},
                                         {"WEB.example.com:2222", kKnown},
                                         {"web.example.org:22", kAsked}}) {
    std::string message;
    EXPECT_EQ(verify(hashed, c.host, &message), c.want) << c.host << "\n" << message;
  }
  // A hashed line whose key cannot be read still counts for its host.
  std::string damaged = hashed.substr(0, hashed.find(' ')) + " ssh-ed25519 AAAAdamaged\n";
  std::string message;
  EXPECT_EQ(verify(damaged, "Web.Example.com:22", &message), kCannotCheck) << damaged;
}

class HostKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = sshtest::GenerateKey(home_.path(), "id");
    ASSERT_TRUE(key.ok());
    key_ = *key;
    sshd_.options().authorized_keys = {key_.public_line};
    auto st = sshd_.Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  Target target(const std::string& address = "127.0.0.1") {
    Target t;
    t.Address = address;
    t.Port = sshd_.port();
    t.Username = sshtest::CurrentUserName();
    t.KeyPath = key_.private_path;
    return t;
  }

  // A prompt that answers `answer` and records what it was asked.
  HostKeyFunc prompt(bool answer) {
    return [this, answer](const HostKeyPrompt& p) -> base::Result<bool> {
      std::lock_guard lock(mu_);
      asked_.push_back(p.host + " " + p.key_type + " " + p.fingerprint);
      return answer;
    };
  }

  std::string port() const { return std::to_string(sshd_.port()); }

  sshtest::TestHome home_;
  sshtest::KeyPair key_;
  sshtest::Sshd sshd_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST_F(HostKeyTest, FirstContactAsksAppendsAndThenStaysQuiet) {
  Target t = target("localhost");
  t.HostKey = prompt(true);
  auto c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto fp = sshd_.HostFingerprint();
  ASSERT_TRUE(fp.ok());
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], "localhost:" + port() + " ssh-ed25519 " + *fp);
  // By name: the dialled name and the address it resolved to, both with the non-22 port.
  auto host_key = sshd_.HostPublicKey();
  ASSERT_TRUE(host_key.ok());
  EXPECT_EQ(sshtest::ReadFile(home_.KnownHosts()),
            "[localhost]:" + port() + ",[127.0.0.1]:" + port() + " " + *host_key + "\n");
  (*c)->Close();

  // Known now: no question, by name or by the recorded address.
  asked_.clear();
  for (const char* addr : {"localhost", "127.0.0.1"}) {
    Target again = target(addr);
    again.HostKey = prompt(false);
    auto c2 = Dial(again);
    EXPECT_TRUE(c2.ok()) << c2.error().message();
  }
  EXPECT_TRUE(asked_.empty());
}

TEST_F(HostKeyTest, ByAddressRecordsOneNameAndRefusalsLeaveFileAlone) {
  // Without a prompt an unknown host is refused with the file's path and the fingerprint.
  auto fp = sshd_.HostFingerprint();
  ASSERT_TRUE(fp.ok());
  auto c = Dial(target());
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(),
              HasSubstr("host 127.0.0.1:" + port() + " is not in " + home_.KnownHosts() +
                        " (key " + *fp + "); connect interactively once to trust it"));
  // The user says no.
  Target t = target();
  t.HostKey = prompt(false);
  c = Dial(t);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(),
              HasSubstr("host key for 127.0.0.1:" + port() + " was not accepted"));
  EXPECT_EQ(sshtest::ReadFile(home_.KnownHosts()), "");

  t.HostKey = prompt(true);
  c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto host_key = sshd_.HostPublicKey();
  EXPECT_EQ(sshtest::ReadFile(home_.KnownHosts()),
            "[127.0.0.1]:" + port() + " " + *host_key + "\n");
}

TEST_F(HostKeyTest, ChangedKeyRefusedOtherTypeAskedRevokedRefused) {
  Target t = target();
  t.HostKey = prompt(true);
  ASSERT_TRUE(Dial(t).ok());
  auto old_fp = sshd_.HostFingerprint();
  ASSERT_TRUE(old_fp.ok());

  // Same type, different key: refused with both fingerprints; the file is untouched.
  ASSERT_TRUE(sshd_.NewHostKey("ed25519").ok());
  ASSERT_TRUE(sshd_.Restart().ok());
  auto new_fp = sshd_.HostFingerprint();
  ASSERT_TRUE(new_fp.ok());
  const std::string before = sshtest::ReadFile(home_.KnownHosts());
  asked_.clear();
  auto c = Dial(t);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), ErrHostKeyChanged));
  EXPECT_THAT(c.error().message(),
              HasSubstr("host key has changed for 127.0.0.1:" + port() + "\n  known:  " +
                        *old_fp + "\n  now:    " + *new_fp +
                        "\n  If the server was rebuilt, remove its line from " +
                        home_.KnownHosts()));
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(sshtest::ReadFile(home_.KnownHosts()), before);

  // Another key type than the file holds: asked, and on yes both lines are there.
  ASSERT_TRUE(sshd_.NewHostKey("ecdsa").ok());
  ASSERT_TRUE(sshd_.Restart().ok());
  c = Dial(t);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_THAT(asked_[0], HasSubstr("ecdsa-sha2-nistp256"));
  const std::string both = sshtest::ReadFile(home_.KnownHosts());
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);

  // The same ECDSA key marked @revoked is refused even though a plain line lists it.
  auto ecdsa = sshd_.HostPublicKey();
  ASSERT_TRUE(ecdsa.ok());
  ASSERT_TRUE(sshtest::WriteFile(home_.KnownHosts(), both + "@revoked [127.0.0.1]:" + port() +
                                                         " " + *ecdsa + "\n")
                  .ok());
  c = Dial(t);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), ErrHostKeyRevoked)) << c.error().message();
}

TEST_F(HostKeyTest, HashedLinesMarkersAndJunkLines) {
  auto host_key = sshd_.HostPublicKey();
  ASSERT_TRUE(host_key.ok());
  // Junk, an unknown key type and a cert-authority line for this host's key must neither break
  // the file nor count as known.
  const std::string junk =
      "# comment\n\nthis is not a line\n[127.0.0.1]:" + port() +
      " ssh-unknown AAAAB3NzaC1yc2EAAAADAQABAAABAQ==\n@cert-authority [127.0.0.1]:" + port() +
      " " + *host_key + "\n";
  ASSERT_TRUE(ensureFile(home_.KnownHosts()).ok());
  ASSERT_TRUE(sshtest::WriteFile(home_.KnownHosts(), junk).ok());
  auto c = Dial(target());
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), HasSubstr("is not in"));

  // A line hashed by OpenSSH's ssh-keygen -H is honoured.
  const std::string plain = home_.path() + "/plain_hosts";
  ASSERT_TRUE(sshtest::WriteFile(plain, "[127.0.0.1]:" + port() + " " + *host_key + "\n").ok());
  testsupport::ProcessOptions opts;
  auto r = testsupport::RunProcess("/usr/bin/ssh-keygen", {"-H", "-f", plain}, opts);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  const std::string hashed = sshtest::ReadFile(plain);
  ASSERT_THAT(hashed, HasSubstr("|1|"));
  ASSERT_THAT(hashed, testing::Not(HasSubstr("127.0.0.1")));
  ASSERT_TRUE(sshtest::WriteFile(home_.KnownHosts(), junk + hashed).ok());
  c = Dial(target());
  EXPECT_TRUE(c.ok()) << c.error().message() << "\n" << hashed;
}

TEST(HostKeyFiles, EnsureFileCreatesPrivateDirectoryAndFile) {
  sshtest::TestHome home;
  Target t;
  t.Address = "127.0.0.1";
  t.Port = 1;  // nothing listens: the dial fails after the file exists
  t.Password = "x";
  auto c = Dial(t);
  ASSERT_FALSE(c.ok());
  struct stat dir{}, file{};
  ASSERT_EQ(::stat((home.path() + "/.ssh").c_str(), &dir), 0);
  ASSERT_EQ(::stat(home.KnownHosts().c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(file.st_size, 0);
  // Existing files are left as they are.
  ASSERT_TRUE(sshtest::WriteFile(home.KnownHosts(), "x y z\n", 0644).ok());
  ASSERT_TRUE(ensureFile(home.KnownHosts()).ok());
  EXPECT_EQ(sshtest::ReadFile(home.KnownHosts()), "x y z\n");
}

TEST(HostKeyFiles, AppendKnownHostNames) {
  sshtest::TestHome home;
  ASSERT_TRUE(ensureFile(home.KnownHosts()).ok());
  auto kp = sshtest::GenerateKey(home.path(), "hk");
  ASSERT_TRUE(kp.ok());
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_file(kp->public_path.c_str(), &raw), SSH_OK);
  const PublicKey key = internal::publicKey(internal::KeyPtr(raw).get());
  const std::string blob = kp->public_line.substr(0, kp->public_line.rfind(' '));
  struct Case {
    std::string host, remote, names;
  };
  for (const Case& c : std::vector<Case>{
           {"web:22", "10.0.0.5:22", "web,10.0.0.5"},
           {"web:2222", "10.0.0.5:2222", "[web]:2222,[10.0.0.5]:2222"},
           {"10.0.0.5:22", "10.0.0.5:22", "10.0.0.5"},
           {"web:22", "0.0.0.0:0", "web"},
           {"[::1]:22", "[::1]:22", "::1"},
           {"[fe80::1]:2200", "[fe80::2]:2200", "[fe80::1]:2200,[fe80::2]:2200"}}) {
    ASSERT_TRUE(sshtest::WriteFile(home.KnownHosts(), "").ok());
    ASSERT_TRUE(appendKnownHost(home.KnownHosts(), c.host, c.remote, key).ok());
    EXPECT_EQ(sshtest::ReadFile(home.KnownHosts()), c.names + " " + blob + "\n") << c.host;
  }
  // The file is never created by the append itself.
  EXPECT_FALSE(appendKnownHost(home.path() + "/missing", "web:22", "", key).ok());
}

}  // namespace
}  // namespace cv::sshx
