// Run and Shell against a real sshd. Shell is driven with standard input and output redirected
// to files (no terminal: no raw mode, no pty); the terminal path is covered by the connect
// command's tmux test.

#include "sshx/session.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "sshx/dial.h"
#include "tests/sshd/harness.h"

namespace cv::sshx {
namespace {

using testing::HasSubstr;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = sshtest::GenerateKey(home_.path(), "id");
    ASSERT_TRUE(key.ok());
    sshd_.options().authorized_keys = {key->public_line};
    ASSERT_TRUE(sshd_.Start().ok());
    Target t;
    t.Address = "127.0.0.1";
    t.Port = sshd_.port();
    t.Username = sshtest::CurrentUserName();
    t.KeyPath = key->private_path;
    t.HostKey = [](const HostKeyPrompt&) -> base::Result<bool> { return true; };
    auto c = Dial(t);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
  }
  sshtest::TestHome home_;
  sshtest::Sshd sshd_;
  std::unique_ptr<Client> client_;
};

TEST_F(SessionTest, RunInterleavesOutputAndReportsExit) {
  // The pauses let sshd forward each write before the next: it reads the command's two pipes
  // separately, so without them it may reorder writes made in the same instant.
  std::string out;
  auto st = sshx::Run(*client_, "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; exit 2", &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Process exited with status 2");
  EXPECT_TRUE(asExitError(st.error()));
  EXPECT_EQ(out, "one\ntwo\nthree\n");

  st = sshx::Run(*client_, "printf 'no newline'", &out);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out, "no newline");
  // The command gets end of input at once instead of hanging on it.
  st = sshx::Run(*client_, "cat; echo done", &out);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out, "done\n");
}

// Redirects this process's standard input and output for the length of one Shell call.
struct Redirect {
  Redirect(const std::string& in_path, const std::string& out_path) {
    saved_in = ::dup(STDIN_FILENO);
    saved_out = ::dup(STDOUT_FILENO);
    int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::close(in);
    ::close(out);
  }
  ~Redirect() {
    ::dup2(saved_in, STDIN_FILENO);
    ::dup2(saved_out, STDOUT_FILENO);
    ::close(saved_in);
    ::close(saved_out);
  }
  int saved_in, saved_out;
};

TEST_F(SessionTest, ShellRunsStartupFirstThenInputAndIgnoresExitStatus) {
  const std::string in = home_.path() + "/in", out = home_.path() + "/out";
  ASSERT_TRUE(sshtest::WriteFile(in, "echo from-stdin $CV_GREETING\nexit 3\n").ok());
  base::Status st = base::Ok();
  {
    Redirect r(in, out);
    st = Shell(*client_, "echo startup-first", {{"CV_GREETING", "hello"}, {"NOT_ACCEPTED", "x"}});
  }
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(sshtest::ReadFile(out), "startup-first\nfrom-stdin hello\n");
}

TEST_F(SessionTest, ShellOnClosedConnectionFailsToOpen) {
  client_->Close();
  auto st = Shell(*client_, "", {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("open session: ", 0), 0u) << st.error().message();
  std::string out;
  EXPECT_FALSE(sshx::Run(*client_, "true", &out).ok());
}

TEST(SessionUnits, TermType) {
  const char* old = std::getenv("TERM");
  std::string saved = old != nullptr ? old : "";
  ::unsetenv("TERM");
  EXPECT_EQ(termType(), "xterm-256color");
  ::setenv("TERM", "", 1);
  EXPECT_EQ(termType(), "xterm-256color");
  ::setenv("TERM", "screen", 1);
  EXPECT_EQ(termType(), "screen");
  if (old != nullptr) {
    ::setenv("TERM", saved.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

}  // namespace
}  // namespace cv::sshx
