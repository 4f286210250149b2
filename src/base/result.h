#pragma once
// Result<T>: a value or an Error. Status (= Result<void>): success or an Error.
//
//   Result<Store> LoadWith(...);
//   Store s = CV_TRY(LoadWith(path, key));   // returns the error from the enclosing function
//   CV_TRY(s.Save());                        // works for Status too

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.h"

namespace cv::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & { return check(), std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return check(), std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// Only valid when !ok().
  [[nodiscard]] const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  [[nodiscard]] Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  void check() const { assert(ok()); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  [[nodiscard]] const Error& error() const& {
    assert(!ok());
    return *err_;
  }
  [[nodiscard]] Error&& error() && {
    assert(!ok());
    return std::move(*err_);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

/// Success for functions returning Status.
inline Status Ok() { return {}; }

}  // namespace cv::base

// Evaluates a Result/Status expression; on error returns the error from the enclosing function,
// otherwise yields the value (nothing for Status).
#define CV_TRY(expr)                                                \
  ({                                                                \
    auto&& cv_try_result_ = (expr);                                 \
    if (!cv_try_result_.ok()) return std::move(cv_try_result_).error(); \
    std::move(cv_try_result_).value();                              \
  })
