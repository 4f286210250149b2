/*
 * Checks the text helpers against fixed inputs: cuts from both ends, home shortening and padding.
 * The home test changes the process environment, so it saves the old value and puts it back at the
 * end.
 */
#include "tui/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cv::tui {
namespace {

TEST(TextTest, Truncate) {
  struct Case {
    const char* text;
    int w;
    const char* cut;
    const char* cut_left;
  } cases[] = {
      {"web-server", 0, "web-server", "web-server"},   // no width: unchanged
      {"web-server", -3, "web-server", "web-server"},
      {"web-server", 10, "web-server", "web-server"},  // fits exactly
      {"web-server", 1, "…", "…"},
      {"web-server", 4, "web…", "…ver"},
      // 6 cells exceed 4, but the cut counts characters: w − 1 = 3 of them are kept
      {"中文字", 4, "中文字…", "…中文字"},
      {"héllo", 5, "héllo", "héllo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.text, c.w), c.cut) << c.text << " " << c.w;
    EXPECT_EQ(truncateLeft(c.text, c.w), c.cut_left) << c.text << " " << c.w;
  }
}

TEST(TextTest, AbbreviateHome) {
  const char* old = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(abbreviateHome("/home/ana/.ssh/id_ed25519"), "~/.ssh/id_ed25519");
  EXPECT_EQ(abbreviateHome("/home/ana"), "~");
  EXPECT_EQ(abbreviateHome("/home/anabel/key"), "~bel/key");  // a plain prefix test
  EXPECT_EQ(abbreviateHome("/etc/key"), "/etc/key");
  // An empty HOME is a prefix of every path, so without its own check "~" would be put before them
  // all.
  setenv("HOME", "", 1);
  EXPECT_EQ(abbreviateHome("/home/ana/key"), "/home/ana/key");
  setenv("HOME", saved.c_str(), 1);
}

TEST(TextTest, PadRightCountsCharacters) {
  EXPECT_EQ(padRight("é", 3), "é  ");
  EXPECT_EQ(padRight("long", 2), "long");
}

}  // namespace
}  // namespace cv::tui
