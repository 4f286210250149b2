#pragma once
// Argon2id (RFC 9106) through the reference library, which honours lanes and threads; libsodium's
// Argon2 is single-lane and would derive other keys for lanes > 1.

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

struct Argon2Params {
  uint32_t memory_kib = 0;  ///< memory cost in KiB (at least 8 × lanes)
  uint32_t passes = 0;      ///< time cost
  uint32_t lanes = 0;       ///< parallelism; as many threads are used
  ByteView secret = {};           ///< optional key input (K in RFC 9106)
  ByteView associated_data = {};  ///< optional associated data (X in RFC 9106)
};

/// Argon2id version 0x13 of `password` and `salt`, `out_len` bytes. Parameter errors are those
/// of the library, e.g. "argon2id: Memory cost is too small".
[[nodiscard]] base::Result<SecretBytes> Argon2id(ByteView password, ByteView salt,
                                                 const Argon2Params& params, size_t out_len);

}  // namespace cv::crypto
