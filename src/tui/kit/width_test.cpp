#include "tui/kit/width.h"

#include <gtest/gtest.h>

namespace cv::tui::kit {
namespace {

TEST(WidthTest, StringWidth) {
  struct Case {
    const char* text;
    int cells;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},                           // East Asian wide
      {"e\u0301te\u0301", 3},                // combining acute accents add nothing
      {"\x1b[38;5;75mred\x1b[0m", 3},        // colour sequences take no cells
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},  // OSC hyperlink
      {"\U0001F44D", 2},                     // emoji
      {"\U0001F44D\U0001F3FD", 2},           // emoji with a skin-tone modifier: one cluster
      {"▸ …│●", 5},
      {"\x1b[", 0},                          // cut-off escape
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.cells) << c.text;
}

TEST(WidthTest, BlockWidthTakesWidestLine) {
  EXPECT_EQ(BlockWidth("ab\n中文字\nx"), 6);
  EXPECT_EQ(BlockWidth("\n"), 0);
}

TEST(WidthTest, TruncateCells) {
  EXPECT_EQ(TruncateCells("abcdef", 3), "abc");
  EXPECT_EQ(TruncateCells("中文字", 3), "中");  // the second wide char would straddle the edge
  EXPECT_EQ(TruncateCells("\x1b[1mabc\x1b[0m", 2), "\x1b[1mab\x1b[0m");
  EXPECT_EQ(TruncateCells("ab", 5), "ab");
  EXPECT_EQ(TruncateCells("e\u0301x", 1), "e\u0301");
}

TEST(WidthTest, SplitAndJoinLines) {
  EXPECT_EQ(SplitLines(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(JoinLines(SplitLines("a\n\nb\n")), "a\n\nb\n");
}

TEST(WidthTest, CharactersNotBytes) {
  EXPECT_EQ(CharCount("aé中"), 3u);
  EXPECT_EQ(CharPrefix("aé中x", 3), "aé中");
  EXPECT_EQ(CharSuffix("aé中x", 2), "中x");
  EXPECT_EQ(CharSuffix("ab", 5), "ab");
  EXPECT_EQ(CharOffset("aé中", 2), 3u);
  EXPECT_EQ(CharCount("a\xff" "b"), 3u);  // an invalid byte counts as one
  EXPECT_EQ(StripEscapes("\x1b[1mbold\x1b[0m plain"), "bold plain");
}

}  // namespace
}  // namespace cv::tui::kit
