/*
 * Wraps libsodium's detached Ed25519 signatures with initialisation and size checks. A seed is
 * expanded into a key pair, which signs; verification needs only the public key. The library takes
 * keys, seeds and signatures as bare pointers without lengths, so their sizes are checked before
 * the calls that read them.
 */
#include "crypto/ed25519.h"

#include <sodium.h>

#include "crypto/random.h"

namespace cv::crypto {

base::Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  CV_TRY(Init());
  if (seed.size() != kEd25519SeedSize) {
    return base::Errorf("ed25519: seed is {} bytes, want {}", seed.size(), kEd25519SeedSize);
  }
  Ed25519KeyPair kp{SecretBytes::CopyOf(seed), SecretBytes(crypto_sign_SECRETKEYBYTES), {}};
  crypto_sign_seed_keypair(kp.public_key.data(), kp.private_key.data(), seed.data());
  return kp;
}

// Goes through the seed path, so a generated pair can be rebuilt later from its `seed` alone.
base::Result<Ed25519KeyPair> Ed25519Generate() {
  SecretBytes seed = CV_TRY(RandomSecret(kEd25519SeedSize));
  return Ed25519FromSeed(seed);
}

base::Result<Ed25519Signature> Ed25519Sign(const Ed25519KeyPair& key, ByteView message) {
  CV_TRY(Init());
  if (key.private_key.size() != crypto_sign_SECRETKEYBYTES) {
    return base::Errorf("ed25519: private key is {} bytes, want {}", key.private_key.size(),
                        crypto_sign_SECRETKEYBYTES);
  }
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                       key.private_key.data());
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  // A failed library initialisation also reads as an invalid signature, since a bool cannot carry
  // an error.
  if (!Init().ok() || public_key.size() != kEd25519PublicKeySize ||
      signature.size() != kEd25519SignatureSize) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace cv::crypto
