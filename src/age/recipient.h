#pragma once
// The two sides of a recipient type: a Recipient wraps a file key into a stanza; an Identity
// unwraps stanzas of its type back into the file key.

#include <array>
#include <optional>

#include "age/header.h"
#include "base/result.h"
#include "crypto/aead.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::age {

inline constexpr size_t kFileKeySize = 16;

class Recipient {
 public:
  virtual ~Recipient() = default;
  /// A stanza that carries `file_key` to this recipient.
  [[nodiscard]] virtual base::Result<Stanza> Wrap(const crypto::SecretBytes& file_key) const = 0;
  /// True when the stanza must be the only one in a header (scrypt: otherwise anyone holding
  /// another recipient's key could swap the passphrase-protected content).
  [[nodiscard]] virtual bool MustBeAlone() const { return false; }
};

class Identity {
 public:
  virtual ~Identity() = default;
  /// The file key when `stanza` is addressed to this identity; nullopt when it is not (another
  /// type, another key, a wrong passphrase). Errors (always Is(ErrHeader)) mean the stanza must
  /// abort decryption.
  [[nodiscard]] virtual base::Result<std::optional<crypto::SecretBytes>> Unwrap(
      const Stanza& stanza) const = 0;
};

namespace internal {

// Every recipient type wraps the file key the same way, under a key used once, so the nonce is
// zero.
inline constexpr std::array<uint8_t, crypto::kChaChaNonceSize> kZeroNonce{};

[[nodiscard]] inline base::Result<crypto::Bytes> SealFileKey(const crypto::SecretBytes& wrap_key,
                                                             const crypto::SecretBytes& file_key) {
  return crypto::ChaCha20Poly1305Seal(wrap_key, kZeroNonce, file_key, {});
}

/// The file key, or nullopt when the body does not open under `wrap_key`: for the identity that
/// means the stanza is not addressed to it (another key, a wrong passphrase or work factor).
[[nodiscard]] inline base::Result<std::optional<crypto::SecretBytes>> OpenFileKey(
    const crypto::SecretBytes& wrap_key, crypto::ByteView body) {
  auto file_key = crypto::ChaCha20Poly1305Open(wrap_key, kZeroNonce, body, {});
  if (!file_key.ok()) {
    if (base::Is(file_key.error(), crypto::ErrAuthFailed)) {
      return std::optional<crypto::SecretBytes>();
    }
    return std::move(file_key).error();
  }
  return std::optional<crypto::SecretBytes>(std::move(*file_key));
}

}  // namespace internal

}  // namespace cv::age
