#include "prompt/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace cv::prompt {
namespace {

// Piped standard input: a temporary file holding `data`, read through a fresh shared reader.
class Piped {
 public:
  explicit Piped(const std::string& data, std::map<std::string, std::string> env = {})
      : env_(std::move(env)) {
    char name[] = "/tmp/cv-prompt-XXXXXX";
    fd_ = mkstemp(name);
    EXPECT_GE(fd_, 0);
    unlink(name);
    EXPECT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    lseek(fd_, 0, SEEK_SET);
    in_ = std::make_unique<Input>(fd_);
    prompter_ = std::make_unique<Prompter>(*in_, err_, [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }
  ~Piped() { close(fd_); }
  Prompter& p() { return *prompter_; }
  std::string err() const { return err_.str(); }

 private:
  int fd_ = -1;
  std::map<std::string, std::string> env_;
  std::ostringstream err_;
  std::unique_ptr<Input> in_;
  std::unique_ptr<Prompter> prompter_;
};

TEST(PasswordTest, PipedLines) {
  // CR/LF stripped, lines consumed in order, no prompt printed, last line without a newline kept.
  Piped in("abcdef\r\nsecond\n\nlast\r\r\nfinal");
  for (const char* want : {"abcdef", "second", "", "last", "final"}) {
    auto got = in.p().Password("Password");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  auto end = in.p().Password("Password");
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), ErrNoTerminal));
  EXPECT_EQ(end.error().message(),
            "no terminal and no input available to read a secret; pipe it in or set "
            "CORVANE_PASSPHRASE");
  EXPECT_EQ(in.err(), "");
}

TEST(PassphraseTest, EnvironmentWins) {
  // Set and non-empty: taken as is, even for a new passphrase shorter than the minimum.
  for (bool confirm : {false, true}) {
    Piped in("from-stdin\n", {{"CORVANE_PASSPHRASE", "abc"}});
    auto got = in.p().Passphrase(confirm);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "abc");
    EXPECT_EQ(in.err(), "");
  }
  // Set but empty: asked as usual.
  Piped in("from-stdin\n", {{"CORVANE_PASSPHRASE", ""}});
  auto got = in.p().Passphrase(false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "from-stdin");
}

constexpr const char* kNewStoreNotice =
    "Creating an encrypted secret store.\n"
    "There is no way to recover this passphrase. Keep it somewhere safe.\n";

TEST(PassphraseTest, NewPassphraseRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;   // the passphrase, or
    std::string error;  // the failure
    std::string next;   // what the following read sees: shows which lines were consumed
  };
  const Case cases[] = {
      {"matching", "longenough\nlongenough\nrest\n", "longenough", "", "rest"},
      {"eight multi-byte characters", "ääääääää\nääääääää\nrest\n", "ääääääää", "", "rest"},
      {"seven characters fail before the repeat", "1234567\n1234567\n", "",
       "passphrase must be at least 8 characters", "1234567"},
      {"seven multi-byte characters are too short", "äöüäöüä\nx\n", "",
       "passphrase must be at least 8 characters", "x"},
      {"mismatch", "longenough\nlongenougH\nrest\n", "", "passphrases do not match", "rest"},
      {"end of input before the repeat", "longenough\n", "", ErrNoTerminal.message(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Piped in(c.input);
    auto got = in.p().Passphrase(true);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(in.err(), kNewStoreNotice);
    if (!c.next.empty()) {
      auto next = in.p().Password("x");
      ASSERT_TRUE(next.ok());
      EXPECT_EQ(*next, c.next);
    }
  }
}

TEST(PassphraseTest, ExistingPassphraseHasNoRules) {
  Piped in("short\n");
  auto got = in.p().Passphrase(false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "short");
  EXPECT_EQ(in.err(), "");
}

TEST(ConfirmTest, Answers) {
  struct Case {
    std::string input;
    bool ok;
    bool yes;
  };
  const Case cases[] = {
      {"y\n", true, true},       {"Y\n", true, true},     {" yes \n", true, true},
      {"YES\n", true, true},     {"\tyEs\r\n", true, true}, {"\n", true, false},
      {"no\n", true, false},     {"yess\n", true, false}, {"ye\n", true, false},
      {"y", false, false},  // no final newline: the end of input is an error
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Piped in(c.input);
    auto got = in.p().Confirm("Trust this host?");
    EXPECT_EQ(in.err(), "Trust this host? [y/N]: ");
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.yes);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrEndOfInput));
    }
  }
}

TEST(CountCodePointsTest, Table) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  EXPECT_EQ(CountCodePoints("äöü"), 3u);
  EXPECT_EQ(CountCodePoints("日本"), 2u);
  EXPECT_EQ(CountCodePoints("\xff\xfe" "a"), 3u);  // invalid bytes count one each
}

// A pseudo-terminal standing in for an interactive standard input.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  [[nodiscard]] bool ok() const { return slave_ >= 0; }
  [[nodiscard]] int master() const { return master_; }
  [[nodiscard]] int slave() const { return slave_; }
  [[nodiscard]] bool echo() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Everything the terminal has shown so far (what would be on the user's screen).
  [[nodiscard]] std::string screen() const {
    std::string out;
    char buf[256];
    while (poll(std::array<pollfd, 1>{pollfd{master_, POLLIN, 0}}.data(), 1, 50) > 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The user types only once echo is off; what they type must not appear on the screen, the
// prompt goes to the message stream, and echo is back on afterwards.
TEST(PasswordTest, TerminalReadsWithoutEcho) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_TRUE(pty.echo());
  Input in(pty.slave());
  ASSERT_TRUE(in.IsTerminal());
  std::ostringstream err;
  Prompter p(in, err, [](const char*) { return std::nullopt; });

  std::thread typist([&] {
    for (int i = 0; i < 500 && pty.echo(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const char typed[] = "hunter22\n";
    EXPECT_EQ(write(pty.master(), typed, sizeof typed - 1), 9);
  });
  auto got = p.Password("Password for web");
  typist.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hunter22");
  EXPECT_EQ(err.str(), "Password for web: \n");
  EXPECT_TRUE(pty.echo());
  EXPECT_EQ(pty.screen().find("hunter22"), std::string::npos);
}

}  // namespace
}  // namespace cv::prompt
