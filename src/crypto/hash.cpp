/*
 * Computes SHA-256 and HMAC-SHA256 through libsodium and builds HKDF on that HMAC. One helper,
 * hmacParts, serves HmacSha256 and both HKDF steps; its `out` must have room for 32 bytes.
 */
#include "crypto/hash.h"

#include <algorithm>
#include <cstring>

namespace cv::crypto {

Sha256Digest Sha256(ByteView data) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Sha256Hasher::Sha256Hasher() { crypto_hash_sha256_init(&state_); }

void Sha256Hasher::Update(ByteView data) {
  crypto_hash_sha256_update(&state_, data.data(), data.size());
}

// Finalising uses up the state, so a hasher gives one digest and takes no further Update.
Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

namespace {

// HMAC over the concatenation of up to three parts, so Expand needs no scratch buffer.
void hmacParts(ByteView key, ByteView a, ByteView b, ByteView c, uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, DataOrEmpty(key), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  crypto_auth_hmacsha256_update(&st, c.data(), c.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

}  // namespace

Sha256Digest HmacSha256(ByteView key, ByteView message) {
  Sha256Digest out{};
  hmacParts(key, message, {}, {}, out.data());
  return out;
}

base::Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  if (length > 255 * kSha256Size) {
    return base::Errorf("hkdf-sha256: {} bytes requested, at most {}", length, 255 * kSha256Size);
  }
  SecretBytes prk(kSha256Size);
  // Extract: the salt is the HMAC key and the input key material is the message.
  hmacParts(salt, ikm, {}, {}, prk.data());

  SecretBytes out(length);
  SecretBytes block(kSha256Size);
  ByteView previous;
  // For 42 bytes, round 1 copies 32 and round 2 copies 10. The limit of 255 blocks keeps `i`
  // within the one-byte counter.
  for (size_t done = 0, i = 1; done < length; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i);
    // `previous` is empty in the first round and afterwards views `block` itself. The HMAC has
    // read all its inputs before it writes the output, so the shared buffer is not a conflict.
    hmacParts(prk, previous, info, ByteView(&counter, 1), block.data());
    size_t n = std::min(kSha256Size, length - done);
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
    previous = block.view();
  }
  return out;
}

}  // namespace cv::crypto
