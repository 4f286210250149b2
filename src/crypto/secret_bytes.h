#pragma once
// SecretBytes: an owned byte buffer that is wiped (sodium_memzero) when it goes away. Keys, file
// keys and passphrase-derived material live in these and are never copied implicitly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/bytes.h"

namespace cv::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  /// `n` zero bytes.
  explicit SecretBytes(size_t n);
  /// A wiped-on-destruction copy of `b` (the source is not wiped).
  static SecretBytes CopyOf(ByteView b);
  static SecretBytes CopyOf(std::string_view s) { return CopyOf(AsBytes(s)); }

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  /// An explicit copy; copies are never made behind the caller's back.
  [[nodiscard]] SecretBytes Clone() const { return CopyOf(view()); }

  [[nodiscard]] uint8_t* data() { return buf_.get(); }
  [[nodiscard]] const uint8_t* data() const { return buf_.get(); }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<uint8_t> span() { return {buf_.get(), size_}; }
  [[nodiscard]] ByteView view() const { return {buf_.get(), size_}; }
  [[nodiscard]] std::string_view str() const { return AsString(view()); }
  operator ByteView() const { return view(); }  // NOLINT: reads as a plain byte view

  /// Shortens to `n` bytes (n <= size()); the dropped tail is wiped at once.
  void Truncate(size_t n);
  /// Zeroes and frees the buffer; size() becomes 0.
  void Wipe();

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/// Constant-time content comparison.
[[nodiscard]] bool operator==(const SecretBytes& a, const SecretBytes& b);

}  // namespace cv::crypto
