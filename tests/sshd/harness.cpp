/*
 * Runs the system's OpenSSH programs as child processes and sets up the keys, accounts and
 * environment that tests need to talk to them. Sshd and Agent follow the same path: Spawn starts
 * the program with its output in a log file, a polling loop waits until it is usable or has
 * exited, and KillAndReap ends it. Each keeps the child's pid, and resets it to -1 once the child
 * is reaped so that a stale number is never signalled. EnsureTestUser changes the machine's
 * accounts and is serialised between processes by a file lock, while TestHome changes this
 * process's environment until it is destroyed.
 */
#include "tests/sshd/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace cv::sshtest {
namespace {

using base::Errorf;
using base::Ok;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kSshAgent = "/usr/bin/ssh-agent";
constexpr const char* kSshAdd = "/usr/bin/ssh-add";

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Turns a non-zero exit into an error that carries both output streams, so callers have a single
// failure to check.
Result<testsupport::ProcessResult> runOk(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const testsupport::ProcessOptions& opts = {}) {
  auto r = testsupport::RunProcess(program, args, opts);
  if (!r.ok()) return r.error();
  if (r->exit_code != 0) {
    return Errorf("{} failed (exit {}): {}{}", program, r->exit_code, r->err, r->out);
  }
  return r;
}

// A port nobody listens on right now. sshd binds it a moment later; Start retries on the rare
// collision.
Result<int> freePort() {
  // The port in the address stays 0, which makes the kernel choose a free one; getsockname then
  // tells which. Closing the socket releases the port for sshd, and opens the gap in which another
  // process can take it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::ErrnoError("bind", e);
  }
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

// True once something on 127.0.0.1:port sends an SSH banner.
bool answersBanner(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    // A successful connect only shows that a socket is listening, so the first 7 bytes must arrive
    // too. Silence for 2 seconds or a shorter read counts as not ready, and waitReady tries again.
    if (::poll(&p, 1, 2000) == 1 && ::read(fd, buf, 7) == 7) ok = std::string(buf, 7) == "SSH-2.0";
  }
  ::close(fd);
  return ok;
}

// A true result has also reaped the child, so the caller must forget the pid: the system may give
// it to an unrelated process. An error from waitpid reads as false.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

// The port is written only on success; on failure the caller's variable keeps its old value.
base::Fd LoopbackListener(int backlog, int* port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return base::Fd();
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A missing file and an empty one look the same here, and callers such as HostPublicKey take an
// empty result to mean not there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is applied again with fchmod after writing, because open masks it with the umask and
// ignores it for a file that already exists. With umask 077, a request for 0644 would otherwise
// create the file as 0600, and a login user could not read authorized_keys.
Status WriteFile(const std::string& path, const std::string& data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  size_t off = 0;
  // One write may take only part of the data, so the loop goes on from the offset reached.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::ErrnoError("write " + path, e);
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  return Ok();
}

// The caller owns the returned pid and has to reap it, normally through KillAndReap. argv must
// hold at least the program, given as a path since PATH is not searched.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Has to follow the open of descriptor 1, as it copies whatever that points to at this moment.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Passing environ lets the child see the HOME that a TestHome has set.
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is reported instead of errno.
  if (rc != 0) return base::ErrnoError("posix_spawn " + argv[0], rc);
  return pid;
}

void KillAndReap(pid_t pid, std::chrono::milliseconds grace) {
  // Needed because kill treats such values as groups: -1 would signal every process we are allowed
  // to signal, and 0 our own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for example because it was already
    // reaped.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  // This wait may block because SIGKILL cannot be caught or ignored.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

Result<KeyPair> GenerateKey(const std::string& dir, const std::string& name,
                            const std::string& type, const std::string& passphrase,
                            const std::string& comment) {
  // Old files of the same name are removed first, since ssh-keygen asks before it overwrites a
  // key. NewHostKey relies on this when it replaces host_key in place.
  KeyPair kp;
  kp.private_path = dir + "/" + name;
  kp.public_path = kp.private_path + ".pub";
  ::unlink(kp.private_path.c_str());
  ::unlink(kp.public_path.c_str());
  std::vector<std::string> args = {"-q", "-t",    type, "-N",           passphrase,
                                   "-C", comment, "-f", kp.private_path};
  if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
  if (auto r = runOk(kSshKeygen, args); !r.ok()) return r.error();
  kp.public_line = trimRight(ReadFile(kp.public_path));
  if (kp.public_line.empty()) return Errorf("ssh-keygen wrote no public key to {}", kp.public_path);
  return kp;
}

std::string CurrentUserName() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "root";
}

// ---- Sshd ----

Sshd::Sshd() {
  // The users sshd logs in must be able to read the authorized keys inside this directory.
  ::chmod(dir_.path().c_str(), 0755);
}

Sshd::~Sshd() { Stop(); }

Status Sshd::NewHostKey(const std::string& type) {
  options_.host_key_type = type;
  auto kp = GenerateKey(dir_.path(), "host_key", type, "", "cv-test-host");
  if (!kp.ok()) return kp.error();
  host_key_path_ = kp->private_path;
  return Ok();
}

Status Sshd::writeConfig() {
  // A key is made only while there is none. Changing host_key_type in the options later has no
  // effect by itself; NewHostKey has to be called.
  if (host_key_path_.empty()) CV_TRY(NewHostKey(options_.host_key_type));
  std::string keys;
  for (const auto& k : options_.authorized_keys) keys += k + "\n";
  CV_TRY(WriteFile(dir_.Join("authorized_keys"), keys, 0644));

  const bool pam = options_.keyboard_interactive;
  std::string cfg;
  auto line = [&cfg](const std::string& s) { cfg += s + "\n"; };
  line("ListenAddress 127.0.0.1:" + std::to_string(port_));
  if (options_.ipv6) line("ListenAddress [::1]:" + std::to_string(port_));
  line("HostKey " + host_key_path_);
  line("PidFile none");
  line("AuthorizedKeysFile " + dir_.Join("authorized_keys"));
  // Without this sshd would check the owner and permissions of the key file and the directories
  // above it, and could refuse keys kept in a temporary directory.
  line("StrictModes no");
  // PAM is switched on for keyboard-interactive alone; password logins without it are checked by
  // sshd itself.
  line(std::string("UsePAM ") + (pam ? "yes" : "no"));
  line("PubkeyAuthentication yes");
  line(std::string("PasswordAuthentication ") + (options_.password ? "yes" : "no"));
  line(std::string("KbdInteractiveAuthentication ") +
       (options_.keyboard_interactive ? "yes" : "no"));
  line("PermitRootLogin yes");
  line("PermitEmptyPasswords no");
  line("Subsystem sftp internal-sftp");
  line("AllowTcpForwarding yes");
  line("AllowAgentForwarding yes");
  line("AcceptEnv CV_*");
  line("PrintMotd no");
  line("PrintLastLog no");
  line("MaxSessions 128");
  line("MaxStartups 100:30:200");
  line("LogLevel VERBOSE");
  // For most keywords sshd keeps the first value it reads, so an extra line can add a setting but
  // usually cannot override one written above.
  for (const auto& l : options_.extra_config) line(l);
  return WriteFile(dir_.Join("sshd_config"), cfg, 0644);
}

Status Sshd::waitReady() {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the banner, so that once our sshd is gone, another server answering on the
    // same port is not taken for it.
    if (exited(pid_)) {
      pid_ = -1;
      return Errorf("sshd exited at start: {}", Log());
    }
    if (answersBanner(port_)) return Ok();
    std::this_thread::sleep_for(20ms);
  }
  return Errorf("sshd did not answer on port {} within 10s: {}", port_, Log());
}

Status Sshd::Start() {
  if (pid_ > 0) return Errorf("sshd already running");
  // Privilege separation needs this directory when sshd runs as root.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  // After a successful start port_ stays set, so a later Start or Restart keeps the port clients
  // already know. Only the first start may move to another port.
  const bool fixed_port = port_ != 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!fixed_port) port_ = CV_TRY(freePort());
    CV_TRY(writeConfig());
    // Spawn appends to the log, so it is emptied here; otherwise an "Address already in use" from
    // an earlier attempt would be found again below. ENOENT is the normal case at the first start.
    if (::truncate(dir_.Join("sshd.log").c_str(), 0) != 0 && errno != ENOENT) {
      return base::ErrnoError("truncate sshd.log", errno);
    }
    pid_ =
        CV_TRY(Spawn({kSshd, "-D", "-e", "-f", dir_.Join("sshd_config")}, dir_.Join("sshd.log")));
    Status ready = waitReady();
    if (ready.ok()) return ready;
    Stop();
    // Another process took the port between our probe and sshd's bind: try another one.
    if (fixed_port || Log().find("Address already in use") == std::string::npos) return ready;
  }
  return Errorf("sshd: no free port after 5 attempts");
}

void Sshd::Stop() {
  KillAndReap(pid_);
  pid_ = -1;
}

Status Sshd::Restart() {
  Stop();
  // The old listener's port may linger briefly in the kernel; sshd sets SO_REUSEADDR.
  return Start();
}

Result<std::string> Sshd::HostPublicKey() const {
  std::string line = trimRight(ReadFile(host_key_path_ + ".pub"));
  if (line.empty()) return Errorf("no host key yet");
  // Drop the comment: callers compare key type and blob.
  auto first = line.find(' ');
  // Cuts at the second space: "ssh-ed25519 AAAA cv-test-host" becomes "ssh-ed25519 AAAA". With no
  // space at all, first + 1 wraps to 0, the second search fails too and the whole line is
  // returned.
  auto second = line.find(' ', first + 1);
  return second == std::string::npos ? line : line.substr(0, second);
}

Result<std::string> Sshd::HostFingerprint() const {
  auto r = runOk(kSshKeygen, {"-l", "-E", "sha256", "-f", host_key_path_ + ".pub"});
  if (!r.ok()) return r.error();
  // "256 SHA256:xxxx comment (ED25519)"
  std::istringstream in(r->out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

std::string Sshd::Log() const { return ReadFile(dir_.Join("sshd.log")); }

// ---- Agent ----

Agent::~Agent() { Stop(); }

Status Agent::Start() {
  socket_ = dir_.Join("agent.sock");
  pid_ = CV_TRY(Spawn({kSshAgent, "-D", "-a", socket_}, dir_.Join("agent.log")));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  struct stat st {};
  while (std::chrono::steady_clock::now() < deadline) {
    // ssh-agent creates the socket itself, so its appearance is the sign of readiness. On a
    // timeout pid_ stays set, and Stop or the destructor still ends the agent.
    if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return Ok();
    if (exited(pid_)) {
      pid_ = -1;
      return Errorf("ssh-agent exited at start: {}", ReadFile(dir_.Join("agent.log")));
    }
    std::this_thread::sleep_for(10ms);
  }
  return Errorf("ssh-agent socket did not appear within 10s");
}

void Agent::Stop() {
  KillAndReap(pid_);
  pid_ = -1;
}

Status Agent::Add(const std::string& private_key_path) {
  testsupport::ProcessOptions opts;
  // Given to this ssh-add alone; the test process keeps its own SSH_AUTH_SOCK untouched.
  opts.env["SSH_AUTH_SOCK"] = socket_;
  opts.timeout = 20s;
  auto r = runOk(kSshAdd, {"-q", private_key_path}, opts);
  if (!r.ok()) return r.error();
  return Ok();
}

// ---- test user ----

std::optional<TestUser> EnsureTestUser(std::string* skip_reason) {
  if (::geteuid() != 0) {
    if (skip_reason != nullptr) {
      *skip_reason =
          "password and keyboard-interactive tests need root to create a local test user";
    }
    return std::nullopt;
  }
  auto fail = [&](const std::string& why) -> std::optional<TestUser> {
    if (skip_reason != nullptr) *skip_reason = "cannot prepare the test user: " + why;
    return std::nullopt;
  };
  TestUser user{"cvsshtest", ""};
  // Tests run in parallel processes: the lock makes creation and the password file one step.
  // The password is random per machine and kept in a root-only file, so the account never has
  // a guessable password.
  ::mkdir("/run/cv-sshtest", 0700);
  int lock = ::open("/run/cv-sshtest/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return fail("open lock file");
  ::flock(lock, LOCK_EX);
  std::optional<TestUser> result;
  std::string pw_file = "/run/cv-sshtest/password";
  // Read only under the lock, so a process that had to wait sees the password its predecessor
  // stored and reuses it.
  std::string pw = trimRight(ReadFile(pw_file));
  bool exists = ::getpwnam(user.name.c_str()) != nullptr;
  // Failures are collected here instead of returned at once, so that every path reaches the unlock
  // and close below.
  std::string why;
  if (!exists) {
    auto r = runOk("/usr/sbin/useradd", {"-m", "-s", "/bin/sh", user.name});
    if (!r.ok()) why = r.error().message();
  }
  // A new password is also needed when only one half is left: an account without the file, or a
  // file whose account was removed.
  if (why.empty() && (pw.empty() || !exists)) {
    unsigned char raw[12];
    int rnd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (rnd < 0 || ::read(rnd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
      why = "read /dev/urandom";
    }
    if (rnd >= 0) ::close(rnd);
    pw = "cv-";
    // The alphabet has 32 characters and 256 is a multiple of 32, so each is equally likely. Byte
    // 33 gives index 1, the letter b.
    for (unsigned char c : raw) pw += "abcdefghijkmnpqrstuvwxyz23456789"[c % 32];
    if (why.empty()) {
      testsupport::ProcessOptions opts;
      opts.stdin_text = user.name + ":" + pw + "\n";
      auto r = runOk("/usr/sbin/chpasswd", {}, opts);
      if (!r.ok()) why = r.error().message();
    }
    if (why.empty()) {
      // Stored only after chpasswd succeeded, so a password that was never set does not get into
      // the file.
      Status st = WriteFile(pw_file, pw + "\n", 0600);
      if (!st.ok()) why = st.error().message();
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  if (!why.empty()) return fail(why);
  user.password = pw;
  return user;
}

// ---- TestHome ----

TestHome::TestHome() {
  // The values are copied before setenv, which may invalidate the pointer from getenv. An empty
  // optional records that the variable was unset, which differs from set but empty.
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  if (const char* s = std::getenv("SSH_AUTH_SOCK")) old_sock_ = s;
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::unsetenv("SSH_AUTH_SOCK");
}

TestHome::~TestHome() {
  if (old_home_) {
    ::setenv("HOME", old_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  if (old_sock_) ::setenv("SSH_AUTH_SOCK", old_sock_->c_str(), 1);
}

}  // namespace cv::sshtest
