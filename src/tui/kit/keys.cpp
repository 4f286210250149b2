/*
 * Turns raw terminal bytes into named key messages through libtermkey, which is given bytes and
 * never reads the terminal itself. Push fills its buffer, Next takes out complete keys, and Flush
 * also settles an unfinished sequence. KeyDecoder owns the library handle and passes it on when
 * moved.
 */
#include "tui/kit/keys.h"

#include <termkey.h>

#include <utility>

namespace cv::tui::kit {
namespace {

// An empty result means the symbol has no name here, and name() then drops the key. DEL is the
// Backspace key's byte, while DELETE is the separate editing key.
std::string symName(TermKeySym sym) {
  switch (sym) {
    case TERMKEY_SYM_BACKSPACE:
    case TERMKEY_SYM_DEL:
      return "backspace";
    case TERMKEY_SYM_TAB:
      return "tab";
    case TERMKEY_SYM_ENTER:
    case TERMKEY_SYM_KPENTER:
      return "enter";
    case TERMKEY_SYM_ESCAPE:
      return "esc";
    case TERMKEY_SYM_SPACE:
      return " ";
    case TERMKEY_SYM_UP:
      return "up";
    case TERMKEY_SYM_DOWN:
      return "down";
    case TERMKEY_SYM_LEFT:
      return "left";
    case TERMKEY_SYM_RIGHT:
      return "right";
    case TERMKEY_SYM_INSERT:
      return "insert";
    case TERMKEY_SYM_DELETE:
      return "delete";
    case TERMKEY_SYM_PAGEUP:
      return "pgup";
    case TERMKEY_SYM_PAGEDOWN:
      return "pgdown";
    // VT220-style terminals (tmux, screen, the Linux console) send Find and Select for the
    // keys labelled Home and End.
    case TERMKEY_SYM_HOME:
    case TERMKEY_SYM_FIND:
      return "home";
    case TERMKEY_SYM_END:
    case TERMKEY_SYM_SELECT:
      return "end";
    default:
      return {};
  }
}

// The order is fixed, so a combination has one spelling, such as "ctrl+alt+shift+up".
std::string modPrefix(int mods) {
  std::string p;
  if (mods & TERMKEY_KEYMOD_CTRL) p += "ctrl+";
  if (mods & TERMKEY_KEYMOD_ALT) p += "alt+";
  if (mods & TERMKEY_KEYMOD_SHIFT) p += "shift+";
  return p;
}

std::optional<KeyMsg> name(const TermKeyKey& k) {
  switch (k.type) {
    case TERMKEY_TYPE_UNICODE: {
      std::string ch = k.utf8;
      if (k.modifiers == 0) return KeyMsg{ch, ch};
      // Shift alone is already folded into the character's case.
      int mods = k.modifiers & ~TERMKEY_KEYMOD_SHIFT;
      if (mods == 0) return KeyMsg{ch, ch};
      // Spelled out so the result is "ctrl+space" and not a name ending in a blank.
      if (k.code.codepoint == ' ') ch = "space";
      return KeyMsg{modPrefix(mods) + ch, ""};
    }
    case TERMKEY_TYPE_KEYSYM: {
      std::string base = symName(k.code.sym);
      if (base.empty()) return std::nullopt;
      if (base == " " && k.modifiers == 0) return KeyMsg{" ", " "};
      if (base == " ") base = "space";
      return KeyMsg{modPrefix(k.modifiers) + base, ""};
    }
    case TERMKEY_TYPE_FUNCTION:
      return KeyMsg{modPrefix(k.modifiers) + "f" + std::to_string(k.code.number), ""};
    default:
      return std::nullopt;  // mouse, position reports, unknown CSI: not keys
  }
}

}  // namespace

base::Result<KeyDecoder> KeyDecoder::New(std::string_view term) {
  std::string t = term.empty() ? "xterm" : std::string(term);
  // NOTERMIOS keeps the library from changing terminal modes, which stay the caller's business.
  int flags = TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_CTRLC;
  TermKey* tk = termkey_new_abstract(t.c_str(), flags);
  // A terminal type the library cannot load falls back to xterm sequences; only a second failure
  // is an error.
  if (tk == nullptr) tk = termkey_new_abstract("xterm", flags);
  if (tk == nullptr) return base::Errorf("termkey_new_abstract: cannot decode keys of {}", t);
  // The key labelled Backspace sends DEL on nearly every terminal.
  termkey_set_canonflags(tk, termkey_get_canonflags(tk) | TERMKEY_CANON_DELBS);
  return KeyDecoder(tk);
}

// Emptying the source leaves one owner, so the handle is destroyed once. A moved-from decoder may
// only be destroyed or assigned to.
KeyDecoder::KeyDecoder(KeyDecoder&& o) noexcept
    : tk_(std::exchange(o.tk_, nullptr)), pending_(o.pending_) {}

KeyDecoder& KeyDecoder::operator=(KeyDecoder&& o) noexcept {
  if (this != &o) {
    if (tk_ != nullptr) termkey_destroy(tk_);
    tk_ = std::exchange(o.tk_, nullptr);
    pending_ = o.pending_;
  }
  return *this;
}

KeyDecoder::~KeyDecoder() {
  if (tk_ != nullptr) termkey_destroy(tk_);
}

void KeyDecoder::Push(std::string_view bytes) {
  while (!bytes.empty()) {
    // The library may accept only part of the input, so just the n accepted bytes are removed and
    // the loop offers the rest.
    size_t n = termkey_push_bytes(tk_, bytes.data(), bytes.size());
    if (n == 0 || n == static_cast<size_t>(-1)) {
      // Buffer full: grow it rather than drop input (a large paste).
      if (termkey_set_buffer_size(tk_, termkey_get_buffer_size(tk_) * 2) == 0) return;
      continue;
    }
    bytes.remove_prefix(n);
  }
}

std::optional<KeyMsg> KeyDecoder::take(bool force) {
  while (true) {
    TermKeyKey k{};
    TermKeyResult r = force ? termkey_getkey_force(tk_, &k) : termkey_getkey(tk_, &k);
    // AGAIN means the bytes so far could be the start of a longer sequence, as a lone ESC could.
    // Forcing makes the library decide now, giving "esc".
    pending_ = r == TERMKEY_RES_AGAIN;
    if (r != TERMKEY_RES_KEY) return std::nullopt;
    // Going round again keeps a mouse report from hiding a real key queued behind it.
    if (auto msg = name(k)) return msg;
    // Skip what is not a key and try the next one.
  }
}

std::optional<KeyMsg> KeyDecoder::Next() { return take(false); }
std::optional<KeyMsg> KeyDecoder::Flush() { return take(true); }

// The library's own suggested wait for the rest of a sequence before it is forced.
std::chrono::milliseconds KeyDecoder::PendingWait() const {
  return std::chrono::milliseconds(termkey_get_waittime(tk_));
}

}  // namespace cv::tui::kit
