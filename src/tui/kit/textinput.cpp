/*
 * Edits a line of UTF-8 text with a cursor counted in code points, not bytes or grapheme clusters.
 * Update turns a key into a cursor move or a call to insert or erase, which convert positions to
 * byte offsets through CharOffset just before touching the string. Both also move the cursor,
 * keeping it between 0 and the character count. View splits the text at the same offset to draw
 * the cursor.
 */
#include "tui/kit/textinput.h"

#include <algorithm>

#include "tui/kit/width.h"

namespace cv::tui::kit {
namespace {

// An index past the end gives false. Comparing one byte is enough, as no byte of a multi-byte
// UTF-8 character equals a space or tab.
bool isSpaceAt(std::string_view s, size_t char_index) {
  size_t off = CharOffset(s, char_index);
  return off < s.size() && (s[off] == ' ' || s[off] == '\t');
}

}  // namespace

void TextInput::SetValue(std::string_view v) {
  if (char_limit > 0) v = CharPrefix(v, char_limit);
  value_ = std::string(v);
  CursorEnd();
}

void TextInput::SetCursor(size_t pos) { pos_ = std::min(pos, CharCount(value_)); }
void TextInput::CursorEnd() { pos_ = CharCount(value_); }

void TextInput::insert(std::string_view text) {
  // Line breaks in pasted text would break the single line; they become nothing.
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  size_t len = CharCount(value_);
  size_t add = CharCount(clean);
  if (char_limit > 0) {
    // Besides refusing a full input, this keeps the unsigned subtraction below from wrapping. With
    // limit 3 and "ab" held, pasting "xyz" leaves add at 1 and inserts "x".
    if (len >= char_limit) return;
    add = std::min(add, char_limit - len);
    clean = std::string(CharPrefix(clean, add));
  }
  value_.insert(CharOffset(value_, pos_), clean);
  pos_ += add;
}

void TextInput::erase(size_t from, size_t to) {
  if (from >= to) return;
  size_t a = CharOffset(value_, from), b = CharOffset(value_, to);
  value_.erase(a, b - a);
  // A cursor beyond the range shifts left by its length; one inside it or at its end lands on its
  // start. For erase(1, 3), position 5 becomes 3 and position 3 becomes 1.
  if (pos_ > to) {
    pos_ -= to - from;
  } else if (pos_ > from) {
    pos_ = from;
  }
}

// Skips blanks first, then the word before them: in "one two  " the cursor goes from 9 over the
// blanks to 7, then to 4.
size_t TextInput::wordLeft() const {
  size_t p = pos_;
  while (p > 0 && isSpaceAt(value_, p - 1)) --p;
  while (p > 0 && !isSpaceAt(value_, p - 1)) --p;
  return p;
}

size_t TextInput::wordRight() const {
  size_t len = CharCount(value_);
  size_t p = pos_;
  while (p < len && isSpaceAt(value_, p)) ++p;
  while (p < len && !isSpaceAt(value_, p)) ++p;
  return p;
}

Cmd TextInput::Update(const Msg& msg) {
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (key == nullptr || !focused_) return {};
  const std::string& k = key->name;
  size_t len = CharCount(value_);
  // Text is tested before the name, so a key carrying text is inserted whatever it is called.
  if (!key->text.empty()) {
    insert(key->text);
  } else if (k == "left" || k == "ctrl+b") {
    if (pos_ > 0) --pos_;
  } else if (k == "right" || k == "ctrl+f") {
    if (pos_ < len) ++pos_;
  } else if (k == "home" || k == "ctrl+a") {
    pos_ = 0;
  } else if (k == "end" || k == "ctrl+e") {
    pos_ = len;
  } else if (k == "alt+left" || k == "alt+b" || k == "ctrl+left") {
    pos_ = wordLeft();
  } else if (k == "alt+right" || k == "alt+f" || k == "ctrl+right") {
    pos_ = wordRight();
  } else if (k == "backspace" || k == "ctrl+h") {
    if (pos_ > 0) erase(pos_ - 1, pos_);
  } else if (k == "delete" || k == "ctrl+d") {
    if (pos_ < len) erase(pos_, pos_ + 1);
  } else if (k == "ctrl+w" || k == "alt+backspace") {
    // At the start of the text wordLeft equals pos_, and erase ignores the empty range.
    erase(wordLeft(), pos_);
  } else if (k == "ctrl+k") {
    erase(pos_, len);
  } else if (k == "ctrl+u") {
    erase(0, pos_);
  }
  return {};
}

std::string TextInput::View() const {
  std::string out = prompt_style.Render(prompt);
  if (value_.empty() && !placeholder.empty()) {
    if (!focused_) return out + placeholder_style.Render(placeholder);
    // Takes a whole code point, so a multi-byte first character is not split between the two
    // styles.
    std::string_view first = CharPrefix(placeholder, 1);
    return out + cursor_style.Render(first) +
           placeholder_style.Render(std::string_view(placeholder).substr(first.size()));
  }
  if (!focused_) return out + text_style.Render(value_);
  size_t at = CharOffset(value_, pos_);
  std::string_view v = value_;
  out += text_style.Render(v.substr(0, at));
  // No character lies under the cursor here, so a styled space stands in; an empty value without a
  // placeholder also ends up here.
  if (at >= v.size()) return out + cursor_style.Render(" ");
  std::string_view under = CharPrefix(v.substr(at), 1);
  out += cursor_style.Render(under);
  return out + text_style.Render(v.substr(at + under.size()));
}

}  // namespace cv::tui::kit
