// `cv tunnel` as a real process against throwaway sshd instances: the vault commands, local,
// remote and dynamic forwarding (curl as the SOCKS client), a jump host, signals, a port in use
// and --watch across an sshd restart.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "tests/sshd/harness.h"
#include "tests/support/process.h"
#include "tunnel/fake_transport.h"
#include "tunnel/net.h"

namespace cv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tunnel::testing::TestServer;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Port 0 lets the kernel pick a free port, which boundPort reads back. A failed listen gives 0.
int freePort() {
  auto fd = tunnel::listenTcp("127.0.0.1", 0);
  return fd.ok() ? tunnel::boundPort(fd->get()) : 0;
}

// Probes by really connecting, so when a tunnel owns the port this counts as a client connection
// to it.
bool listening(int port) {
  return tunnel::dialTcp("127.0.0.1", port, base::Context::Background()).ok();
}

// Gives the raw hash bytes, not hex. Callers compare digests inside EXPECT_TRUE so that a mismatch
// does not print megabytes of binary payload.
std::string digest(const std::string& s) {
  auto d = crypto::Sha256(crypto::AsBytes(s));
  return std::string(d.begin(), d.end());
}

// The fixed seed makes the payload the same on each run, so a failure can be repeated. The cast
// keeps the low 8 bits of each generated number.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Sends `payload` through the forward at `port`, shuts the write side, and returns everything
// that came back.
std::string roundTrip(int port, const std::string& payload) {
  // A failed dial returns the error text in angle brackets instead of data, so the caller's
  // comparison fails and its message can show why.
  auto c = tunnel::dialTcp("127.0.0.1", port, base::Context::Background());
  if (!c.ok()) return "<" + c.error().message() + ">";
  // Sending and receiving must overlap. With an echo server and a payload of megabytes, sending
  // everything before reading could fill the socket buffers in both directions and leave both ends
  // blocked. The shutdown after the send gives the far side its end of stream.
  std::thread writer([&] {
    tunnel::testing::sendAll(c->get(), payload);
    ::shutdown(c->get(), SHUT_WR);
  });
  std::string got = tunnel::testing::readAll(c->get());
  // The thread uses `c` and `payload` by reference, so it has to finish before this function
  // returns.
  writer.join();
  return got;
}

// A cv process running in the background with its output in files.
class CvProcess {
 public:
  // Starts cv and returns at once; callers use WaitFor to learn when it is ready. The environment
  // changes are made in the child after the fork, so the test process keeps its own. An entry
  // without a value removes that variable.
  CvProcess(const std::map<std::string, std::optional<std::string>>& env,
            const std::vector<std::string>& args, const std::string& dir) {
    // The counter goes up here and is reused for the error file, so the first process writes out.1
    // and err.1 and the next out.2 and err.2.
    out_ = dir + "/out." + std::to_string(++count_);
    err_ = dir + "/err." + std::to_string(count_);
    std::string bin = testsupport::CvBinary();
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard input is empty, so cv cannot wait for input typed at the terminal that runs the
      // tests.
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // execv wants mutable, null-terminated strings and a null pointer at the end of the list.
      // `argv` only points into `bin` and `copy`, so both must stay alive and unchanged until the
      // exec.
      std::vector<char*> argv{bin.data()};
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~CvProcess() {
    // Covers a test that leaves early through a failed ASSERT. Once the child has been reaped,
    // `pid_` is -1 and nothing is signalled here.
    if (pid_ > 0) sshtest::KillAndReap(pid_, 0ms);
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  /// Waits (at most 20 s) until `text` appears in standard output or error, or the process ends.
  bool WaitFor(const std::string& text) {
    // 2000 rounds of 10 ms make the 20 s limit, not counting the time spent reading the files.
    for (int i = 0; i < 2000; ++i) {
      // Both files are searched from their beginning each time, so text printed before the call
      // matches too. To wait for a later event, pass text that has not appeared yet.
      if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  /// The exit code (-1 for a signal or when it had to be killed after 20 s).
  int Wait() {
    // The loop calls exited() for its side effect as well: it reaps the child and stores the exit
    // code that is returned below.
    for (int i = 0; i < 2000 && !exited(); ++i) std::this_thread::sleep_for(10ms);
    if (!exited()) {
      sshtest::KillAndReap(pid_, 0ms);
      // Marks the child as gone, so that the destructor does not signal the same number again.
      pid_ = -1;
      return -1;
    }
    return code_;
  }

 private:
  // Polls without blocking. The child can be reaped only once, so the first successful waitpid
  // saves the result in `code_` and clears `pid_`; later calls stop at the first test and return
  // true.
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    // waitpid returns 0 while the child is still running, which differs from `pid_` and so counts
    // as not exited.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
  }
  // Shared by all instances because the suite's processes write to the same sandbox directory; a
  // per-object counter would make them overwrite each other's output.
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int code_ = -1;
  std::string out_, err_;
};

// One sandbox, one key and two sshd instances (a host and a jump host) for the whole suite.
class TunnelE2E : public ::testing::Test {
 protected:
  // The order matters: the key must exist before the servers are told to accept it, the servers
  // must be running before their ports and host keys can be recorded, and the vault path must be
  // set before the first cv command adds a host.
  static void SetUpTestSuite() {
    box_ = new testsupport::CvSandbox();
    std::filesystem::create_directories(box_->home() + "/.ssh");
    auto key = sshtest::GenerateKey(box_->home() + "/.ssh", "id");
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = new sshtest::KeyPair(*key);
    // With no agent socket in the environment, cv has to log in with the key file given to each
    // host rather than with keys from the developer's own agent.
    box_->env()["SSH_AUTH_SOCK"] = std::nullopt;
    box_->env()["CORVANE_VAULT"] = box_->home() + "/vault.yaml";
    sshd_ = new sshtest::Sshd();
    jump_ = new sshtest::Sshd();
    for (auto* s : {sshd_, jump_}) {
      s->options().authorized_keys = {key_->public_line};
      auto st = s->Start();
      ASSERT_TRUE(st.ok()) << st.error().message();
      trust(*s);
    }
    addHost("web", *sshd_);
    addHost("hop", *jump_);
    // `inner` is the same server and port as `web`, but reached through `hop`. A tunnel on it
    // therefore exercises the jump host without a third sshd.
    run({"add", "--id", "inner", "--address", "127.0.0.1", "--port",
         std::to_string(sshd_->port()), "--user", sshtest::CurrentUserName(), "--key",
         key_->private_path, "--jump", "hop"});
  }
  static void TearDownTestSuite() {
    // The sandbox goes last because the key files and known_hosts are inside its home directory.
    delete sshd_;
    delete jump_;
    delete key_;
    delete box_;
  }

  static void trust(const sshtest::Sshd& s) {
    std::ofstream(box_->home() + "/.ssh/known_hosts", std::ios::app)
        << "[127.0.0.1]:" << s.port() << " " << s.HostPublicKey().value() << "\n";
  }
  static void addHost(const std::string& id, const sshtest::Sshd& s) {
    run({"add", "--id", id, "--address", "127.0.0.1", "--port", std::to_string(s.port()),
         "--user", sshtest::CurrentUserName(), "--key", key_->private_path});
  }
  // For commands that must succeed, since a non-zero exit is recorded as a test failure. A test
  // that expects an error calls `box_->Run` itself, as PortInUseNamesTheTunnel does.
  static testsupport::ProcessResult run(const std::vector<std::string>& args) {
    auto r = box_->Run(args);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return *r;
  }
  static void addTunnel(const std::vector<std::string>& args) {
    std::vector<std::string> full{"tunnel", "add"};
    full.insert(full.end(), args.begin(), args.end());
    run(full);
  }
  // Returns while cv is still connecting. Wait for "Press Ctrl+C" before using the ports. The
  // returned pointer owns the process, so dropping it ends cv.
  std::unique_ptr<CvProcess> up(const std::vector<std::string>& ids) {
    std::vector<std::string> args{"tunnel", "up"};
    args.insert(args.end(), ids.begin(), ids.end());
    return std::make_unique<CvProcess>(box_->env(), args, box_->home());
  }

  static inline testsupport::CvSandbox* box_ = nullptr;
  static inline sshtest::KeyPair* key_ = nullptr;
  static inline sshtest::Sshd* sshd_ = nullptr;
  static inline sshtest::Sshd* jump_ = nullptr;
};

// Local forwards (direct and through a jump host) and a remote forward carry bytes both ways
// intact; a client that half-closes still gets the whole reply; SIGTERM ends it cleanly.
TEST_F(TunnelE2E, LocalJumpAndRemoteForwarding) {
  TestServer echo(TestServer::kEcho);
  // Unlike the echo server, this one stays silent until it has seen the client's end of stream, so
  // `l3` works only if the tunnel passes on a half-close and keeps the other direction open.
  TestServer reply(TestServer::kReadAllThenReply);
  int l1 = freePort(), l2 = freePort(), l3 = freePort(), r1 = freePort();
  std::string echo_at = "localhost:" + std::to_string(echo.port());
  addTunnel({"--id", "l1", "--host", "web", "--local", std::to_string(l1), "--remote", echo_at});
  addTunnel({"--id", "l2", "--host", "inner", "--local", std::to_string(l2), "--remote", echo_at});
  addTunnel({"--id", "l3", "--host", "web", "--local", std::to_string(l3), "--remote",
             "127.0.0.1:" + std::to_string(reply.port())});
  // For a remote tunnel, `--local` is the port opened on the server's side, and connections to it
  // are carried back to the `--remote` address as seen from cv. Both ends are on this machine
  // here, so the test can dial `r1` directly.
  addTunnel({"--id", "r1", "--host", "web", "--kind", "remote", "--local", std::to_string(r1),
             "--remote", "127.0.0.1:" + std::to_string(echo.port())});
  auto p = up({"l1", "l2", "l3", "r1"});
  // This line comes after the lines for the individual tunnels, so once it is visible the output
  // can be checked and the ports dialled without more waiting.
  ASSERT_TRUE(p->WaitFor("Press Ctrl+C")) << p->err();
  EXPECT_THAT(p->out(), HasSubstr("● l1           127.0.0.1:" + std::to_string(l1) + " → " +
                                  echo_at + "  via web\n"));
  EXPECT_THAT(p->out(), HasSubstr("● r1           remote :" + std::to_string(r1) + " → 127.0.0.1:" +
                                  std::to_string(echo.port()) + "  via web\n"));

  // 4 << 20 is 4,194,304 bytes, enough that the data crosses the tunnel in many pieces and lost,
  // repeated or reordered blocks would show up in the digest.
  const std::string payload = randomBytes(4 << 20, 1);
  for (int port : {l1, l2, r1}) {
    SCOPED_TRACE(port);
    std::string got = roundTrip(port, payload);
    // Comparing sizes first tells a truncated reply from a damaged one of the right length.
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(digest(got) == digest(payload));
  }
  // The reply server answers only after the client's end of stream.
  std::string got = roundTrip(l3, payload);
  EXPECT_TRUE(digest(got) == digest(payload)) << got.size();

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->err();
  EXPECT_THAT(p->out(), ::testing::EndsWith("\nForwarding. Press Ctrl+C to stop.\n\nStopping.\n"));
  // `r1` is left out because its listening socket belongs to the sshd and not to the cv process
  // that has just ended.
  for (int port : {l1, l2, l3}) EXPECT_FALSE(listening(port));
}

TEST_F(TunnelE2E, InterruptStopsAndReleasesThePort) {
  int l = freePort();
  // Nothing has to answer at the target: the test only looks at whether cv accepts connections on
  // the local port.
  addTunnel({"--id", "int", "--host", "web", "--local", std::to_string(l), "--remote", "localhost:9"});
  auto p = up({"int"});
  ASSERT_TRUE(p->WaitFor("Press Ctrl+C")) << p->err();
  EXPECT_TRUE(listening(l));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0) << p->err();
  EXPECT_THAT(p->out(), ::testing::EndsWith("\nStopping.\n"));
  EXPECT_FALSE(listening(l));
}

// The second tunnel's port is taken: the command fails with that tunnel's id in front, and the
// first tunnel is gone with the process.
TEST_F(TunnelE2E, PortInUseNamesTheTunnel) {
  // `busy` stays in scope for the whole test, which keeps the port occupied while cv tries to open
  // it.
  auto busy = tunnel::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(busy.ok());
  int taken = tunnel::boundPort(busy->get());
  int first = freePort();
  addTunnel({"--id", "ok1", "--host", "web", "--local", std::to_string(first), "--remote", "localhost:9"});
  addTunnel({"--id", "busy", "--host", "web", "--local", std::to_string(taken), "--remote", "localhost:9"});
  // This run is expected to fail, so it bypasses run(), and it returns only when cv has ended,
  // which is why no signal is needed.
  auto r = box_->Run({"tunnel", "up", "ok1", "busy"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_THAT(r->err, StartsWith("cv tunnel: busy: listen: "));
  // The line for `ok1` shows that the first tunnel was already up when the second one failed, so
  // the port check below tests that it was really taken down.
  EXPECT_THAT(r->out, StartsWith("● ok1 "));
  EXPECT_FALSE(listening(first));
}

// A minimal HTTP/1.0 server: one fixed body for every request.
class HttpServer {
 public:
  // The listening socket and port are set before the thread starts, because the thread uses `fd_`
  // straight away and callers may ask for port() as soon as the constructor returns.
  explicit HttpServer(std::string body) : body_(std::move(body)) {
    fd_ = tunnel::listenTcp("127.0.0.1", 0).value();
    port_ = tunnel::boundPort(fd_.get());
    thread_ = std::thread([this] {
      for (;;) {
        // The poll ends after at most 100 ms even when no client comes, so the thread gets to look
        // at `stop_` regularly instead of blocking in accept.
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) < 0 || stop_) return;
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Takes ownership of the accepted socket for one round of the loop. Requests are served
        // one at a time, and closing the connection ends each reply.
        base::Fd conn(c);
        std::string req;
        char buf[4096];
        // A request may arrive in several reads, so they are collected until the blank line that
        // ends the HTTP headers. An end of stream or a read error also leaves the loop.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        tunnel::testing::sendAll(c, "HTTP/1.0 200 OK\r\nContent-Length: " +
                                        std::to_string(body_.size()) + "\r\n\r\n" + body_);
      }
    });
  }
  // The thread must be joined before the members are destroyed, since it uses `fd_` and `body_`.
  // It notices the flag within about 100 ms when idle.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string body_;
  base::Fd fd_;
  int port_ = 0;
  // Written by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TunnelE2E, DynamicTunnelServesCurl) {
  HttpServer http("hello through socks\n");
  int s = freePort();
  // A dynamic tunnel has no `--remote`: the SOCKS client names the destination for each
  // connection.
  addTunnel({"--id", "socks", "--host", "web", "--kind", "dynamic", "--local", std::to_string(s)});
  auto p = up({"socks"});
  ASSERT_TRUE(p->WaitFor("Press Ctrl+C")) << p->err();
  std::string proxy = "127.0.0.1:" + std::to_string(s);
  // --socks5-hostname hands the name to the proxy (resolved by the SSH server); --socks5
  // resolves it here and sends the address.
  for (const char* mode : {"--socks5-hostname", "--socks5"}) {
    SCOPED_TRACE(mode);
    auto r = testsupport::RunProcess(
        "/usr/bin/curl", {"-sS", "--max-time", "20", mode, proxy,
                          "http://localhost:" + std::to_string(http.port()) + "/x"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, "hello through socks\n");
  }
  // A destination nobody listens on: the proxy refuses (curl reports the SOCKS failure).
  auto refused = testsupport::RunProcess(
      "/usr/bin/curl", {"-sS", "--max-time", "20", "--socks5", proxy, "http://127.0.0.1:9/"});
  ASSERT_TRUE(refused.ok());
  EXPECT_NE(refused->exit_code, 0);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->err();
}

// The PIDs of the processes `parent` started (an sshd's per-connection children).
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Entries of /proc that are not processes, such as "self", convert to 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // A process can end between the directory listing and this read. The text is then empty, no
    // parenthesis is found and the entry is skipped.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the command name in parentheses, and it may itself contain spaces or
    // parentheses, so parsing starts after the last one. For "42 (a) b) S 7 ..." the rest is " S 7
    // ...", which gives state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(pid);
    }
  }
  ::closedir(d);
  return out;
}

// --watch: the sshd behind the tunnel goes away (with its connections) and comes back on the
// same port; the tunnel reports both and then carries a new connection.
TEST_F(TunnelE2E, WatchRedialsAfterServerRestart) {
  // A server of its own, so that stopping it does not disturb the shared ones used by the other
  // tests.
  sshtest::Sshd own;
  own.options().authorized_keys = {key_->public_line};
  ASSERT_TRUE(own.Start().ok());
  trust(own);
  addHost("flaky", own);
  TestServer echo(TestServer::kEcho);
  int l = freePort();
  addTunnel({"--id", "w", "--host", "flaky", "--local", std::to_string(l), "--remote",
             "127.0.0.1:" + std::to_string(echo.port())});
  auto p = std::make_unique<CvProcess>(box_->env(),
                                       std::vector<std::string>{"tunnel", "up", "--watch", "w"},
                                       box_->home());
  ASSERT_TRUE(p->WaitFor("Press Ctrl+C")) << p->err();
  // Proves that the tunnel worked before the outage, so a failure further down can be put down to
  // the redial.
  EXPECT_EQ(roundTrip(l, "before"), "before");

  // The children must be listed while the server still runs: once it is gone they get another
  // parent, and a search by its PID would find nothing.
  std::vector<pid_t> sessions = childrenOf(own.pid());
  own.Stop();
  // An established connection is served by a child process that can outlive the listening sshd.
  // Unless these end too, the tunnel could stay connected and never report that it is down.
  for (pid_t pid : sessions) sshtest::KillAndReap(pid, 2s);
  ASSERT_TRUE(p->WaitFor("○ w down: ")) << p->err();
  ASSERT_TRUE(own.Restart().ok());
  // WaitFor searches the output from the start, so this depends on "up again" being worded
  // differently from the first start-up line.
  ASSERT_TRUE(p->WaitFor("● w up again")) << p->err();
  // Uses the same local port as before the restart, so clients do not have to learn a new one.
  EXPECT_EQ(roundTrip(l, "after"), "after");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->err();
}

// The vault side of the command, without SSH.
TEST(TunnelCommands, AddListRemove) {
  testsupport::CvSandbox box;
  box.env()["CORVANE_VAULT"] = box.home() + "/vault.yaml";
  auto run = [&](const std::vector<std::string>& args) {
    auto r = box.Run(args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : testsupport::ProcessResult{};
  };
  struct Step {
    std::vector<std::string> args;
    int code;
    // Both streams are compared in full, so an empty string means that nothing may be printed
    // there.
    std::string out, err;
  } steps[] = {
      {{"tunnel", "ls"}, 0,
       "No tunnels yet. Add one:\n\n  cv tunnel add --id pg --host db1 --local 5433 --remote "
       "localhost:5432\n",
       ""},
      {{"tunnel", "ls", "--json"}, 0, "[]\n", ""},
      {{"add", "--id", "db1", "--address", "192.0.2.1"}, 0, "Added 192.0.2.1 (192.0.2.1)\n", ""},
      {{"tunnel", "add", "--id", "pg", "--host", "db1", "--local", "5433", "--remote",
        "localhost:5432"},
       0, "Added tunnel pg: 127.0.0.1:5433 → localhost:5432 via db1\n", ""},
      {{"tunnel", "add", "--id", "pg", "--host", "db1", "--local", "1", "--remote", "a:1"}, 1, "",
       "cv tunnel: tunnel \"pg\": already exists\n"},
      {{"tunnel", "add", "--id", "web", "--name", "Web", "--host", "db1", "--kind", "Remote",
        "--local", "8080", "--remote", "127.0.0.1:3000abc"},
       0, "Added tunnel web: remote :8080 → 127.0.0.1:3000 via db1\n", ""},
      {{"tunnel", "add", "--id", "s", "--host", "db1", "--kind", "dynamic", "--local", "1080",
        "--remote", "ignored:1"},
       0, "Added tunnel s: socks5 127.0.0.1:1080 via db1\n", ""},
      {{"tunnel", "add", "--id", "x", "--host", "db1", "--kind", "socks", "--local", "1"}, 1, "",
       "cv tunnel: --kind must be local, remote or dynamic\n"},
      {{"tunnel", "add", "--id", "x", "--host", "db1", "--local", "1", "--remote", ":5432"}, 1, "",
       "cv tunnel: --remote must be host:port for a local tunnel\n"},
      {{"tunnel", "add", "--id", "x", "--host", "db1", "--kind", "remote", "--local", "1",
        "--remote", "h:70000"},
       1, "", "cv tunnel: --remote must be host:port for a remote tunnel\n"},
      {{"tunnel", "add", "--id", "x", "--host", "db1"}, 1, "",
       "cv tunnel: --id, --host and --local are required\n"},
      {{"tunnel", "add", "--id", "x", "--host", "nohost", "--local", "1", "--remote", "a:1"}, 1,
       "", "cv tunnel: host \"nohost\": not found\n"},
      {{"tunnel", "ls"}, 0,
       "ID   NAME  HOST  KIND     FORWARD\n"
       "pg         db1   local    127.0.0.1:5433 → localhost:5432\n"
       "web  Web   db1   remote   remote :8080 → 127.0.0.1:3000\n"
       "s          db1   dynamic  socks5 127.0.0.1:1080\n",
       ""},
      {{"tunnel", "ls", "--json"}, 0,
       "[\n  {\n    \"id\": \"pg\",\n    \"host\": \"db1\",\n    \"kind\": \"local\",\n"
       "    \"local_port\": 5433,\n    \"remote_host\": \"localhost\",\n"
       "    \"remote_port\": 5432,\n    \"describe\": \"127.0.0.1:5433 → localhost:5432\"\n  },\n"
       "  {\n    \"id\": \"web\",\n    \"name\": \"Web\",\n    \"host\": \"db1\",\n"
       "    \"kind\": \"remote\",\n    \"local_port\": 8080,\n    \"remote_host\": \"127.0.0.1\",\n"
       "    \"remote_port\": 3000,\n    \"describe\": \"remote :8080 → 127.0.0.1:3000\"\n  },\n"
       "  {\n    \"id\": \"s\",\n    \"host\": \"db1\",\n    \"kind\": \"dynamic\",\n"
       "    \"local_port\": 1080,\n    \"describe\": \"socks5 127.0.0.1:1080\"\n  }\n]\n",
       ""},
      {{"tunnel", "up"}, 1, "", "cv tunnel: usage: cv tunnel up <id>... | --all\n"},
      {{"tunnel", "up", "nope"}, 1, "", "cv tunnel: no matching tunnels\n"},
      {{"tunnel", "rm"}, 1, "", "cv tunnel: usage: cv tunnel rm <id>\n"},
      {{"tunnel", "rm", "Web"}, 1, "", "cv tunnel: tunnel \"Web\": not found\n"},
      {{"tunnel", "rm", "web"}, 0, "Removed tunnel web\n", ""},
      {{"tunnel"}, 1, "", "cv tunnel: usage: cv tunnel <ls|add|rm|up> [arguments]\n"},
      {{"tunnel", "start"}, 1, "", "cv tunnel: unknown subcommand \"start\"; try ls, add, rm or up\n"},
  };
  for (const auto& s : steps) {
    std::string cmd;
    // The joined arguments appear in the failure message and identify the row that failed.
    for (const auto& a : s.args) cmd += " " + a;
    SCOPED_TRACE(cmd);
    auto r = run(s.args);
    EXPECT_EQ(r.exit_code, s.code) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
  // After the removal neither the id `web` nor any other cell of the table may contain that text.
  EXPECT_THAT(run({"tunnel", "ls"}).out, ::testing::Not(HasSubstr("web")));
}

}  // namespace
}  // namespace cv
