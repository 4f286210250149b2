#pragma once
// Ed25519 signatures (RFC 8032). A key pair is rebuilt from its 32-byte seed, which is what gets
// stored; the 64-byte private key is only ever held in memory.

#include <array>
#include <cstdint>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  SecretBytes seed;         ///< 32 bytes
  SecretBytes private_key;  ///< 64 bytes: seed then public key, libsodium's form
  Ed25519PublicKey public_key{};

  [[nodiscard]] Ed25519KeyPair Clone() const {
    return {seed.Clone(), private_key.Clone(), public_key};
  }
};

/// The key pair of a 32-byte seed.
[[nodiscard]] base::Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);
/// A key pair from a fresh random seed.
[[nodiscard]] base::Result<Ed25519KeyPair> Ed25519Generate();
/// The signature of `message`.
[[nodiscard]] base::Result<Ed25519Signature> Ed25519Sign(const Ed25519KeyPair& key,
                                                         ByteView message);
/// True when `signature` is a valid signature of `message` by `public_key`; wrong sizes are false.
[[nodiscard]] bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace cv::crypto
