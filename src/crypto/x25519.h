#pragma once
// X25519 Diffie-Hellman (RFC 7748). Scalars are secrets; points (public keys, shares) are not.

#include <array>
#include <cstdint>

#include "base/error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

inline constexpr size_t kX25519Size = 32;
using X25519Point = std::array<uint8_t, kX25519Size>;

/// The shared secret came out all zero: the peer's point has small order. Protocols must abort
/// rather than use such a secret.
extern const base::Error ErrLowOrderPoint;  // "x25519: low-order point"

/// The public point of a 32-byte scalar (the scalar is clamped as RFC 7748 says).
[[nodiscard]] base::Result<X25519Point> X25519Base(ByteView scalar);
/// The shared secret of `scalar` and `point`; fails with ErrLowOrderPoint when it is all zero.
[[nodiscard]] base::Result<SecretBytes> X25519(ByteView scalar, ByteView point);

}  // namespace cv::crypto
