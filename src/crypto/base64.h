#pragma once
// Base64 with the standard alphabet (RFC 4648 section 4), padded or unpadded. Decoding is strict:
// characters outside the alphabet, wrong padding and non-canonical text (unused bits not zero)
// are errors, because age and our file formats require canonical encodings.

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

enum class Padding { kPadded, kUnpadded };

[[nodiscard]] std::string EncodeBase64(ByteView data, Padding padding = Padding::kPadded);
/// Fails with "invalid base64 text" on anything but the canonical encoding.
[[nodiscard]] base::Result<Bytes> DecodeBase64(std::string_view text,
                                               Padding padding = Padding::kPadded);
/// The same strictness for text that encodes nothing secret (ciphertext, signatures, public
/// keys): a table decoder, whose timing depends on the text, several times faster than the
/// constant-time one above on large inputs.
[[nodiscard]] base::Result<Bytes> DecodeBase64Public(std::string_view text,
                                                     Padding padding = Padding::kPadded);
/// The same as DecodeBase64, for text that encodes a secret: the decoded bytes are wiped on
/// destruction.
[[nodiscard]] base::Result<SecretBytes> DecodeBase64Secret(std::string_view text,
                                                           Padding padding = Padding::kPadded);

}  // namespace cv::crypto
