// The prompts as the user meets them: a separate process whose standard input is a pipe, a file
// or a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

enum class Stdin { kPipe, kFile };

// Runs the probe with `args`; standard input carries `input` through a pipe or a file. The
// environment is the test's own without CORVANE_PASSPHRASE, plus `extra_env`.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    argv_store_.push_back(PROMPT_PROBE);
    for (auto& a : args) argv_store_.push_back(std::move(a));
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "CORVANE_PASSPHRASE=", 19) != 0) env_store_.emplace_back(*e);
    }
    for (auto& e : extra_env) env_store_.push_back(std::move(e));
    for (auto& a : argv_store_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_store_) env_.push_back(e.data());
    env_.push_back(nullptr);
    char dir[] = "/tmp/cv-probe-XXXXXX";
    dir_ = mkdtemp(dir);
  }
  ~Probe() {
    for (const char* f : {"/out", "/err", "/in"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  // Starts the probe with `stdin_fd` as its standard input (and, if `own_session`, in a new
  // session without a controlling terminal; otherwise, if `own_group`, in a process group of its
  // own whose parent, this test, keeps it from being orphaned, so that it can be stopped).
  pid_t Start(int stdin_fd, bool own_session = false, bool own_group = false) {
    int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
      if (own_session) setsid();
      if (!own_session && own_group) setpgid(0, 0);
      dup2(stdin_fd, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(argv_[0], argv_.data(), env_.data());
      _exit(127);
    }
    close(out);
    close(err);
    return pid;
  }

  Outcome Wait(pid_t pid) {
    Outcome o;
    waitpid(pid, &o.status, 0);
    o.out = slurp(dir_ + "/out");
    o.err = slurp(dir_ + "/err");
    return o;
  }

  Outcome Run(const std::string& input, Stdin how = Stdin::kPipe) {
    if (how == Stdin::kFile) {
      std::ofstream(dir_ + "/in") << input;
      int fd = open((dir_ + "/in").c_str(), O_RDONLY | O_CLOEXEC);
      pid_t pid = Start(fd);
      close(fd);
      return Wait(pid);
    }
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = Start(fds[0]);
    close(fds[0]);
    // Small inputs fit in the pipe buffer, so this never waits for the child.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    return Wait(pid);
  }

 private:
  std::string dir_;
  std::vector<std::string> argv_store_, env_store_;
  std::vector<char*> argv_, env_;
};

bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(PromptProcessTest, PipedAndFileInput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string want_out;
    std::string want_err;
    std::vector<std::string> env;
  };
  const std::string no_terminal =
      "error no terminal and no input available to read a secret; pipe it in or set "
      "CORVANE_PASSPHRASE\n";
  const Case cases[] = {
      {"crlf line", {"password:Password"}, "abcdef\r\n", "ok abcdef\n", ""},
      {"two prompts in a row",
       {"password:A", "password:B"},
       "first\nsecond\n",
       "ok first\nok second\n",
       ""},
      {"end of input", {"password:A"}, "", no_terminal, ""},
      {"second prompt at end of input",
       {"password:A", "password:B"},
       "only\n",
       "ok only\n" + no_terminal,
       ""},
      {"last line without newline", {"password:A"}, "tail", "ok tail\n", ""},
      {"master passphrase", {"passphrase"}, "master-pw\n", "ok master-pw\n", ""},
      {"new passphrase confirmed",
       {"new-passphrase"},
       "longenough\nlongenough\n",
       "ok longenough\n",
       "Creating an encrypted secret store.\n"
       "There is no way to recover this passphrase. Keep it somewhere safe.\n"},
      {"new passphrase too short, next prompt reads the repeat line",
       {"new-passphrase", "password:A"},
       "1234567\n1234567\n",
       "error passphrase must be at least 8 characters\nok 1234567\n",
       "Creating an encrypted secret store.\n"
       "There is no way to recover this passphrase. Keep it somewhere safe.\n"},
      {"environment passphrase of three characters",
       {"new-passphrase", "password:A"},
       "x\n",
       "ok abc\nok x\n",
       "",
       {"CORVANE_PASSPHRASE=abc"}},
      {"confirm answers",
       {"confirm:Q1", "confirm:Q2", "confirm:Q3", "confirm:Q4", "confirm:Q5", "confirm:Q6"},
       "Y\n yes \nYES\n\nno\ny",
       "yes\nyes\nyes\nno\nno\nerror unexpected end of input\n",
       "Q1 [y/N]: Q2 [y/N]: Q3 [y/N]: Q4 [y/N]: Q5 [y/N]: Q6 [y/N]: "},
      {"prompts share one reader",
       {"confirm:Trust?", "password:A", "confirm:Again?"},
       "yes\nsecret\nn\n",
       "yes\nok secret\nno\n",
       "Trust? [y/N]: Again? [y/N]: "},
  };
  for (const auto& c : cases) {
    for (Stdin how : {Stdin::kPipe, Stdin::kFile}) {
      SCOPED_TRACE(std::string(c.name) + (how == Stdin::kPipe ? " (pipe)" : " (file)"));
      Probe probe(c.args, c.env);
      Outcome o = probe.Run(c.input, how);
      EXPECT_TRUE(exitedZero(o.status)) << o.status;
      EXPECT_EQ(o.out, c.want_out);
      EXPECT_EQ(o.err, c.want_err);
    }
  }
}

// The probe's standard input is a pseudo-terminal, as when a user types at a console.
class TerminalProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      GTEST_SKIP() << "no pseudo-terminal available";
    }
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) GTEST_SKIP() << "cannot open the pseudo-terminal";
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool echo() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (at most 5 s) until the probe has switched echo off.
  bool waitForEchoOff() const {
    for (int i = 0; i < 500; ++i) {
      if (!echo()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalProbe, TypedPasswordIsNotEchoed) {
  Probe probe({"password:Password for web"});
  pid_t pid = probe.Start(slave_, true);
  ASSERT_TRUE(waitForEchoOff());
  ASSERT_EQ(write(master_, "typed-pw\n", 9), 9);
  Outcome o = probe.Wait(pid);
  EXPECT_TRUE(exitedZero(o.status));
  EXPECT_EQ(o.out, "ok typed-pw\n");
  EXPECT_EQ(o.err, "Password for web: \n");
  EXPECT_TRUE(echo());
}

// A signal that ends the process in the middle of the read must still give the echo back.
TEST_F(TerminalProbe, SignalDuringReadRestoresEcho) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_TRUE(echo());
    Probe probe({"password:Password"});
    pid_t pid = probe.Start(slave_, true);
    ASSERT_TRUE(waitForEchoOff());
    kill(pid, sig);
    Outcome o = probe.Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
    EXPECT_EQ(WTERMSIG(o.status), sig);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(echo());
  }
}

// Ctrl-Z at the prompt: echo is back while the job is stopped, off again once it is resumed, and
// the read then completes.
TEST_F(TerminalProbe, StopAndContinueDuringRead) {
  Probe probe({"password:Password"});
  pid_t pid = probe.Start(slave_, false, true);
  ASSERT_TRUE(waitForEchoOff());
  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_TRUE(echo());
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(waitForEchoOff());
  ASSERT_EQ(write(master_, "later\n", 6), 6);
  Outcome o = probe.Wait(pid);
  EXPECT_TRUE(exitedZero(o.status)) << o.status;
  EXPECT_EQ(o.out, "ok later\n");
  EXPECT_TRUE(echo());
}

}  // namespace
