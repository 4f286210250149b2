#pragma once
// Bech32 (BIP 173, checksum constant 1; not Bech32m). Data travels as 5-bit values; ConvertBits
// regroups bytes to and from them. age's key strings use Bech32 without BIP 173's 90-character
// limit, so the limit is the caller's choice.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"

namespace cv::crypto {

inline constexpr size_t kBech32MaxLength = 90;

struct Bech32Data {
  std::string hrp;            ///< human-readable part, lower case
  std::vector<uint8_t> data;  ///< 5-bit values, checksum removed
};

/// Lower-case Bech32 of `hrp` (printable ASCII, 1..83 characters) and 5-bit `values`.
[[nodiscard]] base::Result<std::string> Bech32Encode(std::string_view hrp, ByteView values);
/// Decodes and verifies a Bech32 string that is all lower or all upper case. `max_length` 0
/// lifts the length limit.
[[nodiscard]] base::Result<Bech32Data> Bech32Decode(std::string_view text,
                                                    size_t max_length = kBech32MaxLength);

/// Regroups `from_bits`-bit values into `to_bits`-bit values. With `pad`, a last partial group
/// is zero-filled; without it, a leftover of from_bits or more bits, or non-zero leftover bits,
/// are an error (BIP 173's rule for decoding).
[[nodiscard]] base::Result<Bytes> ConvertBits(ByteView in, int from_bits, int to_bits, bool pad);

/// Bech32 of whole bytes (8-to-5 with padding), lower case, no length limit.
[[nodiscard]] base::Result<std::string> Bech32EncodeBytes(std::string_view hrp, ByteView bytes);
/// Decodes a Bech32 string of whole bytes, with no length limit.
struct Bech32Bytes {
  std::string hrp;
  Bytes bytes;
};
[[nodiscard]] base::Result<Bech32Bytes> Bech32DecodeBytes(std::string_view text);

}  // namespace cv::crypto
