#include "crypto/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "crypto/random.h"

namespace cv::crypto {

namespace {

int variant(Padding p) {
  return p == Padding::kPadded ? sodium_base64_VARIANT_ORIGINAL
                               : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

// Decodes into `out` (at least text.size() * 3 / 4 bytes) and returns the decoded length.
// libsodium's decoder rejects non-alphabet bytes, missing or surplus padding, non-zero unused
// bits and anything left over, which is exactly the strictness wanted here.
base::Result<size_t> decodeInto(std::string_view text, Padding padding, uint8_t* out, size_t cap) {
  CV_TRY(Init());
  size_t n = 0;
  if (sodium_base642bin(out, cap, text.data(), text.size(), nullptr, &n, nullptr,
                        variant(padding)) != 0) {
    return base::Errorf("invalid base64 text");
  }
  return n;
}

// Sextet values of the standard alphabet; -1 for every other byte, '=' included.
constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

base::Result<Bytes> DecodeBase64Public(std::string_view text, Padding padding) {
  auto bad = [] { return base::Errorf("invalid base64 text"); };
  std::string_view body = text;
  if (padding == Padding::kPadded) {
    if (text.size() % 4 != 0) return bad();
    // At most two '=' and only at the end; any other '=' fails the table below.
    for (int i = 0; i < 2 && !body.empty() && body.back() == '='; ++i) body.remove_suffix(1);
  }
  if (body.size() % 4 == 1) return bad();
  Bytes out(body.size() / 4 * 3 + 2);
  size_t o = 0;
  auto sextet = [&](size_t i) { return kSextets[static_cast<unsigned char>(body[i])]; };
  size_t full = body.size() / 4 * 4;
  for (size_t i = 0; i < full; i += 4) {
    int a = sextet(i), b = sextet(i + 1), c = sextet(i + 2), d = sextet(i + 3);
    if ((a | b | c | d) < 0) return bad();
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[o++] = static_cast<uint8_t>(v >> 16);
    out[o++] = static_cast<uint8_t>(v >> 8);
    out[o++] = static_cast<uint8_t>(v);
  }
  size_t rest = body.size() - full;
  if (rest >= 2) {
    int a = sextet(full), b = sextet(full + 1), c = rest == 3 ? sextet(full + 2) : 0;
    if ((a | b | c) < 0) return bad();
    // The bits below the last whole byte must be zero in the canonical encoding.
    if (rest == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0) return bad();
    out[o++] = static_cast<uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) out[o++] = static_cast<uint8_t>(((b & 0x0f) << 4) | (c >> 2));
  }
  out.resize(o);
  return out;
}

std::string EncodeBase64(ByteView data, Padding padding) {
  std::string out(sodium_base64_encoded_len(data.size(), variant(padding)), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant(padding));
  out.pop_back();  // the terminating NUL
  return out;
}

base::Result<Bytes> DecodeBase64(std::string_view text, Padding padding) {
  Bytes out(text.size() * 3 / 4 + 1);
  size_t n = CV_TRY(decodeInto(text, padding, out.data(), out.size()));
  out.resize(n);
  return out;
}

base::Result<SecretBytes> DecodeBase64Secret(std::string_view text, Padding padding) {
  SecretBytes out(text.size() * 3 / 4 + 1);
  size_t n = CV_TRY(decodeInto(text, padding, out.data(), out.size()));
  out.Truncate(n);
  return out;
}

}  // namespace cv::crypto
