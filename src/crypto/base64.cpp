#include "crypto/base64.h"

#include <sodium.h>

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
base::Result<size_t> decodeInto(std::string_view text, Padding padding, uint8_t* out,
                                size_t cap) {
  CV_TRY(Init());
  size_t n = 0;
  if (sodium_base642bin(out, cap, text.data(), text.size(), nullptr, &n, nullptr,
                        variant(padding)) != 0) {
    return base::Errorf("invalid base64 text");
  }
  return n;
}

}  // namespace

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
