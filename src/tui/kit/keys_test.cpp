/*
 * Checks the decoder by feeding it raw byte strings and comparing the key names that come out. A
 * table test drains each input through a helper that falls back from Next to Flush, while the
 * other tests call Next directly to look at typed text, at a sequence that arrives in two pieces
 * and at a terminal type that does not exist.
 */
#include "tui/kit/keys.h"

#include <gtest/gtest.h>

namespace cv::tui::kit {
namespace {

// Decodes `bytes` completely (flushing an incomplete prefix the way the loop does after its wait)
// and returns the key names joined with "|".
std::string decode(std::string_view bytes) {
  auto d = KeyDecoder::New("xterm-256color");
  EXPECT_TRUE(d.ok());
  d->Push(bytes);
  std::string names;
  while (true) {
    auto k = d->Next();
    // Flush is tried only when a prefix is left, so an empty result here means the buffer is used
    // up. For a lone ESC, Next gives nothing, Pending is true and Flush gives "esc".
    if (!k && d->Pending()) k = d->Flush();
    if (!k) break;
    if (!names.empty()) names += "|";
    names += k->name;
  }
  return names;
}

TEST(KeysTest, NamesRealSequences) {
  // The literal for alt+a is written in two parts because a hex escape takes every hex digit after
  // it, and "a" is one.
  struct Case {
    std::string bytes;
    const char* name;
  } cases[] = {
      // C0 controls
      {"\r", "enter"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x08", "ctrl+h"},
      {"\x03", "ctrl+c"},
      {"\x04", "ctrl+d"},
      {"\x15", "ctrl+u"},
      {"\x1b", "esc"},
      // CSI and SS3 cursor keys, both modes
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\x1bOA", "up"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1b[3~", "delete"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1b[1~", "home"},  // VT220 style (tmux, screen)
      {"\x1b[4~", "end"},
      {"\x1bOH", "home"},
      {"\x1b[1;5A", "ctrl+up"},
      {"\x1b[1;2B", "shift+down"},
      {"\x1b[99;5u", "ctrl+c"},  // CSI u encoding
      {"\x1bOP", "f1"},
      // text
      {" ", " "},
      {"a", "a"},
      {"G", "G"},
      {"/", "/"},
      {":", ":"},
      {"é", "é"},
      {"中", "中"},
      {"\x1b" "a", "alt+a"},
      // several keys in one read
      {"jk\r", "j|k|enter"},
      {"\x1b[A\x1b[B", "up|down"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.name) << testing::PrintToString(c.bytes);
}

TEST(KeysTest, TextOnlyForTypedCharacters) {
  auto d = KeyDecoder::New("xterm");
  ASSERT_TRUE(d.ok());
  d->Push("x\x03 ");
  auto x = d->Next();
  auto c = d->Next();
  auto sp = d->Next();
  ASSERT_TRUE(x && c && sp);
  EXPECT_EQ(x->text, "x");
  EXPECT_EQ(c->text, "");
  EXPECT_EQ(sp->text, " ");
}

TEST(KeysTest, SequenceSplitAcrossReads) {
  auto d = KeyDecoder::New("xterm");
  ASSERT_TRUE(d.ok());
  d->Push("\x1b[");
  EXPECT_FALSE(d->Next().has_value());
  EXPECT_TRUE(d->Pending());
  // Only the new bytes are pushed, so the decoder must have kept the first two although Next was
  // called in between.
  d->Push("6~");
  auto k = d->Next();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->name, "pgdown");
  EXPECT_FALSE(d->Pending());
}

TEST(KeysTest, UnknownTerminalFallsBack) {
  auto d = KeyDecoder::New("no-such-terminal-type");
  ASSERT_TRUE(d.ok());
  d->Push("\x1b[A");
  auto k = d->Next();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->name, "up");
}

}  // namespace
}  // namespace cv::tui::kit
