/*
 * Wraps libsodium's Curve25519 multiplication to turn a scalar into its public point and to derive
 * a shared secret. Both entry points initialise the library, then check lengths, before handing
 * over raw pointers.
 */
#include "crypto/x25519.h"

#include <sodium.h>

#include "crypto/random.h"

namespace cv::crypto {

const base::Error ErrLowOrderPoint("x25519: low-order point");

namespace {

// The libsodium calls take bare pointers without lengths, so this check keeps a short view from
// being read past its end.
base::Status checkSize(const char* what, ByteView b) {
  if (b.size() != kX25519Size) {
    return base::Errorf("x25519: {} is {} bytes, want {}", what, b.size(), kX25519Size);
  }
  return base::Ok();
}

}  // namespace

base::Result<X25519Point> X25519Base(ByteView scalar) {
  CV_TRY(Init());
  CV_TRY(checkSize("scalar", scalar));
  X25519Point out{};
  if (crypto_scalarmult_base(out.data(), scalar.data()) != 0) {
    return base::Errorf("x25519: scalar gives the identity point");
  }
  return out;
}

base::Result<SecretBytes> X25519(ByteView scalar, ByteView point) {
  CV_TRY(Init());
  CV_TRY(checkSize("scalar", scalar));
  CV_TRY(checkSize("point", point));
  SecretBytes out(kX25519Size);
  // libsodium returns -1 exactly when the result is all zero (small-order input).
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) return ErrLowOrderPoint;
  return out;
}

}  // namespace cv::crypto
