#include "tui/kit/textinput.h"

#include <gtest/gtest.h>

#include "tui/kit/color.h"
#include "tui/kit/width.h"

namespace cv::tui::kit {
namespace {

KeyMsg key(std::string name) {
  // Single characters type themselves, as the decoder reports them.
  bool typed = name.size() == 1 || (name.size() > 1 && static_cast<unsigned char>(name[0]) >= 0x80);
  return KeyMsg{name, typed ? name : ""};
}

// Applies the keys to an input holding `start` (cursor at its end) and shows the text with "|" at
// the cursor.
std::string edit(const std::string& start, std::initializer_list<const char*> keys,
                 size_t limit = 0) {
  TextInput in;
  in.char_limit = limit;
  in.SetValue(start);
  in.Focus();
  for (const char* k : keys) (void)in.Update(Msg(key(k)));
  std::string v = in.Value();
  return v.insert(CharOffset(v, in.Position()), "|");
}

TEST(TextInputTest, EditingKeys) {
  struct Case {
    const char* start;
    std::initializer_list<const char*> keys;
    const char* want;
  } cases[] = {
      {"", {"a", "b", "c"}, "abc|"},
      {"abc", {"left", "left", "X"}, "aX|bc"},
      {"abc", {"home", "delete"}, "|bc"},
      {"abc", {"ctrl+a", "right", "backspace"}, "|bc"},
      {"abc", {"backspace", "backspace", "backspace", "backspace"}, "|"},
      {"abc", {"ctrl+b", "ctrl+b", "ctrl+k"}, "a|"},
      {"abc", {"left", "ctrl+u"}, "|c"},
      {"one two  ", {"ctrl+w"}, "one |"},
      {"one two", {"alt+b", "alt+b", "alt+f"}, "one| two"},
      {"héllo", {"left", "left", "left", "backspace"}, "h|llo"},
      {"abc", {"end", "right", "ctrl+e"}, "abc|"},
      {"abc", {"delete"}, "abc|"},          // delete at the end does nothing
      {"abc", {"enter", "esc", "up"}, "abc|"},  // not editing keys
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c.start, c.keys), c.want) << c.start;
}

TEST(TextInputTest, CharLimit) {
  EXPECT_EQ(edit("", {"a", "b", "c", "d"}, 3), "abc|");
  EXPECT_EQ(edit("ab", {"home", "中", "x"}, 3), "中|ab");
  TextInput in;
  in.char_limit = 2;
  in.SetValue("long");
  EXPECT_EQ(in.Value(), "lo");
  // A paste is cut to what fits and loses its line breaks.
  in.Reset();
  in.Focus();
  (void)in.Update(Msg(KeyMsg{"x", "a\nbcd"}));
  EXPECT_EQ(in.Value(), "ab");
}

TEST(TextInputTest, IgnoresKeysWhenBlurred) {
  TextInput in;
  (void)in.Update(Msg(key("a")));
  EXPECT_EQ(in.Value(), "");
}

TEST(TextInputTest, View) {
  SetColorProfile(ColorProfile::kPlain);
  TextInput in;
  in.prompt = "/";
  in.placeholder = "filter hosts";
  EXPECT_EQ(in.View(), "/filter hosts");
  in.Focus();
  EXPECT_EQ(in.View(), "/filter hosts");
  in.SetValue("web");
  EXPECT_EQ(in.View(), "/web ");  // the cursor stands on a space after the text
  in.Blur();
  EXPECT_EQ(in.View(), "/web");

  SetColorProfile(ColorProfile::kAnsi256);
  in.Focus();
  in.SetCursor(1);
  EXPECT_EQ(in.View(), "/w\x1b[7me\x1b[0mb");
  in.SetValue("");
  EXPECT_EQ(in.View(), "/\x1b[7mf\x1b[0m\x1b[38;5;240milter hosts\x1b[0m");
  SetColorProfile(ColorProfile::kPlain);
}

}  // namespace
}  // namespace cv::tui::kit
