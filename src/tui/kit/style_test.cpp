/*
 * Compares rendered blocks with exact strings: without colour, so that only layout counts, then
 * with 256 colours to check the escape codes, and finally for derived styles and joined blocks.
 * The fixture puts the global colour profile and background back after each test, since Render
 * reads both.
 */
#include "tui/kit/style.h"

#include <gtest/gtest.h>

#include "tui/kit/color.h"
#include "tui/kit/width.h"

namespace cv::tui::kit {
namespace {

class StyleTest : public testing::Test {
 protected:
  void SetUp() override { SetColorProfile(ColorProfile::kPlain); }
  void TearDown() override {
    SetColorProfile(ColorProfile::kPlain);
    SetDarkBackground(true);
  }
};

TEST_F(StyleTest, PlainLayout) {
  struct Case {
    Style style;
    const char* text;
    const char* want;
  } cases[] = {
      {Style(), "abc", "abc"},
      {Style().Padding(0, 1), "abc", " abc "},
      // lines of a block are filled to the widest
      {Style().Padding(0, 1), "a\nabc", " a   \n abc "},
      {Style().Padding(1, 0), "ab", "  \nab\n  "},
      {Style().Width(6).Padding(0, 1), "ab", " ab   "},
      {Style().Width(4), "abcdef", "abcd\nef  "},  // too long: wrapped at the width
      {Style().Height(3), "ab", "ab\n  \n  "},
      {Style().BorderLeft("│", {"245", "243"}).Padding(0, 2), "x\ny", "│  x  \n│  y  "},
      {Style().Width(5).BorderLeft("│", {}), "中", "│中   "},  // width counts cells
      {Style().Bold().Foreground({"1", "2"}), "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render(c.text), c.want) << c.text;
}

TEST_F(StyleTest, ColoursFollowTheBackground) {
  SetColorProfile(ColorProfile::kAnsi256);
  // Built once and drawn under both backgrounds, which shows that the colour is chosen in Render
  // and not in the setter.
  Style s = Style().Foreground({"27", "75"}).Bold();
  SetDarkBackground(false);
  EXPECT_EQ(s.Render("hi"), "\x1b[38;5;27m\x1b[1mhi\x1b[0m");
  SetDarkBackground(true);
  EXPECT_EQ(s.Render("hi"), "\x1b[38;5;75m\x1b[1mhi\x1b[0m");
  // Padding takes the background but not the foreground.
  Style tab = Style().Foreground({"27", "75"}).Background({"254", "236"}).Padding(0, 1);
  // Left padding, text and right padding each have their own reset. The dark members 236 and 75
  // appear because the dark background was set above.
  EXPECT_EQ(tab.Render("x"),
            "\x1b[48;5;236m \x1b[0m\x1b[48;5;236m\x1b[38;5;75mx\x1b[0m\x1b[48;5;236m \x1b[0m");
  // Escape codes take no cells, leaving one for the letter and one for the padding on each side.
  EXPECT_EQ(StringWidth(tab.Render("x")), 3);
}

TEST_F(StyleTest, SettersCopy) {
  Style base = Style().Padding(0, 1);
  Style narrow = base.UnsetPadding();
  EXPECT_EQ(base.Render("a"), " a ");
  EXPECT_EQ(narrow.Render("a"), "a");
}

TEST_F(StyleTest, JoinHorizontalTop) {
  // The first block is two cells wide, so "a" and "c" each get a space; the last space in the
  // third row stands for the line the second block lacks.
  EXPECT_EQ(JoinHorizontalTop({"a\nbb\nc", "X\nY"}), "a X\nbbY\nc  ");
  EXPECT_EQ(JoinHorizontalTop({"a", "中\n文"}), "a中\n 文");
  EXPECT_EQ(JoinHorizontalTop({"only"}), "only");
}

}  // namespace
}  // namespace cv::tui::kit
