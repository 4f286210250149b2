/*
 * Checks the colour code at two levels: parsers and sequence building on fixed strings, and
 * terminal detection on real pseudo-terminals, because isatty and poll need live descriptors. The
 * tests change process-wide state, namely the colour profile and environment variables, so each
 * sets the values it depends on before calling the code. A thread plays the terminal in the query
 * test.
 */
#include "tui/kit/color.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

namespace cv::tui::kit {
namespace {

TEST(ColorTest, ParseBackgroundReply) {
  struct Case {
    const char* reply;
    bool ok;
    bool dark;
  } cases[] = {
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", true, true},
      {"\x1b]11;rgb:ffff/ffff/ffff\a", true, false},
      {"\x1b]11;rgb:fd/f6/e3\a", true, false},  // two-digit channels (solarized light)
      {"junk\x1b]11;rgb:1c1c/1c1c/1c1c\x1b\\\x1b[?62c", true, true},
      {"\x1b]11;rgb:ffff/ffff\a", false, false},
      {"\x1b]11;rgb:zzzz/0000/0000\a", false, false},
      {"\x1b]11;rgb:0000/0000/0000", false, false},  // unterminated
      {"\x1b[?62;22c", false, false},
  };
  for (const auto& c : cases) {
    bool dark = false;
    EXPECT_EQ(ParseBackgroundReply(c.reply, &dark), c.ok) << testing::PrintToString(c.reply);
    // The parser writes its result only on success, so dark means nothing for the rejected
    // replies.
    if (c.ok) {
      EXPECT_EQ(dark, c.dark) << testing::PrintToString(c.reply);
    }
  }
}

TEST(ColorTest, DarkFromColorFgBg) {
  EXPECT_TRUE(DarkFromColorFgBg(""));
  EXPECT_TRUE(DarkFromColorFgBg("15;0"));
  EXPECT_FALSE(DarkFromColorFgBg("0;15"));
  EXPECT_FALSE(DarkFromColorFgBg("0;default;7"));
  // 8 is the dark grey entry, the one index above 7 that counts as dark.
  EXPECT_TRUE(DarkFromColorFgBg("0;8"));
  EXPECT_TRUE(DarkFromColorFgBg("garbage"));
}

TEST(ColorTest, ColorSequencePerProfile) {
  SetColorProfile(ColorProfile::kPlain);
  EXPECT_EQ(ColorSequence("75", false), "");
  SetColorProfile(ColorProfile::kAnsi256);
  EXPECT_EQ(ColorSequence("75", false), "\x1b[38;5;75m");
  EXPECT_EQ(ColorSequence("236", true), "\x1b[48;5;236m");
  EXPECT_EQ(ColorSequence("256", false), "");
  EXPECT_EQ(ColorSequence("", false), "");
  SetColorProfile(ColorProfile::kAnsi16);
  EXPECT_EQ(ColorSequence("1", false), "\x1b[31m");
  EXPECT_EQ(ColorSequence("15", true), "\x1b[107m");
  EXPECT_EQ(ColorSequence("196", false), "\x1b[91m");  // pure red maps to bright red
  // 232 is (8, 8, 8), at squared distance 3 * 64 = 192 from black and much further from the other
  // entries.
  EXPECT_EQ(ColorSequence("232", false), "\x1b[30m");  // near-black grey maps to black
  // Puts back the plain default so later tests in this process do not inherit 16-colour output.
  SetColorProfile(ColorProfile::kPlain);
}

TEST(ColorTest, ProfileFromEnvironment) {
  // The slave end passes isatty, without which every case would come out plain.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct Case {
    const char* term;
    const char* colorterm;
    const char* no_color;
    ColorProfile want;
  } cases[] = {
      {"xterm-256color", "", "", ColorProfile::kAnsi256},
      {"xterm", "truecolor", "", ColorProfile::kTrueColor},
      {"xterm", "", "", ColorProfile::kAnsi16},
      {"dumb", "truecolor", "", ColorProfile::kPlain},
      {"xterm-256color", "", "1", ColorProfile::kPlain},
  };
  for (const auto& c : cases) {
    // An empty string stands for an unset variable here, since the code under test treats both
    // alike.
    setenv("TERM", c.term, 1);
    setenv("COLORTERM", c.colorterm, 1);
    setenv("NO_COLOR", c.no_color, 1);
    EXPECT_EQ(ProfileFromEnv(slave), c.want) << c.term << " " << c.colorterm << " " << c.no_color;
  }
  // Not a terminal: plain whatever the variables say.
  setenv("NO_COLOR", "", 1);
  // With NO_COLOR emptied and a 256-colour TERM, only the pipe can be the reason for a plain
  // result.
  setenv("TERM", "xterm-256color", 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(ProfileFromEnv(fds[1]), ColorProfile::kPlain);
  close(fds[0]);
  close(fds[1]);
  close(master);
  close(slave);
}

// A fake terminal on the master side answering the queries, or only the device attributes.
TEST(ColorTest, QueryDarkBackgroundAsksTheTerminal) {
  struct Case {
    const char* answer;
    bool dark;
    const char* leftover;
  } cases[] = {
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22c", false, ""},
      {"j\x1b]11;rgb:0000/0000/0000\a\x1b[?1;2ck", true, "jk"},
      {"\x1b[?1;2c", true, ""},  // no OSC 11 support: fallback (dark), without the timeout
  };
  // Leaves the fallback at dark, so the white-background case can pass only by reading the
  // terminal's answer.
  setenv("COLORFGBG", "", 1);
  for (const auto& c : cases) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    // In the default line mode the replies, which have no newline, would be held back and read
    // would not see them.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Runs on its own thread because the query call blocks until the answer comes. Reading first
    // means it replies only once the query has been sent.
    std::thread peer([&] {
      char buf[64];
      [[maybe_unused]] ssize_t n = read(master, buf, sizeof buf);  // the queries
      [[maybe_unused]] ssize_t w = write(master, c.answer, strlen(c.answer));
    });
    std::string leftover;
    auto start = std::chrono::steady_clock::now();
    bool dark = QueryDarkBackground(slave, slave, std::chrono::milliseconds(3000), &leftover);
    auto took = std::chrono::steady_clock::now() - start;
    // The thread uses master and c by reference, so it must finish before the descriptors are
    // closed.
    peer.join();
    EXPECT_EQ(dark, c.dark) << testing::PrintToString(c.answer);
    EXPECT_EQ(leftover, c.leftover);
    // Staying well under the 3000 ms timeout shows that the device-attributes answer ended the
    // wait.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    close(master);
    close(slave);
  }
}

}  // namespace
}  // namespace cv::tui::kit
