#pragma once
// scrypt (RFC 7914) with explicit N, r and p. libsodium's high-level entry point picks its own
// salt format and limits, which age cannot use.

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

/// scrypt(password, salt, N, r, p) of `out_len` bytes. N must be a power of two above 1. It needs
/// 128 × r × N bytes of memory.
[[nodiscard]] base::Result<SecretBytes> Scrypt(ByteView password, ByteView salt, uint64_t n,
                                               uint32_t r, uint32_t p, size_t out_len);

}  // namespace cv::crypto
