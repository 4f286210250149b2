#pragma once
// Authenticated encryption: XChaCha20-Poly1305 (24-byte random nonces, for sealed files and
// wrapped keys) and ChaCha20-Poly1305 IETF (12-byte nonces, for age). Both use 32-byte keys and
// append a 16-byte tag to the ciphertext.
//
// The *To forms write into a caller's buffer so that streaming callers (age STREAM) allocate
// nothing per chunk; the others allocate their result.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kXChaChaNonceSize = 24;
inline constexpr size_t kChaChaNonceSize = 12;

/// The ciphertext, tag or associated data did not authenticate under the key and nonce.
extern const base::Error ErrAuthFailed;  // "message authentication failed"

enum class Aead { kXChaCha20Poly1305, kChaCha20Poly1305 };

/// Encrypts `plaintext` into `out`, which must hold plaintext.size() + kAeadTagSize bytes.
[[nodiscard]] base::Status AeadSealTo(Aead alg, ByteView key, ByteView nonce, ByteView plaintext,
                                      ByteView ad, std::span<uint8_t> out);
/// Decrypts `ciphertext` (with its tag) into `out`, which must hold ciphertext.size() -
/// kAeadTagSize bytes. Plaintext is written only after the tag verified (on failure `out` is
/// left zeroed or untouched); a failed check returns an error that Is(ErrAuthFailed).
[[nodiscard]] base::Status AeadOpenTo(Aead alg, ByteView key, ByteView nonce, ByteView ciphertext,
                                      ByteView ad, std::span<uint8_t> out);

/// Ciphertext followed by its tag.
[[nodiscard]] base::Result<Bytes> XChaCha20Poly1305Seal(ByteView key, ByteView nonce,
                                                        ByteView plaintext, ByteView ad);
/// The plaintext; fails with ErrAuthFailed when it does not authenticate.
[[nodiscard]] base::Result<SecretBytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce,
                                                              ByteView ciphertext, ByteView ad);
[[nodiscard]] base::Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce,
                                                       ByteView plaintext, ByteView ad);
[[nodiscard]] base::Result<SecretBytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce,
                                                             ByteView ciphertext, ByteView ad);

}  // namespace cv::crypto
