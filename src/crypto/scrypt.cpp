#include "crypto/scrypt.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "crypto/random.h"

namespace cv::crypto {

base::Result<SecretBytes> Scrypt(ByteView password, ByteView salt, uint64_t n, uint32_t r,
                                 uint32_t p, size_t out_len) {
  CV_TRY(Init());
  if (n < 2 || (n & (n - 1)) != 0) return base::Errorf("scrypt: N {} is not a power of two", n);
  if (r == 0 || p == 0) return base::Errorf("scrypt: r and p must be at least 1");
  SecretBytes out(out_len);
  errno = 0;
  if (crypto_pwhash_scryptsalsa208sha256_ll(DataOrEmpty(password), password.size(), DataOrEmpty(salt),
                                            salt.size(), n, r, p, out.data(), out_len) != 0) {
    int err = errno;
    if (err == ENOMEM) return base::Errorf("scrypt: out of memory for N {}", n);
    return base::Errorf("scrypt: {}", err != 0 ? std::strerror(err) : "derivation failed");
  }
  return out;
}

}  // namespace cv::crypto
