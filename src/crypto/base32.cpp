#include "crypto/base32.h"

#include <array>
#include <cstdint>

namespace cv::crypto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Characters in the last quantum of 8 for 0..4 leftover bytes; the other counts of trailing
// characters (1, 3, 6) cannot come from any byte string.
constexpr std::array<int, 5> kTailChars = {0, 2, 4, 5, 7};

base::Error invalid() { return base::Errorf("invalid base32 text"); }

}  // namespace

std::string EncodeBase32(ByteView data, Padding padding) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  if (padding == Padding::kPadded) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

base::Result<Bytes> DecodeBase32(std::string_view text, Padding padding) {
  if (padding == Padding::kPadded) {
    if (text.size() % 8 != 0) return invalid();
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    // The padding must complete the last quantum exactly, and only a partial one is padded.
    if (pad >= 8 || (pad > 0 && static_cast<int>(8 - pad) != kTailChars[(8 - pad) * 5 / 8])) {
      return invalid();
    }
  }
  size_t tail = text.size() % 8;
  if (tail != 0 && kTailChars[tail * 5 / 8] != static_cast<int>(tail)) return invalid();

  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = valueOf(c);
    if (v < 0) return invalid();
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return invalid();  // non-canonical unused bits
  return out;
}

}  // namespace cv::crypto
