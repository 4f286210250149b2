#pragma once
// Throwaway OpenSSH peers for the SSH tests: sshd instances on free loopback ports with their own
// host keys and authorized keys, a real ssh-agent, key pairs made by ssh-keygen, a local test
// user with a password (only when the tests run as root), and a private HOME per test.
//
//   TestHome home;                                  // HOME -> fresh directory, restored later
//   auto key = GenerateKey(home.path(), "id");      // ssh-keygen -t ed25519
//   Sshd sshd;
//   sshd.options().authorized_keys = {key->public_line};
//   ASSERT_TRUE(sshd.Start().ok());
//   ... dial 127.0.0.1:sshd.port() as CurrentUserName() ...
//
// Nothing here touches the machine's own sshd, /etc/ssh or the real user's ~/.ssh. Every process
// is started by us and stopped by its PID; every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "tests/support/process.h"

namespace cv::sshtest {

/// A key pair written by ssh-keygen.
struct KeyPair {
  std::string private_path;
  std::string public_path;
  /// The public key line ("ssh-ed25519 AAAA... comment"), without the line feed.
  std::string public_line;
};

/// ssh-keygen -t `type` -N `passphrase` -C `comment` -f dir/name.
[[nodiscard]] base::Result<KeyPair> GenerateKey(const std::string& dir, const std::string& name,
                                                const std::string& type = "ed25519",
                                                const std::string& passphrase = "",
                                                const std::string& comment = "cv-test");

/// The user the tests run as (the account sshd logs key-authenticated tests into).
[[nodiscard]] std::string CurrentUserName();

struct SshdOptions {
  /// Lines of the authorized_keys file shared by every user of this sshd.
  std::vector<std::string> authorized_keys;
  /// Password authentication (needs a test user; see EnsureTestUser).
  bool password = false;
  /// Keyboard-interactive authentication through PAM (root only).
  bool keyboard_interactive = false;
  /// ssh-keygen type of the host key.
  std::string host_key_type = "ed25519";
  /// Also listen on [::1].
  bool ipv6 = false;
  /// Extra sshd_config lines.
  std::vector<std::string> extra_config;
};

/// One sshd child, run in the foreground (-D -e) and stopped by PID.
class Sshd {
 public:
  Sshd();
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  /// Set before Start (or before Restart to change them).
  SshdOptions& options() { return options_; }

  /// Writes the configuration (making a host key on first use), picks a free port, starts sshd
  /// and waits (at most 10 s) until it answers with its SSH banner.
  [[nodiscard]] base::Status Start();
  /// Stops the child: SIGTERM, then SIGKILL after 5 s. Idempotent.
  void Stop();
  /// Stop and Start on the same port.
  [[nodiscard]] base::Status Restart();
  /// Replaces the host key with a fresh one of `type` (takes effect at the next Start/Restart).
  [[nodiscard]] base::Status NewHostKey(const std::string& type);

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& dir() const { return dir_.path(); }
  /// The host public key line ("ssh-ed25519 AAAA...").
  [[nodiscard]] base::Result<std::string> HostPublicKey() const;
  /// The host key's SHA256 fingerprint as ssh-keygen prints it ("SHA256:...").
  [[nodiscard]] base::Result<std::string> HostFingerprint() const;
  /// What sshd wrote to its standard error (for failure messages).
  [[nodiscard]] std::string Log() const;

 private:
  [[nodiscard]] base::Status writeConfig();
  [[nodiscard]] base::Status waitReady();

  testsupport::TempDir dir_;
  SshdOptions options_;
  std::string host_key_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

/// A real ssh-agent on its own socket, started and stopped by PID.
class Agent {
 public:
  Agent() = default;
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  /// Starts `ssh-agent -D -a <socket>` and waits (at most 10 s) for the socket.
  [[nodiscard]] base::Status Start();
  void Stop();
  /// ssh-add with this agent.
  [[nodiscard]] base::Status Add(const std::string& private_key_path);
  [[nodiscard]] const std::string& socket_path() const { return socket_; }

 private:
  testsupport::TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

/// A local account with a password for password and keyboard-interactive tests.
struct TestUser {
  std::string name;
  std::string password;
};

/// Creates (idempotently) the test user and sets its password. Only possible as root: otherwise
/// returns nullopt and sets `skip_reason`.
[[nodiscard]] std::optional<TestUser> EnsureTestUser(std::string* skip_reason);

/// Points HOME at a fresh directory for the life of the object (and restores it afterwards), so
/// nothing reads or writes the real user's ~/.ssh. Also unsets SSH_AUTH_SOCK.
class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  [[nodiscard]] const std::string& path() const { return dir_.path(); }
  /// path() + "/.ssh/known_hosts".
  [[nodiscard]] std::string KnownHosts() const { return dir_.path() + "/.ssh/known_hosts"; }

 private:
  testsupport::TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_sock_;
};

/// Reads a whole file ("" when missing).
/// A TCP listener on 127.0.0.1 at a port the kernel picks (in `port`); invalid on failure.
[[nodiscard]] base::Fd LoopbackListener(int backlog, int* port);

[[nodiscard]] std::string ReadFile(const std::string& path);
/// Writes a whole file with `mode`.
[[nodiscard]] base::Status WriteFile(const std::string& path, const std::string& data,
                                     int mode = 0600);

/// Starts `argv` detached with stdout and stderr appended to `log_path`; returns the PID.
[[nodiscard]] base::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                                        const std::string& log_path);
/// SIGTERM, wait at most `grace`, then SIGKILL and reap. No-op for pid <= 0.
void KillAndReap(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace cv::sshtest
