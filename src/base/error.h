#pragma once
// Error values: a rendered message, an optional cause and an identity that survives wrapping.
//
//   Error e = Errorf("disk full");
//   Error w = Wrap(e, "save {}: {}", Quote(path), e);   // message "save \"p\": disk full"
//   Is(w, e)  -> true: Is walks the cause chain comparing identities, like Go's errors.Is.
//
// Sentinels are Errors made once (static storage) and compared by identity, never by text.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace cv::base {

class Error {
 public:
  /// A new error with this message and no cause.
  explicit Error(std::string message);

  /// The full text, causes included when the wrapper rendered them (it usually does).
  [[nodiscard]] const std::string& message() const { return rep_->message; }
  /// The wrapped cause, or nullptr.
  [[nodiscard]] const Error* cause() const { return rep_->cause.get(); }

  /// Same identity: both are copies of one created error.
  [[nodiscard]] bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  /// An error with the given message that wraps `cause`.
  static Error Wrapping(Error cause, std::string message);

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

/// True when `err` or any error in its cause chain is `target` (identity, not text).
[[nodiscard]] bool Is(const Error& err, const Error& target);

/// Errorf("vault version {} is newer", v): an error without a cause.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

/// Wrap(cause, "read vault: {}", cause): the message is formatted as given (so callers decide
/// where the cause's text goes) and the cause stays reachable through Is.
template <typename... Args>
[[nodiscard]] Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(cause, fmt::format(f, std::forward<Args>(args)...));
}

/// "<call>: <strerror(errnum)>"; ENOENT also wraps ErrNotExist, EEXIST ErrExist.
[[nodiscard]] Error ErrnoError(std::string_view call, int errnum);

/// Sentinels of the operating system layer.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"

}  // namespace cv::base

template <>
struct fmt::formatter<cv::base::Error> : fmt::formatter<std::string_view> {
  auto format(const cv::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
