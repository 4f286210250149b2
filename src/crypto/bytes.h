#pragma once
// Byte-string vocabulary shared by the crypto and age modules.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

/// The bytes of a text, without copying.
[[nodiscard]] inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
/// The text made of these bytes, without copying.
[[nodiscard]] inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
[[nodiscard]] inline Bytes ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

/// `b.data()`, or a valid pointer when `b` is empty: several C APIs declare their inputs
/// non-null even for zero lengths.
[[nodiscard]] inline const uint8_t* DataOrEmpty(ByteView b) {
  static const uint8_t kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

/// Lower-case hexadecimal.
[[nodiscard]] std::string ToHex(ByteView b);
/// Hexadecimal of either case, even length, nothing else.
[[nodiscard]] base::Result<Bytes> FromHex(std::string_view hex);

/// Equal length and content, compared in time independent of the content.
[[nodiscard]] bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace cv::crypto
