/*
 * Seals and opens messages with libsodium's two ChaCha20-Poly1305 variants, chosen by `Aead`. The
 * public one-shot functions go through `seal` and `open`, which allocate the result and hand it to
 * `AeadSealTo` or `AeadOpenTo`. Those two initialise the library, check the key, nonce and buffer
 * sizes, then make the libsodium call, so both routes share the same checks and errors.
 */
#include "crypto/aead.h"

#include <sodium.h>

#include "crypto/random.h"

namespace cv::crypto {

const base::Error ErrAuthFailed("message authentication failed");

namespace {

const char* algName(Aead alg) {
  return alg == Aead::kXChaCha20Poly1305 ? "xchacha20-poly1305" : "chacha20-poly1305";
}

// libsodium takes the key and nonce as bare pointers without lengths, so a short one would be read
// past its end. The nonce length depends on the algorithm: 24 bytes for XChaCha20, 12 for the
// other.
base::Status checkSizes(Aead alg, ByteView key, ByteView nonce) {
  size_t want_nonce = alg == Aead::kXChaCha20Poly1305 ? kXChaChaNonceSize : kChaChaNonceSize;
  if (key.size() != kAeadKeySize) {
    return base::Errorf("{}: key is {} bytes, want {}", algName(alg), key.size(), kAeadKeySize);
  }
  if (nonce.size() != want_nonce) {
    return base::Errorf("{}: nonce is {} bytes, want {}", algName(alg), nonce.size(), want_nonce);
  }
  return base::Ok();
}

}  // namespace

base::Status AeadSealTo(Aead alg, ByteView key, ByteView nonce, ByteView plaintext, ByteView ad,
                        std::span<uint8_t> out) {
  CV_TRY(Init());
  CV_TRY(checkSizes(alg, key, nonce));
  // The call below gets no capacity for `out`, so the exact size is enforced here: a 100-byte
  // plaintext needs 116 bytes.
  if (out.size() != plaintext.size() + kAeadTagSize) {
    return base::Errorf("{}: output buffer has the wrong size", algName(alg));
  }
  auto seal = alg == Aead::kXChaCha20Poly1305 ? crypto_aead_xchacha20poly1305_ietf_encrypt
                                              : crypto_aead_chacha20poly1305_ietf_encrypt;
  unsigned long long n = 0;
  // The null argument is the secret nonce, which these constructions don't use. `n` receives the
  // written length, already fixed by the check above.
  seal(out.data(), &n, plaintext.data(), plaintext.size(), ad.data(), ad.size(), nullptr,
       nonce.data(), key.data());
  return base::Ok();
}

base::Status AeadOpenTo(Aead alg, ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad,
                        std::span<uint8_t> out) {
  CV_TRY(Init());
  CV_TRY(checkSizes(alg, key, nonce));
  // Must come before the next check, whose unsigned subtraction would wrap for fewer than 16
  // bytes. Wrapping `ErrAuthFailed` lets callers treat a truncated message like any other that
  // fails to authenticate.
  if (ciphertext.size() < kAeadTagSize) {
    return base::Wrap(ErrAuthFailed, "{}: ciphertext shorter than its tag", algName(alg));
  }
  if (out.size() != ciphertext.size() - kAeadTagSize) {
    return base::Errorf("{}: output buffer has the wrong size", algName(alg));
  }
  auto open = alg == Aead::kXChaCha20Poly1305 ? crypto_aead_xchacha20poly1305_ietf_decrypt
                                              : crypto_aead_chacha20poly1305_ietf_decrypt;
  unsigned long long n = 0;
  // libsodium verifies the tag before it decrypts (and zeroes `out` on failure).
  if (open(out.data(), &n, nullptr, ciphertext.data(), ciphertext.size(), ad.data(), ad.size(),
           nonce.data(), key.data()) != 0) {
    return ErrAuthFailed;
  }
  return base::Ok();
}

namespace {

base::Result<Bytes> seal(Aead alg, ByteView key, ByteView nonce, ByteView plaintext,
                         ByteView ad) {
  Bytes out(plaintext.size() + kAeadTagSize);
  CV_TRY(AeadSealTo(alg, key, nonce, plaintext, ad, out));
  return out;
}

base::Result<SecretBytes> open(Aead alg, ByteView key, ByteView nonce, ByteView ciphertext,
                               ByteView ad) {
  // A ciphertext shorter than the tag gets an empty buffer instead of a wrapped, huge size;
  // `AeadOpenTo` then reports the error. With 20 bytes the buffer holds 4.
  SecretBytes out(ciphertext.size() < kAeadTagSize ? 0 : ciphertext.size() - kAeadTagSize);
  CV_TRY(AeadOpenTo(alg, key, nonce, ciphertext, ad, out.span()));
  return out;
}

}  // namespace

base::Result<Bytes> XChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext,
                                          ByteView ad) {
  return seal(Aead::kXChaCha20Poly1305, key, nonce, plaintext, ad);
}
base::Result<SecretBytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView ciphertext,
                                                ByteView ad) {
  return open(Aead::kXChaCha20Poly1305, key, nonce, ciphertext, ad);
}
base::Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext,
                                         ByteView ad) {
  return seal(Aead::kChaCha20Poly1305, key, nonce, plaintext, ad);
}
base::Result<SecretBytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView ciphertext,
                                               ByteView ad) {
  return open(Aead::kChaCha20Poly1305, key, nonce, ciphertext, ad);
}

}  // namespace cv::crypto
