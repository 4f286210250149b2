#pragma once
// Every question the program asks on the terminal: secret lines (typed without echo, or piped in
// on standard input), the master passphrase and yes/no confirmations.

#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "prompt/input.h"

namespace cv::prompt {

extern const base::Error ErrNoTerminal;
// "no terminal and no input available to read a secret; pipe it in or set CORVANE_PASSPHRASE"

/// Smallest number of characters (code points) of a newly chosen master passphrase.
inline constexpr size_t kMinPassphraseLength = 8;

/// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<std::string> SystemEnv(const char* name);

/// The prompts over one input and one message stream. Each prompt holds a lock for the whole of
/// its question and answer, so tasks of a parallel run that reach a prompt at the same time take
/// turns instead of interleaving their questions and reading each other's answers.
class Prompter {
 public:
  /// `in` and `err` must outlive the prompter.
  Prompter(Input& in, std::ostream& err, EnvLookup env = SystemEnv)
      : in_(in), err_(err), env_(std::move(env)) {}

  /// One secret line. Piped input: the next line without its line end, no prompt printed.
  /// Terminal: "<prompt>: " on the message stream, read without echo.
  [[nodiscard]] base::Result<std::string> Password(std::string_view prompt);
  /// The master passphrase: CORVANE_PASSPHRASE when set, else asked; `confirm` asks for a new one
  /// twice and enforces the minimum length.
  [[nodiscard]] base::Result<std::string> Passphrase(bool confirm);
  /// "<question> [y/N]: "; yes exactly for "y" or "yes" (any case, surrounding blanks ignored).
  [[nodiscard]] base::Result<bool> Confirm(std::string_view question);

 private:
  base::Result<std::string> passwordLocked(std::string_view prompt);

  Input& in_;
  std::ostream& err_;
  EnvLookup env_;
  std::mutex mu_;  // guards in_ and err_ for the length of one prompt
};

/// The prompter over standard input (the shared reader) and standard error.
[[nodiscard]] Prompter& Default();

/// The operations of Default().
[[nodiscard]] base::Result<std::string> Password(std::string_view prompt);
[[nodiscard]] base::Result<std::string> Passphrase(bool confirm);
[[nodiscard]] base::Result<bool> Confirm(std::string_view question);

/// Number of Unicode code points; each invalid byte counts as one.
[[nodiscard]] size_t CountCodePoints(std::string_view s);

}  // namespace cv::prompt
