#pragma once
// Base32 with the RFC 4648 standard alphabet (A-Z, 2-7), padded or unpadded. Decoding accepts
// upper case only and is strict: wrong lengths, wrong padding and non-zero unused bits fail.

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/base64.h"  // Padding
#include "crypto/bytes.h"

namespace cv::crypto {

[[nodiscard]] std::string EncodeBase32(ByteView data, Padding padding = Padding::kPadded);
/// Fails with "invalid base32 text" on anything but the canonical encoding.
[[nodiscard]] base::Result<Bytes> DecodeBase32(std::string_view text,
                                               Padding padding = Padding::kPadded);

}  // namespace cv::crypto
