#pragma once
// The Argon2id parameters of a key file and the key file's JSON form.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"

namespace cv::atrest {

/// Key files asking for less are refused: they would make a stolen key file cheap to attack.
inline constexpr uint32_t kMinMemoryKiB = 8192;
/// Key files asking for more are refused too: a key file is read before anything about it can be
/// checked, so a damaged or planted one must not make unlocking take all memory or for ever.
/// These allow 16 times the production memory and 5 times its passes.
inline constexpr uint32_t kMaxMemoryKiB = 1 << 20;  // 1 GiB
inline constexpr uint32_t kMaxTime = 16;
inline constexpr uint8_t kMaxThreads = 16;
inline constexpr size_t kSaltSize = 16;

struct Params {
  uint32_t Memory = 0;  ///< memory cost in KiB
  uint32_t Time = 0;    ///< number of passes
  uint8_t Threads = 0;  ///< degree of parallelism
  crypto::Bytes Salt;

  /// The minimums and maximums, first failure wins.
  [[nodiscard]] base::Status validate() const;
  friend bool operator==(const Params&, const Params&) = default;
};

/// 64 MiB, 3 passes, one thread per processor up to 4, a fresh 16-byte salt. Fails only when the
/// random source does.
[[nodiscard]] base::Result<Params> ProdParams();

/// The key file's content.
struct keyfile {
  int64_t Version = 0;
  atrest::Params Params;
  crypto::Bytes Wrapped;  ///< nonce, encrypted data key, tag
  friend bool operator==(const keyfile&, const keyfile&) = default;
};

/// Two-space indented JSON with a final newline, keys in the order version, kdf, wrapped_dek.
[[nodiscard]] std::string marshalKeyfile(const keyfile& kf);
/// Absent fields read as zero; wrong types, out-of-range numbers and bad Base64 are errors.
[[nodiscard]] base::Result<keyfile> unmarshalKeyfile(std::string_view text);

}  // namespace cv::atrest
