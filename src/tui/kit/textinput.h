#pragma once
// A single-line text input: a prompt, the text with a cursor (or a placeholder while empty), a
// character limit, focus, and the usual editing keys.

#include <string>
#include <string_view>

#include "tui/kit/program.h"
#include "tui/kit/style.h"

namespace cv::tui::kit {

class TextInput {
 public:
  TextInput() = default;

  std::string prompt = "> ";
  std::string placeholder;
  /// Most characters (code points) the text may hold; 0 means no limit.
  size_t char_limit = 0;
  Style prompt_style;
  Style text_style;
  Style placeholder_style = Style().Foreground({"240", "240"});
  Style cursor_style = Style().Reverse();

  [[nodiscard]] const std::string& Value() const { return value_; }
  /// Replaces the text (cut to the limit) and puts the cursor at its end.
  void SetValue(std::string_view v);
  void Reset() { SetValue(""); }

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  [[nodiscard]] bool Focused() const { return focused_; }

  /// Cursor position in characters, 0..CharCount(Value()).
  [[nodiscard]] size_t Position() const { return pos_; }
  void SetCursor(size_t pos);
  void CursorStart() { pos_ = 0; }
  void CursorEnd();

  /// Handles a key when focused: typed text is inserted at the cursor; "left"/"ctrl+b",
  /// "right"/"ctrl+f", "home"/"ctrl+a", "end"/"ctrl+e", "alt+left"/"alt+b", "alt+right"/"alt+f"
  /// move; "backspace"/"ctrl+h", "delete"/"ctrl+d", "ctrl+w"/"alt+backspace", "ctrl+k", "ctrl+u"
  /// delete. Other messages are ignored. Never asks for a command (the cursor does not blink).
  Cmd Update(const Msg& msg);

  /// The prompt, then the text with the cursor drawn over the character it stands on (a space
  /// at the end), or, while empty, the placeholder with the cursor on its first character.
  /// Unfocused inputs draw no cursor.
  [[nodiscard]] std::string View() const;

 private:
  void insert(std::string_view text);
  void erase(size_t from, size_t to);  // character positions
  [[nodiscard]] size_t wordLeft() const;
  [[nodiscard]] size_t wordRight() const;

  std::string value_;
  size_t pos_ = 0;
  bool focused_ = false;
};

}  // namespace cv::tui::kit
