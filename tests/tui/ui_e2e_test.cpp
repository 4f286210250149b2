// The full-screen interface end to end, as a user drives it: the real cv in a tmux terminal,
// hosts served by a throwaway sshd, keys typed with send-keys and the screen read with
// capture-pane. Every wait is a bounded poll on the screen (or on a port).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "store/store.h"
#include "tests/sshd/harness.h"
#include "tests/support/process.h"

namespace cv {
namespace {

using testsupport::ProcessOptions;
using testsupport::RunProcess;

std::string sha256(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * sizeof out + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

// A loopback port nobody listens on (bound once, then released).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A one-page HTTP server on loopback for the tunnel to reach; answers until destroyed.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[1024];
        (void)::read(c, buf, sizeof buf);
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nthrough-ok";
        (void)::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);  // wakes accept on kernels that ignore shutdown
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UIE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir();
    auto key = sshtest::GenerateKey(keys_->path(), "id");
    ASSERT_TRUE(key.ok());
    key_ = new sshtest::KeyPair(*key);
    sshd_ = new sshtest::Sshd();
    sshd_->options().authorized_keys = {key_->public_line};
    auto st = sshd_->Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
  }

  // A vault with two hosts on the sshd (web and db) and one whose port is closed (down), and a
  // tunnel through web to the page server.
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home_ + "/.ssh").c_str(), 0700), 0);
    ASSERT_TRUE(sshtest::WriteFile(home_ + "/.ssh/known_hosts",
                                   "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " +
                                       sshd_->HostPublicKey().value() + "\n")
                    .ok());
    auto st = store::Load(home_ + "/vault.yaml");
    ASSERT_TRUE(st.ok());
    st->Vault().Identities = {{.ID = "me",
                               .Name = "me",
                               .Username = sshtest::CurrentUserName(),
                               .KeyPath = key_->private_path}};
    auto host = [](std::string id, int port) {
      model::Host h;
      h.ID = id;
      h.Label = id;
      h.Address = "127.0.0.1";
      h.Endpoint = {model::Endpoint{std::string(model::kProtocolSSH), port, ""}};
      h.Identity = "me";
      return h;
    };
    st->Vault().Hosts = {host("web", sshd_->port()), host("db", sshd_->port()),
                         host("down", freePort())};
    tunnel_port_ = freePort();
    st->Vault().Tunnels = {{.ID = "page",
                            .Name = "page",
                            .Host = "web",
                            .Kind = "local",
                            .LocalPort = tunnel_port_,
                            .RemoteHost = "127.0.0.1",
                            .RemotePort = page_.port()}};
    ASSERT_TRUE(st->Save().ok());
  }
  void TearDown() override {
    (void)tmux({"kill-server"});
    if (!remote_copy_.empty()) ::unlink(remote_copy_.c_str());
  }

  testsupport::ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", dir_.Join("tmux.sock"), "-f", "/dev/null"});
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(10);
    opts.env["TMUX"] = std::nullopt;
    auto r = RunProcess("/usr/bin/tmux", args, opts);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : testsupport::ProcessResult{};
  }

  // Bare `cv` in a 120x30 terminal, its exit status printed when it ends.
  void start() {
    std::string env = "HOME=" + home_ + " XDG_CONFIG_HOME=" + home_ +
                      "/.config CORVANE_VAULT=" + home_ + "/vault.yaml CORVANE_SECRETS=" + home_ +
                      "/secrets.age TERM=xterm-256color";
    std::string script = "cd " + home_ + " && env -u SSH_AUTH_SOCK -u CORVANE_PASSPHRASE " + env +
                         " " + testsupport::CvBinary() + "; echo \"cv-exit=$?\"; sleep 120";
    auto r = tmux({"new-session", "-d", "-x", "120", "-y", "30", "sh", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(waitFor("3 of 3 hosts"));
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-J"}).out; }

  // Waits (at most ~15 s) for the screen to show `text`.
  bool waitFor(const std::string& text) {
    for (int i = 0; i < 150; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "never shown: " << text << "\nscreen:\n" << screen();
    return false;
  }

  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), {"send-keys", "-t", "0"});
    ASSERT_EQ(tmux(k).exit_code, 0);
  }
  void text(const std::string& t) { keys({"-l", t}); }

  static testsupport::TempDir* keys_;
  static sshtest::KeyPair* key_;
  static sshtest::Sshd* sshd_;
  testsupport::TempDir dir_;
  std::string home_;
  PageServer page_;
  int tunnel_port_ = 0;
  std::string remote_copy_;
};

testsupport::TempDir* UIE2E::keys_ = nullptr;
sshtest::KeyPair* UIE2E::key_ = nullptr;
sshtest::Sshd* UIE2E::sshd_ = nullptr;

TEST_F(UIE2E, FilterConnectRunAShellAndComeBack) {
  start();
  EXPECT_NE(screen().find("Address"), std::string::npos) << screen();  // 120 cells: detail pane
  keys({"/"});
  text("db");
  ASSERT_TRUE(waitFor("1 of 3 hosts"));
  keys({"Enter", "Enter"});
  ASSERT_TRUE(waitFor("● db"));  // the connecting banner
  text("echo shell-$((6*7))");
  keys({"Enter"});
  ASSERT_TRUE(waitFor("shell-42"));
  // The terminal shrinks while the shell runs: the browser that comes back must be laid out for
  // the new size (no detail pane below 90 cells) and still read single keys.
  ASSERT_EQ(tmux({"resize-window", "-t", "0", "-x", "80", "-y", "30"}).exit_code, 0);
  text("exit");
  keys({"Enter"});
  ASSERT_TRUE(waitFor("3 of 3 hosts"));  // a fresh browser on a freshly opened vault
  EXPECT_EQ(screen().find("Address"), std::string::npos) << screen();
  keys({"j"});
  ASSERT_TRUE(waitFor("▸ db"));
  keys({"q"});
  ASSERT_TRUE(waitFor("cv-exit=0"));
}

TEST_F(UIE2E, RunOnAllShownHostsWithOneFailing) {
  start();
  keys({"s"});
  ASSERT_TRUE(waitFor("ctrl+a: all 3 shown"));
  text("echo ran-on-$((40+2))");
  keys({"C-a"});
  ASSERT_TRUE(waitFor("2 ok · 1 failed"));
  std::string s = screen();
  EXPECT_NE(s.find("── db "), std::string::npos) << s;
  EXPECT_NE(s.find("── web "), std::string::npos) << s;
  EXPECT_NE(s.find("── down "), std::string::npos) << s;
  EXPECT_NE(s.find("  ran-on-42"), std::string::npos) << s;
  EXPECT_NE(s.find("failed: "), std::string::npos) << s;
  keys({"Escape"});
  ASSERT_TRUE(waitFor("3 of 3 hosts"));
  keys({"q"});
  ASSERT_TRUE(waitFor("cv-exit=0"));
}

// The full screen holds the terminal while commands run: a host key question is refused rather
// than asked over the screen (where no answer could reach it).
TEST_F(UIE2E, UnknownHostKeyIsRefusedNotAsked) {
  ASSERT_TRUE(sshtest::WriteFile(home_ + "/.ssh/known_hosts", "").ok());
  start();
  keys({"s"});
  ASSERT_TRUE(waitFor("ctrl+a: all 3 shown"));
  text("true");
  keys({"Enter"});
  ASSERT_TRUE(waitFor("0 ok · 1 failed"));
  EXPECT_NE(screen().find("cannot be asked from the full-screen"), std::string::npos) << screen();
  keys({"Escape"});  // alone: ESC and a key sent together read as alt+key
  ASSERT_TRUE(waitFor("3 of 3 hosts"));
  keys({"q"});
  ASSERT_TRUE(waitFor("cv-exit=0"));
}

TEST_F(UIE2E, CopyAFileToTheHostAndBack) {
  // The remote pane opens in the login user's home directory; the file's name sorts last there
  // so that "G" selects it.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string name = "zzzz-cv-ui-" + std::to_string(::getpid()) + ".bin";
  remote_copy_ = std::string(pw->pw_dir) + "/" + name;
  std::string payload(300 * 1024, '\0');
  randombytes_buf(payload.data(), payload.size());
  ASSERT_TRUE(sshtest::WriteFile(home_ + "/" + name, payload, 0644).ok());
  ASSERT_EQ(::mkdir((home_ + "/back").c_str(), 0755), 0);
  const std::string want = sha256(home_ + "/" + name);

  start();
  keys({"f"});
  ASSERT_TRUE(waitFor("⇄ web"));
  keys({"Tab", "G", "c"});  // local pane, the payload (after back/ and vault.yaml), copy across
  ASSERT_TRUE(waitFor("Copied to web"));
  EXPECT_EQ(sha256(remote_copy_), want);

  keys({"g", "Enter"});  // local pane into back/
  ASSERT_TRUE(waitFor("/back"));
  keys({"Tab", "G", "c"});  // remote pane, the uploaded file, copy back
  ASSERT_TRUE(waitFor("Copied to Local"));
  EXPECT_EQ(sha256(home_ + "/back/" + name), want);

  keys({"G", "d"});
  ASSERT_TRUE(waitFor("Delete file " + name + "? y / n"));
  keys({"y"});
  ASSERT_TRUE(waitFor("Deleted " + name));
  EXPECT_NE(::access(remote_copy_.c_str(), F_OK), 0);
  keys({"q"});
  ASSERT_TRUE(waitFor("3 of 3 hosts"));
  keys({"q"});
  ASSERT_TRUE(waitFor("cv-exit=0"));
}

TEST_F(UIE2E, TunnelKeepsRunningUntilCvEnds) {
  start();
  keys({"t"});
  ASSERT_TRUE(waitFor("Port forwarding"));
  keys({"Enter"});
  ASSERT_TRUE(waitFor("Started page"));
  auto got = RunProcess(
      "/usr/bin/curl",
      {"-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(tunnel_port_) + "/"},
      ProcessOptions{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->out, "through-ok");
  keys({"q"});
  ASSERT_TRUE(waitFor("● 1 tunnel running"));  // back in the browser, the tunnel still up
  EXPECT_TRUE(portOpen(tunnel_port_));
  keys({"q"});
  ASSERT_TRUE(waitFor("cv-exit=0"));
  EXPECT_FALSE(portOpen(tunnel_port_));
}

TEST_F(UIE2E, FailedConnectionWaitsForEnter) {
  start();
  keys({"G", "Enter"});  // down: nobody listens on its port
  ASSERT_TRUE(waitFor("Press enter to go back."));
  std::string s = screen();
  EXPECT_NE(s.find("refused"), std::string::npos) << s;
  keys({"Enter"});
  ASSERT_TRUE(waitFor("3 of 3 hosts"));
  keys({"q"});
  ASSERT_TRUE(waitFor("cv-exit=0"));
}

TEST_F(UIE2E, NeedsATerminal) {
  ProcessOptions o;
  o.env["HOME"] = home_;
  o.env["CORVANE_VAULT"] = dir_.Join("never-created/vault.yaml");
  auto r = RunProcess(testsupport::CvBinary(), {"ui"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("cv ui needs a terminal"), std::string::npos) << r->err;
  EXPECT_NE(::access(dir_.Join("never-created").c_str(), F_OK), 0);
  r = RunProcess(testsupport::CvBinary(), {"sftp", "web"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->err.find("cv sftp needs a terminal"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace cv
