#pragma once
// The system's cryptographic random source (libsodium's randombytes, i.e. getrandom(2)), and the
// one-time library initialisation every wrapper in this module relies on.

#include <cstddef>
#include <span>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

/// Initialises libsodium once per process (thread-safe). Every wrapper calls it; callers need
/// not, but may, to learn early that the library is unusable.
[[nodiscard]] base::Status Init();

/// Fills `out` with random bytes.
[[nodiscard]] base::Status RandomFill(std::span<uint8_t> out);
/// `n` random bytes.
[[nodiscard]] base::Result<Bytes> RandomBytes(size_t n);
/// `n` random bytes for a key or other secret.
[[nodiscard]] base::Result<SecretBytes> RandomSecret(size_t n);

}  // namespace cv::crypto
