#pragma once
// SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869). libsodium 1.0.18 has no HKDF, so it is built
// here on HMAC, whose key may have any length (an empty salt is HMAC's all-zero key).

#include <array>
#include <cstdint>

#include <sodium.h>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

[[nodiscard]] Sha256Digest Sha256(ByteView data);

/// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(ByteView data);
  [[nodiscard]] Sha256Digest Finish();

 private:
  crypto_hash_sha256_state state_;
};

[[nodiscard]] Sha256Digest HmacSha256(ByteView key, ByteView message);

/// HKDF-SHA256: Extract with `salt` (empty means 32 zero bytes), then Expand to `length` bytes
/// (at most 255 × 32) with `info`.
[[nodiscard]] base::Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info,
                                                   size_t length);

}  // namespace cv::crypto
