#pragma once
// Key decoding: terminal input bytes become named keys ("enter", "ctrl+c", "pgdown",
// "shift+tab", single characters with their case). libtermkey does the decoding; this file only
// names its results and owns its handle.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct TermKey TermKey;

namespace cv::tui::kit {

/// One key press. `name` is what screens compare against; `text` is the typed character(s) when
/// the key inserts text (a printable character without ctrl or alt), empty otherwise.
struct KeyMsg {
  std::string name;
  std::string text;
};

/// Turns bytes read from the terminal into key messages. Not thread-safe; owned by the program
/// loop (or a test).
class KeyDecoder {
 public:
  /// `term` is the terminal type whose key sequences to know (TERM); empty means "xterm".
  static base::Result<KeyDecoder> New(std::string_view term);
  KeyDecoder(KeyDecoder&&) noexcept;
  KeyDecoder& operator=(KeyDecoder&&) noexcept;
  ~KeyDecoder();

  /// Appends input bytes.
  void Push(std::string_view bytes);
  /// The next complete key, or nullopt when the buffer holds none or only a prefix that more
  /// bytes could complete (a lone ESC, say); then call Flush once PendingWait has passed.
  std::optional<KeyMsg> Next();
  /// The next key, taking an incomplete prefix as it stands (a lone ESC becomes "esc").
  std::optional<KeyMsg> Flush();
  /// True when Next left a prefix that may still complete.
  [[nodiscard]] bool Pending() const { return pending_; }
  /// How long to wait for the rest of a prefix before flushing it.
  [[nodiscard]] std::chrono::milliseconds PendingWait() const;

 private:
  explicit KeyDecoder(TermKey* tk) : tk_(tk) {}
  std::optional<KeyMsg> take(bool force);
  TermKey* tk_ = nullptr;
  bool pending_ = false;
};

}  // namespace cv::tui::kit
