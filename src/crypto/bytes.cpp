/*
 * Converts bytes to and from hex and compares them, using libsodium's helpers with length and
 * syntax checks around them.
 */
#include "crypto/bytes.h"

#include <sodium.h>

namespace cv::crypto {

std::string ToHex(ByteView b) {
  // sodium_bin2hex also writes a terminating NUL, which pop_back then removes.
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}

base::Result<Bytes> FromHex(std::string_view hex) {
  // One spare byte keeps the buffer non-null (the library requires it) for empty input.
  Bytes out(hex.size() / 2 + 1);
  size_t n = 0;
  const char* end = nullptr;
  // With no characters to ignore, decoding stops at the first non-hex one, and `end` then falls
  // short of the input's end.
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &n, &end) != 0 ||
      end != hex.data() + hex.size() || n != hex.size() / 2) {
    return base::Errorf("invalid hexadecimal text");
  }
  out.resize(n);
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cv::crypto
