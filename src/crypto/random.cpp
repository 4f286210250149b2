#include "crypto/random.h"

#include <sodium.h>

namespace cv::crypto {

base::Status Init() {
  // sodium_init is itself idempotent and thread-safe; caching its answer keeps the hot paths
  // (one call per AEAD chunk) free of its internal lock.
  static const int rc = sodium_init();
  if (rc < 0) return base::Errorf("libsodium could not be initialised");
  return base::Ok();
}

base::Status RandomFill(std::span<uint8_t> out) {
  CV_TRY(Init());
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return base::Ok();
}

base::Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  CV_TRY(RandomFill(out));
  return out;
}

base::Result<SecretBytes> RandomSecret(size_t n) {
  SecretBytes out(n);
  CV_TRY(RandomFill(out.span()));
  return out;
}

}  // namespace cv::crypto
