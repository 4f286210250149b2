// The real cv program over SSH, as a user runs it: `cv exec` with its output on a pipe and
// `cv connect` on a pseudo-terminal, against one throwaway sshd shared by the suite.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "store/store.h"
#include "tests/sshd/harness.h"
#include "tests/support/process.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A child started by fork and exec; killed and reaped when the test forgets to.
struct Child {
  pid_t pid = -1;
  int master = -1;  // the pseudo-terminal's master side, when it runs on one
  int out = -1;     // the read end of its standard output, when that is a pipe
  ~Child() {
    if (pid > 0) sshtest::KillAndReap(pid, 1s);
    if (master >= 0) ::close(master);
    if (out >= 0) ::close(out);
  }
  // Waits (at most `limit`) for the child to end; its wait status, or -1 when it did not.
  int Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

class CvOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new sshtest::TestHome();
    auto key = sshtest::GenerateKey(home_->path(), "id");
    ASSERT_TRUE(key.ok());
    sshd_ = new sshtest::Sshd();
    sshd_->options().authorized_keys = {key->public_line};
    auto st = sshd_->Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
    const std::string port = std::to_string(sshd_->port());
    auto vault = store::Load(home_->path() + "/vault.yaml");
    ASSERT_TRUE(vault.ok()) << vault.error().message();
    model::Identity me;
    me.ID = "me";
    me.Name = "me";
    me.Username = sshtest::CurrentUserName();
    me.KeyPath = key->private_path;
    model::Host web;
    web.ID = "web";
    web.Address = "127.0.0.1";
    web.Endpoint = {model::Endpoint{std::string(model::kProtocolSSH), sshd_->port(), ""}};
    web.Identity = "me";
    vault->Vault().Identities = {me};
    vault->Vault().Hosts = {web};
    ASSERT_TRUE(vault->Save().ok());
    ASSERT_EQ(::mkdir((home_->path() + "/.ssh").c_str(), 0700), 0);
    ASSERT_TRUE(sshtest::WriteFile(home_->KnownHosts(), "[127.0.0.1]:" + port + " " +
                                                            sshd_->HostPublicKey().value() + "\n")
                    .ok());
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete home_;
  }

  // argv and environment are made before fork: the child only calls what is safe there.
  // AddressSanitizer's quarantine keeps freed memory resident, which would hide what the program
  // itself holds; it is turned off for the child.
  static std::vector<std::string> environment() {
    std::vector<std::string> env = {"HOME=" + home_->path(),
                                    "XDG_CONFIG_HOME=" + home_->path() + "/.config",
                                    "CORVANE_VAULT=" + home_->path() + "/vault.yaml",
                                    "PATH=/usr/bin:/bin", "TERM=xterm", "NO_COLOR=1",
                                    "PS1=remote$ "};
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "quarantine_size_mb=0");
    for (const char* keep : {"UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    return env;
  }

  static std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // cv `args` on a fresh 80x24 pseudo-terminal; standard output goes to `stdout_fd` instead
  // when it is not -1.
  static void spawnInPty(Child& c, std::vector<std::string> args, int stdout_fd = -1) {
    args.insert(args.begin(), testsupport::CvBinary());
    std::vector<std::string> env = environment();
    auto argv = pointers(args);
    auto envp = pointers(env);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    c.pid = ::forkpty(&c.master, nullptr, nullptr, &ws);
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
      // As from a login shell: the test runner may have SIGPIPE ignored, which a child inherits.
      ::signal(SIGPIPE, SIG_DFL);
      if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // cv `args` with standard input /dev/null, standard output a pipe and standard error `err`.
  static void spawnPiped(Child& c, std::vector<std::string> args, const std::string& err) {
    args.insert(args.begin(), testsupport::CvBinary());
    std::vector<std::string> env = environment();
    auto argv = pointers(args);
    auto envp = pointers(env);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(err_fd, 0);
    ASSERT_GE(null_fd, 0);
    c.pid = ::fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(p[1]);
    ::close(err_fd);
    ::close(null_fd);
    c.out = p[0];
  }

  // Reads `fd` into `*got` until it holds `text`, end of input, or `limit` passes.
  static bool readUntil(int fd, const std::string& text, std::string* got,
                        std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got->find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return got->find(text) != std::string::npos;
      got->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Whether the terminal behind `master` is in raw mode (no line editing, no echo).
  static bool raw(int master) {
    termios t{};
    if (::tcgetattr(master, &t) != 0) return false;
    return (t.c_lflag & (ICANON | ECHO)) == 0;
  }
  static bool waitRaw(int master, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (raw(master)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static sshtest::TestHome* home_;
  static sshtest::Sshd* sshd_;
};

sshtest::TestHome* CvOverSsh::home_ = nullptr;
sshtest::Sshd* CvOverSsh::sshd_ = nullptr;

TEST_F(CvOverSsh, ExecWritesOutputAsItArrivesThenTheError) {
  const std::string err = home_->path() + "/exec.err";
  Child c;
  // The command waits (at most 30 s) for a file that the test makes only once it has read the
  // first line: output held back until the end never arrives in time.
  const std::string go = home_->path() + "/go";
  spawnPiped(c,
             {"exec", "web",
              "echo first; for i in $(seq 300); do [ -e " + go +
                  " ] && break; sleep 0.1; done; echo second; exit 2"},
             err);
  std::string out;
  bool first = readUntil(c.out, "first\n", &out, 15s);
  ASSERT_TRUE(sshtest::WriteFile(go, "").ok());
  ASSERT_TRUE(first) << out;
  readUntil(c.out, "\n\n", &out, 20s);  // to the end of the output: the text never comes
  EXPECT_EQ(out, "first\nsecond\n");
  int status = c.Wait(20s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(sshtest::ReadFile(err), "cv exec: Process exited with status 2\n");
}

// Peak resident memory of `pid` in KiB ("VmHWM"), 0 when it cannot be read.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(CvOverSsh, ExecOutputDoesNotAccumulateInMemory) {
  // cv exec of `bytes` zeros, read as fast as they come: (bytes read, peak resident KiB).
  auto run = [](long bytes) {
    Child c;
    spawnPiped(c, {"exec", "web", "head -c " + std::to_string(bytes) + " /dev/zero"},
               home_->path() + "/big.err");
    long total = 0, peak = 0;
    std::vector<char> buf(1 << 16);
    auto deadline = std::chrono::steady_clock::now() + 50s;
    for (int reads = 0; std::chrono::steady_clock::now() < deadline; ++reads) {
      ssize_t n = ::read(c.out, buf.data(), buf.size());
      if (n <= 0) break;
      total += n;
      if (reads % 64 == 0) peak = std::max(peak, peakKiB(c.pid));
    }
    EXPECT_TRUE(WIFEXITED(c.Wait(20s)));
    return std::pair{total, peak};
  };
  auto [small_total, small_peak] = run(1L << 20);
  constexpr long kBytes = 96L << 20;
  auto [total, peak] = run(kBytes);
  EXPECT_EQ(small_total, 1L << 20);
  EXPECT_EQ(total, kBytes);
  // Holding the output would need all 96 MiB at once; streaming needs a few buffers more than a
  // command with almost no output.
  EXPECT_GT(small_peak, 0);
  EXPECT_LT(peak, small_peak + (32L << 10)) << "peak resident KiB; with 1 MiB: " << small_peak;
  RecordProperty("peak_resident_kib", std::to_string(peak));
  RecordProperty("peak_resident_kib_1mib", std::to_string(small_peak));
}

TEST_F(CvOverSsh, ConnectGivesTheTerminalBackWhenEndedBySignal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Child c;
    spawnInPty(c, {"connect", "web"});
    ASSERT_TRUE(waitRaw(c.master, 20s));
    ASSERT_EQ(::kill(c.pid, sig), 0);
    int status = c.Wait(20s);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(raw(c.master));
  }
  // Its output a pipe that nobody reads any more: the first remote output ends it by SIGPIPE.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  Child c;
  spawnInPty(c, {"connect", "web"}, p[1]);
  ::close(p[1]);
  int status = c.Wait(20s);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_FALSE(raw(c.master));
}

}  // namespace
}  // namespace cv
