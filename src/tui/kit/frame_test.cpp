#include "tui/kit/frame.h"

#include <gtest/gtest.h>

namespace cv::tui::kit {
namespace {

TEST(FrameTest, WritesOnlyChangedLines) {
  FrameWriter f;
  WindowSize size{20, 10};
  // First frame: every line, then the rest of the screen cleared.
  EXPECT_EQ(f.Render("one\ntwo\nthree", size),
            "\x1b[1;1Hone\x1b[K\x1b[2;1Htwo\x1b[K\x1b[3;1Hthree\x1b[K\x1b[4;1H\x1b[J");
  // Same frame: nothing.
  EXPECT_EQ(f.Render("one\ntwo\nthree", size), "");
  // One changed line.
  EXPECT_EQ(f.Render("one\nTWO\nthree", size), "\x1b[2;1HTWO\x1b[K");
  // Shorter frame: the lines below are cleared.
  EXPECT_EQ(f.Render("one", size), "\x1b[2;1H\x1b[J");
  // Longer again: only the new lines.
  EXPECT_EQ(f.Render("one\nx", size), "\x1b[2;1Hx\x1b[K");
  // After a resize everything is repainted.
  f.Invalidate();
  EXPECT_EQ(f.Render("one\nx", size), "\x1b[1;1Hone\x1b[K\x1b[2;1Hx\x1b[K\x1b[3;1H\x1b[J");
}

TEST(FrameTest, CutsToTheScreen) {
  FrameWriter f;
  EXPECT_EQ(f.Render("abcdef\n1\n2\n3", WindowSize{4, 2}),
            "\x1b[1;1Habcd\x1b[K\x1b[2;1H1\x1b[K\x1b[3;1H\x1b[J");
  FrameWriter g;
  // A styled line is reset before the erase so its colour does not fill the line.
  EXPECT_EQ(g.Render("\x1b[1mab\x1b[0m", WindowSize{}),
            "\x1b[1;1H\x1b[1mab\x1b[0m\x1b[0m\x1b[K\x1b[2;1H\x1b[J");
}

}  // namespace
}  // namespace cv::tui::kit
